// What keeps a slot out of retention beside the user's holds: the holds the
// program places for one operation, which end with it, and the slots an
// open journal or an unfinished recovery names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::exists;
using testing::slot_ref;
using testing::write_file;

// Collects the backup_ref of every completed slot the pool lists. A listing failure is recorded as
// a non-fatal test failure and yields an empty vector, so a caller's size check fails instead of
// the test crashing on the error.
std::vector<std::string> completed_refs(const BackupPool& pool) {
  std::vector<std::string> refs;
  auto records = list_completed_slots(pool);
  EXPECT_TRUE(records) << records.error().message;
  if (records) {
    for (const SlotRecord& record : *records) refs.push_back(record.backup_ref);
  }
  return refs;
}

// Path of the operation-hold marker inside the directory of slot number. It joins the pool path,
// the slot_ref of the number and kOperationHoldFileName.
std::string marker_of(const BackupPool& pool, std::uint64_t number) {
  return pool.path + "/" + slot_ref(number) + "/" + std::string(kOperationHoldFileName);
}

// Five completed slots are set up: slots 1 and 2 are held by operations op-a and op-b, and slot 3
// is held by the user. Slots 4 and 5 are set up later to show how a leftover marker and a full
// operation hold give way to the user's hold.
TEST(OperationHolds, EndWithTheirOperationAndNeverTakeTheUsersHold) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  for (std::uint64_t n = 1; n <= 5; ++n) add_completed_slot(pool, n);
  ASSERT_TRUE(hold_slot_for_operation(pool, slot_ref(1), "op-a").value());
  ASSERT_TRUE(hold_slot_for_operation(pool, slot_ref(2), "op-b").value());
  ASSERT_TRUE(hold_slot(pool, slot_ref(3), "mine").value());
  // An operation never takes over a hold that is there, the user's or another's.
  EXPECT_FALSE(hold_slot_for_operation(pool, slot_ref(3), "op-a").value());
  // Another operation's hold cannot be taken either: op-a is refused slot 2, which op-b already
  // holds.
  EXPECT_FALSE(hold_slot_for_operation(pool, slot_ref(2), "op-a").value());
  // The refused attempt on the user's slot leaves no marker behind, so release_operation_holds
  // cannot later count slot 3 as an operation's.
  EXPECT_FALSE(exists(marker_of(pool, 3)));
  // find_hold returns the reason stored with the hold. For an operation's hold it is "restore
  // operation " followed by the operation id.
  EXPECT_EQ(find_hold(pool, slot_ref(1)).value(), std::optional<std::string>("restore operation op-a"));
  // A stop between the marker and HELD leaves a marker alone; the user's
  // hold of that slot removes it, so it stays the user's.
  write_file(marker_of(pool, 4), "op-a");
  ASSERT_TRUE(hold_slot(pool, slot_ref(4), "also mine").value());
  EXPECT_FALSE(exists(marker_of(pool, 4)));
  // The user's hold of an operation's slot takes it over.
  write_file(marker_of(pool, 5), "op-c");
  // Writing HELD by hand with an operation's reason, beside a marker for op-c, makes slot 5 look
  // exactly like a hold placed by hold_slot_for_operation.
  write_file(pool.path + "/" + slot_ref(5) + "/HELD", "restore operation op-c");
  ASSERT_TRUE(hold_slot(pool, slot_ref(5), "taken over").value());
  EXPECT_FALSE(exists(marker_of(pool, 5)));

  // With op-a still open only op-b's hold goes; with none open, op-a's too.
  EXPECT_EQ(release_operation_holds(pool, std::string("op-a")).value(), std::vector<std::string>{slot_ref(2)});
  EXPECT_FALSE(exists(marker_of(pool, 2)));
  // nullopt means no operation is open, so op-a's hold on slot 1 is released as well. Each call
  // returns only the refs it released in that call.
  EXPECT_EQ(release_operation_holds(pool, std::nullopt).value(), std::vector<std::string>{slot_ref(1)});
  // Slots 4 and 5 lost their markers when the user held them, so neither release touched them. The
  // list comes back from the highest slot to the lowest, each with the user's reason.
  const std::vector<HoldEntry> left = list_held_slots(pool).value();
  EXPECT_EQ(left, (std::vector<HoldEntry>{{slot_ref(5), "taken over"}, {slot_ref(4), "also mine"}, {slot_ref(3), "mine"}}));
  // release removes an operation's marker with its hold.
  ASSERT_TRUE(hold_slot_for_operation(pool, slot_ref(1), "op-d").value());
  // release_slot returns true when a hold was there to release.
  EXPECT_TRUE(release_slot(pool, slot_ref(1)).value());
  EXPECT_FALSE(exists(marker_of(pool, 1)));
}

