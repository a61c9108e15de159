/*
 * Checks three maintenance helpers against tables of cases: joining texts with commas, naming a
 * target's backup pool, and resolving a given backup reference against a pool. Each row pairs an
 * input with the exact text or refusal message expected back, so any change to the helpers'
 * wording must be matched here.
 */
#include "harness_runtime/maintenance/backup_references.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "harness_runtime/maintenance/join_with_comma.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::make_dir;

TEST(JoinWithComma, JoinsInOrderWithCommaAndSpace) {
  struct Case {
    std::vector<std::string> texts;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ""},
      {{"baseline"}, "baseline"},
      {{"", "b"}, ", b"},
      {{"baseline", "full-auto", "kelvo-builder", "minimal"}, "baseline, full-auto, kelvo-builder, minimal"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_with_comma(c.texts), c.joined) << c.joined;
}

TEST(TargetBackupPool, NamesThePoolInsideTheStateDirectoryAndCreatesNothing) {
  TempDir dir;
  auto pool = target_backup_pool(dir.path());
  // The pool is only named, never created: the state directory is still absent afterwards, and
  // keep is fixed at 10.
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(pool->pool.path, dir / ".vexlor-setup-system/backups");
  EXPECT_EQ(pool->pool.keep, 10u);
  EXPECT_FALSE(testing::exists(dir / ".vexlor-setup-system"));
  auto relative = target_backup_pool("relative/target");
  ASSERT_FALSE(relative);
  // rfind at position 0 matches only at the start, so this checks that the message begins with the
  // phrase and allows any detail after it.
  EXPECT_EQ(relative.error().message.rfind("target must be absolute", 0), 0u) << relative.error().message;
}

TEST(ResolveBackupRef, AcceptsAReferenceOfTheRightFormAndOtherwiseSaysWhatTheTargetHolds) {
  TempDir with_slots;
  const BackupPool pool{with_slots / "backups", 10};
  make_dir(pool.path);
  add_completed_slot(pool, 1);
  add_completed_slot(pool, 2);
  TempDir empty;
  const BackupPool none{empty / "backups", 10};

  struct Case {
    const BackupPool* pool;
    std::optional<std::string> given;
    std::string result;  // the reference, or the refusal's message
    bool accepted;
  };
  const Case cases[] = {
      {&pool, "slot-000000000001", "slot-000000000001", true},
      // Only the form is checked here; hold and release answer for the slot.
      {&none, "slot-000000000042", "slot-000000000042", true},
      {&pool, std::nullopt, "hold requires --backup <ref>; this target holds slot-000000000002, slot-000000000001",
       false},
      {&none, std::nullopt, "hold requires --backup <ref>, and this target has no backups", false},
      {&pool, "slot-1",
       "\"slot-1\" is not a backup reference: integrity_mismatch: \"slot-1\" is not a backup reference", false},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_backup_ref(*c.pool, c.given, "hold");
    ASSERT_EQ(resolved.has_value(), c.accepted) << c.result;
    if (c.accepted) {
      EXPECT_EQ(*resolved, c.result);
    } else {
      EXPECT_EQ(resolved.error().message, c.result);
      // Every refusal in the table carries provider_unavailable, including the malformed "slot-1".
      EXPECT_EQ(resolved.error().code, ProviderErrorCode::provider_unavailable) << c.result;
    }
  }
}

}  // namespace
}  // namespace vss
