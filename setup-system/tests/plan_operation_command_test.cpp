// plan-operation through the program, on fresh targets: the reply of each
// configuration operation with its digests checked by independent Python
// computations, the refusals that matter, and that planning writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "apply_fixture.hpp"
#include "run_program.hpp"
#include "support/json_text.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing::TempDir;
using testing::write_file;
using testing_support::compact;
using testing_support::run_program;
using testing_support::text_array;
using apply_testing::bundle_options;
using apply_testing::Claim;
using apply_testing::make_bundle;

// The ten global entries in the order the reset effect and the schema refusal list them.
constexpr std::string_view kTen =
    "VEXLOR.md, settings.json, skills, agents, commands, rules, workflows, output-styles, routines, themes";
// The effect line expected for install, replace and remove, which touch only recorded files.
constexpr std::string_view kKeepAll =
    "only the files this provider recorded writing go; anything else under the same root is left alone";
// Passed as --exclude to the Python digest. The independent digest matches the program's only if
// the program also leaves these names out of its measurement.
const std::vector<std::string> kPreserved = {"KELVO-VEXLOR-PROVIDER.json", ".credentials.json", "projects", "plugins",
                                             ".vexlor.json"};

// The release digest and operation id are fixed, and the expiry defaults to a far-future time.
// Scenario options are appended last, after the fixed arguments.
std::vector<std::string> plan_operation_arguments(const std::string& target, const std::string& operation,
                                                  const std::vector<std::string>& extra,
                                                  const std::string& expires = "2030-01-01T00:00:00.000Z") {
  std::vector<std::string> arguments = {"plan-operation", "--target", target, "--json", "--operation", operation,
                                        "--provider-release-digest", "sha256:" + std::string(64, 'a'),
                                        "--operation-id", "operation_0123456789abcdef01234567", "--expires-at",
                                        expires};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Every path below root with its kind, size, mode and modification time.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> entries;
  // recursive_directory_iterator does not follow directory links by default, so a link under the
  // target is listed once, as itself.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat, so a link's own mode and size are recorded rather than its destination's. Nanosecond
    // mtime catches a rewrite even when it leaves the same bytes.
    lstat(entry.path().c_str(), &st);
    entries.insert(entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                   " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  return entries;
}

// Builds the script's argument line with each root and name in single quotes: the root, then
// --names with the measured names, then --exclude with the preserved names. Only the first line of
// the script's output is the digest.
std::string independent_tree_digest(const std::string& root, const std::vector<std::string>& names) {
  std::string arguments = "'" + root + "' --names";
  for (const std::string& name : names) arguments += " '" + name + "'";
  arguments += " --exclude";
  for (const std::string& name : kPreserved) arguments += " '" + name + "'";
  auto answer = testing::run_python_script("setup-core/tests/tree_digest.py", arguments, "");
  EXPECT_EQ(answer.exit_status, 0);
  return answer.output.substr(0, answer.output.find('\n'));
}

// The plan object's text as the reply carries it (the reply's last member).
std::string plan_text(const std::string& reply) {
  // rfind locates the last ",\"plan\":", which is the reply's final member. The +8 skips those
  // eight characters, and the -2 drops the reply's closing brace and newline. For
  // …,"plan":{"a":1}}\n this yields {"a":1}. The size check returns "" when fewer than two
  // characters follow the key.
  const std::size_t at = reply.rfind(",\"plan\":");
  if (at == std::string::npos || reply.size() < at + 10) return "";
  return reply.substr(at + 8, reply.size() - (at + 8) - 2);
}

// The domain line and the plan text go in on stdin, so the digest binds the plan to that domain.
std::string independent_plan_digest(const std::string& plan) {
  auto answer = testing::run_python_script("provider-v3/tests/canonical_digest.py", "",
                                           "zotrel:provider-plan:v3\n" + plan);
  EXPECT_EQ(answer.exit_status, 0) << plan;
  const std::size_t line = answer.output.find('\n');
  // The digest is the second line of the output, less its final character.
  return answer.output.substr(line + 1, answer.output.size() - line - 2);
}

// Keys are kept in document order, so comparing against a list checks the order of the reply's
// members as well as their names.
std::vector<std::string> member_keys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& member : object.as_object()) keys.push_back(member.key);
  return keys;
}

