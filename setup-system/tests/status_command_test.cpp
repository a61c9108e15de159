// The protocol status through the program: both shapes with their member
// names in order, on a fresh directory and after an install, the digests
// checked against an independent Python computation, the journal and
// backups members, the instruction region (also when VEXLOR.md is a FIFO or
// a link), the refusals, and that nothing is created or changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "installed_target.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using testing_support::run_program;

// Member names of the short reply, in the order the program emits them. The drifted installed
// target is compared against this list exactly, so reordering members in the program fails that
// check.
const std::vector<std::string> kStatusMembers = {
    "shadowed_by",      "cleanup_state", "state",    "target_digest",   "protocol_version",
    "provider_id",      "harness_id",    "canonical_target", "target_identity_digest", "provider_state",
    "configuration_ownership", "journal", "backups", "instruction_region"};

// Members of the provider state file, in file order. A clean installed target's reply starts with
// these members, followed by nine status members.
const std::vector<std::string> kStateMembers = {
    "state_schema",          "protocol_version",        "provider_id",
    "provider_version",      "provider_build_digest",   "provider_release_digest",
    "harness_id",            "canonical_target",        "target_identity_digest",
    "setup_stable_id",       "setup_version",           "setup_version_passport_digest",
    "setup_definition_digest", "component_refs",        "bundle_format",
    "bundle_digest",         "artifact_digest",         "projection_profile_digest",
    "provider_plan_digest",  "operation_id",            "target_precondition_digest",
    "native_ownership",      "written_paths",           "backup_ref",
    "previous_verified_identity", "drift_state"};

// Keys of an object in their stored order. A non-object gives an empty list, so an equality
// assertion fails with a readable diff instead of crashing.
std::vector<std::string> member_names(const json::Value& value) {
  std::vector<std::string> names;
  if (!value.is_object()) return names;
  for (const json::Member& member : value.as_object()) names.push_back(member.key);
  return names;
}

// Runs status in JSON form with any extra arguments appended. It requires exit 0, empty stderr and
// exactly one newline, so the reply is a single line of JSON. These checks are non-fatal, so the
// reply is still parsed and returned when they fail.
json::Value status_of(const std::string& target, const std::vector<std::string>& extra = {}) {
  const auto run = run_program(with({"status", "--target", target, "--json"}, extra));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  return reply_of(run);
}

// Values the independent Python script computes for a target: its digest, the instruction
// section's digest, and the state as it expects the file to hold it.
struct Expected {
  std::string target_digest;
  json::Value section_sha256;
  json::Value state;
};

Expected expected_for(const std::string& target) {
  // The target reaches the script wrapped in single quotes as its argument string, and the script
  // gets empty input.
  const auto answer = testing::run_python_script("setup-system/tests/status_expected.py", "'" + target + "'", "");
  EXPECT_EQ(answer.exit_status, 0) << answer.output;
  auto parsed = json::parse_json(answer.output);
  // Unparsable output yields default members, so later comparisons fail instead of the test
  // aborting. A parsed answer must carry section_sha256 and state, because both are dereferenced
  // unchecked.
  if (!parsed) return {};
  return {text_member(*parsed, "target_digest"), *parsed->get("section_sha256"), *parsed->get("state")};
}

// Expected instruction_region in compact form, with the path always VEXLOR.md. For example,
// region_json(false, false, null) gives
// {"path":"VEXLOR.md","present":false,"section_present":false,"section_sha256":null}.
std::string region_json(bool present, bool section, const json::Value& sha) {
  return R"({"path":"VEXLOR.md","present":)" + std::string(present ? "true" : "false") +
         R"(,"section_present":)" + (section ? "true" : "false") + R"(,"section_sha256":)" +
         json::to_compact_json(sha) + "}";
}

// Every entry below root with its kind and bytes, the state directory
// included, so a report that created or changed anything shows.
std::map<std::string, std::string> whole_tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  // The default iterator options do not descend through directory links. Keying the map by path
  // makes the comparison independent of iteration order.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat describes a link itself, not its destination. Each entry holds the mode and the
    // nanosecond part of the modification time, plus the bytes for regular files.
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += " " + read_text(it->path().string());
    tree[it->path().string()] = entry;
  }
  return tree;
}

