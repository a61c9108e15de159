/*
 * These tests cover find_content_written_since, which compares files under a target with the
 * payloads of known slots. It returns the paths whose current bytes no slot holds at that same
 * path. payload_slot writes a slot payload directory and wraps it with an empty record. For slots
 * without a native snapshot, only the given written paths and what lies under them are examined,
 * and staging files are skipped. A slot with a native snapshot widens the comparison to its whole
 * surface.
 */
#include "harness_runtime/journal/recovery_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/fs/tree_manifest.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::make_dir;
using testing::TempDir;
using testing::write_file;

// A slot whose payload holds files (relative path to bytes).
LoadedSlot payload_slot(const std::string& directory, const std::map<std::string, std::string>& files) {
  // The directory is made first so that an empty map still leaves a payload directory.
  make_dir(directory);
  for (const auto& [path, bytes] : files) write_file(directory + "/" + path, bytes);
  return LoadedSlot{directory, SlotRecord{}};
}

// What the target holds that none of the slots explains, for each way a
// path can stand between two runs of recovery.
TEST(RecoveryWindow, FindsOnlyBytesNoSlotHoldsAtTheirPath) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> target;  // files
    std::optional<std::string> link;            // a link named "VEXLOR.md"
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"as the first capture found it", {{"VEXLOR.md", "edited\n"}, {"skills/a/SKILL.md", "a\n"}}, {}, {}},
      {"as the restore puts it back", {{"VEXLOR.md", "# before\n"}, {"settings.json", "{}"}}, {}, {}},
      {"a later capture's bytes", {{"VEXLOR.md", "typed once\n"}}, {}, {}},
      {"removed by the restore", {}, {}, {}},
      {"a staging file of the program's", {{"skills/a/.SKILL.md.staging", "half"}}, {}, {}},
      {"a file outside the reach", {{"notes.txt", "mine\n"}}, {}, {}},
      {"bytes appended since", {{"VEXLOR.md", "edited\ntyped\n"}}, {}, {"VEXLOR.md"}},
      {"a file made again where the restore removed it", {{"skills/a/SKILL.md", "again\n"}}, {}, {"skills/a/SKILL.md"}},
      {"a new file in a folder the restore takes", {{"skills/a/new.md", "new\n"}}, {}, {"skills/a/new.md"}},
      {"another path's bytes", {{"settings.json", "edited\n"}}, {}, {"settings.json"}},
      {"a link", {}, "elsewhere", {"VEXLOR.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "target";
    make_dir(target);
    for (const auto& [path, bytes] : c.target) write_file(target + "/" + path, bytes);
    if (c.link) {
      ASSERT_EQ(::symlink(c.link->c_str(), (target + "/VEXLOR.md").c_str()), 0);
    }
    const std::vector<LoadedSlot> known = {
        payload_slot(dir / "journal-slot", {{"VEXLOR.md", "# before\n"}, {"settings.json", "{}"}}),
        payload_slot(dir / "capture", {{"VEXLOR.md", "edited\n"}, {"skills/a/SKILL.md", "a\n"}}),
        payload_slot(dir / "later", {{"VEXLOR.md", "typed once\n"}}),
    };
    // The written paths include the "skills" directory, so a new file under it is found, while
    // "notes.txt" lies outside them and is never reported.
    auto found = find_content_written_since(target, TargetScope::none, {"VEXLOR.md", "settings.json", "skills"}, known);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.found);
  }
}

// The snapshot lists only VEXLOR.md, with the digest of its current bytes, and the written paths
// are empty. "agents/b.md" is still found because a native slot is compared over its whole
// surface. The staging file is not reported.
TEST(RecoveryWindow, ANativeSlotIsComparedOverItsWholeSurface) {
  TempDir dir;
  const std::string target = dir / "target";
  write_file(target + "/VEXLOR.md", "captured\n");
  write_file(target + "/agents/b.md", "typed\n");
  write_file(target + "/skills/.x.md.staging", "half");
  SlotRecord record;
  record.native_snapshot = NativeSnapshot{};
  // value() throws if the file cannot be digested, so a failed digest ends the test before the
  // comparison.
  record.native_snapshot->entries["VEXLOR.md"] = NativeMember{digest_file(target + "/VEXLOR.md").value(), 0644};
  const std::vector<LoadedSlot> known = {LoadedSlot{dir / "payload", record}};
  auto found = find_content_written_since(target, TargetScope::none, {}, known);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, std::vector<std::string>{"agents/b.md"});
}

}  // namespace
}  // namespace vss
