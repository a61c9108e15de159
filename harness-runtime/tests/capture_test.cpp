// The capture of a configuration apply, taken from real target trees.
#include "harness_runtime/config/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "harness_runtime/journal/journal.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::add_completed_slot;
using testing::exists;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::mode_of;
using testing::read_file;
using testing::slot_ref;
using testing::write_file;

// The state directory sits inside the target, and the backup pool is opened under it. The last
// recovery case checks that a write set naming this directory removes nothing.
constexpr std::string_view kStateDirectory = ".vexlor-setup-system";
// A digest-shaped precondition value. The first test expects it back in slot.json as
// target_identity_digest, so the capture stores the precondition digest under that name.
const std::string kPreconditionDigest = "sha256:" + std::string(64, 'b');

// Builds the context a capture records in slot.json: written_paths is stored as
// previous_written_paths. write_set is the effect's raw write set, and the record keeps a reduced
// form of it. In the first test the effect path "commands/new/x.md" is stored as "commands", the
// topmost directory the target lacked.
CaptureContext sample_capture_context(std::vector<std::string> write_set = {}) {
  CaptureContext context;
  context.operation = "install";
  context.operation_id = "operation_000000000000000000000001";
  context.precondition_digest = kPreconditionDigest;
  context.setup_id = "team/base";
  context.written_paths = {"VEXLOR.md", "skills"};
  context.write_set = std::move(write_set);
  return context;
}

// A target as a user and an earlier install left it.
struct InstalledTarget {
  // Declared first because path and state are initialised from it. Members initialise in
  // declaration order, so moving this field below them would build paths from an unconstructed
  // TempDir.
  TempDir dir;
  std::string path = dir / "home";
  std::string state = path + "/" + std::string(kStateDirectory);
  // Opened in the constructor, under state, after the files are written.
  BackupPool pool;

  // Each file gets a distinct mode (0640, 0600 in a 0750 directory, 0644), so payload checks can
  // tell that modes are copied rather than defaulted. agents/mine.md stands for a file the user
  // made that no record names.
  InstalledTarget() {
    write_file(path + "/VEXLOR.md", "# rules\n", 0640);
    write_file(path + "/skills/review/SKILL.md", "review", 0600);
    ::chmod((path + "/skills/review").c_str(), 0750);
    write_file(path + "/agents/mine.md", "a user's own agent", 0644);
    write_file(path + "/settings.json", "{\"theme\":1}", 0644);
    pool = open_backup_pool(state).value();
  }
  // For example, slot(slot_ref(1)) is the directory of the pool's first slot. Every capture test
  // reads its payload and slot.json through this.
  [[nodiscard]] std::string slot(const std::string& reference) const { return pool.path + "/" + reference; }
};