// Status on an empty directory must emit the whole short reply byte for byte, and both digests
// must equal the Python-computed one.
TEST(StatusCommand, AFreshDirectoryHasTheShortShapeAndIsLeftAsItWas) {
  TempDir dir;
  const std::string target = dir / "target";
  make_dir(target);
  const json::Value reply = status_of(target);
  const std::string digest = expected_for(target).target_digest;
  EXPECT_EQ(json::to_compact_json(reply),
            R"({"shadowed_by":[],"cleanup_state":"none","state":"missing","target_digest":")" + digest +
                R"(","protocol_version":3,"provider_id":"vexlor-setup-system","harness_id":"vexlor-code",)"
                R"("canonical_target":")" + target + R"(","target_identity_digest":")" + digest +
                R"(","provider_state":{"present":false},"configuration_ownership":[],"journal":null,"backups":[],)"
                R"("instruction_region":)" + region_json(false, false, json::Value(nullptr)) + "}");
  EXPECT_TRUE(fs::is_empty(target)) << "status created something";

  // An unrelated file turns the state from missing to unmanaged.
  write_file(target + "/notes.txt", "unrelated\n");
  EXPECT_EQ(text_member(status_of(target), "state"), "unmanaged");
  // With project scope the instruction region is reported as null, not as an object.
  EXPECT_EQ(json::to_compact_json(*status_of(target, {"--target-scope", "project"}).get("instruction_region")),
            "null");
}

TEST(StatusCommand, AnInstalledTargetHasTheFullShapeUntilAnOwnedFileChanges) {
  InstalledTarget installed;
  const std::string& target = installed.target;
  // The snapshot is taken before the first status run, so any file or state-directory change made
  // by status shows in the final comparison.
  const auto before = whole_tree(target);
  const json::Value reply = status_of(target);
  const Expected expected = expected_for(target);

  // The full shape is the state file's members followed by these nine status members, in this
  // order. protocol_version, provider_id, harness_id, canonical_target and target_identity_digest
  // appear once, inside the state part.
  std::vector<std::string> full = kStateMembers;
  full.insert(full.end(), {"shadowed_by", "cleanup_state", "state", "target_digest", "provider_state",
                           "configuration_ownership", "journal", "backups", "instruction_region"});
  ASSERT_EQ(member_names(reply), full);
  // The state's own members as the file holds them, but the five the status
  // sets and drift_state.
  for (const json::Member& member : expected.state.as_object()) {
    if (member.key == "drift_state") continue;
    EXPECT_EQ(json::to_compact_json(*reply.get(member.key)), json::to_compact_json(member.value)) << member.key;
  }
  EXPECT_EQ(text_member(reply, "drift_state"), "clean");
  EXPECT_EQ(text_member(reply, "state"), "managed");
  EXPECT_EQ(text_member(reply, "target_digest"), expected.target_digest);
  EXPECT_EQ(text_member(reply, "target_identity_digest"), expected.target_digest);
  // provider_state repeats selected state members. recorded_identity is the digest the install
  // recorded, here equal to the current one, and backup_ref names the install's first slot.
  EXPECT_EQ(json::to_compact_json(*reply.get("provider_state")),
            R"({"present":true,"readable":true,"setup_stable_id":)" +
                json::to_compact_json(*expected.state.get("setup_stable_id")) + R"(,"setup_version":)" +
                json::to_compact_json(*expected.state.get("setup_version")) + R"(,"operation_id":")" + kOperationId + R"(","backup_ref":"slot-000000000001","recorded_identity":")" +
                expected.target_digest + R"(","drift_state":"clean"})");
  // One slot from the install, not held, so hold_reason is null.
  EXPECT_EQ(json::to_compact_json(*reply.get("backups")),
            R"([{"backup_ref":"slot-000000000001","operation":"install","setup_id":null,"held":false,)"
            R"("hold_reason":null}])");
  const json::Value* ownership = reply.get("configuration_ownership");
  ASSERT_TRUE(ownership != nullptr && ownership->is_array());
  std::vector<std::string> owned;
  for (const json::Value& entry : ownership->as_array()) owned.push_back(text_member(entry, "path"));
  // Owned paths come back in this sorted order.
  EXPECT_EQ(owned, (std::vector<std::string>{"commands/run.sh", "settings.json", "skills/alpha/SKILL.md"}));
  EXPECT_EQ(whole_tree(target), before) << "status changed the target or its state directory";

  // A state file that recorded local drift still reports clean on a match.
  const std::string state_path = target + "/KELVO-VEXLOR-PROVIDER.json";
  std::string state_bytes = read_text(state_path);
  const auto at = state_bytes.find(R"("drift_state":"clean")");
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of "drift_state":"clean", so exactly that member is replaced. Status still
  // reports clean, so the reported value follows the target's match, not the stored field.
  state_bytes.replace(at, 21, R"("drift_state":"local_drift")");
  write_file(state_path, state_bytes);
  EXPECT_EQ(text_member(status_of(target), "drift_state"), "clean");

  // Editing an owned file switches the reply to the short shape. State stays managed and
  // target_digest follows the new contents, while provider_state keeps the install's digest as
  // recorded_identity and reports local_drift.
  write_file(target + "/skills/alpha/SKILL.md", "# Edited\n");
  const json::Value drifted = status_of(target);
  EXPECT_EQ(member_names(drifted), kStatusMembers);
  EXPECT_EQ(text_member(drifted, "state"), "managed");
  EXPECT_EQ(text_member(drifted, "target_digest"), expected_for(target).target_digest);
  EXPECT_NE(text_member(drifted, "target_digest"), expected.target_digest);
  const json::Value* provider_state = drifted.get("provider_state");
  ASSERT_NE(provider_state, nullptr);
  EXPECT_EQ(text_member(*provider_state, "drift_state"), "local_drift");
  EXPECT_EQ(text_member(*provider_state, "recorded_identity"), expected.target_digest);
}

