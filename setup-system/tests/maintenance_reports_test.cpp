// The plain-text reports `status`, `diff` and `backups` through the program:
// golden texts built from the report templates with the values of a small
// fixture (digests from an independent Python computation), exit 0 and
// nothing on standard error; refusals on standard error with status 1; and
// a report that fails half-way keeps the lines it printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "installed_target.hpp"
#include "setup_core/json/reader.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using testing::make_dir;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using testing_support::ProgramRun;
using testing_support::run_program;

// Every refusal on standard error begins with this prefix; the tests check it with rfind(kError,
// 0) == 0, which holds only when the text starts with it.
const std::string kError = "vexlor-setup-system: ";

// The target digest over the recorded paths, cut as the reports show it.
std::string short_identity(const std::string& target) {
  // Asks the Python script to compute the digest over the target, passing the path in single
  // quotes. It keeps the first 19 characters, the cut the reports print. A failed script records a
  // test failure but still returns. Unparsable output gives "<no digest>", which no report
  // contains, so the comparison that uses it fails visibly instead of crashing.
  const auto answer = testing::run_python_script("setup-system/tests/status_expected.py", "'" + target + "'", "");
  EXPECT_EQ(answer.exit_status, 0) << answer.output;
  auto parsed = json::parse_json(answer.output);
  if (!parsed) return "<no digest>";
  return text_member(*parsed, "target_digest").substr(0, 19);
}

// Takes the digest stored at install time, with the same 19-character cut. short_identity
// recomputes it over the current tree, so the two agree only until the target drifts; the drifted
// diff prints both.
std::string recorded_identity(const std::string& target) {
  auto state = json::parse_json(read_text(target + "/KELVO-VEXLOR-PROVIDER.json"));
  return state ? text_member(*state, "target_identity_digest").substr(0, 19) : "<no state>";
}

// A successful report means all three of these: status 0, empty standard error, and standard
// output equal byte for byte to the golden text. The name tells apart the several reports a test
// checks.
void expect_report(const ProgramRun& run, const std::string& text, const std::string& name) {
  EXPECT_EQ(run.status, 0) << name << "\n" << run.err;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.out, text) << name;
}

// Replaces the first occurrence of from in the provider state file.
void edit_state(const std::string& target, const std::string& from, const std::string& to) {
  const std::string path = target + "/KELVO-VEXLOR-PROVIDER.json";
  std::string bytes = read_text(path);
  const auto at = bytes.find(from);
  // The text must appear byte for byte in the file as written. This ASSERT returns only from this
  // helper, so the calling test goes on running with an unedited state file.
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, from.size(), to);
  write_file(path, bytes);
}

// A directory the provider never touched still has an identity, computed over what is there. It
// reports no setup and zero backups.
TEST(MaintenanceReports, StatusAndDiffOfAFreshDirectory) {
  TempDir dir;
  const std::string target = dir / "target";
  make_dir(target);
  expect_report(run_program({"status", "--target", target}),
                "Target   " + target + "\nIdentity " + short_identity(target) +
                    "\nSetup    none applied by vexlor-setup-system\nBackups  0\n",
                "status");
  expect_report(run_program({"diff", "--target", target}),
                "Nothing to compare: vexlor-setup-system has applied no setup here.\n", "diff");
  expect_report(run_program({"backups", "--target", target}), "No backups. One is captured before every change.\n",
                "backups");
  // Reading must be side-effect free: even the state directory would make the target non-empty.
  EXPECT_TRUE(fs::is_empty(target)) << "a report created something";
}

// InstalledTarget has applied one operation, kOperationId, which left one backup slot.
TEST(MaintenanceReports, StatusAndDiffOfAnInstalledTargetBeforeAndAfterItDrifts) {
  InstalledTarget installed;
  const std::string& target = installed.target;
  const std::string head = "Target   " + target + "\nIdentity ";
  const std::string applied = "Applied  operation " + kOperationId + "\n";
  expect_report(run_program({"status", "--target", target}),
                head + short_identity(target) + "\nSetup    setup.test\n" + applied + "Drift    none\nBackups  1\n",
                "status, clean");
  expect_report(run_program({"diff", "--target", target}), "The target matches the setup recorded in it.\n",
                "diff, clean");

  // Drifted: an owned file edited; "agents" a dangling link, "rules" a link
  // to a directory in the target.
  write_file(target + "/skills/alpha/SKILL.md", "# Edited\n");
  // A dangling link counts as absent and a link to a directory as present, as the owned list below
  // shows for agents and rules.
  make_link("/no-such-directory", target + "/agents");
  make_link("skills", target + "/rules");
  const std::string drift =
      "Drift    the target has changed since it was applied\n"
      "         run `diff` to see where, or `reinstall` to put it back\n";
  expect_report(run_program({"status", "--target", target}),
                head + short_identity(target) + "\nSetup    setup.test\n" + applied + drift + "Backups  1\n",
                "status, drifted");
  const std::string owned =
      "This provider owns:\n"
      "  absent   VEXLOR.md\n"
      "  present  settings.json\n"
      "  present  skills\n"
      "  absent   agents\n"
      "  present  commands\n"
      "  present  rules\n"
      "  absent   workflows\n"
      "  absent   output-styles\n"
      "  absent   routines\n"
      "  absent   themes\n"
      "\n"
      "`reinstall` puts the recorded setup back. Everything else is left alone.\n";
  // Recorded is the digest stored in the state file, observed the one recomputed now. After the
  // drift above they differ.
  const std::string changed = "  recorded " + recorded_identity(target) + "\n  observed " + short_identity(target) +
                              "\n\n" + owned;
  expect_report(run_program({"diff", "--target", target}),
                "The target has changed since setup.test was applied.\n" + changed, "diff, drifted");

  // A recorded state that names no setup.
  edit_state(target, R"("setup_stable_id":"setup.test")", R"("setup_stable_id":null)");
  expect_report(run_program({"status", "--target", target}),
                head + short_identity(target) + "\nSetup    none \xE2\x80\x94 the last operation named no setup\n" +
                    applied + drift + "Backups  1\n",
                "status, no setup");
  expect_report(run_program({"diff", "--target", target}),
                "The target has changed since the recorded setup was applied.\n" + changed, "diff, no setup");
}