// One capture end to end: list the entries, refuse links, copy the payload, then write and read
// back the record.
TEST(Capture, CopiesEntriesWithModesAndCompletesTheRecordWithItsWriteSetAndLedger) {
  InstalledTarget t;
  // The ledger exists before the capture, so its raw text must land in the record's
  // written_fields.
  write_file(t.state + "/written-fields.json", "{\"settings.json\":[\"theme\"]}");
  // The effect overwrites a user's file nobody recorded and creates a file
  // in a directory that does not exist yet.
  CaptureEffectFacts effect{ApplyEffectKind::write_bundle, "", {"agents/mine.md", "commands/new/x.md", "VEXLOR.md"}};
  // Merges the recorded names with the effect's paths that exist but are unrecorded, and sorts the
  // result bytewise, so "VEXLOR.md" sorts before "agents". Duplicates appear once.
  // "commands/new/x.md" is absent from the target and is dropped. "gone.md" is recorded but
  // absent, and it stays.
  auto entries = list_capture_entries(t.path, TargetScope::none, {"VEXLOR.md", "skills", "gone.md"}, effect);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(*entries, (std::vector<std::string>{"VEXLOR.md", "agents/mine.md", "gone.md", "skills"}));
  // No link exists under these entries yet, so this passes. It runs before any slot is created.
  ASSERT_TRUE(refuse_linked_owned_paths(t.path, *entries));

  auto write_set = list_effect_write_set(effect).value();
  auto reference = capture_backup_payload(t.pool, t.path, *entries, sample_capture_context(write_set));
  ASSERT_TRUE(reference) << reference.error().message;
  // The first capture in an empty pool takes slot number 1.
  EXPECT_EQ(*reference, slot_ref(1));

  const std::string payload = t.slot(*reference) + "/payload";
  EXPECT_EQ(read_file(payload + "/VEXLOR.md"), "# rules\n");
  EXPECT_EQ(mode_of(payload + "/VEXLOR.md"), 0640);
  EXPECT_EQ(read_file(payload + "/skills/review/SKILL.md"), "review");
  EXPECT_EQ(mode_of(payload + "/skills/review/SKILL.md"), 0600);
  EXPECT_EQ(read_file(payload + "/agents/mine.md"), "a user's own agent");
  // A listed entry that is absent gives no payload file and no error.
  EXPECT_FALSE(exists(payload + "/gone.md"));
  // settings.json exists but is not an entry, so it is not copied.
  EXPECT_FALSE(exists(payload + "/settings.json"));

  // The expected record is compact JSON with members in sorted order. The ledger is embedded as a
  // JSON string, not as an object. setup_definition_digest is null because the context never sets
  // it.
  EXPECT_EQ(read_file(t.slot(*reference) + "/slot.json"),
            "{\"backup_ref\":\"slot-000000000001\",\"operation\":\"install\","
            "\"operation_id\":\"operation_000000000000000000000001\","
            "\"previous_written_paths\":[\"VEXLOR.md\",\"skills\"],\"schema_version\":1,"
            "\"setup_definition_digest\":null,\"setup_id\":\"team/base\","
            "\"target_identity_digest\":\"" + kPreconditionDigest + "\",\"write_set\":[\"commands\"],"
            "\"written_fields\":\"{\\\"settings.json\\\":[\\\"theme\\\"]}\"}");
  // Reads the record back. The outer value is the read result; the inner optional is checked below
  // to hold a record.
  auto record = read_slot_record(t.slot(*reference)).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->write_set, std::vector<std::string>{"commands"});
  EXPECT_EQ(record->written_fields, LedgerCopy{"{\"settings.json\":[\"theme\"]}"});
  // A completed capture leaves nothing incomplete behind.
  EXPECT_EQ(list_incomplete_slots(t.pool).value(), std::vector<std::string>{});
}

// A record has three distinct states for the new members: absent reads as nullopt, an explicit
// null reads as an empty LedgerCopy, and a string reads as its text.
TEST(Capture, ARecordWithoutTheNewMembersStillReadsAndUnknownMembersArePassedOver) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  add_completed_slot(pool, 1);  // a record as older captures wrote it
  auto record = read_slot_record(pool.path + "/" + slot_ref(1)).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->write_set, std::nullopt);
  EXPECT_EQ(record->written_fields, std::nullopt);
  // Overwrites the record with written_fields set to null and a member this reader does not know.
  // The read must still succeed.
  write_file(pool.path + "/" + slot_ref(1) + "/slot.json",
             "{\"schema_version\":1,\"backup_ref\":\"slot-000000000001\",\"operation\":\"backup\","
             "\"operation_id\":\"o\",\"target_identity_digest\":\"d\",\"written_fields\":null,"
             "\"a_member_of_a_later_build\":{\"x\":[1]}}");
  record = read_slot_record(pool.path + "/" + slot_ref(1)).value();
  ASSERT_TRUE(record);
  // null: the target had no ledger, which recovery must restore as none.
  EXPECT_EQ(record->written_fields, LedgerCopy{});
}

