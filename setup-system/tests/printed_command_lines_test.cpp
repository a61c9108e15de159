// The command lines the maintenance replies print for a person to type
// (hold's release line, remove's restore line, the software report's
// rollback line) work through /bin/sh exactly as printed when the target or
// the prefix holds a space, a single quote and a `$`; the lines software
// refusals print end their line and work as printed in a prefix whose path
// holds `;`, a space and `(`.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "software_crash_support.hpp"
#include "software_prefix_fixture.hpp"
#include "support/launch_report.hpp"

namespace vss {
namespace {

using apply_testing::read_text;
using maintenance_testing::make_small_catalog;
using maintenance_testing::run_with_catalog;
using testing_support::ProgramRun;

// A directory name a shell would split, unquote and expand.
const std::string kAwkwardName = "t it's $x";

// The command printed after `marker` in a reply: the rest of its line.
std::optional<std::string> printed_after(const std::string& reply, const std::string& marker) {
  const std::size_t at = reply.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + marker.size();
  return reply.substr(begin, reply.find('\n', begin) - begin);
}

// One reply that names a command: how the state is made and the reply
// asked for (its output answered), the text before the command, the words
// a person puts in place of a placeholder, and what the command left.
struct PrintedLine {
  std::string name;
  std::function<ProgramRun(const std::string& place)> reply;
  std::string marker;
  std::vector<std::pair<std::string, std::string>> filled;
  std::function<void(const std::string& place, const ProgramRun& run)> check;
};

TEST(PrintedCommandLines, RunThroughTheShellAsPrintedForAnAwkwardPath) {
  testing::TempDir catalog_dir;
  const std::string catalog = catalog_dir / "catalog";
  make_small_catalog(catalog);
  const auto maintenance = [&catalog](const std::vector<std::string>& arguments) {
    return run_with_catalog(arguments, catalog);
  };
  const auto installed = [&maintenance](const std::string& target) {
    testing::make_dir(target);
    const ProgramRun run = maintenance({"install", "alpha", "--target", target});
    EXPECT_EQ(run.status, 0) << run.err;
  };
  std::optional<testing_support::SoftwarePrefix> prefix;

  const std::vector<PrintedLine> lines = {
      {"hold's release line",
       [&](const std::string& target) {
         installed(target);
         return maintenance({"hold", "--backup", "slot-000000000001", "--target", target});
       },
       "  release it with:  ",
       {},
       [](const std::string& target, const ProgramRun& run) {
         EXPECT_EQ(run.out, "slot-000000000001 is released and will be reclaimed like any other slot.\n");
         EXPECT_FALSE(testing::exists(target + "/.vexlor-setup-system/backups/slot-000000000001/HELD"));
       }},
      {"remove's restore line",
       [&](const std::string& target) {
         installed(target);
         return maintenance({"remove", "--target", target});
       },
       "  restore it with:  ",
       {},
       [](const std::string& target, const ProgramRun& run) {
         EXPECT_EQ(run.out, "Restored the most recent backup into " + target +
                                ".\n  state before this restore captured as slot-000000000003\n");
         EXPECT_EQ(read_text(target + "/VEXLOR.md"), "# A\n");
       }},
      {"the software report's rollback line",
       [&](const std::string&) {
         prefix.emplace(testing_support::SoftwarePrefix::Layout::two, kAwkwardName);
         return maintenance({"software", "--prefix", prefix->prefix()});
       },
       "  Change it with:  ",
       {{"<version>", testing_support::kOlderVersion}},
       [&](const std::string&, const ProgramRun& run) {
         EXPECT_EQ(run.out, prefix->prefix() + "/bin/vexlor now runs 2.1.288.\n"
                                               "  it ran 2.1.296 before this, and that tree is still here\n");
         EXPECT_EQ(prefix->exposed(), testing_support::kOlderVersion);
       }},
  };
  for (const PrintedLine& line : lines) {
    SCOPED_TRACE(line.name);
    testing::TempDir scratch;
    const std::string target = maintenance_testing::canonical_path(scratch.path()) + "/" + kAwkwardName;
    const ProgramRun reply = line.reply(target);
    ASSERT_EQ(reply.status, 0) << reply.err;
    std::optional<std::string> command = printed_after(reply.out, line.marker);
    ASSERT_TRUE(command) << reply.out;
    // A placeholder is the one word a person fills in; the rest is typed as printed.
    for (const auto& [placeholder, word] : line.filled) {
      const std::size_t at = command->find(placeholder);
      ASSERT_NE(at, std::string::npos) << *command;
      command->replace(at, placeholder.size(), word);
    }
    ::setenv(maintenance_testing::kCatalogVariable, catalog.c_str(), 1);
    const ProgramRun run = testing_support::run_printed(*command);
    ::unsetenv(maintenance_testing::kCatalogVariable);
    EXPECT_EQ(run.status, 0) << *command << "\n" << run.err;
    EXPECT_EQ(run.err, "") << *command;
    line.check(target, run);
  }
}

// A prefix name a printed line must quote: a `;` would end a command, a
// space split a word, a `(` open a subshell.
const std::string kShellBreakingPrefix = "my tools; (x)";

// The rollback to `version` in a child ended at the first call of `call`:
// the child's exit status.
int rollback_ended_at(const std::string& prefix, const std::string& version, os::Call call) {
  return software_crash_testing::rollback_in_child(prefix, version, software_crash_testing::exit_at(call, 1));
}

// One software refusal that prints lines: the operation stopped part way
// and what the person changed, the command taken up again (its output
// answered), and the version bin runs once the printed lines and the same
// command have run.
struct SoftwareRefusal {
  std::string name;
  std::function<void(software_testing::SoftwareScratch&)> stop_and_change;
  std::function<ProgramRun(software_testing::SoftwareScratch&)> again;
  std::string runs;
};

TEST(PrintedCommandLines, SoftwareRefusalsEndTheirLinesAndRunAsPrintedInAPrefixAShellWouldSplit) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  std::optional<Request> update;
  const auto installed = [](SoftwareScratch& s) {
    s.apply(s.plan("software_install", "set_up", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  };
  // The update stopped once the switch of bin to its tree began.
  const auto update_stopped = [&](SoftwareScratch& s) {
    installed(s);
    update = Request{s.plan("software_update", "op", kPrevious), {artifact_of(kPrevious)}};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), s, *update, exit_at(os::Call::symlink, 1)), kFaultExit);
  };
  const auto update_again = [&](SoftwareScratch& s) {
    return run_test_pins(s.apply_arguments(update->plan, {"--software-artifact", artifact_of(kPrevious)}));
  };
  const std::vector<SoftwareRefusal> cases = {
      {"an update's own tree edited once its switch began",
       [&](SoftwareScratch& s) {
         update_stopped(s);
         testing::write_file(s.at(kPrevious + "/package/vexlor"), "#!/bin/sh\necho EDITED\n", 0755);
       },
       update_again, kPrevious},
      {"bin/vexlor made a file of the person's during an update's switch",
       [&](SoftwareScratch& s) {
         update_stopped(s);
         fs::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor"), "#!/bin/sh\necho MINE\n", 0755);
       },
       update_again, kPrevious},
      {"bin renamed during an update's switch",
       [&](SoftwareScratch& s) {
         update_stopped(s);
         fs::rename(s.at("bin"), s.at("bin-old"));
       },
       update_again, kPrevious},
      {"bin/vexlor made a file of the person's during a rollback's switch",
       [&](SoftwareScratch& s) {
         installed(s);
         s.apply(s.plan("software_update", "set_up_2", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
         ASSERT_EQ(rollback_ended_at(s.prefix(), kCurrent, os::Call::symlink), kFaultExit);
         fs::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor"), "#!/bin/sh\necho MINE\n", 0755);
       },
       [](SoftwareScratch& s) { return run_test_pins({"rollback", "--to", kCurrent, "--prefix", s.prefix()}); },
       kCurrent},
  };
  for (const SoftwareRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch s(kShellBreakingPrefix);
    testing::make_dir(s.prefix());
    c.stop_and_change(s);
    if (HasFatalFailure()) return;
    const ProgramRun refused = c.again(s);
    const std::string said = said_to_person(refused.out + refused.err);
    const std::vector<std::string> commands = printed_commands(refused.out + refused.err);
    ASSERT_FALSE(commands.empty()) << said;
    // The refusal says its cause once: nothing of it is quoted again.
    EXPECT_EQ(said.find("once the cause ("), std::string::npos) << said;
    for (const std::string& command : commands) {
      const bool ours = command.starts_with("rollback ") || command.starts_with("plan-operation ") ||
                        command.starts_with("apply-operation ");
      const ProgramRun ran = ours ? testing_support::run_printed_at(VSS_TEST_PINS_PROGRAM, command)
                                  : testing_support::run_program_at("/bin/sh", {"-c", command});
      EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out << ran.err << "\nin: " << said;
    }
    const ProgramRun finished = c.again(s);
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    EXPECT_EQ(finished.out.find("\"state\":\"refused\""), std::string::npos) << finished.out;
    EXPECT_EQ(launched(s), "vexlor " + c.runs + "\n");
  }
}

}  // namespace
}  // namespace vss
