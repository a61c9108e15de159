/*
 * Tests for the backup pool, a directory of numbered slot directories under a state directory that
 * is listed, numbered, pruned by retention, held, released and quarantined when a capture is
 * incomplete. Each test builds its own pool in a fresh TempDir and fills it through the fixture
 * helpers add_completed_slot and add_incomplete_slot. It then checks the listings, the error
 * messages and kinds, and what is left on disk. The second group drives races between hold_slot
 * and prune_pool by arming fault hooks on rename and stat, so that a HELD marker lands at a chosen
 * point inside a removal.
 */
#include "harness_runtime/backups/backup_pool.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstdio>

#include "setup_core/fs/staged_write.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::add_incomplete_slot;
using testing::exists;
using testing::make_dir;
using testing::make_link;
using testing::mode_of;
using testing::read_file;
using testing::slot_ref;
using testing::write_file;

// Keeps the listing's order, so comparisons against these refs check newest-first order as well as
// membership.
std::vector<std::string> refs_of(const std::vector<SlotRecord>& records) {
  std::vector<std::string> refs;
  for (const SlotRecord& record : records) refs.push_back(record.backup_ref);
  return refs;
}

// On a listing error this records a non-fatal failure carrying the error message and returns an
// empty vector, so the calling test keeps running and its own expectation fails as well.
std::vector<std::string> completed_refs(const BackupPool& pool) {
  auto records = list_completed_slots(pool);
  EXPECT_TRUE(records) << records.error().message;
  return records ? refs_of(*records) : std::vector<std::string>{};
}

// backup_pool_of only computes the path and keep count; every read of a pool that does not exist
// answers empty, and none of them creates the state directory.
TEST(BackupPool, MissingPoolReadsAsEmpty) {
  TempDir dir;
  const BackupPool pool = backup_pool_of(dir / ".vexlor-setup-system");
  EXPECT_EQ(pool.path, dir / ".vexlor-setup-system/backups");
  // keep is the retention count that the retention tests below rely on: ten unheld slots survive.
  EXPECT_EQ(pool.keep, 10u);
  EXPECT_EQ(list_completed_slots(pool).value(), std::vector<SlotRecord>{});
  EXPECT_EQ(list_held_slots(pool).value(), std::vector<HoldEntry>{});
  EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{});
  // Names are "slot-" plus twelve zero-padded digits, so number 1 becomes slot-000000000001.
  EXPECT_EQ(next_slot_name(pool).value(), "slot-000000000001");
  EXPECT_EQ(quarantine_incomplete_captures(pool).value(), 0u);
  // Releasing a slot that does not exist reports false, meaning nothing was released, rather than
  // an error.
  EXPECT_EQ(release_slot(pool, "slot-000000000001").value(), false);
  EXPECT_FALSE(exists(dir / ".vexlor-setup-system"));
}

// A regular file at the pool's place makes every listing fail with the same "cannot list" message
// instead of reading as empty.
TEST(BackupPool, PoolThatIsAFileFailsEveryListing) {
  TempDir dir;
  write_file(dir / "state/backups", "not a directory");
  const BackupPool pool = backup_pool_of(dir / "state");
  const std::string message = "cannot list " + pool.path;
  EXPECT_EQ(list_completed_slots(pool).error().message, message);
  EXPECT_EQ(list_held_slots(pool).error().message, message);
  EXPECT_EQ(list_incomplete_slots(pool).error().message, message);
  EXPECT_EQ(next_slot_name(pool).error().message, message);
  EXPECT_EQ(quarantine_incomplete_captures(pool).error().message, message);
  EXPECT_EQ(list_pool_directories(pool).error().kind, RuntimeErrorKind::state_unavailable);
}