// Each effect kind chooses its entries differently; the table gives the inputs and the sorted
// result for each.
TEST(Capture, EntriesForEachEffect) {
  InstalledTarget t;
  // A setup home holding three top-level names. Of these, hooks.json does not exist in the target.
  write_file(t.dir / "setup/home/skills/new/SKILL.md", "s");
  write_file(t.dir / "setup/home/hooks.json", "{}");
  write_file(t.dir / "setup/home/agents/mine.md", "over a user's file");
  struct Case {
    std::string name;
    TargetScope scope;
    std::vector<std::string> recorded;
    CaptureEffectFacts effect;
    std::vector<std::string> want;
  };
  // The reset set is fixed: names absent from the target, such as commands, are still listed, and
  // a recorded name like "x" is ignored.
  const std::vector<std::string> ten = {"VEXLOR.md", "agents",   "commands", "output-styles", "routines",
                                        "rules",     "settings.json", "skills", "themes",   "workflows"};
  // Worked case "end states overwrite an unrecorded file": settings.json exists and is unrecorded,
  // so it is added. skills/review/SKILL.md already lies under the recorded skills/review.
  // rules/x.md does not exist and is dropped.
  const std::vector<Case> cases = {
      {"backup takes what it is given", TargetScope::none, {"skills", "VEXLOR.md"}, {}, {"VEXLOR.md", "skills"}},
      {"reset takes the ten namespaces", TargetScope::user_root, {"x"}, {ApplyEffectKind::reset}, ten},
      {"a project reset takes only the instruction file", TargetScope::project, {}, {ApplyEffectKind::reset},
       {"VEXLOR.md"}},
      {"setup home names present in the target",
       TargetScope::none,
       {"VEXLOR.md"},
       {ApplyEffectKind::write_setup, t.dir / "setup/home", {}},
       {"VEXLOR.md", "agents", "skills"}},
      {"remove takes only the recorded", TargetScope::none, {"settings.json"}, {ApplyEffectKind::remove},
       {"settings.json"}},
      {"end states overwrite an unrecorded file",
       TargetScope::none,
       {"skills/review"},
       {ApplyEffectKind::remove_with_end_state, "", {"settings.json", "skills/review/SKILL.md", "rules/x.md"}},
       {"settings.json", "skills/review"}},
      {"patch takes the instruction file", TargetScope::none, {}, {ApplyEffectKind::patch_instruction_region, "",
                                                                   {"VEXLOR.md"}},
       {"VEXLOR.md"}},
      {"restore takes what its payload overwrites",
       TargetScope::none,
       {},
       {ApplyEffectKind::restore, "", {"agents/mine.md", "agents/other.md"}},
       {"agents/mine.md"}},
  };
  // ASSERT stops at the first case that errors, since a failed listing has no value to compare.
  for (const Case& c : cases) {
    auto entries = list_capture_entries(t.path, c.scope, c.recorded, c.effect);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().message;
    EXPECT_EQ(*entries, c.want) << c.name;
  }
  // A setup home that cannot be listed fails the whole listing as state_unavailable and names the
  // path.
  auto unlisted = list_capture_entries(t.path, TargetScope::none, {},
                                       {ApplyEffectKind::write_setup, t.dir / "no-home", {}});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message, "cannot list " + (t.dir / "no-home"));
  EXPECT_EQ(unlisted.error().kind, RuntimeErrorKind::state_unavailable);
}

