// An entry of another kind at an owned path, met by the reports and the
// changing commands: a FIFO where an owned file was, a file or a FIFO where
// an owned folder was. status and diff report it beside whatever is pending
// and exit 0; select, remove, restore and reinstall refuse before any change
// with the line that moves that entry (never a path beneath it) aside. The
// line runs through /bin/sh as printed, then the same command finishes and
// the next select works. Nothing opens the FIFO: a reader that did would
// hang, and the runs are bounded by the test's own time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"
#include "support/crash_sample.hpp"
#include "support/known_report.hpp"
#include "support/maintenance_child.hpp"
#include "support/shell.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::read_text;
using namespace maintenance_testing;
using testing_support::kFaultExit;
using testing_support::ProgramRun;

std::string q(const std::string& path) { return text::shell_word(path); }

// What a person put in the target: the path (relative) of the entry in the
// way and what the reports say of it.
struct Action {
  std::string name;
  std::string in_the_way;
  std::string said;     // follows the entry's full path in a report
  std::string refused;  // and in a refusal
  std::function<void(const std::string& target)> make;
};

std::vector<Action> actions() {
  return {
      {"a FIFO at an owned file", "VEXLOR.md", " was replaced by a FIFO", " is a FIFO",
       [](const std::string& target) {
         fs::remove(target + "/VEXLOR.md");
         testing::make_fifo(target + "/VEXLOR.md");
       }},
      {"a file in place of an owned folder", "agents", " was replaced by a file", " was replaced by a file",
       [](const std::string& target) {
         fs::remove_all(target + "/agents");
         testing::write_file(target + "/agents", "typed\n");
       }},
      {"a FIFO in place of an owned folder", "agents", " was replaced by a FIFO", " was replaced by a FIFO",
       [](const std::string& target) {
         fs::remove_all(target + "/agents");
         testing::make_fifo(target + "/agents");
       }},
  };
}

// The line that moves the entry at path aside, as the reports print it.
std::string aside_line(const std::string& path) { return "mv -- " + q(path) + " " + q(path + ".kept"); }

// The printed commands of text that begin with start: each runs from there
// to the end of its line, which nothing else may share.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (const std::size_t at = line.find(start); at != std::string::npos) found.push_back(line.substr(at));
    begin = end + 1;
  }
  return found;
}

// A command as typed after the program's name.
struct Command {
  std::string name;
  std::vector<std::string> arguments;  // --target follows
  bool changes;
};

std::vector<Command> commands() {
  return {{"status", {"status"}, false},   {"diff", {"diff"}, false},      {"select", {"select", "alpha"}, true},
          {"remove", {"remove"}, true},    {"restore", {"restore"}, true}, {"reinstall", {"reinstall"}, true}};
}

// How a report's lines about an entry in the way open, under the report.
std::string addition_opening(const std::string& report) {
  return report == "status" ? "In way   " : "\nEntries stand in the way of what this provider owns:\n  ";
}

// status's advice on drift reads as it always does; what must come first
// is the line under it.
void expect_advice_then(const std::string& out, const std::string& next) {
  const std::string advice = "         run `diff` to see where, or `reinstall` to put it back\n";
  const std::size_t at = out.find(advice);
  if (at == std::string::npos) return;
  EXPECT_EQ(out.substr(at + advice.size()).rfind(next, 0), 0U) << out;
}

ProgramRun run(const Command& command, const std::string& target) {
  std::vector<std::string> arguments = command.arguments;
  arguments.insert(arguments.end(), {"--target", target});
  return testing_support::run_program(arguments);
}

class EntryInTheWay : public ::testing::Test {
 protected:
  void SetUp() override {
    make_small_catalog(catalog);
    ::setenv(kCatalogVariable, catalog.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kCatalogVariable); }