// open_backup_pool creates the pool with mode 0700, and a later open puts a loosened mode (0755
// here) back to 0700.
TEST(BackupPool, OpenCreatesAndRestricts) {
  TempDir dir;
  auto created = open_backup_pool(dir / "state");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(mode_of(dir / "state/backups"), 0700);
  ::chmod((dir / "state/backups").c_str(), 0755);
  ASSERT_TRUE(open_backup_pool(dir / "state"));
  EXPECT_EQ(mode_of(dir / "state/backups"), 0700);

  // The state directory and the pool are this user's own, never links.
  make_dir(dir / "real/backups");
  // Here the state directory itself is a symlink, and the refusal names the state path.
  make_link(dir / "real", dir / "linked-state");
  make_dir(dir / "pool-link");
  // Here the state directory is real but its backups entry is a link; the refusal names the pool
  // path, and a plain read through backup_pool_of is refused the same way, so the check is not
  // only made on open.
  make_link(dir / "real/backups", dir / "pool-link/backups");
  auto linked_state = open_backup_pool(dir / "linked-state");
  ASSERT_FALSE(linked_state);
  EXPECT_EQ(linked_state.error().message, (dir / "linked-state") + std::string(kNotOwnDirectory));
  auto linked_pool = open_backup_pool(dir / "pool-link");
  ASSERT_FALSE(linked_pool);
  EXPECT_EQ(linked_pool.error().message, (dir / "pool-link/backups") + std::string(kNotOwnDirectory));
  EXPECT_EQ(list_completed_slots(backup_pool_of(dir / "pool-link")).error().message,
            (dir / "pool-link/backups") + std::string(kNotOwnDirectory));

  // A file where the state directory should be leaves nowhere to create backups.
  write_file(dir / "blocked", "file");
  auto refused = open_backup_pool(dir / "blocked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot create the backup pool at " + dir / "blocked/backups");
}

// Only directories named "slot-" plus exactly twelve digits count: too short, thirteen digits,
// upper case, a non-digit byte and a regular file are all ignored. Slot 5 has a payload but no
// record, so it is incomplete.
TEST(BackupPool, OnlySlotDirectoriesCount) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 3);
  // None of these is a slot directory: not listed, numbered, pruned or quarantined.
  make_dir(pool.path + "/incomplete");
  make_dir(pool.path + "/slot-1");
  make_dir(pool.path + "/slot-0000000000099");
  make_dir(pool.path + "/SLOT-000000000050");
  make_dir(pool.path + "/slot-00000000006\xff");
  write_file(pool.path + "/slot-000000000070", "a file named like a slot");
  make_dir(pool.path + "/slot-000000000005/payload");

  // Completed and incomplete slot directories both appear here, in no fixed order, hence the sort.
  auto directories = list_pool_directories(pool).value();
  std::ranges::sort(directories);
  EXPECT_EQ(directories, (std::vector<std::string>{pool.path + "/slot-000000000003", pool.path + "/slot-000000000005"}));
  EXPECT_EQ(completed_refs(pool), std::vector<std::string>{"slot-000000000003"});
  EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{pool.path + "/slot-000000000005"});
  // Numbering counts incomplete slot 5 but not the file named slot-000000000070: the highest
  // number is 5, so 5 + 1 = 6.
  EXPECT_EQ(next_slot_name(pool).value(), "slot-000000000006");
  // Only slot 5 is quarantined: it moves under incomplete/ with suffix -0, and its payload goes
  // with it.
  EXPECT_EQ(quarantine_incomplete_captures(pool).value(), 1u);
  EXPECT_TRUE(exists(pool.path + "/slot-1"));
  EXPECT_TRUE(exists(pool.path + "/slot-000000000070"));
  EXPECT_TRUE(exists(pool.path + "/incomplete/slot-000000000005-0/payload"));
}

// The next number is the highest of all slot directories plus one, incomplete slots included:
// max(3, 7) + 1 = 8, and after 41 is added, 42.
TEST(BackupPool, NumberingCountsIncompleteSlots) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 3);
  add_incomplete_slot(pool, 7);
  EXPECT_EQ(next_slot_name(pool).value(), "slot-000000000008");
  add_completed_slot(pool, 41);
  EXPECT_EQ(next_slot_name(pool).value(), "slot-000000000042");
  // Both directions show it returns true when the first name has the higher number, the order used
  // for newest-first listings.
  EXPECT_TRUE(compare_slot_names("slot-000000000010", "slot-000000000009"));
  EXPECT_FALSE(compare_slot_names("slot-000000000009", "slot-000000000010"));
  // Past twelve digits a name would be no reference any listing knows.
  add_completed_slot(pool, 999999999998);
  EXPECT_EQ(next_slot_name(pool).value(), "slot-999999999999");
  add_completed_slot(pool, 999999999999);
  auto exhausted = next_slot_name(pool);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "backup pool " + pool.path + " has used every slot number");
  EXPECT_EQ(exhausted.error().kind, RuntimeErrorKind::state_unavailable);
}