// Links under owned names are refused as a group, with a shell line that moves them aside, before
// any slot is created.
TEST(Capture, LinkedOwnedPathsAreRefusedBeforeAnySlotExists) {
  InstalledTarget t;
  // One link sits deep inside a namespace and points outside the target; the other points at
  // another owned file.
  make_link("/etc", t.path + "/skills/review/etc");
  make_link(t.path + "/VEXLOR.md", t.path + "/agents/alias.md");
  auto refused = refuse_linked_owned_paths(t.path, {"VEXLOR.md", "agents", "skills"});
  ASSERT_FALSE(refused);
  // Links are listed sorted and relative. The line creates <namespace>.kept directories that
  // mirror each link's parent, then moves each link with mv --.
  EXPECT_EQ(refused.error().message,
            "a backup captures content, and these owned paths are links rather than content: agents/alias.md, "
            "skills/review/etc. Nothing has been changed. Replace them with what they point at, or move them out of "
            "the namespaces this provider owns. This line moves them out:\n  mkdir -p " +
                t.path + "/agents.kept " + t.path + "/skills.kept/review && mv -- " + t.path + "/agents/alias.md " +
                t.path + "/agents.kept/alias.md && mv -- " + t.path + "/skills/review/etc " + t.path +
                "/skills.kept/review/etc\nthen run the same command again");
  EXPECT_EQ(refused.error().kind, RuntimeErrorKind::unsupported_native_surface);

  // The copy itself never reads through a link either, at or above an entry.
  make_link(t.path + "/skills", t.path + "/linked-dir");
  for (const std::string entry : {"agents/alias.md", "linked-dir/review/SKILL.md"}) {
    auto copied = capture_backup_payload(t.pool, t.path, {entry}, sample_capture_context());
    ASSERT_FALSE(copied) << entry;
    EXPECT_EQ(copied.error().kind, RuntimeErrorKind::integrity_mismatch) << entry;
    EXPECT_TRUE(copied.error().message.ends_with(" is a symbolic link and is not captured")) << copied.error().message;
  }

  // A link at a top-level name goes beside itself, under a name nothing
  // holds yet; the line works as printed, and nothing is refused after it.
  ::unlink((t.path + "/VEXLOR.md").c_str());
  make_link("/etc/hostname", t.path + "/VEXLOR.md");
  make_link("/etc", t.path + "/VEXLOR.md.kept");
  auto top = refuse_linked_owned_paths(t.path, {"VEXLOR.md", "agents", "skills"});
  ASSERT_FALSE(top);
  const std::string printed = top.error().message;
  EXPECT_NE(printed.find(" && mv -- " + t.path + "/VEXLOR.md " + t.path + "/VEXLOR.md.kept-2 && "), std::string::npos)
      << printed;
  // Cuts out just the command, from "mkdir -p " up to the closing sentence, so it can be run.
  const std::size_t from = printed.find("mkdir -p ");
  const std::size_t to = printed.rfind("\nthen run the same command again");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << printed;
  const std::string line = printed.substr(from, to - from);
  // std::system hands the line to /bin/sh -c as it stands.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  // Once the line has run, no link is left under the owned names and the check passes.
  EXPECT_TRUE(refuse_linked_owned_paths(t.path, {"VEXLOR.md", "agents", "skills"}));
  EXPECT_TRUE(std::filesystem::is_symlink(t.path + "/agents.kept/alias.md"));
  EXPECT_TRUE(std::filesystem::is_symlink(t.path + "/skills.kept/review/etc"));
  EXPECT_TRUE(std::filesystem::is_symlink(t.path + "/VEXLOR.md.kept-2"));
}

