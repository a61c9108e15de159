/*
 * These tests cover select_restore_slot on pools filled by the slot fixtures. With no reference it
 * picks the highest-numbered completed slot. With a reference it picks that slot if it is
 * completed. Otherwise it refuses with a fixed message and error code.
 */
#include "harness_runtime/config/restore_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::add_completed_slot;
using testing::add_incomplete_slot;
using testing::slot_ref;

TEST(SelectRestoreSlot, ChoosesNamedOrNewestCompletedSlot) {
  testing::TempDir dir;
  const BackupPool pool = backup_pool_of(dir / ".vexlor-setup-system");
  // Slots are added as 1, 3, 2, so the newest is picked by number, not by order of creation; slot
  // 4 is higher but incomplete, so it must be skipped.
  for (std::uint64_t n : {1, 3, 2}) add_completed_slot(pool, n);
  add_incomplete_slot(pool, 4);

  struct Case {
    std::string name;
    std::optional<std::string> reference;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"nothing named: the newest completed slot, not the incomplete one", std::nullopt, slot_ref(3)},
      {"the newest named", slot_ref(3), slot_ref(3)},
      {"an older one named", slot_ref(1), slot_ref(1)},
  };
  for (const Case& c : cases) {
    auto slot = select_restore_slot(pool, c.reference);
    ASSERT_TRUE(slot) << c.name << ": " << slot.error().message;
    EXPECT_EQ(slot->backup_ref, c.chosen) << c.name;
    // "install" is the operation the fixture writes into every completed record.
    EXPECT_EQ(slot->operation, "install") << c.name;
  }
}

TEST(SelectRestoreSlot, Refusals) {
  testing::TempDir dir;
  const BackupPool empty_pool = backup_pool_of(dir / "empty/.vexlor-setup-system");
  const BackupPool pool = backup_pool_of(dir / ".vexlor-setup-system");
  add_completed_slot(pool, 1);
  add_incomplete_slot(pool, 2);
  const BackupPool broken_pool = backup_pool_of(dir / "broken/.vexlor-setup-system");
  // A directory where slot.json should be makes that record unreadable, which fails any listing of
  // this pool.
  testing::make_dir(broken_pool.path + "/" + slot_ref(5) + "/slot.json");

  struct Case {
    std::string name;
    const BackupPool* pool;
    std::optional<std::string> reference;
    std::string message;
    ProviderErrorCode code;
  };
  // The eleven-digit and capital-S references are refused with digest_mismatch. The capital-S case
  // uses the broken pool: it gets the reference error, not the read error, so the name is checked
  // before the pool is read.
  const std::vector<Case> cases = {
      {"nothing named in a pool that does not exist", &empty_pool, std::nullopt, "this target has no backup to restore",
       ProviderErrorCode::provider_unavailable},
      {"eleven digits", &pool, "slot-00000000001", "\"slot-00000000001\" is not a backup reference",
       ProviderErrorCode::digest_mismatch},
      {"malformed name checked before the pool is read", &broken_pool, "Slot-000000000001",
       "\"Slot-000000000001\" is not a backup reference", ProviderErrorCode::digest_mismatch},
      {"a slot that does not exist", &pool, slot_ref(9), "slot-000000000009 is not a completed backup of this target",
       ProviderErrorCode::provider_unavailable},
      {"an incomplete slot", &pool, slot_ref(2), "slot-000000000002 is not a completed backup of this target",
       ProviderErrorCode::provider_unavailable},
      {"a record that cannot be read fails the listing", &broken_pool, std::nullopt,
       "cannot read " + broken_pool.path + "/" + slot_ref(5) + "/slot.json", ProviderErrorCode::provider_unavailable},
  };
  for (const Case& c : cases) {
    auto slot = select_restore_slot(*c.pool, c.reference);
    ASSERT_FALSE(slot) << c.name;
    EXPECT_EQ(slot.error().message, c.message) << c.name;
    EXPECT_EQ(slot.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace vss