// Completed slots list newest first whatever their creation order (5, 12, 1, 9 gives 12, 9, 5, 1);
// incomplete slots list as full paths in ascending order (4 before 30).
TEST(BackupPool, ListsNewestFirst) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  for (std::uint64_t n : {5, 12, 1, 9}) add_completed_slot(pool, n);
  add_incomplete_slot(pool, 30);
  add_incomplete_slot(pool, 4);
  EXPECT_EQ(completed_refs(pool), (std::vector<std::string>{slot_ref(12), slot_ref(9), slot_ref(5), slot_ref(1)}));
  EXPECT_EQ(list_incomplete_slots(pool).value(),
            (std::vector<std::string>{pool.path + "/" + slot_ref(4), pool.path + "/" + slot_ref(30)}));
}

TEST(BackupPool, RetentionKeepsTenNewestUnheldAndEveryHeldSlot) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  // Three held slots older than everything else.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    add_completed_slot(pool, n);
    // true means hold_slot wrote a new marker.
    ASSERT_TRUE(hold_slot(pool, slot_ref(n), "keep me").value());
  }
  // Eleven unheld slots, as after a release: retention waits for the next completion.
  for (std::uint64_t n = 4; n <= 13; ++n) add_completed_slot(pool, n);
  // With slot 4 held, completing 14 leaves ten unheld slots (5..14) and prunes nothing.
  ASSERT_TRUE(hold_slot(pool, slot_ref(4), "briefly").value());
  add_completed_slot(pool, 14);
  ASSERT_TRUE(release_slot(pool, slot_ref(4)).value());
  // Release does not prune: 3 held plus 11 unheld (4..14) gives 14.
  EXPECT_EQ(completed_refs(pool).size(), 14u);

  // Completing 15 leaves 12 unheld slots (4..15); retention keeps the ten highest, 6..15, and
  // removes 4 and 5, leaving 10 + 3 = 13.
  add_completed_slot(pool, 15);
  std::vector<std::string> want;
  for (std::uint64_t n = 15; n >= 6; --n) want.push_back(slot_ref(n));
  for (std::uint64_t n = 3; n >= 1; --n) want.push_back(slot_ref(n));
  EXPECT_EQ(completed_refs(pool), want);
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(4)));
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(5)));

  // A native capture is held before it completes: it removes no kept slot.
  add_incomplete_slot(pool, 16);
  // The marker is in place before completion, so slot 16 completes already held: the unheld slots
  // stay 6..15 and the count becomes 13 + 1 = 14.
  write_file(pool.path + "/" + slot_ref(16) + "/HELD", std::string(kNativeHoldReason));
  ASSERT_TRUE(complete_slot(pool, pool.path + "/" + slot_ref(16), testing::sample_record(slot_ref(16))));
  EXPECT_EQ(completed_refs(pool).size(), 14u);
  EXPECT_EQ(find_hold(pool, slot_ref(16)).value(), std::optional<std::string>("preserved native setup"));
}

