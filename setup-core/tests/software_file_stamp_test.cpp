/*
 * Tests the reads of a prefix that go through a directory handle. observe_exposure walks a
 * relative path to a regular file and digests it. file_stamp records one name's identity, size,
 * mode, link flag and content under a size cap, and same_stamp compares two such stamps.
 * stamp_bin_entries stamps several names in order, and open_read_at opens a child directory. The
 * ExposureTree fixture builds one tree holding plain files, a directory, links to a directory, to
 * a file and to nothing, and a FIFO, then opens it as root_ for each test. Refusals show up as
 * is_exposure_error, as a nonzero os_error from the walk, or as the generic store error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::TempDir;
using testing::write_file;

// Opens the path relative to the working directory. On failure it records a test failure and
// returns an empty handle, so the caller still gets a value.
os::UniqueFd open_dir(const std::string& path) {
  auto fd = os::open_directory(os::kWorkingDirectory, path, os::DirectoryHandle::readable);
  EXPECT_TRUE(fd) << path;
  return fd ? std::move(*fd) : os::UniqueFd();
}

// Stamp refusals come back as recovery_required with the generic store message, which leaves them
// indistinguishable by text.
void expect_store_error(const RuntimeError& error, const std::string& name) {
  EXPECT_EQ(error.kind, RuntimeErrorKind::recovery_required) << name;
  EXPECT_EQ(error.message, store::kSoftwareStoreMessage) << name;
}

class ExposureTree : public ::testing::Test {
 protected:
  // Builds everything under tmp_/p. The directory elsewhere sits outside p, so dirlink leads out
  // of the root.
  void SetUp() override {
    make_dir(tmp_ / "p/2.1.296/package");
    write_file(tmp_ / "p/2.1.296/package/vexlor", "#!/bin/sh\necho hi\n", 0755);
    write_file(tmp_ / "p/vexlor", "command", 0644);
    write_file(tmp_ / "p/empty", "", 0600);
    make_dir(tmp_ / "p/dir");
    make_dir(tmp_ / "elsewhere");
    write_file(tmp_ / "elsewhere/vexlor", "#!/bin/sh\necho hi\n", 0755);
    // make_link takes the target first: dirlink leads out of p, filelink to a plain file inside p,
    // and broken to a name that does not exist.
    make_link(tmp_ / "elsewhere", tmp_ / "p/dirlink");
    make_link(tmp_ / "p/vexlor", tmp_ / "p/filelink");
    make_link("missing-target", tmp_ / "p/broken");
    make_fifo(tmp_ / "p/fifo");
    // root_ is opened only after the tree is complete; every test resolves its names against this
    // handle, not against tmp_.
    root_ = open_dir(tmp_ / "p");
  }

  TempDir tmp_;
  os::UniqueFd root_;
};

TEST_F(ExposureTree, ObserveExposureDigestsPlainPaths) {
  struct Case {
    const char* path;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"2.1.296/package/vexlor", "#!/bin/sh\necho hi\n"},
      {"2.1.296//package/./vexlor", "#!/bin/sh\necho hi\n"},
      {"vexlor", "command"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // Empty and dot components inside a path are accepted, as the second case shows: it reaches
    // the same file as the first.
    auto observed = observe_exposure(root_.get(), c.path);
    ASSERT_TRUE(observed) << c.path << ": " << observed.error().text;
    EXPECT_EQ(observed->digest, digest_bytes(c.bytes)) << c.path;
    // Both the opened file and its parent come back open. The parent is a new handle, distinct
    // from root_, so closing it leaves the caller's own handle alone.
    EXPECT_TRUE(observed->file.valid() && observed->parent.valid()) << c.path;
    EXPECT_NE(observed->parent.get(), root_.get()) << c.path << ": the caller keeps its own handle";
  }
}

TEST_F(ExposureTree, ObserveExposureRefusals) {
  struct Case {
    const char* path;
    bool exposure_error;  // false: a system error of the walk
  };
  // Malformed paths are exposure errors: empty, absolute, a leading ./, any .., or a target that
  // is a directory or FIFO. Names that pass through a link, end at a link, name nothing or go
  // below a file fail inside the walk with an operating system error instead.
  const std::vector<Case> cases = {
      {"", true},           {"/", true},           {"/etc/passwd", true},  {"./vexlor", true},
      {"2.1.296/../vexlor", true}, {"2.1.296/package/..", true}, {"dir", true}, {"fifo", true},
      {"dirlink/vexlor", false},   {"filelink", false},  {"broken", false},    {"missing", false},
      {"vexlor/x", false},
  };
  for (const Case& c : cases) {
    auto observed = observe_exposure(root_.get(), c.path);
    ASSERT_FALSE(observed) << c.path;
    if (c.exposure_error) {
      EXPECT_TRUE(is_exposure_error(observed.error())) << c.path << ": " << observed.error().text;
    } else {
      EXPECT_NE(observed.error().os_error, 0) << c.path << ": " << observed.error().text;
    }
  }
}

// truncate makes a sparse file one byte over kExposurePayloadLimit, so no real disk space is used.
// The refusal has to come from the size check, before any read.
TEST_F(ExposureTree, ObserveExposureRefusesPayloadAboveEightGiBBeforeReading) {
  const std::string path = tmp_ / "p/huge";
  write_file(path, "", 0600);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kExposurePayloadLimit + 1)), 0);
  auto observed = observe_exposure(root_.get(), "huge");
  ASSERT_FALSE(observed);
  EXPECT_TRUE(is_exposure_error(observed.error()));
}

TEST_F(ExposureTree, ObserveExposureRefusesAFileGrowingWhileRead) {
  const std::string path = tmp_ / "p/growing";
  // 32 << 20 is 32 MiB, enough reading time for the appends to land while the digest is taken.
  write_file(path, std::string(32 << 20, 'x'), 0600);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!stop.load()) {
      (void)::write(fd, "y", 1);
      started.store(true);
    }
    ::close(fd);
  });
  while (!started.load()) std::this_thread::yield();
  auto observed = observe_exposure(root_.get(), "growing");
  // The writer is stopped only after the call returns, so it appends throughout the read.
  stop.store(true);
  writer.join();
  ASSERT_FALSE(observed);
  EXPECT_TRUE(is_exposure_error(observed.error())) << observed.error().text;
}

TEST_F(ExposureTree, FileStampOfEntries) {
  struct stat file{};
  ASSERT_EQ(::lstat((tmp_ / "p/vexlor").c_str(), &file), 0);
  // A cap of 100 is above the 7-byte file. The stamp holds device, inode, size 7, permission bits
  // 0644, no link flag and the digest of "command".
  auto stamp = file_stamp(root_.get(), "vexlor", 100);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ(**stamp, (PrefixStamp{file.st_dev, file.st_ino, 7, 0644, false, digest_bytes("command")}));

  struct stat link{};
  ASSERT_EQ(::lstat((tmp_ / "p/broken").c_str(), &link), 0);
  // A dangling link is stamped from lstat. Its size is 14, the length of the target text
  // "missing-target", and that text itself is the content, not a digest.
  auto broken = file_stamp(root_.get(), "broken", 100);
  ASSERT_TRUE(broken && *broken) << "a dangling link is stamped as itself";
  EXPECT_EQ(**broken, (PrefixStamp{link.st_dev, link.st_ino, 14, static_cast<std::uint32_t>(link.st_mode & 07777),
                                   true, "missing-target"}));

  // An absent name succeeds with no stamp; it is not an error.
  auto absent = file_stamp(root_.get(), "missing", 100);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The cap is inclusive: 7 bytes against a cap of 7 passes, while the refusal case below with cap
  // 6 fails.
  auto exact = file_stamp(root_.get(), "vexlor", 7);
  EXPECT_TRUE(exact && *exact) << "a size equal to the cap passes";

  // A directory is stamped unread, whatever the cap, and its stamp stays the
  // same while entries come and go inside it.
  struct stat dir{};
  ASSERT_EQ(::lstat((tmp_ / "p/dir").c_str(), &dir), 0);
  // A directory's stamp has size 0 and the fixed kDirectoryStampContent. That is why adding
  // notes.txt below it leaves the stamp equal.
  const PrefixStamp dir_stamp{dir.st_dev, dir.st_ino, 0, static_cast<std::uint32_t>(dir.st_mode & 07777), false,
                              std::string(kDirectoryStampContent)};
  // A cap of 1 would refuse any read content, so success shows the directory's contents are not
  // read.
  auto directory = file_stamp(root_.get(), "dir", 1);
  ASSERT_TRUE(directory && *directory) << (directory ? "" : directory.error().message);
  EXPECT_EQ(**directory, dir_stamp);
  write_file(tmp_ / "p/dir/notes.txt", "mine\n", 0644);
  auto again = file_stamp(root_.get(), "dir", 1);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, dir_stamp);

  // A FIFO is stamped unread too, and never waits for a writer.
  struct stat fifo{};
  ASSERT_EQ(::lstat((tmp_ / "p/fifo").c_str(), &fifo), 0);
  // With a cap of 1 the FIFO can only pass if it is stamped without being opened for reading.
  auto special = file_stamp(root_.get(), "fifo", 1);
  ASSERT_TRUE(special && *special) << (special ? "" : special.error().message);
  EXPECT_EQ(**special, (PrefixStamp{fifo.st_dev, fifo.st_ino, 0, static_cast<std::uint32_t>(fifo.st_mode & 07777),
                                    false, std::string(kSpecialStampContent)}));
}

// Two stamps of one name, taken before and after a change by hand: the same
// link or file put back (another inode) is the same; a different target,
// byte or mode is not, nor another directory or FIFO in place of one.
TEST_F(ExposureTree, SameStampLooksAtWhatStandsNotAtItsInode) {
  struct Case {
    std::string name;
    std::string entry;
    std::function<void()> change;
    bool same;
  };
  const auto path = [&](const std::string& name) { return tmp_ / ("p/" + name); };
  // Removes vexlor and creates hold before recreating it. If the freed inode is reused, hold takes
  // it, so the new vexlor most likely gets a different inode.
  const auto replace_file = [&](const std::string& bytes, ::mode_t mode) {
    ::unlink(path("vexlor").c_str());
    write_file(path("hold"), "", 0644);  // takes the old inode, if reused
    write_file(path("vexlor"), bytes, mode);
    ::unlink(path("hold").c_str());
  };
  const auto replace_link = [&](const std::string& target) {
    ::unlink(path("broken").c_str());
    write_file(path("hold"), "", 0644);
    make_link(target, path("broken"));
    ::unlink(path("hold").c_str());
  };
  const std::vector<Case> cases = {
      {"the same link put back", "broken", [&] { replace_link("missing-target"); }, true},
      {"a link to another target", "broken", [&] { replace_link("missing-targex"); }, false},
      {"the same bytes put back", "vexlor", [&] { replace_file("command", 0644); }, true},
      {"another byte", "vexlor", [&] { replace_file("commane", 0644); }, false},
      {"another mode", "vexlor", [&] { replace_file("command", 0755); }, false},
      {"another directory", "dir",
       [&] {
         ::rmdir(path("dir").c_str());
         write_file(path("hold"), "", 0644);
         make_dir(path("dir"));
         ::unlink(path("hold").c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    auto before = file_stamp(root_.get(), c.entry, 100);
    ASSERT_TRUE(before && *before) << c.name;
    c.change();
    auto after = file_stamp(root_.get(), c.entry, 100);
    ASSERT_TRUE(after && *after) << c.name;
    // Inode reuse cannot be ruled out, so a recreated directory that landed on its old inode is
    // expected to compare as the same.
    const bool moved = (*before)->inode != (*after)->inode;
    EXPECT_EQ(same_stamp(**before, **after), c.same || (c.entry == "dir" && !moved)) << c.name;
  }
}

TEST_F(ExposureTree, FileStampRefusals) {
  // The target is built with an explicit length of 4, so the trailing byte is kept and the target
  // is not valid UTF-8.
  make_link(std::string("bad\xff", 4), tmp_ / "p/notutf8");
  struct Case {
    const char* name;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"vexlor", 6},        // one byte above the cap, refused before reading
      {"filelink", 3},      // a link's length is its target's, under the same cap
      {"notutf8", 100},
      {"2.1.296/package/vexlor", 100},  // one name, never a path
      {"..", 100},
  };
  for (const Case& c : cases) {
    auto stamp = file_stamp(root_.get(), c.name, c.cap);
    ASSERT_FALSE(stamp) << c.name;
    expect_store_error(stamp.error(), c.name);
  }
}

TEST_F(ExposureTree, StampBinEntriesKeepsOrderAndAbsence) {
  // The result keeps the input order and pairs each name with an optional stamp: missing stays in
  // second place with no stamp, and broken is stamped as a link.
  auto entries = stamp_bin_entries(root_.get(), {"vexlor", "missing", "broken"});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3U);
  EXPECT_EQ((*entries)[0].first, "vexlor");
  EXPECT_TRUE((*entries)[0].second);
  EXPECT_EQ((*entries)[1].first, "missing");
  EXPECT_FALSE((*entries)[1].second);
  EXPECT_TRUE((*entries)[2].second && (*entries)[2].second->link);
  // One bad name in the list fails the whole call; it does not leave a gap.
  EXPECT_FALSE(stamp_bin_entries(root_.get(), {"vexlor", "..", "broken"}));
}

TEST_F(ExposureTree, OpenReadAtOpensOnlyPlainChildDirectories) {
  // Only a real child directory opens. A link to a directory, a file and .. are all refused.
  EXPECT_TRUE(open_read_at(root_.get(), "dir"));
  EXPECT_FALSE(open_read_at(root_.get(), "dirlink"));
  EXPECT_FALSE(open_read_at(root_.get(), "vexlor"));
  EXPECT_FALSE(open_read_at(root_.get(), ".."));
}

}  // namespace
}  // namespace vss::software
