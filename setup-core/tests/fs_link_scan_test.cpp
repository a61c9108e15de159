/*
 * Checks scan_tree_links, check_not_symlink and copy_tree_for_capture against real trees built
 * under a TempDir. Each test plants directories, files, links or FIFOs with the test helpers,
 * calls the function, and compares the links found, the bytes and modes copied, or the error
 * message and kind. Cases that plant links point them into a second TempDir and then check that
 * its victim file still holds its original bytes, so nothing was written through a link. The last
 * test confirms that a very deep tree ends in an error rather than a crash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "setup_core/fs/link_scan.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

TEST(ScanTreeLinks, ListsLinksByRelativeNameWithoutDescending) {
  TempDir dir;
  testing::make_dir(dir / "skills");
  testing::make_dir(dir / "skills/deep");
  // The link points at a real directory outside the tree, so a scan that followed it would list
  // foreign entries instead of the one link.
  testing::make_link("/etc", dir / "skills/deep/to-dir");
  testing::write_file(dir / "skills/file", "");
  // A link to the skills directory: when scanned, it must be reported on its own, without its
  // target's contents.
  testing::make_link(dir / "skills", dir / "top-link");
  struct Case {
    std::string path;
    std::string relative;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {dir / "missing", "missing", {}},
      {dir / "top-link", "top-link", {"top-link"}},
      {dir / "skills", "skills", {"skills/deep/to-dir"}},
      {dir / "skills/file", "skills/file", {}},
      // Reached only through a link: the link is reported, by the name of
      // the component it stands at, and nothing is scanned through it.
      {dir / "top-link/deep", "top-link/deep", {"top-link"}},
      {dir / "skills/deep/to-dir/x/y", "skills/deep/to-dir/x/y", {"skills/deep/to-dir"}},
  };
  // A missing path still scans successfully with no links, so the assert holds for every case.
  // Each case gets a fresh vector, so results from one case never leak into the next.
  for (const Case& c : cases) {
    std::vector<std::string> links;
    ASSERT_TRUE(scan_tree_links(c.path, c.relative, links)) << c.path;
    EXPECT_EQ(links, c.links) << c.path;
  }
}

TEST(CheckNotSymlink, OnlyALinkIsRefused) {
  TempDir dir;
  testing::write_file(dir / "file", "");
  // The link's target is relative, so it resolves beside the link to dir/file.
  testing::make_link("file", dir / "link");
  EXPECT_TRUE(check_not_symlink(dir / "file"));
  EXPECT_TRUE(check_not_symlink(dir / "missing"));
  auto refused = check_not_symlink(dir / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, (dir / "link") + " is a symbolic link and is not written through");
  EXPECT_EQ(refused.error().kind, RuntimeErrorKind::integrity_mismatch);
}

TEST(CopyTreeForCapture, CopiesDirectoriesAndFilesWithTheirModes) {
  TempDir dir;
  testing::make_dir(dir / "src");
  testing::make_dir(dir / "src/sub", 0750);
  testing::write_file(dir / "src/sub/tool", "#!/bin/sh\n", 0750);
  testing::write_file(dir / "src/plain", "plain", 0600);
  testing::write_file(dir / "dst-existing", "", 0644);
  testing::make_dir(dir / "dst");
  // The old content is longer than "plain", so reading back exactly "plain" shows that the copy
  // truncates rather than overwrites in place.
  testing::write_file(dir / "dst/plain", "a much longer old content", 0644);
  ASSERT_TRUE(copy_tree_for_capture(dir / "src", dir / "dst"));
  EXPECT_EQ(testing::read_file(dir / "dst/plain"), "plain");
  EXPECT_EQ(testing::mode_of(dir / "dst/plain"), 0600);
  EXPECT_EQ(testing::read_file(dir / "dst/sub/tool"), "#!/bin/sh\n");
  EXPECT_EQ(testing::mode_of(dir / "dst/sub/tool"), 0750);
  // None of new/chain exists yet, so the copy must create the missing parents of its destination.
  ASSERT_TRUE(copy_tree_for_capture(dir / "src", dir / "new/chain/dst"));
  EXPECT_EQ(testing::read_file(dir / "new/chain/dst/plain"), "plain");
}

TEST(CopyTreeForCapture, RefusesLinksOddNamesAndSpecialFiles) {
  TempDir dir;
  TempDir elsewhere;
  testing::write_file(elsewhere / "victim", "victim");
  struct Case {
    std::string name;
    void (*plant)(const std::string& src, const std::string& dst, const std::string& elsewhere);
    std::string message;  // {src} and {dst} stand for the case's two directories
    RuntimeErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"link-in-source",
       [](const std::string& s, const std::string&, const std::string& e) {
         testing::make_link(e + "/victim", s + "/z-link");
       },
       "{src}/z-link is a symbolic link and is not captured", RuntimeErrorKind::integrity_mismatch},
      {"link-at-child-destination",
       [](const std::string& s, const std::string& d, const std::string& e) {
         testing::write_file(s + "/file", "new");
         testing::make_dir(d);
         testing::make_link(e + "/victim", d + "/file");
       },
       "{dst}/file is a symbolic link and is not written through", RuntimeErrorKind::integrity_mismatch},
      {"fifo-in-source",
       [](const std::string& s, const std::string&, const std::string&) { testing::make_fifo(s + "/pipe"); },
       "cannot copy {src}/pipe to {dst}/pipe", RuntimeErrorKind::state_unavailable},
      {"name-not-utf8",
       [](const std::string& s, const std::string&, const std::string&) { testing::write_file(s + "/bad\xff", ""); },
       "{src}/bad\xEF\xBF\xBD has a name this kernel cannot represent", RuntimeErrorKind::state_unavailable},
  };
  for (const Case& c : cases) {
    const std::string src = dir / (c.name + "-src");
    const std::string dst = dir / (c.name + "-dst");
    testing::make_dir(src);
    c.plant(src, dst, elsewhere.path());
    auto copied = copy_tree_for_capture(src, dst);
    ASSERT_FALSE(copied) << c.name;
    std::string expected = c.message;
    // Each template holds at most one {src} and one {dst}, each five characters long. The first
    // brace is replaced by src if {src} occurs, otherwise by dst, and any {dst} left is replaced
    // next. For "cannot copy {src}/pipe to {dst}/pipe", the first step fills {src} and the second
    // fills {dst}.
    expected.replace(expected.find('{'), 5, expected.find("{src}") != std::string::npos ? src : dst);
    if (auto at = expected.find("{dst}"); at != std::string::npos) expected.replace(at, 5, dst);
    EXPECT_EQ(copied.error().message, expected);
    EXPECT_EQ(copied.error().kind, c.kind) << c.name;
  }
  // Runs after every case, so no case may have written through a planted link.
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "victim");

  // Entries met before the link are copied; nothing is cleaned up.
  testing::make_dir(dir / "partial-src");
  testing::write_file(dir / "partial-src/a-file", "a");
  testing::make_link("a-file", dir / "partial-src/b-link");
  ASSERT_FALSE(copy_tree_for_capture(dir / "partial-src", dir / "partial-dst"));
  // Listing order is the file system's: the file is copied exactly when it
  // is listed before the link.
  auto handle = os::open_directory(os::kWorkingDirectory, dir / "partial-src", os::DirectoryHandle::readable);
  ASSERT_TRUE(handle);
  auto listed = os::list_directory(handle->get());
  ASSERT_TRUE(listed);
  // Lists the source directly to learn whether a-file came before b-link, because only then was it
  // copied before the refusal.
  const bool file_first = listed->front().name == "a-file";
  EXPECT_EQ(testing::exists(dir / "partial-dst/a-file"), file_first);

  // A destination that is itself a link fails before anything is created.
  testing::make_dir(dir / "real-dst");
  testing::make_link(dir / "real-dst", dir / "link-dst");
  testing::make_dir(dir / "plain-src");
  testing::write_file(dir / "plain-src/f", "f");
  // The destination itself is a link to a real directory, and real-dst/f staying absent shows
  // nothing was created through it.
  auto through_link = copy_tree_for_capture(dir / "plain-src", dir / "link-dst");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message, (dir / "link-dst") + " is a symbolic link and is not written through");
  EXPECT_FALSE(testing::exists(dir / "real-dst/f"));
}

// Scans and copies of a tree deeper than any path the kernel takes end with
// an error rather than exhausting the stack.
TEST(DeepTrees, ScanAndCopyEndWithAnError) {
  TempDir dir;
  testing::make_dir(dir / "root");
  // A chain 10000 directories deep, deeper than any path the kernel accepts.
  testing::DeepDirectoryChain chain(dir / "root", 10000);
  std::vector<std::string> links;
  auto scanned = scan_tree_links(dir / "root", "root", links);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, RuntimeErrorKind::state_unavailable);
  // A failed scan leaves the output vector empty.
  EXPECT_TRUE(links.empty());
  auto copied = copy_tree_for_capture(dir / "root", dir / "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, RuntimeErrorKind::state_unavailable);
  // Whatever the failed copy created must still be removable, and removal must report the default
  // status.
  EXPECT_EQ(os::remove_tree_at(os::kWorkingDirectory, dir / "copy"), os::OsStatus{});
}

}  // namespace
}  // namespace vss