// Ten completed slots exist before the journal and the recovery record name slots 1, 2 and 3.
// Three more are added afterwards, so retention has slots to drop and has to pass over the named
// ones.
TEST(OperationHolds, RetentionKeepsWhatAnOpenJournalOrAnUnfinishedRecoveryNames) {
  TempDir dir;
  const std::string state = dir / "state";
  const BackupPool pool = open_backup_pool(state).value();
  for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(pool, n);
  Journal journal;
  journal.operation_id = "op-1";
  journal.operation = "select";
  journal.plan_digest = "sha256:" + std::string(64, 'b');
  journal.target_precondition_digest = "sha256:" + std::string(64, 'c');
  journal.backup_ref = slot_ref(1);
  // The journal names slot 1 through backup_ref. Each digest field holds the sha256: prefix
  // followed by 64 repeated hex characters.
  ASSERT_TRUE(publish_journal(journal, state));
  // The recovery record names slot 2 as its capture and slot 3 as a later capture.
  ASSERT_TRUE(write_recovery_capture(RecoveryCapture{"op-1", slot_ref(2), {slot_ref(3)}}, state));
  // open_operation_slots returns the journal's slot, then the record's capture, then its later
  // captures, in that order.
  EXPECT_EQ(open_operation_slots(state), (std::vector<std::string>{slot_ref(1), slot_ref(2), slot_ref(3)}));
  add_completed_slot(pool, 11);
  add_completed_slot(pool, 12);
  add_completed_slot(pool, 13);
  // All thirteen slots are still listed, and the three named slots are still on disk.
  EXPECT_EQ(completed_refs(pool).size(), 13u);
  EXPECT_TRUE(exists(pool.path + "/" + slot_ref(1)));
  EXPECT_TRUE(exists(pool.path + "/" + slot_ref(2)));
  EXPECT_TRUE(exists(pool.path + "/" + slot_ref(3)));

  // Once both go, retention counts those slots again.
  ASSERT_TRUE(clear_journal(state));
  ASSERT_TRUE(clear_recovery_capture(state));
  // With nothing open, an explicit prune leaves ten slots, and the three oldest, 1 to 3, are the
  // ones removed.
  ASSERT_TRUE(prune_pool(pool));
  EXPECT_EQ(completed_refs(pool).size(), 10u);
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(1)));
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(2)));
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(3)));

  // A journal or a record that cannot be read may name any slot: nothing goes.
  for (const char* name : {"journal.json", "recovery-capture.json"}) {
    SCOPED_TRACE(name);
    write_file(state + "/" + name, "{not json");
    // An unreadable file gives nullopt rather than an empty list, so no slot is ever treated as
    // free because of a bad file.
    EXPECT_EQ(open_operation_slots(state), std::nullopt);
    // name[0] selects slot 14 for the journal pass and slot 15 for the record pass. With the bad
    // file present the count goes from 10 to 11, which shows nothing was pruned.
    add_completed_slot(pool, name[0] == 'j' ? 14 : 15);
    EXPECT_EQ(completed_refs(pool).size(), 11u);
    // Removing the bad file and pruning brings the pool back to ten slots before the next pass.
    ASSERT_EQ(std::remove((state + "/" + name).c_str()), 0);
    ASSERT_TRUE(prune_pool(pool));
  }
}

