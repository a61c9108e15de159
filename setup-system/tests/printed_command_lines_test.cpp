// The command lines the maintenance replies print for a person to type
// (hold's release line, remove's restore line, the software report's
// rollback line) work through /bin/sh exactly as printed when the target or
// the prefix holds a space, a single quote and a `$`.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "software_prefix_fixture.hpp"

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

}  // namespace
}  // namespace vss