// A FIFO or device node, whether an entry itself or inside one, must fail the copy instead of
// being opened and read.
TEST(Capture, SpecialFilesAreRefusedWithoutBlocking) {
  struct Case {
    std::string name;
    std::string entry;   // the capture entry
    std::string special; // where the special file sits
    bool device;
  };
  const std::vector<Case> cases = {
      {"fifo as an entry", "VEXLOR.md", "VEXLOR.md", false},
      {"fifo inside a directory", "skills", "skills/review/pipe", false},
      {"device as an entry", "settings.json", "settings.json", true},
      {"device inside a directory", "agents", "agents/null", true},
  };
  for (const Case& c : cases) {
    // Device cases are skipped without root; the FIFO cases still run.
    if (c.device && ::geteuid() != 0) continue;  // only root makes device nodes
    InstalledTarget t;
    // The special file replaces the regular file at that path. For "skills/review/pipe" nothing
    // exists there, and the unlink result is ignored.
    const std::string special = t.path + "/" + c.special;
    ::unlink(special.c_str());
    if (c.device) {
      ASSERT_EQ(::mknod(special.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << c.name;
    } else {
      make_fifo(special);
    }
    // The first slot's payload, where the child process's capture would have copied the file.
    const std::string payload = t.slot(slot_ref(1)) + "/payload";
    // A capture that opened the FIFO for reading would wait for a writer for
    // ever; the alarm turns that into a failure.
    EXPECT_EXIT(
        {
          ::alarm(10);
          auto copied = capture_backup_payload(t.pool, t.path, {c.entry}, sample_capture_context());
          const bool right = !copied && copied.error().message == "cannot copy " + special + " to " + payload + "/" +
                                                                    c.special;
          ::_exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    // What the child left: an incomplete slot for recovery, never a complete one.
    EXPECT_EQ(list_completed_slots(t.pool).value(), std::vector<SlotRecord>{}) << c.name;
    // The child's writes are on disk, so the parent sees slot 1 left incomplete for recovery to
    // handle.
    EXPECT_EQ(list_incomplete_slots(t.pool).value(), std::vector<std::string>{t.slot(slot_ref(1))}) << c.name;
  }
}

// Ten completed slots fill the pool, so the next capture prunes the oldest unless a hold keeps it.
TEST(Capture, ARestoreHoldsItsSourceSoItsOwnCaptureNeverPrunesIt) {
  InstalledTarget t;
  for (std::uint64_t n = 1; n <= 10; ++n) add_completed_slot(t.pool, n);
  // Slot 1 had no hold, so this hold is new. Its reason names the restore operation.
  auto hold = hold_restore_source(t.pool, "operation_1", slot_ref(1));
  ASSERT_TRUE(hold) << hold.error().message;
  EXPECT_TRUE(hold->newly_held);
  EXPECT_EQ(find_hold(t.pool, slot_ref(1)).value(), std::optional<std::string>("restore operation operation_1"));

  // Slot 1 survives this capture because it is held. That makes 11 completed slots.
  ASSERT_EQ(capture_backup_payload(t.pool, t.path, {"VEXLOR.md"}, sample_capture_context()).value(), slot_ref(11));
  ASSERT_TRUE(load_slot(t.pool.path, check_backup_reference(slot_ref(1)).value()));
  EXPECT_EQ(list_completed_slots(t.pool).value().size(), 11u);
  // Release returns true only when this restore took the hold.
  EXPECT_EQ(release_restore_source(t.pool, *hold).value(), true);
  EXPECT_EQ(find_hold(t.pool, slot_ref(1)).value(), std::nullopt);
  // Unheld, the oldest is the next capture's to prune.
  ASSERT_EQ(capture_backup_payload(t.pool, t.path, {"VEXLOR.md"}, sample_capture_context()).value(), slot_ref(12));
  EXPECT_FALSE(exists(t.slot(slot_ref(1))));

  // A hold taken before the apply is the user's: kept, with its reason.
  ASSERT_TRUE(hold_slot(t.pool, slot_ref(11), "keep for the audit").value());
  auto again = hold_restore_source(t.pool, "operation_2", slot_ref(11));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newly_held);
  EXPECT_EQ(release_restore_source(t.pool, *again).value(), false);
  EXPECT_EQ(find_hold(t.pool, slot_ref(11)).value(), std::optional<std::string>("keep for the audit"));

  // A malformed reference and an unknown slot are refused with different messages.
  auto malformed = hold_restore_source(t.pool, "operation_3", "slot-1");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "\"slot-1\" is not a backup reference");
  auto missing = hold_restore_source(t.pool, "operation_3", slot_ref(99));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, slot_ref(99) + " is not a completed slot in this pool");
}

// An unmanaged home is measured and captured as a held native slot with its own snapshot.
TEST(Capture, NativeCaptureOfAnUnmanagedConfigurationHome) {
  TempDir dir;
  const std::string home = dir / ".vexlor";
  write_file(home + "/VEXLOR.md", "mine", 0600);
  write_file(home + "/hooks/pre.sh", "#!/bin/sh", 0755);
  write_file(home + "/.credentials.json", "secret");
  write_file(home + "/plugins/data/cache", "big");
  // A file beside the home. Its inclusion is why the base moves up to the parent directory.
  write_file(dir / ".vexlor.json", "{\"beside\":true}");
  // With the none scope, roots are relative to the home's parent: entries under ".vexlor/" plus
  // ".vexlor.json" beside it. The credentials file is left out of the entries.
  auto measured = measure_native_state(home, TargetScope::none);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_EQ(measured->base, dir.path());
  EXPECT_EQ(measured->snapshot.base_root, BaseRoot::parent);
  EXPECT_TRUE(std::ranges::all_of(measured->snapshot.roots, [](const std::string& root) {
    return root.starts_with(".vexlor/") || root == ".vexlor.json";
  }));
  EXPECT_NE(std::ranges::find(measured->snapshot.roots, ".vexlor.json"), measured->snapshot.roots.end());
  EXPECT_TRUE(measured->snapshot.entries.contains(".vexlor/hooks/pre.sh"));
  EXPECT_FALSE(measured->snapshot.entries.contains(".vexlor/.credentials.json"));

  const BackupPool pool = open_backup_pool(home + "/" + std::string(kStateDirectory)).value();
  CaptureContext context = sample_capture_context();
  context.operation = "backup";
  auto reference = capture_native_payload(pool, home, *measured, context);
  ASSERT_TRUE(reference) << reference.error().message;
  const std::string slot = pool.path + "/" + *reference;
  // A native capture writes a HELD file with this reason, so the slot carries its own hold.
  EXPECT_EQ(read_file(slot + "/HELD"), "preserved native setup");
  EXPECT_EQ(read_file(slot + "/payload/.vexlor.json"), "{\"beside\":true}");
  EXPECT_EQ(mode_of(slot + "/payload/.vexlor/hooks/pre.sh"), 0755);
  EXPECT_FALSE(exists(slot + "/payload/.vexlor/.credentials.json"));
  auto record = read_slot_record(slot).value();
  ASSERT_TRUE(record);
  // Native records carry schema version 2 and the snapshot; the first test's record carries
  // version 1.
  EXPECT_EQ(record->schema_version, 2u);
  EXPECT_EQ(record->native_snapshot, measured->snapshot);
  EXPECT_EQ(record->written_fields, LedgerCopy{});
  EXPECT_TRUE(load_slot(pool.path, check_backup_reference(*reference).value()));

  // A target by another name is its own base.
  write_file(dir / "project/VEXLOR.md", "p");
  // With the project scope, the target itself is the base. The roots are a fixed sorted list of
  // four names, even though only VEXLOR.md exists.
  auto project = measure_native_state(dir / "project", TargetScope::project);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->base, dir / "project");
  EXPECT_EQ(project->snapshot.base_root, BaseRoot::target);
  EXPECT_EQ(project->snapshot.roots, (std::vector<std::string>{".mcp.json", ".vexlor", "VEXLOR.local.md", "VEXLOR.md"}));
}