TEST(StatusCommand, JournalAndHeldSlotsAreReportedAsFoundWhileTheLockIsHeldElsewhere) {
  InstalledTarget installed;
  const std::string state_dir = installed.target + "/" + kStateDir;
  // An empty HELD file marks the install's slot held. With no text in it, the reason reads "no
  // reason recorded" in every case below.
  write_file(state_dir + "/backups/slot-000000000001/HELD", "");
  // Status takes no lock, so an apply holding it never keeps it waiting.
  const auto release_lock = hold_lock_elsewhere(state_dir + "/target.lock");
  struct Case {
    std::optional<JournalPhase> phase;
    std::string cleanup, journal;
  };
  // Cases run in order against the same state directory: first no journal, then a committed
  // journal (cleanup pending), then a prepared one (cleanup required) written over it.
  const Case cases[] = {
      {std::nullopt, "none", "null"},
      {JournalPhase::committed, "pending",
       R"({"phase":"committed","operation":"replace","operation_id":"operation_000000000000000000000009"})"},
      {JournalPhase::prepared, "required",
       R"({"phase":"prepared","operation":"replace","operation_id":"operation_000000000000000000000009"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cleanup);
    if (c.phase) {
      Journal journal;
      journal.phase = *c.phase;
      journal.operation_id = "operation_000000000000000000000009";
      journal.operation = "replace";
      // The reply's journal member shows only phase, operation and operation_id. The digests and
      // backup_ref written here are not echoed in it.
      journal.plan_digest = "sha256:" + std::string(64, 'b');
      journal.target_precondition_digest = "sha256:" + std::string(64, 'c');
      journal.backup_ref = "slot-000000000001";
      ASSERT_TRUE(write_journal(journal, state_dir));
    }
    const json::Value reply = status_of(installed.target);
    EXPECT_EQ(text_member(reply, "cleanup_state"), c.cleanup);
    EXPECT_EQ(json::to_compact_json(*reply.get("journal")), c.journal);
    EXPECT_EQ(json::to_compact_json(*reply.get("backups")),
              R"([{"backup_ref":"slot-000000000001","operation":"install","setup_id":null,"held":true,)"
              R"("hold_reason":"no reason recorded"}])");
  }
  // The lock is released only after every case, so all status runs happened while it was held
  // elsewhere.
  release_lock();
}

TEST(StatusCommand, InstructionRegionIsReadWithoutFollowingLinksOrBlocking) {
  TempDir dir;
  // A valid region outside every target. A link to it must still report no section, which shows
  // the text was not read through the link.
  write_file(dir / "elsewhere.md", ":::begin-zotrel\nlinked\n:::end-zotrel\n");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool present, section;
  };
  // Among these cases, only the two regular files with one begin and one end marker give
  // section_present. A dangling link is the only case that counts as absent.
  const std::vector<Case> cases = {
      {"a region", [](const std::string& p) { write_file(p, "intro\n:::begin-zotrel\nBe brief.\n:::end-zotrel\nend\n"); },
       true, true},
      {"a region with CRLF", [](const std::string& p) { write_file(p, ":::begin-zotrel\r\nx\r\n:::end-zotrel\r\n"); },
       true, true},
      {"no markers", [](const std::string& p) { write_file(p, "plain\n"); }, true, false},
      {"two begin markers",
       [](const std::string& p) { write_file(p, ":::begin-zotrel\n:::begin-zotrel\n:::end-zotrel\n"); }, true, false},
      {"a directory", [](const std::string& p) { make_dir(p); }, true, false},
      {"a FIFO", [](const std::string& p) { make_fifo(p); }, true, false},
      // A link is there, but its text is never read through it.
      {"a link to /dev/zero", [](const std::string& p) { make_link("/dev/zero", p); }, true, false},
      {"a link to a file with a region", [&](const std::string& p) { make_link(dir / "elsewhere.md", p); }, true,
       false},
      {"a link to a file beside it",
       [](const std::string& p) {
         // A relative link to a regular file beside VEXLOR.md that holds a region still gives no
         // section.
         write_file(p + ".kept", ":::begin-zotrel\nkept\n:::end-zotrel\n");
         make_link("VEXLOR.md.kept", p);
       },
       true, false},
      {"a dangling link", [](const std::string& p) { make_link("/no-such-file", p); }, false, false},
  };
  // The counter gives each case its own fresh target directory.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir / ("target-" + std::to_string(n++));
    make_dir(target);
    c.make(target + "/VEXLOR.md");
    const json::Value reply = status_of(target);
    // Python computes the section digest only when a section is expected; otherwise the reply must
    // carry null.
    const json::Value sha = c.section ? expected_for(target).section_sha256 : json::Value(nullptr);
    if (c.section) {
      EXPECT_TRUE(sha.is_string());
    }
    EXPECT_EQ(json::to_compact_json(*reply.get("instruction_region")), region_json(c.present, c.section, sha));
  }
}