// Discard succeeds for a held complete slot, for an incomplete slot, and for slot 3, which was
// never created. Afterwards the pool directory is empty, with no hold file or listed directory
// left.
TEST(OperationHolds, DiscardTakesACompleteOrIncompleteHeldSlotOut) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  ASSERT_TRUE(hold_slot(pool, slot_ref(1), "native").value());
  testing::add_incomplete_slot(pool, 2);
  ASSERT_TRUE(discard_slot(pool, slot_ref(1)));
  ASSERT_TRUE(discard_slot(pool, slot_ref(2)));
  ASSERT_TRUE(discard_slot(pool, slot_ref(3)));
  EXPECT_EQ(list_pool_directories(pool).value(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(pool.path));
}

TEST(RecoveryCaptureRecord, ReadsOnlyWhatItWrites) {
  TempDir dir;
  const std::string state = dir / "state";
  testing::make_dir(state);
  // A missing record reads as an empty optional, not as an error.
  EXPECT_EQ(read_recovery_capture(state).value(), std::nullopt);
  ASSERT_TRUE(write_recovery_capture(RecoveryCapture{"op-7", slot_ref(3)}, state));
  // The record is compact JSON with keys in sorted order.
  EXPECT_EQ(testing::read_file(state + "/recovery-capture.json"),
            R"({"backup_ref":"slot-000000000003","operation_id":"op-7"})");
  EXPECT_EQ(read_recovery_capture(state).value(), (std::optional(RecoveryCapture{"op-7", slot_ref(3)})));
  // Captures later runs took of what was written in between go beside it.
  ASSERT_TRUE(write_recovery_capture(RecoveryCapture{"op-7", slot_ref(3), {slot_ref(5), slot_ref(4)}}, state));
  // The later refs keep the order they were given (5 before 4), and the key sits in sorted
  // position between backup_ref and operation_id.
  EXPECT_EQ(testing::read_file(state + "/recovery-capture.json"),
            R"({"backup_ref":"slot-000000000003","later_backup_refs":["slot-000000000005","slot-000000000004"],)"
            R"("operation_id":"op-7"})");
  EXPECT_EQ(read_recovery_capture(state).value(),
            (std::optional(RecoveryCapture{"op-7", slot_ref(3), {slot_ref(5), slot_ref(4)}})));
  // Builds a record with kMaxLaterCaptures + 1 later refs, numbered from slot 10 upward, which is
  // one more than the limit.
  std::string too_many = R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":[)";
  for (std::size_t n = 0; n <= kMaxLaterCaptures; ++n) too_many += (n > 0 ? "," : "") + ("\"" + slot_ref(10 + n) + "\"");
  too_many += "]}";
  // Every text here must be refused. The list covers: a non-object; a missing operation_id; an
  // unknown key; a short ref such as slot-3; a ref with a path prefix; an id with a control
  // character; an empty id; a non-string id; an empty later list; a non-array later list; a later
  // ref with a path prefix; a later ref equal to backup_ref; a later ref repeated; and too many
  // later refs.
  const std::string refused[] = {
      "[]",
      R"({"backup_ref":"slot-000000000003"})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","extra":1})",
      R"({"backup_ref":"slot-3","operation_id":"op"})",
      R"({"backup_ref":"../slot-000000000003","operation_id":"op"})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op\u0007"})",
      R"({"backup_ref":"slot-000000000003","operation_id":""})",
      R"({"backup_ref":"slot-000000000003","operation_id":7})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":[]})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":"slot-000000000004"})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":["../slot-000000000004"]})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":["slot-000000000003"]})",
      R"({"backup_ref":"slot-000000000003","operation_id":"op","later_backup_refs":["slot-000000000004",)"
      R"("slot-000000000004"]})",
      too_many,
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    write_file(state + "/recovery-capture.json", text);
    auto read = read_recovery_capture(state);
    ASSERT_FALSE(read);
    // Every refusal message starts by naming the record's full path.
    EXPECT_TRUE(read.error().message.starts_with("the recovery record " + state + "/recovery-capture.json"))
        << read.error().message;
  }
  // Clearing twice succeeds both times, so clearing an absent record is not an error.
  ASSERT_TRUE(clear_recovery_capture(state));
  ASSERT_TRUE(clear_recovery_capture(state));
  EXPECT_FALSE(exists(state + "/recovery-capture.json"));
}

}  // namespace
}  // namespace vss