TEST(BackupPool, LinksAndForeignDirectoriesInThePoolAreRefusedNotFollowed) {
  // Each case puts one thing in a slot's place that no capture makes; every
  // listing refuses, retention removes nothing, and what the link points at
  // stays as it was.
  struct Case {
    std::string name;
    // Captureless lambdas convert to this plain function pointer.
    void (*plant)(const TempDir&, const BackupPool&);
    // An empty tail means the expected message is "cannot read " followed by the shown path;
    // otherwise it is the shown path followed by the tail.
    std::string shown;  // relative to the pool: the path the message names
    std::string message_tail;
  };
  const std::vector<Case> cases = {
      {"slot is a link to a slot elsewhere",
       [](const TempDir& dir, const BackupPool& pool) {
         // Moves the real slot 1 out of the pool and puts a link under its name.
         ASSERT_EQ(::rename((pool.path + "/" + slot_ref(1)).c_str(), (dir / "elsewhere").c_str()), 0);
         make_link(dir / "elsewhere", pool.path + "/" + slot_ref(1));
       },
       slot_ref(1), std::string(kNotOwnDirectory)},
      {"dangling link named like a slot",
       [](const TempDir& dir, const BackupPool& pool) { make_link(dir / "nowhere", pool.path + "/" + slot_ref(20)); },
       slot_ref(20), std::string(kNotOwnDirectory)},
      {"slot.json is a link",
       [](const TempDir& dir, const BackupPool& pool) {
         // The slot directory stays real and only its record becomes a link, so the refusal comes
         // when the record is read.
         const std::string record = pool.path + "/" + slot_ref(1) + "/slot.json";
         ASSERT_EQ(::rename(record.c_str(), (dir / "elsewhere.json").c_str()), 0);
         make_link(dir / "elsewhere.json", record);
       },
       slot_ref(1) + "/slot.json", ""},
      {"slot of another user",
       [](const TempDir&, const BackupPool& pool) {
         // chown to another user needs root, which is why this case is skipped for other users.
         ASSERT_EQ(::chown((pool.path + "/" + slot_ref(1)).c_str(), 65534, 65534), 0);
       },
       slot_ref(1), std::string(kNotOwnDirectory)},
  };
  for (const Case& c : cases) {
    if (c.name == "slot of another user" && ::geteuid() != 0) continue;
    TempDir dir;
    const BackupPool pool = open_backup_pool(dir / "state").value();
    // Ten completed slots is exactly keep, so completing slot 11 would prune slot 1; the refused
    // completion must leave slot 2 and the link target untouched.
    for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(pool, n);
    c.plant(dir, pool);
    const std::string shown = pool.path + "/" + c.shown;
    const std::string message =
        c.message_tail.empty() ? "cannot read " + shown : shown + c.message_tail;
    EXPECT_EQ(list_completed_slots(pool).error().message, message) << c.name;
    // Only a slot directory in the wrong shape stops the listings by name;
    // a linked slot.json is found when the record is read.
    const bool slot_refused = !c.message_tail.empty();
    // A linked slot.json does not stop name-level work, so the incomplete listing and numbering
    // still succeed in that case alone.
    EXPECT_EQ(list_incomplete_slots(pool).has_value(), !slot_refused) << c.name;
    EXPECT_EQ(next_slot_name(pool).has_value(), !slot_refused) << c.name;
    add_incomplete_slot(pool, 11);
    EXPECT_FALSE(complete_slot(pool, pool.path + "/" + slot_ref(11), testing::sample_record(slot_ref(11)))) << c.name;
    // hold_slot on slot 1 is refused in every case: either its directory is refused or its record
    // cannot be read.
    EXPECT_FALSE(hold_slot(pool, slot_ref(1), "x")) << c.name;
    EXPECT_TRUE(exists(pool.path + "/" + slot_ref(2))) << c.name;
  }
}

