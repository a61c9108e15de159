// An editor that saves a file without changing it writes a copy and renames
// it over the file: the same bytes and mode in a new inode. Such a save at
// any point of an interrupted forward install, replace or remove must not
// stop the same apply from finishing as a clean run would; a real edit of a
// covered file still stops it, and the refusal names the file.
//
// The apply runs in a forked child that the OS seam ends just before its Nth
// rename: before the rename of a file's staged bytes the file is in its
// before state, after it in its after state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;
using testing_support::shell;

const std::vector<std::string> kHostFiles = {"agents/team.jsonc", "settings.json", "themes/colors.toml"};

// The forward bundle with other contributions and another skill, made for
// the host files as they are now in target: what a replace brings.
Claim make_replacing_bundle(const std::string& directory, const std::string& target) {
  std::string manifest = contributing_bundle(read_text(target + "/settings.json"),
                                             read_text(target + "/agents/team.jsonc"),
                                             read_text(target + "/themes/colors.toml"));
  const std::vector<std::pair<std::string, std::string>> swaps = {
      {R"({\"on\":true})", R"({\"on\":false})"},
      {R"({\"x\":1})", R"({\"x\":2})"},
      {R"(\"dark\")", R"(\"light\")"},
      {R"(# Alpha\n)", R"(# Alpha, again\n)"},
  };
  for (const auto& [from, to] : swaps) {
    const std::size_t at = manifest.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) manifest.replace(at, from.size(), to);
  }
  return make_bundle(directory, "replacing.zip", manifest);
}

// An unchanged save of every regular file of the target outside the state
// directory: a copy with the same bytes and mode, renamed over the file.
// The copy is written while the file still exists, so it gets a new inode.
void save_unchanged(const std::string& target) {
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == kStateDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string path = it->path().string();
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    const std::string copy = path + ".saving";
    std::ofstream(copy, std::ios::binary) << read_text(path);
    ASSERT_EQ(::chmod(copy.c_str(), before.st_mode & 07777), 0) << copy;
    ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0) << path;
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << path;
    ASSERT_NE(after.st_ino, before.st_ino) << path;
  }
}

// Runs the apply in a child that ends just before its nth rename.
int apply_stopped_at_rename(const std::string& target, const ForwardPlan& plan, const std::optional<Claim>& claim,
                            std::uint64_t nth) {
  return apply_in_child(target, plan, claim, nth, os::Call::rename);
}

struct SaveScenario {
  std::string name;
  OperationKind operation;
};

TEST(ForwardUnchangedSave, AtEveryStepOfAnInterruptedApplyTheSameApplyFinishesAsACleanRun) {
  const std::vector<SaveScenario> scenarios = {
      {"install into the user's files", OperationKind::install},
      {"replace of an installed bundle", OperationKind::replace},
      {"remove of an installed bundle", OperationKind::remove},
  };
  for (const SaveScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    TempDir scratch;
    const std::string target = scratch / "target";
    const std::string saved = scratch / "saved";
    write_host_files(target);
    const Claim installing = make_forward_bundle(scratch.path());
    std::optional<Claim> claim = installing;
    if (scenario.operation != OperationKind::install) {
      const auto install = plan_here(target, OperationKind::install, installing, "operation_install_0000000000000001",
                                     scratch / "install.json");
      ASSERT_TRUE(verified(apply_here(target, install, installing)));
      claim = scenario.operation == OperationKind::replace
                  ? std::optional<Claim>(make_replacing_bundle(scratch.path(), target))
                  : std::nullopt;
    }
    const auto plan =
        plan_here(target, scenario.operation, claim, "operation_resaved_0000000000000001", scratch / "plan.json");
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const auto clean = apply_here(target, plan, claim);
    ASSERT_TRUE(verified(clean)) << shown(clean);
    const auto clean_tree = tree_of(target);
    const std::string ledger = target + "/" + kStateDir + "/written-fields.json";
    const std::string clean_ledger = read_text(ledger);
    std::map<std::string, std::string> before_bytes;
    std::map<std::string, std::string> after_bytes;
    for (const std::string& file : kHostFiles) {
      before_bytes[file] = read_text(saved + "/" + file);
      after_bytes[file] = read_text(target + "/" + file);
      ASSERT_NE(before_bytes[file], after_bytes[file]) << file;
    }

    // Which host files an interruption found still before their own step
    // (while the operation was under way) and already after it.
    std::map<std::string, int> seen_before;
    std::map<std::string, int> seen_after;
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("stopped before rename " + std::to_string(nth));
      ASSERT_LT(nth, 100u) << "the apply never completed";
      ASSERT_EQ(shell("find '" + target + "' -mindepth 1 -delete && cp -a '" + saved + "/.' '" + target + "'"), 0);
      const int status = apply_stopped_at_rename(target, plan, claim, nth);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      const bool under_way = fs::exists(target + "/" + kStateDir + "/transaction");
      for (const std::string& file : kHostFiles) {
        const std::string now = read_text(target + "/" + file);
        if (now == before_bytes[file] && under_way) ++seen_before[file];
        if (now == after_bytes[file]) ++seen_after[file];
      }
      save_unchanged(target);
      const auto again = apply_here(target, plan, claim);
      ASSERT_TRUE(verified(again)) << shown(again);
      EXPECT_EQ(json::to_compact_json(*again), json::to_compact_json(*clean));
      EXPECT_EQ(tree_of(target), clean_tree);
      EXPECT_EQ(read_text(ledger), clean_ledger);
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
      if (::testing::Test::HasFailure()) return;
    }
    for (const std::string& file : kHostFiles) {
      EXPECT_GT(seen_before[file], 0) << file << " was never saved before its own step";
      EXPECT_GT(seen_after[file], 0) << file << " was never saved after its own step";
    }
  }
}