// A provider state as an apply of this build records it.
void write_state(const std::string& target, std::vector<std::string> written, std::vector<std::string> ownership) {
  // Every identity field is fixed. Only written_paths and native_ownership vary between scenarios.
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = "sha256:" + std::string(64, 'b');
  state.harness_id = "vexlor-code";
  state.canonical_target = target;
  state.target_identity_digest = "sha256:" + std::string(64, 'c');
  state.operation_id = "operation_000000000000000000000001";
  state.target_precondition_digest = "sha256:" + std::string(64, 'd');
  state.native_ownership = std::move(ownership);
  state.written_paths = std::move(written);
  // An ASSERT in a void helper ends only this helper, and the calling scenario carries on.
  ASSERT_TRUE(write_provider_state(state, target).has_value());
}

// Used as the native ownership of a state managed under the global profile.
std::vector<std::string> global_names() {
  return {"VEXLOR.md", "settings.json", "skills", "agents", "commands",
          "rules", "workflows", "output-styles", "routines", "themes"};
}

// A completed plain slot whose payload holds settings.json and a skills tree.
void add_restore_slot(const std::string& target, const std::string& reference) {
  // The pool lives under the target's state directory, and each slot is a directory named by its
  // reference.
  auto pool = open_backup_pool(target + "/.vexlor-setup-system");
  ASSERT_TRUE(pool.has_value());
  const std::string slot = pool->path + "/" + reference;
  write_file(slot + "/payload/settings.json", "{\"theme\":\"dark\"}\n");
  write_file(slot + "/payload/skills/a/SKILL.md", "# A\n");
  // commands/go.sh is also given a distinct mode of 0755.
  write_file(slot + "/payload/commands/go.sh", "#!/bin/sh\n", 0755);
  SlotRecord record;
  record.backup_ref = reference;
  record.operation = "install";
  record.operation_id = "operation_000000000000000000000001";
  record.target_identity_digest = "sha256:" + std::string(64, 'e');
  // The payload holds commands/go.sh too, which the provider had not written.
  record.previous_written_paths = {"settings.json", "skills/a/SKILL.md"};
  // Completing the slot is what makes it restorable. A bare payload directory is what the "an
  // incomplete slot" refusal uses.
  ASSERT_TRUE(complete_slot(*pool, slot, record).has_value());
}

// prepare shapes the target and returns the extra command-line options. restore_digest is set only
// for restore scenarios, whose plans carry the digest of the slot being restored.
struct PlanScenario {
  std::string name;
  std::string operation;
  std::function<std::vector<std::string>(const std::string& target, const std::string& bundles)> prepare;
  // The names the expected target digest covers.
  std::vector<std::string> measured;
  std::vector<std::string> effects;  // "{target}" stands for the canonical target
  std::string plan_members;          // members checked in the plan, compact JSON
  std::function<std::string(const std::string& target)> restore_digest;  // restore only
};

// Each pass searches again from the start. For example, "capture {target} into a new backup slot"
// with target /tmp/x becomes "capture /tmp/x into a new backup slot".
std::string fill_target(std::string text, const std::string& target) {
  for (std::size_t at = text.find("{target}"); at != std::string::npos; at = text.find("{target}"))
    text.replace(at, 8, target);
  return text;
}