  // beta installed over the person's files: it owns VEXLOR.md, settings and
  // agents/b.md, and one slot holds what was there before.
  void installed() {
    ASSERT_EQ(testing_support::shell("rm -rf " + q(target)), 0);
    testing::make_dir(target);
    add_user_files(target);
    ASSERT_EQ(testing_support::run_program({"install", "beta", "--target", target}).status, 0);
  }

  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = canonical_path(scratch.path()) + "/t it's $x";
};

TEST_F(EntryInTheWay, ReportsNameItAndChangingCommandsRefuseWithTheLineThatMovesItAside) {
  for (const Action& action : actions()) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(action.name + ", " + command.name);
      installed();
      if (::testing::Test::HasFatalFailure()) return;
      action.make(target);
      const std::string entry = target + "/" + action.in_the_way;
      const ProgramRun first = run(command, target);
      const std::string said = command.changes ? first.err : first.out;
      EXPECT_EQ(first.status, command.changes ? 1 : 0) << first.out << first.err;
      EXPECT_NE(said.find(entry + (command.changes ? action.refused : action.said)), std::string::npos) << said;
      // The line moves the entry in the way, and nothing follows it.
      const std::vector<std::string> moves = lines_starting(said, "mv -- ");
      ASSERT_EQ(moves, std::vector<std::string>{aside_line(entry)}) << said;
      ASSERT_EQ(testing_support::shell(moves.front()), 0) << moves.front();
      EXPECT_TRUE(fs::exists(fs::symlink_status(entry + ".kept")));

      if (command.changes) {
        // The refusal's last line is the same command, which now finishes.
        const std::vector<std::string> again = lines_starting(said, kProviderId + " ");
        ASSERT_EQ(again.size(), 1U) << said;
        EXPECT_TRUE(said.ends_with(again.front() + "\n")) << said;
        const ProgramRun ran = testing_support::run_printed(again.front().substr(kProviderId.size() + 1));
        EXPECT_EQ(ran.status, 0) << again.front() << "\n" << ran.out << ran.err;
      } else {
        // The report opens as it reads with nothing in the way, whole; the
        // entry is named under it.
        const std::size_t end = testing_support::known_report_end(command.name, first.out);
        ASSERT_NE(end, testing_support::kNoKnownReport) << first.out;
        EXPECT_EQ(first.out.substr(end).rfind(addition_opening(command.name) + entry, 0), 0U) << first.out;
        expect_advice_then(first.out, "         move what is in the way aside first, as shown below\n");
        const ProgramRun after = run(command, target);
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(lines_starting(after.out, "mv -- "), std::vector<std::string>{}) << after.out;
      }
      const ProgramRun next = testing_support::run_program({"select", "alpha", "--target", target});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Whether the journal of the change stopped at its nth call says phase.
bool stopped_in_phase(const std::string& target, const maintenance::MaintenanceCommand& change, std::uint64_t nth,
                      const std::string& phase) {
  if (testing_support::run_maintenance_in_child(change, nth) != kFaultExit) return false;
  return read_text(target + "/" + kStateDir + "/journal.json").find(R"("phase":")" + phase + "\"") !=
         std::string::npos;
}

