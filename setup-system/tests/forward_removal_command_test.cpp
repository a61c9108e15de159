// After a forward install, the maintenance commands that would change the
// target refuse (a backup cannot put keys back into the user's own files)
// and name the forward remove that takes the contributions out. That line,
// run through /bin/sh exactly as printed, gives the user's files back byte
// for byte, and the target then takes a setup of the catalog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace apply_testing;
using namespace forward_testing;

constexpr std::string_view kRefused = "this target has structured contributions that require forward recovery";
constexpr std::string_view kTakenOutBy = "; they are taken out, and the files they were written into given back, by: ";

// The program found by its name, as a person's shell finds it.
class ProgramOnPath {
 public:
  ProgramOnPath() : saved_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (fs::path(VSS_PROGRAM).parent_path().string() + ":" + saved_).c_str(), 1);
  }
  ProgramOnPath(const ProgramOnPath&) = delete;
  ProgramOnPath& operator=(const ProgramOnPath&) = delete;
  ~ProgramOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(ForwardRemovalCommand, TheRefusalNamesTheForwardRemoveAndItGivesTheFilesBack) {
  testing::MemoryTempDir memory;
  testing::TempDir scratch;
  ProgramOnPath on_path;
  // Split and unquoted by a shell unless the printed line quotes it.
  const std::string target = scratch / "user's target";
  write_host_files(target);
  const auto host_files = tree_of(target);
  const Claim claim = make_forward_bundle(scratch.path());
  const ForwardPlan install =
      plan_here(target, OperationKind::install, claim, "operation_install_0000000000000001", scratch / "plan.json");
  ASSERT_TRUE(verified(apply_here(target, install, claim)));
  const auto installed = tree_of(target);

  std::string command;
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"install", "minimal"},
                                               std::vector<std::string>{"select", "minimal"},
                                               std::vector<std::string>{"remove"}}) {
    SCOPED_TRACE(verb.front());
    auto arguments = verb;
    arguments.insert(arguments.end(), {"--target", target});
    const auto refused = testing_support::run_program(arguments);
    EXPECT_EQ(refused.status, 1) << refused.out;
    const std::size_t at = refused.err.find(std::string(kRefused) + std::string(kTakenOutBy));
    ASSERT_NE(at, std::string::npos) << refused.err;
    std::string named = refused.err.substr(at + kRefused.size() + kTakenOutBy.size());
    named = named.substr(0, named.find('\n'));
    EXPECT_TRUE(named.starts_with("vexlor-setup-system plan-operation --target '")) << named;
    if (verb.front() == "remove") command = named;
    EXPECT_EQ(tree_of(target), installed) << "a refusal changes nothing";
  }
  ASSERT_FALSE(command.empty());

  const auto taken_out = testing_support::run_program_at("/bin/sh", {"-c", command});
  ASSERT_EQ(taken_out.status, 0) << command << "\n" << taken_out.err;
  EXPECT_EQ(text_member(reply_of(taken_out), "state"), "verified") << taken_out.out;
  // The contributed files go, and the directories the install made for them
  // stay behind, empty, as after every forward remove.
  auto after = tree_of(target);
  for (const char* left : {"KELVO-VEXLOR-PROVIDER.json", "skills/alpha", "skills"}) after.erase(left);
  EXPECT_EQ(after, host_files);

  const auto minimal = testing_support::run_program({"install", "minimal", "--target", target});
  EXPECT_EQ(minimal.status, 0) << minimal.out << minimal.err;
}

// What the person did to a host file after the install leaves the forward
// remove unable to take its key out: a line typed that leaves it no longer
// JSONC, or a folder put in its place. The remove's plan names the file and
// the line that keeps what stands there; run as printed, the next plan and
// its apply finish, and what the person made is where that line put it.
TEST(ForwardRemovalCommand, AHostThePersonChangedPastReadingIsNamedWithTheLineThatKeepsIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& host)> act;
    std::string named;  // how the refusal names the host
  };
  const std::vector<Case> cases = {
      {"a line typed into it",
       [](const std::string& host) { testing::write_file(host, read_text(host) + "typed by the person\n"); },
       R"("agents/team.jsonc" no longer reads as JSONC)"},
      {"a folder in its place",
       [](const std::string& host) {
         fs::remove(host);
         testing::write_file(host + "/inside.md", "typed by the person\n");
       },
       R"("agents/team.jsonc" was replaced by a folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryTempDir memory;
    testing::TempDir scratch;
    const std::string target = scratch / "user's target";
    write_host_files(target);
    const Claim claim = make_forward_bundle(scratch.path());
    const ForwardPlan install =
        plan_here(target, OperationKind::install, claim, "operation_install_0000000000000001", scratch / "plan.json");
    ASSERT_TRUE(verified(apply_here(target, install, claim)));
    const std::string host = target + "/agents/team.jsonc";
    c.act(host);
    const auto made = tree_of(target);

    const auto arguments = plan_arguments(target, "remove", {"--recovery-mode", "forward"});
    const auto refused = testing_support::run_program(arguments);
    EXPECT_EQ(text_member(reply_of(refused), "reason"), "stale") << refused.out;
    const std::string message = text_member(reply_of(refused), "detail");
    EXPECT_NE(message.find(c.named), std::string::npos) << refused.out;
    EXPECT_EQ(tree_of(target), made) << "a refusal changes nothing";
    const std::size_t at = message.find("mv -- ");
    ASSERT_NE(at, std::string::npos) << message;
    const auto moved = testing_support::run_program_at("/bin/sh", {"-c", message.substr(at)});
    ASSERT_EQ(moved.status, 0) << message.substr(at) << "\n" << moved.err;

    const Plan remove = plan_operation(arguments, scratch / "remove.json");
    const auto removed = testing_support::run_program(apply_arguments(target, remove));
    EXPECT_EQ(text_member(reply_of(removed), "state"), "verified") << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(host));
    // What the person made is kept, byte for byte, beside where it stood.
    auto kept = tree_of(target);
    std::map<std::string, std::string> expected;
    for (const auto& [path, entry] : made) {
      if (path.starts_with("agents/team.jsonc")) expected["agents/team.jsonc.kept" + path.substr(17)] = entry;
    }
    std::erase_if(kept, [](const auto& item) { return !item.first.starts_with("agents/team.jsonc.kept"); });
    EXPECT_EQ(kept, expected);
  }
}

}  // namespace
}  // namespace vss
