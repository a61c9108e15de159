/*
 * Runs the program and checks its exit status and output: the first argument alone decides
 * --version and general help, each command's --help prints its golden table exactly even ahead of
 * other argument faults, and a non-UTF-8 argument or a failed write to standard output ends the
 * process with SIGABRT instead of an exit status. expect_prints is the shared check: status 0,
 * exact stdout, empty stderr.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help_golden.hpp"
#include "run_program.hpp"

namespace vss {
namespace {

using testing_support::run_program;
using Args = std::vector<std::string>;

void expect_prints(const Args& args, std::string_view expected, const std::string& label) {
  auto run = run_program(args);
  EXPECT_EQ(run.status, 0) << label;
  EXPECT_EQ(run.out, expected) << label;
  EXPECT_EQ(run.err, "") << label;
}

TEST(VersionAndGeneralHelp, FirstArgumentDecidesAndTheRestIsIgnored) {
  expect_prints({"--version"}, "vexlor-setup-system 0.0.94\n", "--version");
  expect_prints({"--version", "list", "--bogus"}, "vexlor-setup-system 0.0.94\n", "--version with more");
  expect_prints({}, golden::general_help, "no arguments");
  expect_prints({"--help"}, golden::general_help, "--help");
  expect_prints({"--help", "plan-operation", "-x"}, golden::general_help, "--help with more");
  EXPECT_TRUE(golden::general_help.starts_with("vexlor-setup-system 0.0.94\n"));
}

TEST(CommandHelp, EveryCommandPrintsItsOwnTableExactly) {
  for (const auto& [word, text] : golden::command_help) {
    // Without "--json" a status line belongs to the maintenance surface.
    Args args = {std::string(word), "--help"};
    if (word == "status") args.push_back("--json");
    expect_prints(args, text, std::string(word));
  }
}

TEST(CommandHelp, HelpBeforeTheBareDashesWinsOverEveryOtherFault) {
  struct Case {
    Args args;
    std::string_view command;
  };
  // Each case puts --help before any "--" next to a fault that would otherwise be refused (an
  // unknown flag, a stray word, --target taking "--help" as its value); in the launch case, words
  // after "--" make no difference.
  const Case cases[] = {
      {{"provider-info", "--help"}, "provider-info"},
      {{"plan-operation", "--bogus", "x", "--help"}, "plan-operation"},
      {{"plan-operation", "stray", "--help"}, "plan-operation"},
      {{"apply-operation", "--target", "--help"}, "apply-operation"},
      {{"status", "--json", "--help"}, "status"},
      {{"launch", "--help", "--", "x"}, "launch"},
  };
  for (const Case& c : cases) {
    std::string_view expected;
    // Looks up the expected table by command word; an empty result means the word has no golden
    // table, which the assert below stops.
    for (const auto& [word, text] : golden::command_help)
      if (word == c.command) expected = text;
    ASSERT_FALSE(expected.empty());
    expect_prints(c.args, expected, ::testing::PrintToString(c.args));
  }
}

TEST(EntryPoint, AnArgumentThatIsNotUtf8EndsTheProcessAbnormally) {
  // Each argument here is a byte sequence that is not valid UTF-8; the one after --version shows
  // that the check comes before the first argument decides.
  for (const Args& args : {Args{"plan-operation", "--target", "/t\xff"}, Args{"--version", "\xc0\xaf"},
                           Args{"\xed\xa0\x80"}}) {
    auto run = run_program(args);
    EXPECT_EQ(run.status, -1) << "no status byte";
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_EQ(run.out, "") << "nothing ran";
  }
}

// An answer that could not be delivered must not look like one that was.
TEST(EntryPoint, AFailedWriteToStandardOutputEndsTheProcessAbnormally) {
  for (const Args& args : {Args{}, Args{"--version"}, Args{"launch", "--help"}, Args{"provider-info"},
                           Args{"recover-operation", "--target", "/t", "--json"}}) {
    // Every write to /dev/full fails.
    auto run = run_program(args, "/dev/full");
    EXPECT_EQ(run.status, -1) << ::testing::PrintToString(args);
    EXPECT_EQ(run.signal, SIGABRT) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace vss