// Each scenario plans in a fresh target. The test checks that nothing was written, the reply's
// member order, the effects, and both digests, which are recomputed by Python scripts outside the
// program.
TEST(PlanOperationCommand, PlansEveryConfigurationOperationOnGlobalAndProjectTargets) {
  // A bundle bound to the project scope, for the scenario that replaces a project target.
  const std::string project_bundle = R"({"scope":"project"})";
  const PlanScenario scenarios[] = {
      {"install global", "install",
       [](const std::string& target, const std::string& bundles) {
         // No provider state exists, so measured stays empty. The expected digest covers no names
         // even though settings.json is present.
         write_file(target + "/settings.json", "{\"mine\":1}");
         // Per the expected effects, the default bundle writes commands/run.sh and
         // skills/alpha/SKILL.md.
         return bundle_options(make_bundle(bundles, "g.zip", "{}"));
       },
       {},
       {"capture the current target into a new backup slot", std::string(kKeepAll),
        "write the 2 declared files over the entries this provider owns", "write commands/run.sh",
        "write skills/alpha/SKILL.md"},
       R"({"operation":"install","backup_ref":null,"restore_target_digest":null,"target_scope":"<absent>","end_state":"<absent>"})"},
      {"replace project", "replace",
       [&](const std::string& target, const std::string& bundles) {
         write_file(target + "/VEXLOR.md", "# Old\n");
         // Written and owned are both VEXLOR.md alone, which is how a project-managed state looks.
         write_state(target, {"VEXLOR.md"}, {"VEXLOR.md"});
         auto options = bundle_options(make_bundle(bundles, "p.zip", project_bundle));
         // The requested scope matches the bundle's bound project scope. A mismatch is refused in
         // the second test.
         options.insert(options.end(), {"--target-scope", "project"});
         return options;
       },
       {"VEXLOR.md"},
       {"capture the current target into a new backup slot", std::string(kKeepAll),
        "write the 1 declared files over the entries this provider owns", "write VEXLOR.md"},
       R"({"operation":"replace","backup_ref":null,"restore_target_digest":null,"target_scope":"project","end_state":"<absent>"})"},
      {"backup global without a state file measures the owned surfaces", "backup",
       [](const std::string& target, const std::string&) {
         // Without a state file, the measurement takes the files under owned entries:
         // settings.json and everything under skills. notes.txt and .credentials.json stay outside
         // it.
         write_file(target + "/settings.json", "{}");
         write_file(target + "/skills/b/x.md", "x");
         write_file(target + "/skills/a.md", "a", 0755);
         write_file(target + "/notes.txt", "not owned");
         write_file(target + "/.credentials.json", "secret");
         return std::vector<std::string>{};
       },
       {"settings.json", "skills/a.md", "skills/b/x.md"},
       {"capture {target} into a new backup slot"},
       R"({"operation":"backup","backup_ref":null,"restore_target_digest":null,"target_scope":"<absent>","end_state":"<absent>"})"},
      {"backup project measures VEXLOR.md alone", "backup",
       [](const std::string& target, const std::string&) {
         // Under the project scope only VEXLOR.md is measured, even though settings.json is also
         // present.
         write_file(target + "/VEXLOR.md", "# Project\n");
         write_file(target + "/settings.json", "{}");
         return std::vector<std::string>{"--target-scope", "project"};
       },
       {"VEXLOR.md"},
       {"capture {target} into a new backup slot"},
       R"({"operation":"backup","target_scope":"project"})"},
      {"restore names the newest slot and its digest", "restore",
       [](const std::string& target, const std::string&) {
         // Two completed slots exist and no reference is named, so the plan picks the later one,
         // slot-000000000002.
         write_file(target + "/settings.json", "{\"now\":1}");
         write_state(target, {"settings.json"}, global_names());
         add_restore_slot(target, "slot-000000000001");
         add_restore_slot(target, "slot-000000000002");
         return std::vector<std::string>{};
       },
       {"settings.json"},
       {"capture the current target before restoring", "restore the target from slot-000000000002"},
       R"({"operation":"restore","backup_ref":"slot-000000000002","end_state":"<absent>"})",
       [](const std::string& target) {
         // The restore digest covers only the slot's previous_written_paths. The payload's
         // commands/go.sh lies outside it.
         return independent_tree_digest(target + "/.vexlor-setup-system/backups/slot-000000000002/payload",
                                        {"settings.json", "skills/a/SKILL.md"});
       }},
      {"restore of a named slot", "restore",
       [](const std::string& target, const std::string&) {
         // This target has no state file and no files. The explicit --backup-ref selects the older
         // slot, not the newest.
         add_restore_slot(target, "slot-000000000001");
         add_restore_slot(target, "slot-000000000002");
         return std::vector<std::string>{"--backup-ref", "slot-000000000001"};
       },
       {},
       {"capture the current target before restoring", "restore the target from slot-000000000001"},
       R"({"backup_ref":"slot-000000000001"})",
       [](const std::string& target) {
         return independent_tree_digest(target + "/.vexlor-setup-system/backups/slot-000000000001/payload",
                                        {"settings.json", "skills/a/SKILL.md"});
       }},
      {"remove without a bundle", "remove",
       [](const std::string& target, const std::string&) {
         // With no bundle, the plan's bundle member is null, and only the capture and keep-all
         // effects appear.
         write_file(target + "/settings.json", "{\"a\":1}");
         write_file(target + "/skills/alpha/SKILL.md", "# Alpha\n");
         write_state(target, {"skills/alpha/SKILL.md", "settings.json"}, global_names());
         return std::vector<std::string>{};
       },
       {"settings.json", "skills/alpha/SKILL.md"},
       {"capture the current target before removing", std::string(kKeepAll)},
       R"({"operation":"remove","bundle":null,"end_state":"<absent>"})"},
      {"remove with a bundle leaves its files at the bundle's bytes", "remove",
       [](const std::string& target, const std::string& bundles) {
         // The state records VEXLOR.md and commands/run.sh. The bundle carries commands/run.sh and
         // skills/alpha/SKILL.md, so VEXLOR.md ends removed and both bundle files end at the
         // bundle's bytes.
         write_file(target + "/VEXLOR.md", "# Mine\n");
         write_file(target + "/commands/run.sh", "old");
         write_state(target, {"VEXLOR.md", "commands/run.sh"}, global_names());
         return bundle_options(make_bundle(bundles, "r.zip", "{}"));
       },
       {"VEXLOR.md", "commands/run.sh"},
       {"capture the current target before removing", std::string(kKeepAll),
        "leave 2 declared files behind at the bytes the bundle carries", "leave commands/run.sh",
        "leave skills/alpha/SKILL.md"},
       R"({"operation":"remove","end_state":[{"path":"VEXLOR.md","end_state":"removed"},)"
       R"({"path":"commands/run.sh","end_state":"final_bytes","member":"files/commands/run.sh",)"
       R"("sha256":"sha256:a4e0317eafab5cf1bc4a0041c7c8aeb6ece56fe72e7b2b3017a8a6574614cd35","byte_length":19},)"
       R"({"path":"skills/alpha/SKILL.md","end_state":"final_bytes","member":"files/skills/alpha/SKILL.md",)"
       R"("sha256":"sha256:fdf0dfd501c5420379b57204ffd44ae2e0dacd85a46444150e392be3060bc6be","byte_length":17}]})"},
      {"reset global names the ten entries", "reset",
       [](const std::string& target, const std::string&) {
         // Only skills/a.md is recorded, yet the effects announce the ten entries emptied whole.
         write_file(target + "/skills/a.md", "a");
         write_state(target, {"skills/a.md"}, global_names());
         return std::vector<std::string>{};
       },
       {"skills/a.md"},
       {"these entries go whole, not file by file: " + std::string(kTen),
        "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory it "
        "names -- and the backup slot holds it"},
       R"({"operation":"reset"})"},
      {"reset project names VEXLOR.md alone", "reset",
       [](const std::string& target, const std::string&) {
         // Under the project scope the entry emptied whole is VEXLOR.md alone.
         write_file(target + "/VEXLOR.md", "# P\n");
         write_state(target, {"VEXLOR.md"}, {"VEXLOR.md"});
         return std::vector<std::string>{"--target-scope", "project"};
       },
       {"VEXLOR.md"},
       {"these entries go whole, not file by file: VEXLOR.md",
        "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory it "
        "names -- and the backup slot holds it"},
       R"({"operation":"reset","target_scope":"project"})"},
      {"patch the instruction region", "patch_instruction_region",
       [](const std::string& target, const std::string&) {
         // VEXLOR.md exists, so the plan records instruction_observed_present as true. Nothing is
         // measured.
         write_file(target + "/VEXLOR.md", "# Rules\n");
         return std::vector<std::string>{"--instruction-section", ":::begin-zotrel\nbe brief\n:::end-zotrel\n"};
       },
       {},
       {"patch instruction region at VEXLOR.md"},
       R"({"operation":"patch_instruction_region","instruction_path":"VEXLOR.md","instruction_observed_present":true})"},
      {"detach the instruction region", "detach_instruction_region",
       [](const std::string& target, const std::string&) {
         // The expected instruction_text is the file with its marked region taken out.
         write_file(target + "/VEXLOR.md", "# Rules\n:::begin-zotrel\nx\n:::end-zotrel\n");
         write_file(target + "/settings.json", "{}");
         write_state(target, {"settings.json"}, global_names());
         return std::vector<std::string>{};
       },
       {"settings.json"},
       {"detach instruction region at VEXLOR.md"},
       R"({"operation":"detach_instruction_region","instruction_path":"VEXLOR.md","instruction_text":"# Rules\n"})"},
  };
  // The exact member order of a reply without a bundle.
  const std::vector<std::string> reply_keys_plain = {"status", "plan_digest", "effects", "expected_target_digest",
                                                     "plan"};
  // With a bundle, six bundle members sit between expected_target_digest and plan.
  const std::vector<std::string> reply_keys_bundle = {"status", "plan_digest", "effects", "expected_target_digest",
                                                      "bundle_format", "bundle_digest", "artifact_digest",
                                                      "bundle_size", "valid", "plan"};
  for (const PlanScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir scratch;
    TempDir bundles;
    // The scratch root itself is the target, in canonical form, so the paths in effects and in the
    // plan's canonical_target match.
    const std::string target = fs::canonical(scratch.path()).string();
    const std::vector<std::string> extra = s.prepare(target, bundles.path());
    // Taken after prepare, so only what the planning run itself does can change the listing.
    const auto before = listing(target);
    auto run = run_program(plan_operation_arguments(target, s.operation, extra));
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(listing(target), before) << "planning wrote into the target";
    auto reply = json::parse_json(run.out);
    ASSERT_TRUE(reply.has_value()) << run.out;
    ASSERT_TRUE(reply->is_object()) << run.out;
    // A scenario counts as bundled exactly when its options contain --bundle.
    const bool bundled = std::find(extra.begin(), extra.end(), std::string("--bundle")) != extra.end();
    EXPECT_EQ(member_keys(*reply), bundled ? reply_keys_bundle : reply_keys_plain) << run.out;
    EXPECT_EQ(compact(reply->get("status")), "\"planned\"");
    std::vector<std::string> effects;
    for (const std::string& effect : s.effects) effects.push_back(fill_target(effect, target));
    EXPECT_EQ(compact(reply->get("effects")), text_array(effects));
    const json::Value* plan = reply->get("plan");
    ASSERT_NE(plan, nullptr);
    // The plan carries the same effects as the reply, so both must match.
    EXPECT_EQ(compact(plan->get("effects")), text_array(effects));
    EXPECT_EQ(compact(plan->get("canonical_target")), "\"" + target + "\"");
    const std::string expected = independent_tree_digest(target, s.measured);
    EXPECT_EQ(compact(reply->get("expected_target_digest")), "\"" + expected + "\"");
    EXPECT_EQ(compact(plan->get("expected_target_digest")), "\"" + expected + "\"");
    // The plan digest is recomputed from the plan's exact text in the reply, not from
    // re-serialized JSON. A change in member order or spacing therefore changes the expected
    // digest.
    EXPECT_EQ(compact(reply->get("plan_digest")), "\"" + independent_plan_digest(plan_text(run.out)) + "\"");
    auto wanted = json::parse_json(s.plan_members);
    ASSERT_TRUE(wanted.has_value()) << s.plan_members;
    // Only the members a scenario lists are checked. The value "<absent>" requires the plan to
    // lack that member, which relies on compact giving "<absent>" for a missing one.
    for (const json::Member& member : wanted->as_object()) {
      const std::string want = member.value.is_string() && member.value.as_string() == "<absent>"
                                   ? "<absent>"
                                   : compact(&member.value);
      const json::Value* got = plan->get(member.key);
      EXPECT_EQ(compact(got), want) << member.key;
    }
    if (s.restore_digest) {
      EXPECT_EQ(compact(plan->get("restore_target_digest")), "\"" + s.restore_digest(target) + "\"");
    }
  }
}

}  // namespace
}  // namespace vss