TEST(ForwardUnchangedSave, ARealEditStillStopsTheApplyAndIsNamed) {
  TempDir scratch;
  const std::string target = scratch / "target";
  write_host_files(target);
  const Claim claim = make_forward_bundle(scratch.path());
  const auto plan =
      plan_here(target, OperationKind::install, claim, "operation_edited_00000000000000001", scratch / "plan.json");
  // Stopped once agents/team.jsonc is written and settings.json is still to
  // come.
  bool stopped_between = false;
  const std::string saved = scratch / "saved";
  ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
  for (std::uint64_t nth = 1; nth < 100 && !stopped_between; ++nth) {
    ASSERT_EQ(shell("find '" + target + "' -mindepth 1 -delete && cp -a '" + saved + "/.' '" + target + "'"), 0);
    ASSERT_EQ(apply_stopped_at_rename(target, plan, claim, nth), kFaultExit);
    stopped_between = read_text(target + "/agents/team.jsonc") != kJsonc && read_text(target + "/settings.json") == kSettings;
  }
  ASSERT_TRUE(stopped_between);
  const auto tree = tree_of(target);
  testing::write_file(target + "/settings.json", kSettings + "\n");
  const auto refused = apply_here(target, plan, claim);
  ASSERT_FALSE(refused);
  const std::string message = display_provider_error(refused.error());
  EXPECT_TRUE(message.starts_with(
      "recovery_required: forward configuration request, content or physical target changed; recovery "
      "requires the original request; \"settings.json\" was changed after the operation recorded it and "
      "nothing was written over: undo that change, or keep it by moving the file aside: mv -- " +
      text::shell_word(target + "/settings.json") + " " + text::shell_word(target + "/settings.json.kept") +
      "; then run the same apply-operation again; it is finished by: apply-operation "))
      << message;
  EXPECT_EQ(read_text(target + "/settings.json"), kSettings + "\n");
  // What the refusal asks for, its command run as printed, lets the
  // operation finish.
  testing::write_file(target + "/settings.json", kSettings);
  EXPECT_EQ(tree_of(target), tree);
  const std::string command = named_command(message, std::string(kFinishedBy));
  const auto finished = run_printed(command);
  ASSERT_EQ(finished.status, 0) << command << "\n" << finished.out << finished.err;
  EXPECT_EQ(text_member(reply_of(finished), "state"), "verified") << finished.out;
  EXPECT_NE(read_text(target + "/settings.json").find("\"hooks\""), std::string::npos);
  EXPECT_NE(read_text(target + "/settings.json").find("\"model\": \"mine\""), std::string::npos);
}

}  // namespace
}  // namespace vss