// For a capture taken with and without a ledger, recovery removes the partial effect's writes that
// the payload cannot put back, then restores the ledger.
TEST(Capture, RecoveryTakesBackWritesOutsideThePayloadAndPutsTheLedgerBack) {
  struct Case {
    std::string name;
    bool ledger_before;
  };
  for (const Case& c : std::vector<Case>{{"with a ledger", true}, {"without one", false}}) {
    InstalledTarget t;
    const std::string ledger = t.state + "/written-fields.json";
    if (c.ledger_before) write_file(ledger, "{\"settings.json\":[\"theme\"]}");
    const std::vector<std::string> write_set = {"agents/mine.md", "commands/deep/x.md", "skills/review/new.md",
                                                "themes.json"};
    const std::vector<std::string> entries = {"agents/mine.md", "skills"};
    auto reference = capture_backup_payload(t.pool, t.path, entries, sample_capture_context(write_set));
    ASSERT_TRUE(reference) << reference.error().message;
    // The record keeps what the payload cannot undo. agents/mine.md is itself an entry and is
    // dropped. commands/deep/x.md is cut to "commands", the first missing directory.
    // skills/review/new.md is kept even though skills is an entry, because the payload holds no
    // such file.
    auto record = read_slot_record(t.slot(*reference)).value().value();
    EXPECT_EQ(record.write_set,
              (std::vector<std::string>{"commands", "skills/review/new.md", "themes.json"}))
        << c.name;

    // The effect ran part-way.
    write_file(t.path + "/agents/mine.md", "overwritten");
    write_file(t.path + "/commands/deep/x.md", "new");
    write_file(t.path + "/skills/review/new.md", "new");
    write_file(t.path + "/themes.json", "{}");
    write_file(ledger, "{\"settings.json\":[\"theme\",\"more\"]}");

    const std::string payload = t.slot(*reference) + "/payload";
    // Removes "commands" as a whole directory, plus the two listed files.
    ASSERT_TRUE(remove_writes_outside_payload(t.path, payload, record)) << c.name;
    EXPECT_FALSE(exists(t.path + "/commands")) << c.name;
    EXPECT_FALSE(exists(t.path + "/skills/review/new.md")) << c.name;
    EXPECT_FALSE(exists(t.path + "/themes.json")) << c.name;
    // What the payload holds is the payload restore's to put back.
    EXPECT_EQ(read_file(t.path + "/agents/mine.md"), "overwritten") << c.name;
    EXPECT_EQ(read_file(t.path + "/skills/review/SKILL.md"), "review") << c.name;
    // Run again after an interruption: nothing left to remove is no error.
    ASSERT_TRUE(remove_writes_outside_payload(t.path, payload, record)) << c.name;

    // With a ledger before the capture, its text is written back. With none (the record's null),
    // the ledger file is removed. A second run also succeeds.
    ASSERT_TRUE(restore_written_fields(t.state, record)) << c.name;
    if (c.ledger_before) {
      EXPECT_EQ(read_file(ledger), "{\"settings.json\":[\"theme\"]}") << c.name;
    } else {
      EXPECT_FALSE(exists(ledger)) << c.name;
    }
    ASSERT_TRUE(restore_written_fields(t.state, record)) << c.name;
  }

  // A record naming the state directory, or a link on the way, removes nothing.
  InstalledTarget t;
  SlotRecord record = testing::sample_record(slot_ref(1));
  // A write set reaching into the state directory is refused, and the pool is left in place.
  record.write_set = std::vector<std::string>{std::string(kStateDirectory) + "/backups"};
  auto refused = remove_writes_outside_payload(t.path, t.dir / "payload", record);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(exists(t.pool.path));
  // rules now links out of the target, so removing rules/outside.md would delete a file outside
  // it. The refusal names the link.
  make_link(t.dir.path(), t.path + "/rules");
  write_file(t.dir / "outside.md", "not ours");
  record.write_set = std::vector<std::string>{"rules/outside.md"};
  refused = remove_writes_outside_payload(t.path, t.dir / "payload", record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, t.path + "/rules is a symbolic link and is not written through");
  EXPECT_TRUE(exists(t.dir / "outside.md"));
}