namespace vss {
namespace {

// Builds the exact refusal text the program must print: state, rejected, reason and detail in that
// order, compact, then a newline.
std::string refused_reply(const std::string& reason, const std::string& detail) {
  json::Object reply;
  reply.append_unique("state", json::Value("refused"));
  reply.append_unique("rejected", json::Value(true));
  reply.append_unique("reason", json::Value(reason));
  reply.append_unique("detail", json::Value(detail));
  std::string out;
  json::write_json_compact(json::Value(std::move(reply)), out);
  return out + "\n";
}

// Publishes a journal for an install with fixed digests. The program then reports that operation
// as journaled as prepared.
void publish_test_journal(const std::string& target) {
  Journal journal;
  journal.operation_id = "operation_000000000000000000000009";
  journal.operation = "install";
  journal.plan_digest = "sha256:" + std::string(64, '1');
  journal.target_precondition_digest = "sha256:" + std::string(64, '2');
  ASSERT_TRUE(publish_journal(journal, target + "/.vexlor-setup-system").has_value());
}

// Each case must exit 0 with an empty stderr and a reply equal to refused_reply. The target and
// the bundles directory must both be unchanged.
TEST(PlanOperationCommand, RefusesWhatCannotBePlannedAndWritesNothing) {
  struct Case {
    std::string name;
    std::string operation;
    std::function<std::vector<std::string>(const std::string& target, const std::string& bundles)> prepare;
    std::string expires;
    std::string reason;
    std::string detail;  // "{target}" stands for the canonical target
  };
  // Cases that need nothing prepared pass no extra options.
  const auto nothing = [](const std::string&, const std::string&) { return std::vector<std::string>{}; };
  const std::string good = "2030-01-01T00:00:00.000Z";
  const Case cases[] = {
      {"an expiry on a day that does not exist", "backup", nothing, "2026-02-29T00:00:00.000Z", "stale",
       "the expiry \"2026-02-29T00:00:00.000Z\" is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made "
       "from it could ever be applied"},
      {"an expiry without milliseconds", "backup", nothing, "2026-01-01T00:00:00Z", "stale",
       "the expiry \"2026-01-01T00:00:00Z\" is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made from "
       "it could ever be applied"},
      {"a published journal comes before a malformed expiry", "backup",
       [](const std::string& target, const std::string&) {
         // The expiry "not a time" is also malformed, yet the expected reason is
         // recovery_required. The journal check is made before the expiry's shape.
         publish_test_journal(target);
         return std::vector<std::string>{};
       },
       "not a time", "recovery_required",
       "operation operation_000000000000000000000009 is journaled as prepared; run recovery before planning: "
       "recover-operation --target {target} --json"},
      {"a transaction directory remains", "backup",
       [](const std::string& target, const std::string&) {
         // A leftover transaction directory alone is enough to require recovery.
         make_dir(target + "/.vexlor-setup-system/transaction");
         return std::vector<std::string>{};
       },
       good, "recovery_required",
       "a transaction directory remains at {target}/.vexlor-setup-system/transaction; run recovery before planning: "
       "recover-operation --target {target} --json"},
      {"an incomplete slot", "install",
       [](const std::string& target, const std::string& bundles) {
         // The slot has a payload directory but was never completed, so it counts as incomplete
         // even though a bundle is given.
         make_dir(target + "/.vexlor-setup-system/backups/slot-000000000003/payload");
         return bundle_options(make_bundle(bundles, "g.zip", "{}"));
       },
       good, "recovery_required",
       "backup slot {target}/.vexlor-setup-system/backups/slot-000000000003 is incomplete; run recovery before "
       "planning: recover-operation --target {target} --json"},
      {"a restore of an empty pool", "restore", nothing, good, "provider_unavailable",
       "this target has no backup to restore"},
      {"a restore of an unknown slot", "restore",
       [](const std::string& target, const std::string&) {
         // slot-000000000009 has the reference form but names no completed slot in the pool.
         add_restore_slot(target, "slot-000000000001");
         return std::vector<std::string>{"--backup-ref", "slot-000000000009"};
       },
       good, "provider_unavailable", "slot-000000000009 is not a completed backup of this target"},
      {"a restore naming no backup reference form", "restore",
       [](const std::string& target, const std::string&) {
         add_restore_slot(target, "slot-000000000001");
         // "slot-1" lacks the reference form, and the program reports that as digest_mismatch.
         return std::vector<std::string>{"--backup-ref", "slot-1"};
       },
       good, "digest_mismatch", "\"slot-1\" is not a backup reference"},
      {"install without a bundle", "install", nothing, good, "unsupported_bundle_format",
       "install arrives as a bundle, and none was named"},
      {"a bundle whose size claim is wrong", "install",
       [](const std::string&, const std::string& bundles) {
         Claim claim = make_bundle(bundles, "g.zip", "{}");
         // The size claim is wrong. The expected detail's {size} is filled in below from the
         // bundle's real size.
         claim.size = "7";
         return bundle_options(claim);
       },
       good, "digest_mismatch", "the artifact is {size} bytes, not 7"},
      {"a bundle whose digest claim is wrong", "replace",
       [](const std::string&, const std::string& bundles) {
         Claim claim = make_bundle(bundles, "g.zip", "{}");
         // The claimed digest differs from the artifact's hash, while the size claim stays
         // correct.
         claim.artifact_digest = "sha256:" + std::string(64, '0');
         return bundle_options(claim);
       },
       good, "digest_mismatch", "the artifact bytes do not hash to the digest that named them"},
      {"a global bundle for a project target", "install",
       [](const std::string&, const std::string& bundles) {
         auto options = bundle_options(make_bundle(bundles, "g.zip", "{}"));
         // The bundle is bound to the global scope, but the project scope is requested.
         options.insert(options.end(), {"--target-scope", "project"});
         return options;
       },
       good, "projection_profile_mismatch", "bundle v2's bound scope differs from the requested target scope"},
      {"a bundle with a structured contribution", "install",
       [](const std::string&, const std::string& bundles) {
         // A file entry carrying a contribution member is refused during planning.
         return bundle_options(make_bundle(
             bundles, "c.zip",
             R"({"files":[{"path":"settings.json","data":"{\"a\":1}","owner":"skill.alpha",)"
             R"("contribution":{"parser_id":"json","ownership_key":"a","host_digest":null}}]})"));
       },
       good, "unsupported_operation", "assembled contributions require explicit forward configuration recovery"},
      {"a forward remove whose ledger names a path the provider state does not record", "remove",
       [](const std::string& target, const std::string&) {
         // The ledger names settings.json, and no provider state records it, so forward recovery
         // finds no bound plan.
         write_file(target + "/.vexlor-setup-system/written-fields.json", R"({"settings.json":["a"]})");
         return std::vector<std::string>{"--recovery-mode", "forward"};
       },
       good, "stale", "forward configuration requires the original bound plan and unchanged owned state"},
      {"a forward install over an unrecorded file of other bytes", "install",
       [](const std::string& target, const std::string& bundles) {
         // The bundle would write this path, and the target already holds other bytes there that
         // no state records.
         write_file(target + "/skills/alpha/SKILL.md", "the user's own\n");
         auto options = bundle_options(make_bundle(bundles, "g.zip", "{}"));
         options.insert(options.end(), {"--recovery-mode", "forward"});
         return options;
       },
       good, "stale", "skills/alpha/SKILL.md already contains unrecorded bytes; explicit adoption is required"
       "; the adopt command takes only what a stamp records, not this file: move skills/alpha/SKILL.md out of the target, then plan again"},
      {"a recovery mode other than forward", "remove",
       [](const std::string&, const std::string&) { return std::vector<std::string>{"--recovery-mode", "Forward"}; },
       good, "stale", "forward configuration requires the original bound plan and unchanged owned state"},
      {"the user_root scope", "backup",
       [](const std::string&, const std::string&) {
         // user_root is refused because the provider declares only project as a scope besides the
         // global one.
         return std::vector<std::string>{"--target-scope", "user_root"};
       },
       good, "unsupported_operation",
       "--target-scope user_root names a target this provider publishes no projection profile for; it declares "
       "project"},
      {"a project-managed target planned under the global profile", "backup",
       [](const std::string& target, const std::string&) {
         // The state is managed under the project scope, but no --target-scope is given, so the
         // plan asks for the global profile.
         write_state(target, {"VEXLOR.md"}, {"VEXLOR.md"});
         return std::vector<std::string>{};
       },
       good, "unsupported_operation",
       "{target} is managed under target_scope project, and this plan names the global profile; a plan under "
       "another scope would measure another inventory, so name the scope the target is managed under"},
      {"a ledger recording a file that is not JSON", "backup",
       [](const std::string& target, const std::string&) {
         // The ledger names a .toml file, and the refusal reports it as a structured contribution.
         write_file(target + "/.vexlor-setup-system/written-fields.json", R"({"rules/x.toml":["a"]})");
         return std::vector<std::string>{};
       },
       good, "unsupported_operation", "this target has structured contributions that require forward recovery"},
      {"an owned path that is a link", "backup",
       [](const std::string& target, const std::string&) {
         // skills is an owned entry and is made a link, which backup refuses to capture.
         testing::make_link("/etc", target + "/skills");
         return std::vector<std::string>{};
       },
       good, "unsupported_native_surface",
       "a backup captures content, and these owned paths are links rather than content: skills. Nothing has been "
       "changed. Replace them with what they point at, or move them out of the namespaces this provider owns. This line "
       "moves them out:\n"
       "  mv -- {target}/skills {target}/skills.kept\nthen run the same command again"},
      {"a reset of a target without a provider state", "reset", nothing, good, "unsupported_operation",
       "reset empties declared namespaces whole, and {target} holds no record of this provider writing here; "
       "refused rather than guessing whose files those are"},
      {"a reset of a target whose record names nothing written", "reset",
       [](const std::string& target, const std::string&) {
         write_file(target + "/settings.json", R"({"user":1})");
         // A state that records nothing written is refused by reset just like a missing state.
         write_state(target, {}, global_names());
         return std::vector<std::string>{};
       },
       good, "unsupported_operation",
       "reset empties declared namespaces whole, and {target} holds no record of this provider writing here; "
       "refused rather than guessing whose files those are"},
      {"a software operation without a prefix", "software_install", nothing, good, "provider_unavailable",
       "software operations require an absolute --prefix, separate from --target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    TempDir bundles;
    const std::string target = fs::canonical(scratch.path()).string();
    const std::vector<std::string> extra = c.prepare(target, bundles.path());
    std::string detail = fill_target(c.detail, target);
    // The bundle path is the argument after --bundle. A bundle of N bytes turns the detail into
    // "the artifact is N bytes, not 7".
    if (const auto at = detail.find("{size}"); at != std::string::npos) {
      const auto size_at = std::find(extra.begin(), extra.end(), std::string("--bundle"));
      ASSERT_NE(size_at, extra.end());
      detail.replace(at, 6, std::to_string(fs::file_size(*(size_at + 1))));
    }
    const auto before = listing(target);
    // The bundle's own directory must also stay untouched by planning.
    const auto bundles_before = listing(bundles.path());
    auto run = run_program(plan_operation_arguments(target, c.operation, extra, c.expires));
    // Refusals exit 0 with the reply on stdout, not as an error status.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, refused_reply(c.reason, detail));
    EXPECT_EQ(listing(target), before) << "planning wrote into the target";
    EXPECT_EQ(listing(bundles.path()), bundles_before);
  }
}

// Planning never reads the clock: an expiry already past is planned, and
// only the apply compares it with the time.
TEST(PlanOperationCommand, AcceptsAnExpiryInThePast) {
  TempDir scratch;
  const std::string target = fs::canonical(scratch.path()).string();
  auto run = run_program(plan_operation_arguments(target, "backup", {}, "2001-01-01T00:00:00.000Z"));
  EXPECT_EQ(run.status, 0);
  auto reply = json::parse_json(run.out);
  ASSERT_TRUE(reply.has_value()) << run.out;
  EXPECT_EQ(compact(reply->get("status")), "\"planned\"");
  // The past expiry is carried into the plan exactly as it was given.
  EXPECT_EQ(compact(reply->get("plan")->get("expires_at")), "\"2001-01-01T00:00:00.000Z\"");
}

}  // namespace
}  // namespace vss