// Run by a user whom permissions bind: as root the child gives up root first.
TEST(BackupPool, RetentionRemovesReadOnlyDirectoriesOfItsOwnPayloads) {
  TempDir dir;
  const std::string work = dir / "work";
  // work is world-writable and the TempDir is opened to 0755, so a child that has dropped to
  // another user can still reach it and create the pool there.
  make_dir(work, 0777);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // EXPECT_EXIT runs the block in a child process; exit codes 2 to 6 tell which step failed, and
  // only exit 0 passes.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto pool = open_backup_pool(work + "/state");
        if (!pool) ::_exit(3);
        for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(*pool, n);
        // A native payload keeps captured modes: read-only directories, one
        // inside another, and a read-only file.
        const std::string payload = pool->path + "/" + slot_ref(1) + "/payload";
        make_dir(payload + "/skills/review");
        write_file(payload + "/skills/review/SKILL.md", "x", 0444);
        if (::chmod((payload + "/skills/review").c_str(), 0500) != 0) ::_exit(4);
        if (::chmod((payload + "/skills").c_str(), 0500) != 0) ::_exit(4);
        if (::chmod(payload.c_str(), 0500) != 0) ::_exit(4);
        add_incomplete_slot(*pool, 11);
        auto completed = complete_slot(*pool, pool->path + "/" + slot_ref(11), testing::sample_record(slot_ref(11)));
        if (!completed) {
          // Prints the error and its source description, when there is one, so a failed completion
          // shows why before the child exits with 5.
          std::fprintf(stderr, "%s: %s\n", completed.error().message.c_str(), completed.error().source ? completed.error().source->description.c_str() : "");
          ::_exit(5);
        }
        const bool gone = !exists(pool->path + "/" + slot_ref(1)) &&
                          !exists(pool->path + "/" + std::string(kPruningPrefix) + slot_ref(1));
        ::_exit(gone ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

// A HELD marker's bytes become the hold reason: surrounding whitespace is trimmed, including
// U+3000 and U+00A0; an empty result reads as "no reason recorded"; bytes that are not UTF-8 give
// no reason and no listing entry.
TEST(BackupPool, HoldReasonsAndTheirReading) {
  struct Case {
    const char* name;
    std::string held_bytes;
    std::optional<std::string> reason;  // none: not in the hold listing
  };
  const Case cases[] = {
      {"plain", "before upgrade", "before upgrade"},
      {"trimmed", " \t before upgrade \r\n", "before upgrade"},
      {"unicode spaces trimmed", "\u3000reason\u00a0", "reason"},
      {"empty", "", "no reason recorded"},
      {"only spaces and line ends", "  \n\n ", "no reason recorded"},
      {"not UTF-8", "bad \xff reason", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const BackupPool pool = open_backup_pool(dir / "state").value();
    add_completed_slot(pool, 1);
    write_file(pool.path + "/" + slot_ref(1) + "/HELD", c.held_bytes);
    EXPECT_EQ(find_hold(pool, slot_ref(1)).value(), c.reason) << c.name;
    auto held = list_held_slots(pool).value();
    EXPECT_EQ(held.size(), c.reason ? 1u : 0u) << c.name;
    // hold_slot keeps a readable hold and replaces one that is not.
    auto wrote = hold_slot(pool, slot_ref(1), "new reason");
    ASSERT_TRUE(wrote) << c.name;
    // hold_slot writes only when the existing marker is unreadable, returning true; a readable one
    // is kept byte for byte, untrimmed, and the call returns false.
    EXPECT_EQ(*wrote, !c.reason.has_value()) << c.name;
    EXPECT_EQ(read_file(pool.path + "/" + slot_ref(1) + "/HELD"), c.reason ? c.held_bytes : "new reason") << c.name;
  }
}

// A marker that is not UTF-8 still protects its slot. Slots 2..12 are eleven unheld, keep is ten,
// so retention removes slot 2 and leaves slot 1, which still never appears in the hold listing.
TEST(BackupPool, NonUtf8HoldStillProtectsFromRetention) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  write_file(pool.path + "/" + slot_ref(1) + "/HELD", "\xfe\xff");
  for (std::uint64_t n = 2; n <= 12; ++n) add_completed_slot(pool, n);
  EXPECT_TRUE(exists(pool.path + "/" + slot_ref(1)));
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(2)));
  EXPECT_EQ(list_held_slots(pool).value(), std::vector<HoldEntry>{});
}

TEST(BackupPool, HoldAndReleaseOfSlotsThatAreNotComplete) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_incomplete_slot(pool, 2);
  // Both incomplete slot 2 and the absent slot 3 are refused as invalid_target, and no marker is
  // left behind.
  for (std::uint64_t n : {2, 3}) {
    auto refused = hold_slot(pool, slot_ref(n), "why");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, slot_ref(n) + " is not a completed slot in this pool");
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::invalid_target);
  }
  EXPECT_FALSE(exists(pool.path + "/" + slot_ref(2) + "/HELD"));
  add_completed_slot(pool, 4);
  // Releasing a slot without a marker, or one that does not exist, returns false.
  EXPECT_EQ(release_slot(pool, slot_ref(4)).value(), false);
  EXPECT_EQ(release_slot(pool, slot_ref(9)).value(), false);
  ASSERT_TRUE(hold_slot(pool, slot_ref(4), "first").value());
  // A second hold returns false and keeps the first reason.
  EXPECT_EQ(hold_slot(pool, slot_ref(4), "second").value(), false);
  EXPECT_EQ(find_hold(pool, slot_ref(4)).value(), std::optional<std::string>("first"));
  EXPECT_EQ(release_slot(pool, slot_ref(4)).value(), true);
  EXPECT_EQ(find_hold(pool, slot_ref(4)).value(), std::nullopt);

  // A directory where the marker should be makes release fail instead of reporting false.
  make_dir(pool.path + "/" + slot_ref(4) + "/HELD");
  auto release = release_slot(pool, slot_ref(4));
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message, "cannot release " + pool.path + "/" + slot_ref(4) + "/HELD");
}