// The reference tree of a clean capture, to compare a slot with.
std::vector<ManifestEntry> clean_payload(const std::vector<std::string>& entries) {
  InstalledTarget t;
  auto reference = capture_backup_payload(t.pool, t.path, entries, sample_capture_context({"commands/x.md"}));
  // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void.
  EXPECT_TRUE(reference);
  return list_directory_tree(t.slot(slot_ref(1)) + "/payload").value();
}

// After a capture stopped at any call: no new slot, an incomplete one that
// recovery quarantines, or a complete one whose record and payload are whole.
void expect_whole_or_incomplete(const InstalledTarget& t, const std::vector<ManifestEntry>& clean,
                                const std::string& at) {
  auto incomplete = list_incomplete_slots(t.pool);
  ASSERT_TRUE(incomplete) << at << ": " << incomplete.error().message;
  auto completed = list_completed_slots(t.pool);
  ASSERT_TRUE(completed) << at << ": " << completed.error().message;
  ASSERT_LE(incomplete->size() + completed->size(), 1u) << at;
  if (!completed->empty()) {
    EXPECT_EQ(completed->front().write_set, std::vector<std::string>{"commands"}) << at;
    EXPECT_EQ(list_directory_tree(t.slot(slot_ref(1)) + "/payload").value(), clean) << at;
    return;
  }
  if (incomplete->empty()) return;
  const std::string state = t.state;
  // Planning refuses while an incomplete capture exists. Quarantine must take exactly that one
  // slot, after which planning passes.
  EXPECT_FALSE(planning_preflight(state, state + "/transaction", *incomplete)) << at;
  EXPECT_EQ(quarantine_incomplete_captures(t.pool).value(), 1u) << at;
  EXPECT_TRUE(planning_preflight(state, state + "/transaction", list_incomplete_slots(t.pool).value())) << at;
}