TEST(StatusCommand, RefusalsAndATargetNameThatIsNotUtf8) {
  TempDir dir;
  const std::string target = dir / "target";
  make_dir(target);
  // A user_root scope is refused with this exact single-line JSON. The program is run directly,
  // and its exit status is not checked.
  const auto user_root = run_program({"status", "--target", target, "--json", "--target-scope", "user_root"});
  EXPECT_EQ(user_root.out,
            R"({"state":"refused","rejected":true,"reason":"unsupported_operation","detail":"--target-scope )"
            R"(user_root names a target this provider publishes no projection profile for"})"
            "\n");

  // A state file lacking most recorded members is refused as unsupported. The file is left byte
  // for byte as written, and no state directory is created.
  const std::string old_state = R"({"state_schema":3,"provider_id":"vexlor-setup-system"})";
  write_file(target + "/KELVO-VEXLOR-PROVIDER.json", old_state);
  const json::Value old = reply_of(run_program({"status", "--target", target, "--json"}));
  EXPECT_EQ(text_member(old, "reason"), "unsupported_operation");
  EXPECT_NE(text_member(old, "detail").find("holds a state file written before this build recorded them"),
            std::string::npos)
      << text_member(old, "detail");
  EXPECT_EQ(read_text(target + "/KELVO-VEXLOR-PROVIDER.json"), old_state);
  EXPECT_FALSE(fs::exists(target + "/" + kStateDir));

  // The command line takes only UTF-8, so the name is reached through a link
  // above the target, which the canonical path resolves.
  make_dir(dir / "odd-\xff/inner");
  write_file(dir / "odd-\xff/inner/notes.txt", "x");
  make_link("odd-\xff", dir / "via");
  const std::string odd = dir / "via/inner";
  const json::Value reply = status_of(odd);
  // canonical_target resolves the link and shows the invalid byte replaced by a three-byte
  // sequence. target_digest must still match Python's computation from the link path.
  EXPECT_EQ(text_member(reply, "canonical_target"), dir / "odd-\xEF\xBF\xBD/inner");
  EXPECT_EQ(text_member(reply, "target_digest"), expected_for(odd).target_digest);
}

}  // namespace
}  // namespace vss