TEST_F(EntryInTheWay, ReportsNameItBesideAPendingChange) {
  const std::string saved = scratch / "saved";
  const maintenance::ReinstallCommand change{target};
  installed();
  ASSERT_EQ(testing_support::shell("cp -a " + q(target) + " " + q(saved)), 0);
  testing::CallTrace trace;
  ASSERT_EQ(testing_support::run_maintenance_in_child(change, std::nullopt), testing_support::kCompleted);
  const std::uint64_t calls = trace.stop().size();
  // The first stop from the end that leaves the journal committed, and the
  // first of a coarse scan from the start that leaves it prepared.
  const auto restored = [&] {
    return testing_support::shell("rm -rf " + q(target) + " && cp -a " + q(saved) + " " + q(target)) == 0;
  };
  std::optional<std::uint64_t> committed;
  std::optional<std::uint64_t> prepared;
  for (std::uint64_t nth = calls; nth > 1 && !committed; --nth) {
    ASSERT_TRUE(restored());
    if (stopped_in_phase(target, change, nth, "committed")) committed = nth;
  }
  for (std::uint64_t nth = 1; nth < calls && !prepared; nth += std::max<std::uint64_t>(calls / 40, 1)) {
    ASSERT_TRUE(restored());
    if (stopped_in_phase(target, change, nth, "prepared")) prepared = nth;
  }
  ASSERT_TRUE(committed && prepared);

  for (const auto& [phase, nth] : {std::pair{"prepared", *prepared}, std::pair{"committed", *committed}}) {
    for (const Action& action : actions()) {
      for (const Command& command : {commands()[0], commands()[1]}) {
        SCOPED_TRACE(std::string(phase) + ", " + action.name + ", " + command.name);
        ASSERT_TRUE(restored());
        ASSERT_TRUE(stopped_in_phase(target, change, nth, phase));
        action.make(target);
        const std::string entry = target + "/" + action.in_the_way;
        const ProgramRun report = run(command, target);
        EXPECT_EQ(report.status, 0) << report.err;
        // The report whole, then what is pending, then the entry.
        const std::string pending = command.name == "status" ? "Pending  " : "\nAn unfinished operation holds";
        const std::size_t end = testing_support::known_report_end(command.name, report.out);
        ASSERT_NE(end, testing_support::kNoKnownReport) << report.out;
        EXPECT_EQ(report.out.substr(end).rfind(pending, 0), 0U) << report.out;
        EXPECT_NE(report.out.find(addition_opening(command.name) + entry + action.said, end), std::string::npos)
            << report.out;
        expect_advice_then(report.out, "         run the command under Pending first\n");
        EXPECT_EQ(lines_starting(report.out, "mv -- "), std::vector<std::string>{aside_line(entry)}) << report.out;
      }
    }
  }
}

