// What a reader sees after a capture that failed or whose process ended
// part-way: either a complete slot with its whole record, or an incomplete
// slot that blocks planning until recovery moves it aside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "setup_core/os/fault.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::add_incomplete_slot;
using testing::sample_record;
using testing::slot_ref;

// Calls that complete_slot makes with a pool that holds `existing` slots.
std::uint64_t completion_calls(std::uint64_t existing) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  for (std::uint64_t n = 1; n <= existing; ++n) add_completed_slot(pool, n);
  add_incomplete_slot(pool, existing + 1);
  const std::uint64_t before = os::layer_call_count();
  EXPECT_TRUE(complete_slot(pool, pool.path + "/" + slot_ref(existing + 1), sample_record(slot_ref(existing + 1))));
  return os::layer_call_count() - before;
}

TEST(CaptureFaults, AFailedCompletionLeavesTheSlotWholeOrIncomplete) {
  // Eleven slots before, so the completion also prunes.
  const std::uint64_t calls = completion_calls(11);
  ASSERT_GT(calls, 10u);
  for (std::uint64_t nth = 1; nth <= calls; ++nth) {
    TempDir dir;
    const BackupPool pool = open_backup_pool(dir / "state").value();
    for (std::uint64_t n = 1; n <= 11; ++n) add_completed_slot(pool, n);
    add_incomplete_slot(pool, 12);
    const std::string slot = pool.path + "/" + slot_ref(12);
    Result<SlotRecord> outcome;
    {
      os::ScopedFault fault({.call = os::Call::any, .nth = nth, .error = EIO});
      outcome = complete_slot(pool, slot, sample_record(slot_ref(12)));
    }
    auto record = read_slot_record(slot);
    ASSERT_TRUE(record) << "call " << nth << ": " << record.error().message;
    if (outcome) {
      ASSERT_TRUE(*record) << "call " << nth;
    }
    if (*record) {
      EXPECT_EQ(**record, sample_record(slot_ref(12))) << "call " << nth;
      // Retention moves a slot aside before deleting it: stopped part-way,
      // it leaves no slot without its record behind to block planning.
      EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{}) << "call " << nth;
    } else {
      EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{slot}) << "call " << nth;
    }
    // Whatever failed, the listing still reads every completed slot.
    auto listed = list_completed_slots(pool);
    ASSERT_TRUE(listed) << "call " << nth << ": " << listed.error().message;
    EXPECT_GE(listed->size(), 10u) << "call " << nth;
  }
}

TEST(CaptureFaults, ProcessEndingMidPruneLeavesNoIncompleteSlot) {
  // The process ends at each removal in turn, from the completion's own
  // staging to the last entry of the oldest slot (a payload with a few files).
  std::uint64_t stopped_mid_removal = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 50u) << "the completion never ran to its end";
    TempDir dir;
    const std::string state = dir / "state";
    const BackupPool pool = open_backup_pool(state).value();
    for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(pool, n);
    const std::string oldest = pool.path + "/" + slot_ref(1);
    const std::string leftover = pool.path + "/" + std::string(kPruningPrefix) + slot_ref(1);
    testing::make_dir(oldest + "/payload/skills");
    testing::write_file(oldest + "/payload/skills/a.md", "a");
    testing::write_file(oldest + "/payload/VEXLOR.md", "b");
    add_incomplete_slot(pool, 11);
    const std::string slot = pool.path + "/" + slot_ref(11);
    EXPECT_EXIT(
        {
          os::arm_fault({.call = os::Call::unlink, .nth = nth, .action = os::FaultAction::exit_process});
          (void)complete_slot(pool, slot, sample_record(slot_ref(11)));
          ::_exit(os::fault_pending() ? 0 : 87);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 86 || WEXITSTATUS(status) == 0); }, "")
        << "unlink " << nth;
    // Ended before the record landed: the other tests cover that.
    if (!read_slot_record(slot).value()) continue;

    // Whole or gone from the pool's view, never incomplete; planning goes on.
    EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{}) << "unlink " << nth;
    EXPECT_TRUE(planning_preflight(state, state + "/transaction", list_incomplete_slots(pool).value()));
    const auto listed = list_completed_slots(pool).value();
    ASSERT_FALSE(listed.empty());
    if (testing::exists(oldest)) {
      EXPECT_EQ(listed.size(), 11u) << "unlink " << nth;
      continue;
    }
    EXPECT_EQ(listed.size(), 10u) << "unlink " << nth;
    EXPECT_EQ(listed.back().backup_ref, slot_ref(2)) << "unlink " << nth;
    if (!testing::exists(leftover)) break;  // the removal ran to its end
    ++stopped_mid_removal;

    // The next removal also clears what the interrupted one left.
    add_completed_slot(pool, 12);
    EXPECT_FALSE(testing::exists(leftover)) << "unlink " << nth;
    EXPECT_FALSE(testing::exists(pool.path + "/" + slot_ref(2)));
    EXPECT_EQ(next_slot_name(pool).value(), slot_ref(13));
  }
  EXPECT_GT(stopped_mid_removal, 0u);
}

TEST(CaptureFaults, ProcessEndingMidCaptureBlocksPlanningUntilQuarantined) {
  TempDir dir;
  const std::string state = dir / "state";
  const BackupPool pool = open_backup_pool(state).value();
  add_completed_slot(pool, 1);
  const std::string slot = pool.path + "/" + slot_ref(2);
  for (const os::Call call : {os::Call::write, os::Call::fsync, os::Call::rename}) {
    add_incomplete_slot(pool, 2);
    testing::write_file(slot + "/payload/VEXLOR.md", "captured");
    EXPECT_EXIT(
        {
          os::arm_fault({.call = call, .nth = 1, .action = os::FaultAction::exit_process, .exit_status = 86});
          (void)complete_slot(pool, slot, sample_record(slot_ref(2)));
          ::_exit(0);
        },
        ::testing::ExitedWithCode(86), "");

    // The record never landed: the slot is incomplete and planning waits.
    EXPECT_EQ(read_slot_record(slot).value(), std::nullopt) << static_cast<int>(call);
    auto incomplete = list_incomplete_slots(pool).value();
    ASSERT_EQ(incomplete, std::vector<std::string>{slot});
    auto refused = planning_preflight(state, state + "/transaction", incomplete);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "backup slot " + slot + " is incomplete; run recovery before planning: " +
                                           "recover-operation --target " +
                                           std::filesystem::path(state).parent_path().string() + " --json");
    EXPECT_EQ(list_completed_slots(pool).value().size(), 1u);

    // Recovery moves it aside; planning may go on and the number is reused.
    EXPECT_EQ(quarantine_incomplete_captures(pool).value(), 1u);
    EXPECT_TRUE(planning_preflight(state, state + "/transaction", list_incomplete_slots(pool).value()));
    EXPECT_EQ(next_slot_name(pool).value(), slot_ref(2));
  }
  EXPECT_TRUE(testing::exists(pool.path + "/incomplete/" + slot_ref(2) + "-2/payload/VEXLOR.md"));
}

}  // namespace
}  // namespace vss
