/*
 * Runs the real program with bad argument vectors and checks how each is refused: exit status 1,
 * empty standard output, and exactly one standard-error line made of the program prefix and the
 * expected message. The protocol commands are tested for the command word, tokenizing, required
 * options, typed values and leftover flags. The maintenance commands are tested for tokenizing,
 * per-command options and setup-name positionals. Shared base vectors are extended with `with` so
 * that each case trips one chosen check. Where a case breaks several rules, its expected message
 * fixes which check the parser reports first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "run_program.hpp"

namespace vss {
namespace {

using apply_testing::with;
using testing_support::run_program;
using Args = std::vector<std::string>;

// One refusal: the argument vector passed after the program name, and the message without the
// prefix and trailing newline that expect_usage_errors adds.
struct UsageCase {
  Args args;
  std::string message;  // after "vexlor-setup-system: "
};

// A usage error prints one line on standard error, nothing on standard
// output, and exits 1.
void expect_usage_errors(const std::vector<UsageCase>& cases) {
  // EXPECT rather than ASSERT, so one wrong case does not hide the later ones; every mismatching
  // case in the list is reported.
  for (const UsageCase& c : cases) {
    // The printed argument vector labels each failure, since the cases themselves have no names.
    const std::string label = ::testing::PrintToString(c.args);
    auto run = run_program(c.args);
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(run.out, "") << label;
    // The whole stream is compared, so a second line, a missing newline or any extra text fails
    // the case.
    EXPECT_EQ(run.err, "vexlor-setup-system: " + c.message + "\n") << label;
  }
}

// Carries every required plan-operation option, so a case built on it fails only on what it
// appends; appending "--operation x" repeats an option already present and yields "given twice".
const Args plan_base = {"plan-operation", "--target", "/t", "--json", "--operation", "install",
                        "--provider-release-digest", "sha256:r", "--operation-id", "op", "--expires-at",
                        "2030-01-01T00:00:00.000Z"};
// Every required apply-operation option, used the same way as plan_base to reach the later checks
// such as the --prepare/--cancel pair.
const Args apply_base = {"apply-operation", "--target", "/t", "--json", "--plan", "/p.json",
                         "--plan-digest", "sha256:p", "--provider-release-digest", "sha256:r"};
// All five bundle options together; appended to plan_base they satisfy the all-or-none bundle
// rule, so a sixth --bundle-size reaches the duplicate check instead.
const Args bundle_five = {"--bundle", "/b.zip", "--bundle-format", "zotrel-bundle/2", "--bundle-digest", "sha256:b",
                          "--artifact-digest", "sha256:a", "--bundle-size", "10"};

// Command words match exactly: a different case ("Status", "LIST"), the empty string and a leading
// dash are all unknown, and a tab is shown escaped inside the quotes. provider-info refuses any
// argument, even a bare "--". Other commands refuse anything after "--", which only launch
// forwards.
TEST(ProtocolUsageErrors, CommandWordAndShape) {
  expect_usage_errors({
      {{"frobnicate"}, "provider_unavailable: \"frobnicate\" is not a provider protocol v3 command"},
      {{"Status", "--help"}, "provider_unavailable: \"Status\" is not a provider protocol v3 command"},
      {{"LIST"}, "provider_unavailable: \"LIST\" is not a provider protocol v3 command"},
      {{""}, "provider_unavailable: \"\" is not a provider protocol v3 command"},
      {{"-v"}, "provider_unavailable: \"-v\" is not a provider protocol v3 command"},
      {{"plan\toperation"}, "provider_unavailable: \"plan\\toperation\" is not a provider protocol v3 command"},
      {{"provider-info", "--json"}, "provider_unavailable: provider-info takes no arguments"},
      {{"provider-info", "--"}, "provider_unavailable: provider-info takes no arguments"},
      {{"provider-info", "--", "--help"}, "provider_unavailable: provider-info takes no arguments"},
      {{"status", "--target", "/t", "--", "--json"},
       "provider_unavailable: status takes no arguments after --; only launch forwards them to the product it "
       "starts"},
      {{"recover-operation", "--target", "/t", "--json", "--", "x"},
       "provider_unavailable: recover-operation takes no arguments after --; only launch forwards them to the "
       "product it starts"},
  });
}

// A value-taking flag followed by any token starting with "--" has no value, so "--target --Z"
// fails rather than taking "--Z" as a path. Any other token, including "-", "-x" and the empty
// string, is "not a flag", with non-ASCII bytes shown escaped. Boolean flags such as --json and
// --cancel are refused when repeated, like valued ones.
TEST(ProtocolUsageErrors, Tokenizing) {
  expect_usage_errors({
      {{"status", "--json", "--json", "--target", "/t"}, "provider_unavailable: --json was given twice"},
      {{"status", "--json", "--target", "/a", "--target", "/b"}, "provider_unavailable: --target was given twice"},
      {{"status", "--json", "--target"}, "provider_unavailable: --target has no value"},
      {{"status", "--target", "--json"}, "provider_unavailable: --target has no value"},
      {{"status", "--json", "--target", "--Z"}, "provider_unavailable: --target has no value"},
      {{"status", "--json", "stray"}, "provider_unavailable: \"stray\" is not a flag"},
      {{"status", "--json", "-x"}, "provider_unavailable: \"-x\" is not a flag"},
      {{"status", "--json", "-"}, "provider_unavailable: \"-\" is not a flag"},
      {{"status", "--json", ""}, "provider_unavailable: \"\" is not a flag"},
      {{"status", "--json", "caf\xcc\x81"}, "provider_unavailable: \"caf\\u{301}\" is not a flag"},
      {{"status", "--json", "--target", "/t", "--cancel", "--cancel"}, "provider_unavailable: --cancel was given twice"},
  });
}

// Every missing required option is named in one message, in a fixed table order that ignores argv
// order. For example, apply-operation given only --target and --plan lists --json, --plan-digest
// and --provider-release-digest. For launch, a flag after the bare "--" does not count toward the
// required set.
TEST(ProtocolUsageErrors, RequiredOptionsAreNamedTogetherInTableOrder) {
  expect_usage_errors({
      {{"validate-bundle", "--target", "/t", "--json"},
       "provider_unavailable: validate-bundle is missing --bundle, --bundle-format, --bundle-digest, "
       "--artifact-digest, --bundle-size; run `validate-bundle --help` for what it takes"},
      {{"plan-operation"},
       "provider_unavailable: plan-operation is missing --target, --json, --operation, --provider-release-digest, "
       "--operation-id, --expires-at; run `plan-operation --help` for what it takes"},
      {{"apply-operation", "--target", "/t", "--plan", "p"},
       "provider_unavailable: apply-operation is missing --json, --plan-digest, --provider-release-digest; run "
       "`apply-operation --help` for what it takes"},
      {{"recover-operation", "--json"},
       "provider_unavailable: recover-operation is missing --target; run `recover-operation --help` for what it "
       "takes"},
      {{"status", "--json"},
       "provider_unavailable: status is missing --target; run `status --help` for what it takes"},
      {{"launch", "--target", "/t", "--json", "--", "--prefix", "/p"},
       "provider_unavailable: launch is missing --prefix; run `launch --help` for what it takes"},
      // What stands after the bare "--" is forwarded, never read as the flag.
      {{"launch", "--target", "/t", "--prefix", "/p", "--", "--json"},
       "provider_unavailable: launch is missing --json; run `launch --help` for what it takes"},
  });
}

// Value checks use two reason codes: an unknown operation or target scope is
// unsupported_operation, and the rest are provider_unavailable. Scope names are case-sensitive
// ("Project"). --bundle-size must be a decimal count that fits; "-5" fails, and so does
// 18446744073709551616, one more than the largest unsigned 64-bit value. Among several leftover
// flags the alphabetically first is named (--alpha before --prepare and --zeta, whatever the argv
// order). A flag the command does not take is reported as a leftover even when repeated. The
// --prepare/--cancel exclusion is checked after the leftover and --prefix checks.
TEST(ProtocolUsageErrors, TypedValuesAndLeftovers) {
  expect_usage_errors({
      {with(plan_base, {"--operation", "x"}), "provider_unavailable: --operation was given twice"},
      {{"plan-operation", "--target", "/t", "--json", "--operation", "Install", "--provider-release-digest", "r",
        "--operation-id", "o", "--expires-at", "e"},
       "unsupported_operation: \"Install\" is not an operation this protocol defines"},
      {with(plan_base, {"--bundle", "/b.zip", "--bundle-size", "3"}),
       "provider_unavailable: a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, "
       "--artifact-digest and --bundle-size"},
      {with(with(plan_base, bundle_five), {"--bundle-size", "1"}), "provider_unavailable: --bundle-size was given twice"},
      {with(plan_base, {"--prefix", "relative/dir"}),
       "provider_unavailable: --prefix \"relative/dir\" is not an absolute path"},
      {with(plan_base, {"--target-scope", "global"}),
       "unsupported_operation: \"global\" is not a target scope this build knows; it knows project, user_root"},
      {with(plan_base, {"--software-artifact", "/a", "--software-artifact", "/b"}),
       "provider_unavailable: --software-artifact is not an argument of this command"},
      {with(plan_base, {"--zeta", "1", "--alpha", "2", "--prepare"}),
       "provider_unavailable: --alpha is not an argument of this command"},
      {with(plan_base, {"--prepare"}), "provider_unavailable: --prepare is not an argument of this command"},
      {{"status", "--target", "/t", "--json", "--prepare"},
       "provider_unavailable: --prepare is not an argument of this command"},
      {{"status", "--target", "/t", "--json", "--target-scope", "Project"},
       "unsupported_operation: \"Project\" is not a target scope this build knows; it knows project, user_root"},
      {{"validate-bundle", "--target", "/t", "--json", "--bundle", "/b", "--bundle-format", "f", "--bundle-digest",
        "d", "--artifact-digest", "a", "--bundle-size", "-5"},
       "provider_unavailable: --bundle-size \"-5\" is not a decimal byte count"},
      {{"validate-bundle", "--target", "/t", "--json", "--bundle", "/b", "--bundle-format", "f", "--bundle-digest",
        "d", "--artifact-digest", "a", "--bundle-size", "18446744073709551616"},
       "provider_unavailable: --bundle-size \"18446744073709551616\" is not a decimal byte count"},
      {{"launch", "--target", "/t", "--json", "--prefix", "p"},
       "provider_unavailable: --prefix \"p\" is not an absolute path"},
      {{"launch", "--target", "/t", "--json", "--prefix", ""},
       "provider_unavailable: --prefix \"\" is not an absolute path"},
      {with(apply_base, {"--cancel", "--prepare"}), "provider_unavailable: --prepare and --cancel are mutually exclusive"},
      // The exclusive pair is the last check: a leftover is reported first.
      {with(apply_base, {"--cancel", "--prepare", "--operation", "x"}),
       "provider_unavailable: --operation is not an argument of this command"},
      {with(apply_base, {"--prefix", "rel", "--cancel", "--prepare"}),
       "provider_unavailable: --prefix \"rel\" is not an absolute path"},
  });
}

// For maintenance commands, a bare "--" or "--5" after --target also counts as no value. --help
// and a bare "--" are ordinary unknown arguments here. Flag names are case-sensitive, so
// "--Target" is refused.
TEST(MaintenanceUsageErrors, Tokenizing) {
  expect_usage_errors({
      {{"list", "--target"}, "provider_unavailable: --target has no value"},
      {{"status", "--target", "--x"}, "provider_unavailable: --target has no value"},
      {{"diff", "--target", "--"}, "provider_unavailable: --target has no value"},
      {{"diff", "--target", "--5"}, "provider_unavailable: --target has no value"},
      {{"hold", "--backup", "a", "--backup", "b", "--target", "/t"}, "provider_unavailable: --backup was given twice"},
      {{"list", "--help"}, "provider_unavailable: --help is not an argument of list"},
      {{"status", "--help"}, "provider_unavailable: --help is not an argument of status"},
      {{"remove", "--target", "/t", "--"}, "provider_unavailable: -- is not an argument of remove"},
      {{"remove", "--Target", "/t"}, "provider_unavailable: --Target is not an argument of remove"},
  });
}

// When a required --target or --prefix is missing, that is reported before the setup-name count,
// so "select a b" asks for --target. "-" and the empty string count as setup names, not flags.
// list, rollback, backups and adopt take no name, and install takes exactly one.
TEST(MaintenanceUsageErrors, OptionsAndPositionalsPerCommand) {
  expect_usage_errors({
      {{"list", "--backup", "b"}, "provider_unavailable: --backup is not an argument of list"},
      {{"status", "--target", "/t", "--prefix", "/p"}, "provider_unavailable: --prefix is not an argument of status"},
      {{"software", "--prefix", "/p", "--to", "1"}, "provider_unavailable: --to is not an argument of software"},
      {{"release", "--target", "/t", "--reason", "why"}, "provider_unavailable: --reason is not an argument of release"},
      // checked in the order backup, prefix, to, reason
      {{"diff", "--reason", "r", "--to", "1", "--prefix", "/p", "--backup", "b"},
       "provider_unavailable: --backup is not an argument of diff"},
      {{"list", "setup"}, "provider_unavailable: list takes no setup name"},
      {{"install", "--target", "/t"}, "provider_unavailable: install requires a setup name; run `list` to see them"},
      {{"select", "a", "b"}, "provider_unavailable: select requires --target <absolute-directory>"},
      {{"install", "a", "b", "--target", "/t"}, "provider_unavailable: install takes one setup name"},
      {{"software"}, "provider_unavailable: software requires --prefix <absolute-directory>"},
      {{"rollback", "x", "--prefix", "/p"}, "provider_unavailable: rollback takes no setup name"},
      {{"rollback", "--to", "2.1.288"}, "provider_unavailable: rollback requires --prefix <absolute-directory>"},
      {{"reinstall"}, "provider_unavailable: reinstall requires --target <absolute-directory>"},
      {{"backups", "-"}, "provider_unavailable: backups takes no setup name"},
      {{"adopt", ""}, "provider_unavailable: adopt takes no setup name"},
      {{"status", "--prefix", "/p"}, "provider_unavailable: --prefix is not an argument of status"},
      {{"status"}, "provider_unavailable: status requires --target <absolute-directory>"},
  });
}

}  // namespace
}  // namespace vss