TEST(MaintenanceReports, BackupsListNewestFirstWithTheDefaultAndTheHeldMarked) {
  InstalledTarget installed;
  // A second apply adds operation 2 and a second slot: slot 2 is "before backup", slot 1 "before
  // install, setup none".
  installed.apply("backup", "operation_000000000000000000000002");
  const std::string pool = installed.state_dir() + "/backups";
  const std::string head = "Backups of " + installed.target + ", newest first:\n\n";
  const std::string tail = "\nRestore a specific one with:  restore --backup <ref> --target <dir>\n";
  const std::string newest = "      before backup, setup setup.test\n";
  const std::string oldest = "      before install, setup none\n";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string listing;
  };
  // The cases run in order on one target and their changes accumulate. The HELD file from the
  // second case is still there in the third, which is why both slots show as held there. An empty
  // HELD prints "no reason recorded". The newest slot stays the default even when held.
  const Case cases[] = {
      {"none held", [] {},
       "  slot-000000000002  (restored by default)\n" + newest + "  slot-000000000001\n" + oldest},
      {"the older held", [&] { write_file(pool + "/slot-000000000001/HELD", "keep the first"); },
       "  slot-000000000002  (restored by default)\n" + newest + "  slot-000000000001  (held: keep the first)\n" +
           oldest},
      {"both held, the newer with an empty HELD", [&] { write_file(pool + "/slot-000000000002/HELD", ""); },
       "  slot-000000000002  (restored by default)  (held: no reason recorded)\n" + newest +
           "  slot-000000000001  (held: keep the first)\n" + oldest},
  };
  for (const Case& c : cases) {
    c.change();
    expect_report(run_program({"backups", "--target", installed.target}), head + c.listing + tail, c.name);
  }
}

TEST(MaintenanceReports, FailuresGoToStandardErrorAndKeepTheLinesPrintedBefore) {
  InstalledTarget installed;
  const std::string& target = installed.target;
  // Kept so the schema test below can put the installed state file back.
  const std::string state_bytes = read_text(target + "/KELVO-VEXLOR-PROVIDER.json");

  // A slot record that cannot be read fails the listing at the last step of
  // status: everything before it stays printed.
  write_file(installed.state_dir() + "/backups/slot-000000000002/slot.json", "{not json");
  const ProgramRun status = run_program({"status", "--target", target});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "Target   " + target + "\nIdentity " + short_identity(target) +
                            "\nSetup    setup.test\nApplied  operation " + kOperationId + "\nDrift    none\n");
  EXPECT_EQ(status.err.rfind(kError, 0), 0u) << status.err;
  EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1) << status.err;
  const ProgramRun backups = run_program({"backups", "--target", target});
  EXPECT_EQ(backups.status, 1);
  EXPECT_EQ(backups.out, "");
  EXPECT_EQ(backups.err, status.err);

  // A state file of another schema: status refuses before any line, diff
  // has nothing to compare.
  write_file(target + "/KELVO-VEXLOR-PROVIDER.json", R"({"state_schema":3})");
  // A state file of an unknown schema: status refuses before printing anything. diff, in contrast,
  // answers with exit 0 as if nothing were applied.
  const ProgramRun old_status = run_program({"status", "--target", target});
  EXPECT_EQ(old_status.status, 1);
  EXPECT_EQ(old_status.out, "");
  EXPECT_EQ(old_status.err.rfind(kError + "unsupported_operation: an operation acts on the files this provider "
                                          "recorded writing, and ",
                                 0),
            0u)
      << old_status.err;
  expect_report(run_program({"diff", "--target", target}),
                "Nothing to compare: vexlor-setup-system has applied no setup here.\n", "diff, other schema");
  // Restores the exact original bytes, leaving the installed target as it was.
  write_file(target + "/KELVO-VEXLOR-PROVIDER.json", state_bytes);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Bad targets are refused with no standard output: a missing path carries the OS error text and
  // number, and a relative path is rejected by its form.
  const Case cases[] = {
      {{"status", "--target", "/no-such-target"},
       "provider_unavailable: target /no-such-target cannot be inspected: No such file or directory (os error 2)\n"},
      {{"diff", "--target", "relative"}, "provider_unavailable: target must be absolute, got relative\n"},
      {{"backups", "--target", "/no-such-target"},
       "provider_unavailable: target /no-such-target cannot be inspected: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, kError + c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace vss