// One record that does not parse fails every reader that reads records: the listings, find_hold,
// prune_pool and complete_slot.
TEST(BackupPool, OneUnreadableRecordFailsListingsAndLaterCompletions) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  const std::string broken = pool.path + "/" + slot_ref(1) + "/slot.json";
  write_file(broken, "{not json");
  const std::string message = broken + " does not parse as a backup record";
  EXPECT_EQ(list_completed_slots(pool).error().message, message);
  EXPECT_EQ(list_held_slots(pool).error().message, message);
  EXPECT_EQ(find_hold(pool, slot_ref(1)).error().message, message);
  EXPECT_EQ(prune_pool(pool).error().message, message);

  add_incomplete_slot(pool, 2);
  auto completed = complete_slot(pool, pool.path + "/" + slot_ref(2), testing::sample_record(slot_ref(2)));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().message, message);
  // complete_slot fails only after slot 2's record is written, so slot 2 reads as completed even
  // though the call reported the error.
  EXPECT_TRUE(read_slot_record(pool.path + "/" + slot_ref(2)).value().has_value());
}

TEST(BackupPool, QuarantineMovesIncompleteSlotsToFreeNames) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  add_incomplete_slot(pool, 4);
  add_incomplete_slot(pool, 6);
  // Pre-takes suffix -0 for slot 4, so quarantine must move slot 4 to the first unused suffix, -1.
  make_dir(pool.path + "/incomplete/slot-000000000004-0");
  EXPECT_EQ(quarantine_incomplete_captures(pool).value(), 2u);
  EXPECT_TRUE(exists(pool.path + "/incomplete/slot-000000000004-1/payload"));
  EXPECT_TRUE(exists(pool.path + "/incomplete/slot-000000000006-0/payload"));
  EXPECT_EQ(list_incomplete_slots(pool).value(), std::vector<std::string>{});
  EXPECT_EQ(completed_refs(pool), std::vector<std::string>{slot_ref(1)});
  // Quarantined slots no longer count: the number is given again.
  EXPECT_EQ(next_slot_name(pool).value(), slot_ref(2));
}

// A link planted in the pool's own places (the state directory, the
// quarantine archive, a slot's name) is refused before anything is made,
// moved or removed through it.
TEST(BackupPool, NothingIsMadeMovedOrRemovedThroughAPlantedLink) {
  TempDir dir;
  make_dir(dir / "real-state");
  make_link(dir / "real-state", dir / "linked-state");
  // The linked state directory is refused before backups is created inside its target.
  EXPECT_FALSE(open_backup_pool(dir / "linked-state"));
  EXPECT_FALSE(exists(dir / "real-state/backups"));

  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  add_incomplete_slot(pool, 4);
  make_dir(dir / "archive-elsewhere");
  // The quarantine archive is a link, so quarantine fails before moving slot 4, and the directory
  // the link points at stays empty.
  make_link(dir / "archive-elsewhere", pool.path + "/incomplete");
  auto quarantined = quarantine_incomplete_captures(pool);
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().message, pool.path + "/incomplete" + std::string(kNotOwnDirectory));
  EXPECT_TRUE(exists(pool.path + "/" + slot_ref(4) + "/payload"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "archive-elsewhere"));

  write_file(dir / "slot-elsewhere/HELD", "kept");
  // A slot name that is a link is refused by release, and the HELD file outside the pool is left
  // as it was.
  make_link(dir / "slot-elsewhere", pool.path + "/" + slot_ref(7));
  auto released = release_slot(pool, slot_ref(7));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, pool.path + "/" + slot_ref(7) + std::string(kNotOwnDirectory));
  EXPECT_EQ(read_file(dir / "slot-elsewhere/HELD"), "kept");
}

}  // namespace
}  // namespace vss

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::exists;
using testing::read_file;
using testing::slot_ref;

// Eleven completed slots, none pruned yet: the eleventh is completed by
// hand, so the next prune_pool removes slot 1.
BackupPool pool_one_over_keep(const TempDir& dir) {
  // Slots 1..10 are added through the fixture helper; slot 11 is then built by hand, so no
  // retention has run for it yet.
  const BackupPool pool = open_backup_pool(dir / "state").value();
  for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(pool, n);
  // Copies slot 10's record and swaps the first occurrence of its ref for slot 11's, so the new
  // record names its own slot.
  const std::string record = read_file(pool.path + "/" + slot_ref(10) + "/slot.json");
  std::string eleventh = record;
  eleventh.replace(eleventh.find(slot_ref(10)), slot_ref(10).size(), slot_ref(11));
  // A payload directory plus a record is what makes slot 11 list as completed.
  testing::make_dir(pool.path + "/" + slot_ref(11) + "/payload");
  testing::write_file(pool.path + "/" + slot_ref(11) + "/slot.json", eleventh);
  return pool;
}

