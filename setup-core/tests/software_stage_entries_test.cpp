// A stage a resume goes back over holds the installation's own entries and
// perhaps a person's: the check names the first entry that is not its own
// (never following a link) with the line that moves it aside, and once that
// line has run as printed, the stage passes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/stage_entries.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

namespace fs = std::filesystem;

// The stage folder's name, made directly under the prefix and also passed to the check as the
// stage name.
constexpr char kStage[] = ".incoming-vexlor-0123456789abcdef";

// The artifact's entries: package/vexlor and package/doc/README.
StagePaths own_paths() {
  // The `""` folder is the stage root itself, and all paths are relative to the stage.
  StagePaths own;
  own.folders = {"", "package", "package/doc"};
  own.files = {"package/vexlor", "package/doc/README"};
  return own;
}

// Each case plants one extra entry in a stage laid out exactly as `own_paths` describes, then
// expects either a pass or a message naming that entry.
TEST(StageEntries, AnEntryTheInstallationDidNotWriteIsNamedWithTheLineThatMovesItAside) {
  struct Case {
    std::string name;
    bool preparing;  // nothing of the stage is the installation's
    std::function<void(const std::string& stage)> put;
    std::string named;  // "" when the stage passes
    std::string what;
  };
  // Writes a small 0644 file standing for something a person put there.
  const auto file = [](const std::string& at) { testing::write_file(at, "mine\n", 0644); };
  const Case cases[] = {
      {"only its own entries", false, [](const std::string&) {}, "", ""},
      {"a file beside its own", false, [&](const std::string& s) { file(s + "/package/NOTES.txt"); },
       "package/NOTES.txt", "a file"},
      {"a folder where it writes a file", false,
       [&](const std::string& s) {
         // README becomes a folder with a file inside, and the expected name is the folder, not
         // the file within it.
         fs::remove(s + "/package/doc/README");
         fs::create_directory(s + "/package/doc/README");
         file(s + "/package/doc/README/mine");
       },
       "package/doc/README", "a folder"},
      {"a link where it makes a folder", false,
       [](const std::string& s) {
         fs::remove_all(s + "/package/doc");
         // The link points at `/`, so following it would wander the root filesystem; the expected
         // name is the link itself.
         fs::create_symlink("/", s + "/package/doc");
       },
       "package/doc", "a link"},
      {"a FIFO at the top", false, [](const std::string& s) { ::mkfifo((s + "/pipe").c_str(), 0600); }, "pipe",
       "a FIFO"},
      {"anything while it was preparing", true, [](const std::string&) {}, "package", "a folder"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string prefix = tmp.path();
    const std::string stage = prefix + "/" + kStage;
    // The stage is laid out to match `own_paths` before `put` changes it.
    fs::create_directories(stage + "/package/doc");
    testing::write_file(stage + "/package/vexlor", "#!/bin/sh\n", 0755);
    testing::write_file(stage + "/package/doc/README", "read me\n", 0644);
    c.put(stage);
    // With an empty own set, every entry is foreign, so the first one reported is `package`, a
    // folder.
    const StagePaths own = c.preparing ? StagePaths{} : own_paths();
    // The stage is reopened on each call, so the second check sees the stage as it is after the
    // printed line ran.
    const auto check = [&] {
      auto held = open_directory_path(stage);
      EXPECT_TRUE(held) << c.name;
      // Passes the prefix, the command name, the version quoted in the message, the stage name,
      // the open stage and the entries it may hold.
      return refuse_foreign_stage_entry(prefix, "vexlor", "2.1.288", kStage, held->get(), own);
    };
    auto checked = check();
    if (c.named.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    const std::string& said = checked.error().message;
    EXPECT_TRUE(said.starts_with(stage + "/" + c.named + " was added (" + c.what +
                                 " this installation did not write) to the folder it unpacks 2.1.288 into; "
                                 "nothing of it was deleted."))
        << c.name << ": " << said;
    // The remedy runs from `mkdir -p ` to the end of the message, so that whole tail is what gets
    // executed.
    const std::size_t line = said.find("apply the same plan again: mkdir -p ");
    ASSERT_NE(line, std::string::npos) << c.name << ": " << said;
    // std::system runs its text through /bin/sh -c.
    const int moved = std::system(said.substr(said.find("mkdir -p ", line)).c_str());
    ASSERT_TRUE(WIFEXITED(moved) && WEXITSTATUS(moved) == 0) << c.name << ": " << said;
    // `symlink_status` checks the moved entry itself, so a moved link is not confused with its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage + "/" + c.named))) << c.name;
    // Only when the stage has its own entries is a full pass asserted after the move.
    if (!c.preparing) {
      EXPECT_TRUE(check()) << c.name << ": the stage holds only its own entries once the line ran";
    }
    // The entry must reappear, under its last path component, inside some `.kept-vexlor-` folder
    // directly in the prefix.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(prefix)) {
      const fs::path name = fs::path(c.named).filename();
      if (entry.path().filename().string().starts_with(".kept-vexlor-") &&
          fs::exists(fs::symlink_status(entry.path() / name))) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept) << c.name << ": not kept in the prefix";
  }
}

}  // namespace
}  // namespace vss::software
