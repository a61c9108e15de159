/*
 * Checks two functions: extracted_stage_tree, which turns the entries an extraction reports into
 * the tree the stage should hold, and check_stage_as_extracted, which compares a tree seen on disk
 * with that expected tree. The first two tests feed lists of ExtractedEntry and expect either the
 * whole tree in path order, with implied parents and settled modes, or a refusal that carries the
 * generic software store message. The third test builds one expected tree and changes the observed
 * one entry at a time.
 */
#include "setup_core/software/store/extracted_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

// Two distinct 64-character digest strings; the cases depend only on their being different.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Expected directories carry mode 0755 and an empty digest, whatever mode the extraction reported;
// for example, ./pkg reported at 0700 is expected as pkg at 0755.
TreeEntry dir(const std::string& path) { return {path, EntryKind::directory, 0755, ""}; }
// The mode passed here is the one the tree holds after settling, not the mode the archive
// reported.
TreeEntry file(const std::string& path, std::uint32_t mode, const std::string& digest) {
  return {path, EntryKind::file, mode, digest};
}

TEST(ExtractedStageTree, IsTheTreeTheExtractionLeaves) {
  struct Case {
    std::string label;
    std::string member;
    std::vector<ExtractedEntry> entries;
    std::vector<TreeEntry> tree;
  };
  const std::vector<Case> cases = {
      {"parents implied, member made executable, other files by their execute bits", "pkg/bin/vexlor",
       {{"pkg/bin/vexlor", 3, 0644, false, kA}, {"pkg/lib/tool", 3, 0100711, false, kB},
        {"pkg/lib/notes", 3, 0600, false, kA}},
       {dir(""), dir("pkg"), dir("pkg/bin"), file("pkg/bin/vexlor", 0755, kA), dir("pkg/lib"),
        file("pkg/lib/notes", 0644, kA), file("pkg/lib/tool", 0755, kB)}},
      {"empty and dot components dropped, a directory named twice kept once", "pkg/bin/vexlor",
       {{"./pkg", 0, 0700, true}, {"pkg//", 0, 0755, true}, {"./pkg/./bin//vexlor", 1, 0755, false, kA},
        {".", 0, 0755, true}},
       {dir(""), dir("pkg"), dir("pkg/bin"), file("pkg/bin/vexlor", 0755, kA)}},
      {"a bare executable", "vexlor", {{"vexlor", 9, 0755, false, kB}}, {dir(""), file("vexlor", 0755, kB)}},
  };
  for (const Case& c : cases) {
    // The member is made 0755 whatever its reported mode (0644 in the first case). Other files get
    // 0755 when any execute bit is set and 0644 otherwise, so 0100711 becomes 0755 and 0600
    // becomes 0644.
    auto tree = extracted_stage_tree(c.entries, c.member);
    ASSERT_TRUE(tree) << c.label;
    // The tree is compared whole, so the root "" and every implied parent must be present, sorted
    // by path.
    EXPECT_EQ(*tree, c.tree) << c.label;
  }
}

// Each case cannot come from one extraction into an empty stage: the same normalized path twice (a
// and ./a), a path below a file, a directory over a file, a file with an empty digest, and a file
// whose path normalizes to the root.
TEST(ExtractedStageTree, RefusesWhatNoExtractionCouldHaveWritten) {
  struct Case {
    std::string label;
    std::vector<ExtractedEntry> entries;
  };
  const std::vector<Case> cases = {
      {"a file twice", {{"a", 1, 0644, false, kA}, {"./a", 1, 0644, false, kB}}},
      {"a file beneath a file", {{"a", 1, 0644, false, kA}, {"a/b", 1, 0644, false, kB}}},
      {"a directory over a file", {{"a", 1, 0644, false, kA}, {"a", 0, 0755, true}}},
      {"a file without its digest", {{"a", 1, 0644, false, ""}}},
      {"a file at the root's name", {{"./", 1, 0644, false, kA}}},
  };
  for (const Case& c : cases) {
    auto tree = extracted_stage_tree(c.entries, "vexlor");
    ASSERT_FALSE(tree) << c.label;
    // Every refusal gives the same generic store message, so the text does not tell which rule was
    // broken.
    EXPECT_EQ(tree.error().message, store::kSoftwareStoreMessage) << c.label;
  }
}

TEST(ExtractedStageTree, ObservedEntriesMustMatchInAnyOrder) {
  const std::vector<TreeEntry> expected = {dir(""), dir("pkg"), file("pkg/a", 0644, kA), file("pkg/b", 0755, kB)};
  const std::vector<TreeEntry> reversed(expected.rbegin(), expected.rend());
  // Order does not matter: the reversed list still matches.
  EXPECT_TRUE(check_stage_as_extracted(reversed, expected));
  struct Case {
    std::string label;
    std::vector<TreeEntry> observed;
  };
  const std::vector<Case> cases = {
      {"one added", {dir(""), dir("pkg"), file("pkg/a", 0644, kA), file("pkg/b", 0755, kB), file("pkg/c", 0644, kA)}},
      {"one missing", {dir(""), dir("pkg"), file("pkg/a", 0644, kA)}},
      {"bytes differ", {dir(""), dir("pkg"), file("pkg/a", 0644, kB), file("pkg/b", 0755, kB)}},
      {"mode differs", {dir(""), dir("pkg"), file("pkg/a", 0600, kA), file("pkg/b", 0755, kB)}},
      {"a link in place of a file",
       {dir(""), dir("pkg"), {"pkg/a", EntryKind::link, 0777, "/etc/passwd"}, file("pkg/b", 0755, kB)}},
  };
  // Any added, missing or changed entry fails the check, including a link at a file's path whose
  // target text stands where a digest would be.
  for (const Case& c : cases) EXPECT_FALSE(check_stage_as_extracted(c.observed, expected)) << c.label;
}

}  // namespace
}  // namespace vss::software