// hold takes no lock, so its marker can arrive while retention prunes that
// very slot. Retention found slot 1 unheld; the marker then appears, written
// through a handle to the slot as hold writes it, at one point of the
// removal. Whenever it arrives before retention's second look, the slot
// stays, at its name, held.
TEST(BackupPoolHoldRace, AMarkerArrivingWhileRetentionRemovesTheSlotKeepsIt) {
  struct Case {
    const char* name;
    bool after_move;  // else just before the slot is moved out of the slot names
  };
  for (const Case c : {Case{"before the move out", false}, Case{"after the move out", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const BackupPool pool = pool_one_over_keep(dir);
    const std::string slot = pool.path + "/" + slot_ref(1);
    // The handle is opened without following links before pruning starts, so a write through it
    // reaches slot 1's directory even after retention renames it.
    auto handle = os::open_directory(os::kWorkingDirectory, slot, os::DirectoryHandle::readable, os::Follow::no);
    ASSERT_TRUE(handle);
    bool marker_written = false;
    std::function<void()> write_marker = [&] {
      // Writes HELD relative to the handle, as hold writes it; marker_written records whether the
      // write succeeded.
      marker_written = write_staged_at(handle->get(), "HELD", "late hold", slot + "/HELD").has_value();
    };
    // The pruning's first rename moves slot 1 out; the first stat after it
    // is the second look at the marker.
    std::function<void()> at_rename = write_marker;
    // Before the move, the hook writes the marker directly. After the move, the rename hook
    // instead arms a stat fault, so the marker lands between the move and the stat that is
    // retention's second look.
    if (c.after_move) {
      at_rename = [&] {
        os::arm_fault(os::FaultPlan{.call = os::Call::stat, .action = os::FaultAction::run_hook, .hook = write_marker});
      };
    }
    {
      // The fault lives only in this block, so find_hold, release_slot and the second prune_pool
      // below run without hooks.
      os::ScopedFault fault(
          os::FaultPlan{.call = os::Call::rename, .action = os::FaultAction::run_hook, .hook = at_rename});
      auto pruned = prune_pool(pool);
      // Pruning succeeds even though it removed nothing.
      ASSERT_TRUE(pruned) << pruned.error().message;
    }
    ASSERT_TRUE(marker_written);
    EXPECT_EQ(find_hold(pool, slot_ref(1)).value(), std::optional<std::string>("late hold"));
    // All eleven slots remain, and no pruning-named directory is left: slot 1 is back at its own
    // name.
    EXPECT_EQ(completed_refs(pool).size(), 11u);
    EXPECT_FALSE(exists(pool.path + "/.pruning-" + slot_ref(1)));
    // Once released, the next retention takes it.
    ASSERT_TRUE(release_slot(pool, slot_ref(1)).value());
    ASSERT_TRUE(prune_pool(pool));
    EXPECT_FALSE(exists(slot));
  }
}

// The other order: retention moved the slot out and looked before the
// marker came, so the slot is going. hold then never reports it held.
TEST(BackupPoolHoldRace, HoldIsRefusedWhenTheSlotLeftItsNameWhileTheMarkerWasWritten) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);
  const std::string slot = pool.path + "/" + slot_ref(1);
  const std::string doomed = pool.path + "/.pruning-" + slot_ref(1);
  // hold's first rename puts HELD in place; retention moves the slot out
  // just before it.
  os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .action = os::FaultAction::run_hook, .hook = [&] {
    std::filesystem::rename(slot, doomed);
  }});
  auto held = hold_slot(pool, slot_ref(1), "too late");
  ASSERT_FALSE(held);
  // hold_slot notices the slot left its name and reports state_unavailable instead of claiming the
  // slot is held.
  EXPECT_EQ(held.error().message, slot_ref(1) +
                                      " was being reclaimed by retention while the hold was written; hold it again "
                                      "if it is still listed");
  EXPECT_EQ(held.error().kind, RuntimeErrorKind::state_unavailable);
}

}  // namespace
}  // namespace vss