// Counts the OS-layer calls one clean capture makes, then fails or ends the process at each call
// in turn.
TEST(Capture, AFaultAtAnyCallLeavesNoSlotTakenAsComplete) {
  const std::vector<std::string> entries = {"VEXLOR.md", "agents", "skills"};
  const std::vector<ManifestEntry> clean = clean_payload(entries);
  ASSERT_FALSE(clean.empty());
  // calls comes from a run in a separate target, so it is the count for an undisturbed capture. It
  // must exceed 20 for the sweep to mean anything.
  std::uint64_t calls = 0;
  {
    InstalledTarget t;
    const std::uint64_t before = os::layer_call_count();
    ASSERT_TRUE(capture_backup_payload(t.pool, t.path, entries, sample_capture_context({"commands/x.md"})));
    calls = os::layer_call_count() - before;
  }
  ASSERT_GT(calls, 20u);
  for (std::uint64_t nth = 1; nth <= calls; ++nth) {
    {
      InstalledTarget t;
      Result<std::string> outcome;
      {
        // Scoped in its own braces, so the fault is gone before the checks below make OS calls of
        // their own.
        os::ScopedFault fault({.call = os::Call::any, .nth = nth, .error = EIO});
        outcome = capture_backup_payload(t.pool, t.path, entries, sample_capture_context({"commands/x.md"}));
      }
      // The nth call failing may still let the capture succeed. If it does, the record must name
      // its own slot.
      if (outcome) {
        EXPECT_EQ(read_slot_record(t.slot(*outcome)).value()->backup_ref, *outcome);
      }
      expect_whole_or_incomplete(t, clean, "failed call " + std::to_string(nth));
    }
    {
      InstalledTarget t;
      // In a child process, armed so that the process ends at call nth. EXPECT_EXIT requires exit
      // code 86, and the parent then inspects what the child left on disk.
      EXPECT_EXIT(
          {
            os::arm_fault({.call = os::Call::any, .nth = nth, .action = os::FaultAction::exit_process});
            (void)capture_backup_payload(t.pool, t.path, entries, sample_capture_context({"commands/x.md"}));
            ::_exit(86);
          },
          ::testing::ExitedWithCode(86), "")
          << "ended at call " << nth;
      expect_whole_or_incomplete(t, clean, "ended at call " + std::to_string(nth));
    }
  }
}

}  // namespace
}  // namespace vss