// A change that writes beneath a folder where the person keeps a file or a
// FIFO refuses before its journal, its slot or any of its writes, naming
// that entry with the line that moves it aside; after the line the same
// command finishes and the person's entry is where the line put it. An
// install where nothing is installed, and a select from a setup that never
// wrote that folder.
TEST_F(EntryInTheWay, AChangeThatWritesBeneathItRefusesBeforeAnyChange) {
  struct Case {
    std::string name;
    std::string before;  // installed first, or empty
  };
  const std::vector<Action> in_place = {actions()[1], actions()[2]};
  for (const Case& c : {Case{"install beta", ""}, Case{"select beta", "alpha"}}) {
    for (const Action& action : in_place) {
      SCOPED_TRACE(c.name + ", " + action.name);
      ASSERT_EQ(testing_support::shell("rm -rf " + q(target)), 0);
      testing::make_dir(target);
      add_user_files(target);
      if (!c.before.empty()) {
        ASSERT_EQ(testing_support::run_program({"install", c.before, "--target", target}).status, 0);
      }
      fs::remove_all(target + "/agents");
      action.make(target);
      const std::string entry = target + "/agents";
      const std::string settings = read_text(target + "/settings.json");
      const std::string backups = testing_support::run_program({"backups", "--target", target}).out;
      const std::vector<std::string> arguments =
          c.before.empty() ? std::vector<std::string>{"install", "beta", "--target", target}
                           : std::vector<std::string>{"select", "beta", "--target", target};
      const ProgramRun first = testing_support::run_program(arguments);
      EXPECT_EQ(first.status, 1) << first.out << first.err;
      EXPECT_NE(first.err.find(entry + action.refused), std::string::npos) << first.err;
      // Nothing changed: no journal, no new slot, the person's settings.
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
      EXPECT_EQ(testing_support::run_program({"backups", "--target", target}).out, backups);
      EXPECT_EQ(read_text(target + "/settings.json"), settings);
      const std::vector<std::string> moves = lines_starting(first.err, "mv -- ");
      ASSERT_EQ(moves, std::vector<std::string>{aside_line(entry)}) << first.err;
      ASSERT_EQ(testing_support::shell(moves.front()), 0) << moves.front();
      const std::vector<std::string> again = lines_starting(first.err, kProviderId + " ");
      ASSERT_EQ(again.size(), 1U) << first.err;
      const ProgramRun ran = testing_support::run_printed(again.front().substr(kProviderId.size() + 1));
      EXPECT_EQ(ran.status, 0) << again.front() << "\n" << ran.out << ran.err;
      EXPECT_EQ(read_text(target + "/agents/b.md"), "agent b\n");
      EXPECT_TRUE(fs::exists(fs::symlink_status(entry + ".kept")));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A FIFO inside a folder the person put at an owned path: the reports name
// it with the line that moves it out of the owned names and exit 0; a
// changing command refuses before any change with that line, then names
// the folder; after both lines the same command finishes.
TEST_F(EntryInTheWay, AFifoInsideAFolderAtAnOwnedPathIsNamedByEveryCommand) {
  installed();
  if (::testing::Test::HasFatalFailure()) return;
  fs::remove(target + "/VEXLOR.md");
  testing::make_dir(target + "/VEXLOR.md");
  testing::make_fifo(target + "/VEXLOR.md/p");
  const std::string fifo = target + "/VEXLOR.md/p";
  const std::string out_line = "mkdir -p " + q(target + "/VEXLOR.md.kept") + " && mv -- " + q(fifo) + " " +
                               q(target + "/VEXLOR.md.kept/p");
  for (const Command& command : {commands()[0], commands()[1]}) {
    SCOPED_TRACE(command.name);
    const ProgramRun report = run(command, target);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find(fifo + " is a FIFO in a folder this provider owns"), std::string::npos) << report.out;
    EXPECT_EQ(lines_starting(report.out, "mkdir -p "), std::vector<std::string>{out_line}) << report.out;
  }
  const std::string settings = read_text(target + "/settings.json");
  const ProgramRun first = run(commands()[2], target);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(lines_starting(first.err, "mkdir -p "), std::vector<std::string>{out_line}) << first.err;
  EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
  EXPECT_EQ(read_text(target + "/settings.json"), settings);
  ASSERT_EQ(testing_support::shell(out_line), 0);
  EXPECT_TRUE(fs::exists(fs::symlink_status(target + "/VEXLOR.md.kept/p")));
  const ProgramRun second = run(commands()[2], target);
  EXPECT_EQ(second.status, 1);
  const std::vector<std::string> moves = lines_starting(second.err, "mv -- ");
  ASSERT_EQ(moves.size(), 1U) << second.err;
  ASSERT_EQ(testing_support::shell(moves.front()), 0) << moves.front();
  const ProgramRun done = run(commands()[2], target);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
}

// A FIFO at an owned file inside an owned folder: every command names it
// with the one line that takes it out of the owned names (agents/b.md to
// agents.kept/b.md), never a kept name beside it inside the folder, which
// the next capture would meet again. After that line the same command
// finishes, the FIFO stands where the line put it, and the next select
// works.
TEST_F(EntryInTheWay, AFifoInsideAnOwnedFolderIsTakenOutOfTheOwnedNamesInOneLine) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    installed();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string fifo = target + "/agents/b.md";
    fs::remove(fifo);
    testing::make_fifo(fifo);
    const std::string out_line =
        "mkdir -p " + q(target + "/agents.kept") + " && mv -- " + q(fifo) + " " + q(target + "/agents.kept/b.md");
    const ProgramRun first = run(command, target);
    const std::string said = command.changes ? first.err : first.out;
    EXPECT_EQ(first.status, command.changes ? 1 : 0) << first.out << first.err;
    ASSERT_EQ(lines_starting(said, "mkdir -p "), std::vector<std::string>{out_line}) << said;
    ASSERT_EQ(testing_support::shell(out_line), 0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target + "/agents.kept/b.md")));
    const ProgramRun again = run(command, target);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(lines_starting(again.out + again.err, "mv -- "), std::vector<std::string>{}) << again.out << again.err;
    const ProgramRun next = testing_support::run_program({"select", "alpha", "--target", target});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vss
