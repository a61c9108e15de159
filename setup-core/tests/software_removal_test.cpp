/*
 * Tests the removal of an installed software version. Preparation writes a removal record and
 * leaves the prefix untouched. Continuation moves the tree to a quarantine name, removes its
 * exposure in bin and its receipt, and records the operation's outcome. RemovalFixture builds a
 * prefix with two receipted versions and an admitted remove operation. run_removal repeats the
 * order an execution follows, so a run can resume from any stored state. The cases cover exposure
 * links written through other spellings of the prefix, refusals before and after preparation,
 * strict reading of the record's JSON, the exposure's exact bytes, and a crash at each changing
 * call followed by a rerun that must reach the clean run's end state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/software/prefix/removal.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/removal_record.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/software_records.hpp"
#include "support/software_store_error.hpp"
#include "support/status_text.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/crash_sample.hpp"

namespace vss::software {
namespace {

using testing::InstalledPrefix;

using testing::kStoreError;
// One operation id and digest shared by the fixture's admission and by every run, so the outcome
// checks find the same operation.
const OperationRef kOperation{"remove-1", testing::kTestDigest};
const RemovalTarget kExposed{"vexlor", "2.1.296"};
const RemovalTarget kOtherTarget{"vexlor", "2.1.288"};

// An installed prefix with two receipted versions, 2.1.296 exposed in
// `bin` and 2.1.288 beside it, and an admitted remove operation.
struct RemovalFixture {
  // version is the version the admitted remove operation names. The 2.1.288 tree gets a script and
  // a NOTICE file, and both versions get receipts that later checks compare against the trees on
  // disk.
  explicit RemovalFixture(const std::string& version = "2.1.296") {
    testing::make_dir(installed.path("2.1.288/package"));
    testing::write_file(installed.path("2.1.288/package/vexlor"), "#!/bin/sh\nexit 0\n", 0755);
    testing::write_file(installed.path("2.1.288/NOTICE"), "n", 0644);
    testing::write_version_receipt(prefix(), "2.1.296");
    testing::write_version_receipt(prefix(), "2.1.288");
    testing::admit_test_operation(prefix(), kOperation, "remove", version);
  }
  [[nodiscard]] const std::string& prefix() const { return installed.prefix(); }
  InstalledPrefix installed;
};

using testing::text;

// Stands in a case for the refusal of a version tree that differs from its
// receipt, whose text names the prefix.
const std::string kChangedTree = "<the changed tree's refusal>";

// Turns the changed-tree marker into the message changed_version_error gives for this prefix and
// version with kThenRemove. That text names the prefix, which exists only once a fixture is built.
// Any other string is already the expected message.
std::string expected_refusal(const std::string& error, const std::string& prefix, const RemovalTarget& target) {
  if (error != kChangedTree) return error;
  return changed_version_error(prefix, target.version, kThenRemove).message;
}

// What the execution does for a remove operation: open the store for
// writing once (which takes up a write cut short), then take up a recorded
// removal, or answer a finished operation, or prepare a new one.
Status run_removal(const std::string& prefix, const RemovalTarget& target) {
  {
    // The store is opened for writing and closed again in its own scope before any record is read,
    // so an unfinished write is taken up first. The root opened here is dropped along with it.
    auto root = open_directory_path(prefix);
    if (!root) return std::unexpected(std::move(root.error()));
    auto store = open_software_store(root->get(), StoreMode::write);
    if (!store) return std::unexpected(std::move(store.error()));
  }
  // A stored removal record for the command means an earlier run got past preparation, so that
  // removal is continued rather than prepared again.
  auto pending = load_pending_removal(prefix, target.command);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return continue_removal(std::move(**pending));
  auto root = open_directory_path(prefix);
  if (!root) return std::unexpected(std::move(root.error()));
  auto operation = load_software_operation(root->get(), kOperation);
  if (!operation) return std::unexpected(std::move(operation.error()));
  // An operation that already has an outcome was finished by an earlier run, so returning success
  // makes a rerun after the end a no-op.
  if (*operation && (*operation)->outcome) return {};
  auto prepared = prepare_removal(prefix, target, kOperation);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // An empty preparation means there is nothing to remove, as for an absent version, so the
  // operation is finished as not removed.
  if (!*prepared) return finish_software_operation(root->get(), kOperation, std::nullopt, OutcomeRemoved{false});
  return continue_removal(std::move(**prepared));
}

// Drops every listing line that starts with top, by plain prefix match: "bin/" drops all entries
// under bin, and a version drops its whole tree.
std::vector<std::string> without(std::vector<std::string> listing, const std::string& top) {
  std::erase_if(listing, [&](const std::string& line) { return line.starts_with(top); });
  return listing;
}

// For both the exposed version and the one beside it, this checks the prepared record and that
// preparing left the listing unchanged. It then checks that the stored record re-encodes to the
// same bytes. Finally it continues the removal and compares the end state with the earlier
// listing, minus the removed tree and, when exposed, the bin entries.
TEST(VersionRemoval, RemovesTheTreeItsExposureAndItsReceipt) {
  struct Case {
    std::string label;
    RemovalTarget target;
    bool exposed;
  };
  const std::vector<Case> cases = {{"exposed version", kExposed, true}, {"version beside it", kOtherTarget, false}};
  for (const Case& c : cases) {
    RemovalFixture f(c.target.version);
    const auto before = testing::tree_listing(f.prefix());
    auto prepared = prepare_removal(f.prefix(), c.target, kOperation);
    ASSERT_TRUE(prepared && *prepared) << c.label << ": " << (prepared ? "nothing" : prepared.error().message);
    const RemovalRecord& record = (*prepared)->record;
    EXPECT_EQ(record.schema_version, 2u) << c.label;
    EXPECT_EQ(record.phase, RemovalPhase::prepared) << c.label;
    EXPECT_TRUE(record.quarantine.starts_with(".removing-vexlor-")) << c.label;
    EXPECT_EQ(record.exposure.has_value(), c.exposed) << c.label;
    if (record.exposure) {
      ASSERT_EQ(record.exposure->entries.size(), 3u);
      EXPECT_EQ(record.exposure->entries[0].name, "vexlor");
      EXPECT_TRUE(record.exposure->entries[0].stamp.link);
    }
    EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label << ": preparing touched the prefix";

    // The stored row reads back as the record that was prepared.
    auto loaded = load_pending_removal(f.prefix(), "vexlor");
    ASSERT_TRUE(loaded && *loaded) << c.label;
    std::string stored;
    std::string expected;
    write_removal_record_json((*loaded)->record, stored);
    write_removal_record_json(record, expected);
    EXPECT_EQ(stored, expected) << c.label;

    ASSERT_EQ(text(continue_removal(std::move(**prepared))), "ok") << c.label;
    std::vector<std::string> after = testing::tree_listing(f.prefix());
    std::vector<std::string> wanted = without(before, c.target.version);
    if (c.exposed) {
      wanted = without(wanted, "bin/");
    }
    // The store directory is left out on both sides because the run changes its contents.
    EXPECT_EQ(without(after, ".kelvo-software"), without(wanted, ".kelvo-software")) << c.label;
    const std::string kept = c.exposed ? "2.1.288" : "2.1.296";
    // Only the other version's receipt remains among the record keys.
    EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{"receipt/vexlor/" + kept}) << c.label;
    EXPECT_EQ(testing::operation_outcome(f.prefix(), kOperation.id), "{\"kind\":\"removed\",\"removed\":true}")
        << c.label;
    auto again = load_pending_removal(f.prefix(), "vexlor");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << c.label;
  }
}

// The exposed command linked through other spellings of the prefix (as an
// earlier switch may have written it) is still this version's exposure:
// removed straight through, and after an interruption that left the tree
// quarantined, when its link text leads nowhere any more.
TEST(VersionRemoval, AnExposureLinkedThroughAnotherSpellingOfThePrefixIsRemoved) {
  struct Case {
    std::string label;
    std::function<std::string(const InstalledPrefix&)> link_text;
    bool interrupted_after_quarantine;
  };
  // Links scratch/via to scratch, so the link text reaches the exposed program through via/prefix
  // instead of the prefix's own path.
  const auto through_linked_parent = [](const InstalledPrefix& p) {
    testing::make_link(p.scratch().path(), p.scratch() / "via");
    return (p.scratch() / "via") + "/prefix/2.1.296/package/vexlor";
  };
  // Steps into 2.1.288 and back out with .., followed by a doubled slash.
  const auto through_dotdot = [](const InstalledPrefix& p) { return p.path("2.1.288/..//2.1.296/package/vexlor"); };
  const std::vector<Case> cases = {
      {"a linked parent", through_linked_parent, false},
      {"a linked parent, quarantined before the interruption", through_linked_parent, true},
      {"a doubled slash and ..", through_dotdot, false},
      {"a doubled slash and .., quarantined before the interruption", through_dotdot, true},
  };
  for (const Case& c : cases) {
    RemovalFixture f;
    const std::string link_text = c.link_text(f.installed);
    // The bin entry is replaced by a link carrying the chosen text, which the record's stamp must
    // keep exactly as written.
    std::filesystem::remove(f.installed.bin("vexlor"));
    testing::make_link(link_text, f.installed.bin("vexlor"));
    auto prepared = prepare_removal(f.prefix(), kExposed, kOperation);
    ASSERT_TRUE(prepared && *prepared) << c.label << ": " << (prepared ? "nothing" : prepared.error().message);
    ASSERT_TRUE((*prepared)->record.exposure) << c.label;
    EXPECT_EQ((*prepared)->record.exposure->entries[0].stamp.content, link_text) << c.label;
    // Repeats an interruption after the quarantine step. The tree is renamed by hand and the
    // record's advanced phase is stored. run_removal must then resume from the record even though
    // the link text now leads nowhere.
    if (c.interrupted_after_quarantine) {
      std::filesystem::rename(f.installed.path("2.1.296"), f.installed.path((*prepared)->record.quarantine));
      (*prepared)->record.phase = RemovalPhase::quarantined;
      ASSERT_EQ(text(put_removal_record(**prepared)), "ok") << c.label;
      // Emptying the optional drops the prepared removal, so the rerun can work only from what is
      // stored.
      prepared->reset();
      EXPECT_EQ(text(run_removal(f.prefix(), kExposed)), "ok") << c.label;
    } else {
      EXPECT_EQ(text(continue_removal(std::move(**prepared))), "ok") << c.label;
    }
    EXPECT_FALSE(testing::exists(f.installed.path("2.1.296"))) << c.label;
    // exists follows links, so is_symlink is needed to catch a dangling link left behind.
    EXPECT_FALSE(testing::exists(f.installed.bin("vexlor")) || std::filesystem::is_symlink(f.installed.bin("vexlor")))
        << c.label;
    EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{"receipt/vexlor/2.1.288"}) << c.label;
  }
}

// An absent version prepares nothing, and the receipts of both installed versions stay.
TEST(VersionRemoval, AbsentVersionWritesNothing) {
  RemovalFixture f("2.1.300");
  auto prepared = prepare_removal(f.prefix(), {"vexlor", "2.1.300"}, kOperation);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(testing::record_keys(f.prefix()),
            (std::vector<std::string>{"receipt/vexlor/2.1.288", "receipt/vexlor/2.1.296"}));
}

// Every refusal before the record is written leaves prefix and store alone.
TEST(VersionRemoval, RefusalsBeforeTheRecordChangeNothing) {
  struct Case {
    std::string label;
    RemovalTarget target;
    std::function<void(const InstalledPrefix&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no receipt", kExposed,
       [](const InstalledPrefix& p) {
         auto root = open_directory_path(p.prefix());
         ASSERT_TRUE(root && delete_record(root->get(), RecordKey::receipt("vexlor", "2.1.296")));
       },
       std::string(kMissingReceiptMessage)},
      {"file changed", kOtherTarget,
       [](const InstalledPrefix& p) { testing::write_file(p.path("2.1.288/NOTICE"), "m", 0644); }, kChangedTree},
      {"file added", kOtherTarget,
       [](const InstalledPrefix& p) { testing::write_file(p.path("2.1.288/extra"), "x", 0644); }, kChangedTree},
      {"mode changed", kOtherTarget,
       [](const InstalledPrefix& p) { std::filesystem::permissions(p.path("2.1.288/NOTICE"), std::filesystem::perms(0600)); },
       kChangedTree},
      {"exposure incomplete", kExposed,
       [](const InstalledPrefix& p) { std::filesystem::remove(p.bin(".vexlor.version")); }, kStoreError},
      {"manifest names another member", kExposed,
       [](const InstalledPrefix& p) {
         // The other file exists only while the manifest naming it is written, then it is removed,
         // leaving a manifest that names a member not present.
         testing::write_file(p.path("2.1.296/other"), testing::kProgramBytes, 0755);
         LaunchManifest m = p.manifest();
         m.executable = "2.1.296/other";
         p.write_manifest(write_manifest_json(m));
         std::filesystem::remove(p.path("2.1.296/other"));
       },
       kStoreError},
      {"another operation active", kExposed,
       [](const InstalledPrefix& p) {
         // The fixture's operation is finished first, so the only active operation is the newly
         // admitted one with id other, which the refusal text names.
         auto root = open_directory_path(p.prefix());
         ASSERT_TRUE(root && finish_software_operation(root->get(), kOperation, std::nullopt, OutcomeRemoved{false}));
         testing::admit_test_operation(p.prefix(), {"other", testing::kTestDigest}, "remove", "2.1.296");
       },
       std::string(kPendingOperationMessage) +
           "; the pending operation is software_remove of vexlor 2.1.296 (operation_id other): applying its plan "
           "again finishes it, or, while none of its effects has begun, applying its plan with --cancel withdraws "
           "it"},
  };
  for (const Case& c : cases) {
    RemovalFixture f(c.target.version);
    // The damage is done before the listing and keys are taken, so only changes made by
    // prepare_removal would show up.
    c.damage(f.installed);
    const auto before = testing::tree_listing(f.prefix());
    const auto keys = testing::record_keys(f.prefix());
    auto prepared = prepare_removal(f.prefix(), c.target, kOperation);
    ASSERT_FALSE(prepared) << c.label;
    EXPECT_EQ(prepared.error().message, expected_refusal(c.error, f.prefix(), c.target)) << c.label;
    EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label;
    EXPECT_EQ(testing::record_keys(f.prefix()), keys) << c.label;
  }
}

// A bin entry changed after preparation is someone's once the tree has
// moved: the removal leaves it where it stands, removes the entries that are
// still as recorded, and finishes (a refusal here would meet every later
// run again, with the version's tree already gone from its name).
TEST(VersionRemoval, ABinEntryChangedAfterPreparationIsLeftWhereItStands) {
  RemovalFixture f;
  auto prepared = prepare_removal(f.prefix(), kExposed, kOperation);
  ASSERT_TRUE(prepared && *prepared);
  // Bytes of someone's own: the same bytes put back would be the recorded
  // entry, whatever its inode, and go with the others.
  testing::write_file(f.installed.bin(".vexlor.version.new"), "mine", 0600);
  std::filesystem::rename(f.installed.bin(".vexlor.version.new"), f.installed.bin(".vexlor.version"));
  // continue_removal still succeeds: the changed entry is left in place, and the two entries still
  // as recorded are removed together with the tree.
  EXPECT_EQ(text(continue_removal(std::move(**prepared))), "ok");
  EXPECT_FALSE(testing::exists(f.installed.path("2.1.296")));
  EXPECT_FALSE(testing::exists(f.installed.bin("vexlor")));
  EXPECT_FALSE(testing::exists(f.installed.bin(".vexlor.manifest.json")));
  EXPECT_EQ(testing::read_file(f.installed.bin(".vexlor.version")), "mine");
  auto loaded = load_pending_removal(f.prefix(), "vexlor");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// A prefix that changed after preparation stops the removal before it
// touches the tree. Both tree names standing keep the record in its phase;
// a tree changed under its own name, with nothing moved yet, drops the
// record (the removal stands unstarted, to be withdrawn) and names the
// reinstall. Either way the removal finishes once the prefix is consistent
// again.
TEST(VersionRemoval, ChangesAfterPreparationStopTheRemovalBeforeTheTreeMoves) {
  struct Case {
    std::string label;
    std::function<void(const InstalledPrefix&, const std::string& quarantine)> damage;
    std::function<void(const InstalledPrefix&, const std::string& quarantine)> repair;
    std::string error;
    bool record_kept;
  };
  const std::vector<Case> cases = {
      {"both tree names present",
       [](const InstalledPrefix& p, const std::string& quarantine) { testing::make_dir(p.path(quarantine)); },
       [](const InstalledPrefix& p, const std::string& quarantine) { std::filesystem::remove(p.path(quarantine)); },
       kStoreError, true},
      {"file added to the tree",
       [](const InstalledPrefix& p, const std::string&) { testing::write_file(p.path("2.1.296/extra"), "x", 0644); },
       [](const InstalledPrefix& p, const std::string&) { std::filesystem::remove(p.path("2.1.296/extra")); },
       kChangedTree, false},
  };
  for (const Case& c : cases) {
    RemovalFixture f;
    auto prepared = prepare_removal(f.prefix(), kExposed, kOperation);
    ASSERT_TRUE(prepared && *prepared) << c.label;
    // The quarantine name from the record lets the first case put a directory where the tree would
    // be moved.
    const std::string quarantine = (*prepared)->record.quarantine;
    c.damage(f.installed, quarantine);
    // Both cases stop before the tree is renamed and before any bin entry is removed.
    EXPECT_EQ(text(continue_removal(std::move(**prepared))), expected_refusal(c.error, f.prefix(), kExposed))
        << c.label;
    auto loaded = load_pending_removal(f.prefix(), "vexlor");
    ASSERT_TRUE(loaded) << c.label;
    // Only the both-names case keeps the record, still in the prepared phase. The changed tree
    // drops it.
    EXPECT_EQ(loaded->has_value(), c.record_kept) << c.label;
    if (*loaded) {
      EXPECT_EQ((**loaded).record.phase, RemovalPhase::prepared) << c.label;
    }
    EXPECT_TRUE(testing::exists(f.installed.path("2.1.296"))) << c.label << ": the tree moved";
    EXPECT_TRUE(testing::exists(f.installed.bin("vexlor"))) << c.label << ": the command was removed";
    c.repair(f.installed, quarantine);
    // After repair, the rerun either continues the kept record or, with the record dropped and the
    // operation still without an outcome, prepares the removal again.
    EXPECT_EQ(text(run_removal(f.prefix(), kExposed)), "ok") << c.label;
    EXPECT_FALSE(testing::exists(f.installed.path("2.1.296"))) << c.label;
  }
}

// Checks the reader's strictness on a real record: the written bytes plus edits that must be
// accepted or refused, each refusal carrying the store's message.
TEST(VersionRemoval, RecordsReadStrictly) {
  RemovalFixture f;
  auto prepared = prepare_removal(f.prefix(), kExposed, kOperation);
  ASSERT_TRUE(prepared && *prepared);
  std::string good;
  write_removal_record_json((*prepared)->record, good);
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // The operation member exactly as the writer places it, so cases can drop it or replace it.
  const std::string op = ",\"operation\":{\"id\":\"remove-1\",\"digest\":\"" + testing::kTestDigest + "\"}";
  // The first exposure entry's stamp (an object holding no other) as null.
  const auto null_stamp = [&] {
    // Replaces everything from just after the entry's opening up to the first closing brace. That
    // brace ends the stamp, because the stamp holds no nested object.
    std::string out = good;
    const std::string entry = "[\"vexlor\",";
    const std::size_t at = out.find(entry + "{");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) out.replace(at + entry.size(), out.find('}', at) + 1 - at - entry.size(), "null");
    return out;
  };
  // The exposure object written as the array of its values.
  const auto positional_exposure = [&] {
    // Each swap is searched from the exposure's position, so matches earlier in the record are not
    // touched. The last swap closes both the entries array and the new outer array before phase.
    std::string out = good;
    const std::size_t exposure = out.find("\"exposure\":{");
    const std::vector<std::pair<std::string, std::string>> swaps = {
        {"{\"root_identity\":", "["}, {",\"bin_identity\":", ","}, {",\"entries\":", ","}, {"]},\"phase\"", "]],\"phase\""}};
    for (const auto& [from, to] : swaps) {
      const std::size_t at = out.find(from, exposure);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) out.replace(at, from.size(), to);
    }
    return out;
  };
  struct Case {
    std::string label;
    std::string payload;
    bool ok;
  };
  // In the schema 1 case, replacing 2 with 1 keeps the length, so the offset of op found in good
  // is still correct in the edited text.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"white space after", good + " \n", true},
      {"operation left out", replace(op, ""), true},
      {"schema 1 without operation", replace("\"schema_version\":2", "\"schema_version\":1").replace(
                                         good.find(op), op.size(), ",\"operation\":null"), true},
      // The schema is judged by the loader, which refuses both of these.
      {"schema 1 with operation", replace("\"schema_version\":2", "\"schema_version\":1"), true},
      {"schema 7", replace("\"schema_version\":2", "\"schema_version\":7"), true},
      {"phase as a one-member object", replace("\"phase\":\"prepared\"", "\"phase\":{\"cleaned\":null}"), true},
      {"phase object with a value", replace("\"phase\":\"prepared\"", "\"phase\":{\"cleaned\":1}"), false},
      {"phase object of two members",
       replace("\"phase\":\"prepared\"", "\"phase\":{\"cleaned\":null,\"prepared\":null}"), false},
      {"phase null", replace("\"phase\":\"prepared\"", "\"phase\":null"), false},
      {"unknown phase", replace("\"phase\":\"prepared\"", "\"phase\":\"done\""), false},
      {"unknown member", replace("{\"schema_version\"", "{\"extra\":1,\"schema_version\""), false},
      {"repeated member", replace("\"phase\":\"prepared\"", "\"phase\":\"prepared\",\"phase\":\"prepared\""), false},
      {"quarantine missing", replace("\"quarantine\":", "\"quarantinx\":"), false},
      {"trailing value", good + "{}", false},
      {"exposure entry of one value", replace("[\"vexlor\",{", "[{"), false},
      {"exposure with unknown member", replace("\"bin_identity\"", "\"extra\":0,\"bin_identity\""), false},
      {"exposure entry without a stamp", null_stamp(), false},
      {"exposure as an array", positional_exposure(), true},
  };
  for (const Case& c : cases) {
    auto read = read_removal_record(c.payload);
    EXPECT_EQ(read.has_value(), c.ok) << c.label << ": " << c.payload;
    if (!read) {
      EXPECT_EQ(read.error().message, kStoreError) << c.label;
    }
    // A phase given as an object with one null member reads as that member's phase.
    if (read && c.label == "phase as a one-member object") {
      EXPECT_EQ(read->phase, RemovalPhase::cleaned);
    }
    // The unedited bytes must re-encode identically.
    if (read && c.label == "as written") {
      std::string again;
      write_removal_record_json(*read, again);
      EXPECT_EQ(again, good);
    }
  }
}

// The exposure's bytes as the removal record holds them: the two
// identities, then each name with its stamp, in the order given.
TEST(VersionRemoval, RecordWritesTheExposureExactly) {
  // Writes a record holding only the exposure and cuts out its value. The value starts 12
  // characters after the start of ,"exposure": (the length of that key text) and ends where
  // ,"phase": begins.
  const auto exposure_bytes = [](const std::optional<ExposureRecord>& exposure) {
    RemovalRecord record;
    record.schema_version = kRemovalSchemaVersion;
    record.exposure = exposure;
    std::string out;
    write_removal_record_json(record, out);
    const std::size_t from = out.find(",\"exposure\":") + 12;
    return out.substr(from, out.find(",\"phase\":") - from);
  };
  // Modes are written in decimal, so 0777 appears as 511 and 0644 as 420. The quotes in the file's
  // content are escaped.
  const PrefixStamp link{5, 6, 7, 0777, true, "/p/2.1.296/package/vexlor"};
  const PrefixStamp file{18446744073709551615ULL, 9, 10, 0644, false, "sha256:\"d\""};
  EXPECT_EQ(exposure_bytes(ExposureRecord{{1, 2}, {3, 4}, {{"vexlor", link}, {"vexlor.version", file}}}),
            R"({"root_identity":{"device":1,"inode":2},"bin_identity":{"device":3,"inode":4},"entries":[)"
            R"(["vexlor",{"device":5,"inode":6,"length":7,"mode":511,"link":true,)"
            R"("content":"/p/2.1.296/package/vexlor"}],)"
            R"(["vexlor.version",{"device":18446744073709551615,"inode":9,"length":10,"mode":420,"link":false,)"
            R"("content":"sha256:\"d\""}]]})");
  // An exposure with no entries writes an empty entries array, and no exposure writes null.
  EXPECT_EQ(exposure_bytes(ExposureRecord{{0, 0}, {0, 0}, {}}),
            R"({"root_identity":{"device":0,"inode":0},"bin_identity":{"device":0,"inode":0},"entries":[]})");
  EXPECT_EQ(exposure_bytes(std::nullopt), "null");
}

// The removal ended at each call that changes the disk (a write, sync,
// truncation, mode change, directory creation, unlink or rename: ending at
// any other call leaves the same state as ending at the next of these),
// then run again: every crash leaves a state that the next run takes to
// the same end as a clean run.
TEST(VersionRemoval, CrashAtEveryChangingCallConverges) {
  testing::MemoryTempDir memory;
  // Crash points are drawn, group by group, from the clean run's calls of each of these kinds.
  const os::Call kChanging[] = {os::Call::write,  os::Call::fsync, os::Call::ftruncate, os::Call::fchmod,
                                os::Call::mkdir,  os::Call::unlink, os::Call::rename};
  // The exposed version takes every step the other one takes, and more.
  for (const RemovalTarget& target : {kExposed}) {
    // A traced clean run gives the calls made and the end listing that every crashed run must
    // reach after its rerun.
    std::vector<std::string> clean;
    std::vector<os::TracedCall> clean_calls;
    {
      RemovalFixture f(target.version);
      testing::CallTrace trace;
      ASSERT_EQ(text(run_removal(f.prefix(), target)), "ok");
      clean_calls = trace.stop();
      clean = testing::tree_listing(f.prefix());
    }
    for (const os::Call call : kChanging) {
      for (const std::uint64_t n : testing::crash_points(testing::calls_of(clean_calls, call), 3)) {
        RemovalFixture f(target.version);
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // The child is set to exit at call n of this group. A run that finishes exits 0, and a
          // failed run exits 1.
          os::arm_fault(os::FaultPlan{.call = call, .nth = n, .action = os::FaultAction::exit_process});
          _exit(run_removal(f.prefix(), target) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const std::string where = target.version + ": crash at call " + std::to_string(n) + " of group " +
                                  std::to_string(static_cast<int>(call));
        // Status 86 counts as a crash at call n. Status 0 means the run finished before reaching
        // that call.
        ASSERT_NE(WEXITSTATUS(status), 1) << where << ": the run failed instead";
        const bool crashed = WEXITSTATUS(status) == 86;
        // The rerun happens in this process on the same prefix. It must end in the clean state,
        // with the outcome recorded and the database intact.
        const Status rerun = run_removal(f.prefix(), target);
        ASSERT_EQ(text(rerun), "ok") << where;
        EXPECT_EQ(testing::tree_listing(f.prefix()), clean) << where;
        EXPECT_EQ(testing::operation_outcome(f.prefix(), kOperation.id), "{\"kind\":\"removed\",\"removed\":true}")
            << where;
        // SQLite's integrity check reports ok in its first row for an undamaged database.
        auto integrity = testing::query_file(f.prefix() + "/.kelvo-software/records.sqlite3", "PRAGMA integrity_check");
        ASSERT_TRUE(integrity && !integrity->empty());
        EXPECT_EQ((*integrity)[0][0], "ok") << where;
        if (!crashed) break;  // the run got past its last call of this group  // the run got past its last call of this group
      }
    }
  }
}

}  // namespace
}  // namespace vss::software
