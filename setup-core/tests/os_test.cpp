/*
 * Tests the os layer: opens kept beneath a directory handle or free of symlinks, bounded reads,
 * write, sync, truncate and mode calls, the kernel release check for syncfs, sorted and partial
 * directory listings, path resolution, flock wrappers, process helpers, and the fault and trace
 * hooks. The hooks count calls that reach the layer. ScopedFault or arm_fault names a call group,
 * which matching call to hit and an error or exit action. layer_call_count tells how many calls
 * reached the layer. start_call_trace and stop_call_trace record each call along with whether it
 * changes a name. The OpenBeneath fixture runs its tests once with the fallback walk forced and
 * once without, and clears the setting afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/locks.hpp"
#include "setup_core/os/process.hpp"
#include "support/temp_dir.hpp"

namespace vss::os {
namespace {

using testing::TempDir;

bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// True forces open_beneath onto its fallback walk, and false leaves it on openat2, as the
// instantiated names show. Both must produce the same results and error numbers.
class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_open_beneath_fallback(GetParam()); }
  // The forced setting would otherwise carry over and steer every later open_beneath, so it is
  // cleared after each test.
  void TearDown() override { force_open_beneath_fallback(false); }
};

TEST_P(OpenBeneath, StaysBeneathAndNeverFollowsLinks) {
  TempDir dir;
  testing::make_dir(dir / "a");
  testing::make_dir(dir / "a/b");
  testing::write_file(dir / "a/b/file", "inside");
  testing::write_file(dir / "outside", "outside");
  testing::make_link("b", dir / "a/dirlink");
  testing::make_link("b/file", dir / "a/filelink");
  testing::make_link(dir.path(), dir / "a/absolute");
  auto root = open_directory(kWorkingDirectory, dir / "a", DirectoryHandle::path_only);
  ASSERT_TRUE(root);

  struct Case {
    std::string path;
    int error;  // 0: opens
  };
  // A symlink at any component is ELOOP, even one that stays inside. Leaving the handle by "..",
  // or by an absolute path, is EXDEV. Redundant "./" and "//" are accepted.
  const std::vector<Case> cases = {
      {"b/file", 0},      {"./b//file", 0},       {"b", 0},
      {"dirlink/file", ELOOP}, {"filelink", ELOOP}, {"absolute/outside", ELOOP},
      {"../outside", EXDEV},   {"b/../../outside", EXDEV}, {"/etc/passwd", EXDEV},
      {"b/missing", ENOENT},
  };
  for (const Case& c : cases) {
    auto fd = open_beneath(root->get(), c.path, O_RDONLY);
    if (c.error == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error();
      EXPECT_TRUE(has_cloexec(fd->get())) << c.path;
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error(), c.error) << c.path;
    }
  }
  // Creation beneath the handle.
  auto created = open_beneath(root->get(), "b/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(testing::mode_of(dir / "a/b/new"), 0600);
}

// The stat and the absolute-path open built on open_beneath: a link is seen
// as itself at the last component and refused at any earlier one.
TEST_P(OpenBeneath, StatBeneathAndOpensWithoutLinksAnywhere) {
  TempDir dir;
  // The temporary directory is canonicalized first, because its path may itself pass through a
  // symlink, which open_without_links refuses anywhere in an absolute path.
  auto base = canonicalize(dir.path());
  ASSERT_TRUE(base);
  const std::string a = *base + "/a";
  testing::make_dir(a + "/b");
  testing::write_file(a + "/b/file", "inside");
  testing::write_file(*base + "/outside", "outside");
  testing::make_link("b", a + "/dirlink");
  testing::make_link("b/file", a + "/filelink");
  testing::make_link(*base, a + "/absolute");
  auto root = open_directory(kWorkingDirectory, a, DirectoryHandle::path_only);
  ASSERT_TRUE(root);

  struct Case {
    std::string path;
    int error;           // 0: found
    mode_t type;         // S_IF* of what stat_beneath finds
    int absolute_error;  // of open_without_links and read_file_without_links on a + "/" + path
  };
  // stat_beneath reports a final symlink as S_IFLNK instead of following it, but a link at an
  // earlier component is ELOOP. The absolute-path calls refuse a link at any place, and reading a
  // directory as a file gives EISDIR.
  const std::vector<Case> cases = {
      {"b/file", 0, S_IFREG, 0},
      {"b", 0, S_IFDIR, EISDIR},
      {"filelink", 0, S_IFLNK, ELOOP},
      {"dirlink", 0, S_IFLNK, ELOOP},
      {"dirlink/file", ELOOP, 0, ELOOP},
      {"absolute/outside", ELOOP, 0, ELOOP},
      {"../outside", EXDEV, 0, 0},
      {"b/missing", ENOENT, 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = stat_beneath(root->get(), c.path);
    if (c.error == 0) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(st->st_mode & S_IFMT, c.type);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    }
    // ".." that stays beneath "/" is the walk's to refuse, not the
    // kernel's; no path built on a target holds one.
    if (c.path.starts_with("..")) continue;
    // Reads at most 1024 bytes, far more than the six bytes of "inside".
    auto read = read_file_without_links(a + "/" + c.path, 1024);
    if (c.absolute_error == 0) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, "inside");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.absolute_error);
    }
  }
  // A link above the file, however high, is refused too.
  testing::make_link(*base, *base + "-alias");
  auto through_alias = open_without_links(*base + "-alias/a/b/file", O_RDONLY);
  ASSERT_FALSE(through_alias);
  EXPECT_EQ(through_alias.error(), ELOOP);
  ::unlink((*base + "-alias").c_str());
  auto opened = open_without_links(a + "/b/file", O_RDONLY);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(has_cloexec(opened->get()));
}

// The test names read Openat2 for false and Walk for true.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, OpenBeneath, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Walk" : "Openat2"; });

// Covers each way a descriptor is made, including duplicate_fd, since a plain dup does not carry
// FD_CLOEXEC over to the copy.
TEST(OsFiles, EveryOpenedDescriptorIsCloseOnExec) {
  TempDir dir;
  testing::write_file(dir / "f", "x");
  auto d1 = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::path_only);
  auto d2 = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::readable, Follow::no);
  ASSERT_TRUE(d1 && d2);
  auto f = open_at(d2->get(), "f", O_RDWR);
  ASSERT_TRUE(f);
  auto dup = duplicate_fd(f->get());
  ASSERT_TRUE(dup);
  for (int fd : {d1->get(), d2->get(), f->get(), dup->get()}) EXPECT_TRUE(has_cloexec(fd)) << fd;
}

TEST(OsFiles, BoundedReadRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  testing::write_file(dir / "small", "12345");
  testing::write_file(dir / "empty", "");
  testing::make_fifo(dir / "fifo");
  testing::make_dir(dir / "dir");
  testing::make_link("small", dir / "link");
  struct Case {
    std::string path;
    std::size_t bound;
    int error;
    std::string bytes;
  };
  // The bound is inclusive: 5 bytes pass with bound 5 and fail with EFBIG at bound 4. Anything not
  // regular is EINVAL, including /dev/zero, which would never end. A final symlink is ELOOP unless
  // Follow::yes is given.
  const std::vector<Case> cases = {
      {dir / "small", 5, 0, "12345"},
      {dir / "small", 4, EFBIG, ""},
      {dir / "empty", 0, 0, ""},
      {dir / "fifo", 100, EINVAL, ""},  // no writer: a blocking open or read would hang
      {dir / "dir", 100, EISDIR, ""},
      {dir / "link", 100, ELOOP, ""},
      {"/dev/zero", 100, EINVAL, ""},
      {dir / "missing", 100, ENOENT, ""},
  };
  for (const Case& c : cases) {
    auto got = read_file_bounded(kWorkingDirectory, c.path, c.bound);
    if (c.error == 0) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(*got, c.bytes) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
  // Asked to follow, the same bound and kinds hold for what the link names.
  testing::make_link("fifo", dir / "fifo-link");
  auto followed = read_file_bounded(kWorkingDirectory, dir / "link", 5, Follow::yes);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, "12345");
  auto to_fifo = read_file_bounded(kWorkingDirectory, dir / "fifo-link", 100, Follow::yes);
  ASSERT_FALSE(to_fifo);
  EXPECT_EQ(to_fifo.error(), EINVAL);

  // Larger than one chunk, and read whole; a file that states no size (as
  // those of /proc do) is read past it, under the same bound.
  const std::string large(200001, 'l');
  testing::write_file(dir / "large", large);
  auto whole = read_file_bounded(kWorkingDirectory, dir / "large", large.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, large);
  auto unstated = read_file_bounded(kWorkingDirectory, "/proc/self/status", 1 << 20, Follow::yes);
  ASSERT_TRUE(unstated) << unstated.error();
  EXPECT_TRUE(unstated->starts_with("Name:")) << *unstated;
  // Bound 4 fails with EFBIG although the size the file states is 0, so the bound applies to the
  // bytes actually read.
  auto unstated_bound = read_file_bounded(kWorkingDirectory, "/proc/self/status", 4, Follow::yes);
  ASSERT_FALSE(unstated_bound);
  EXPECT_EQ(unstated_bound.error(), EFBIG);
}

TEST(OsFiles, WriteTruncateSeekRoundTrip) {
  TempDir dir;
  auto f = open_at(kWorkingDirectory, dir / "f", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  const std::string big(200000, 'q');
  // The write leaves the offset at 200000, past the end that the truncate sets, so the read below
  // is only correct after seeking back to 0.
  ASSERT_TRUE(write_all(f->get(), big));
  ASSERT_TRUE(sync_fd(f->get()));
  ASSERT_TRUE(truncate_fd(f->get(), 10));
  ASSERT_TRUE(change_mode_fd(f->get(), 0640));
  auto at = seek_fd(f->get(), 0, SEEK_SET);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0u);
  auto bytes = read_regular_file(f->get(), 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(10, 'q'));
  EXPECT_EQ(testing::mode_of(dir / "f"), 0640);
  // An empty name makes statx_at describe the descriptor itself, which reports the truncated size
  // of 10.
  auto sx = statx_at(f->get(), "", Follow::no, STATX_SIZE | STATX_INO);
  ASSERT_TRUE(sx);
  EXPECT_EQ(sx->stx_size, 10u);
}

// syncfs reports writeback errors from Linux 5.8 on; a release that does not
// read as one counts as an older kernel, so files are synced one by one.
TEST(OsFiles, SyncfsCountsAsReportingErrorsFromLinux58On) {
  // Only the leading major.minor are read, and they are compared as numbers, so "10.0.0" counts as
  // newer. Text without a minor, a non-numeric part, a leading sign or a major too large to parse
  // counts as older.
  const std::vector<std::pair<std::string, bool>> releases = {
      {"5.8.0-63-generic", true}, {"5.8", true},       {"5.10.0", true},
      {"6.1.0-rpi7", true},       {"10.0.0", true},    {"5.7.19", false},
      {"4.19.0-25-amd64", false}, {"3.10.0-1160.el7.x86_64", false},
      {"5", false},               {"", false},         {"linux", false},
      {"5.x", false},             {"-6.1", false},     {"99999999999.1", false},
  };
  for (const auto& [release, reports] : releases) {
    override_kernel_release(release);
    EXPECT_EQ(sync_filesystem_reports_errors(), reports) << '"' << release << '"';
  }
  // Without a stand-in, the running kernel's release decides.
  override_kernel_release(std::nullopt);
  struct utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  unsigned major = 0, minor = 0;
  // Parses the running release the same way to predict the expected answer.
  ASSERT_EQ(std::sscanf(names.release, "%u.%u", &major, &minor), 2) << names.release;
  EXPECT_EQ(sync_filesystem_reports_errors(), major > 5 || (major == 5 && minor >= 8)) << names.release;
}

TEST(OsDirectories, ListingIsCompleteAndSortsByBytes) {
  TempDir dir;
  // Enough names to need several getdents64 calls, plus names whose bytes
  // sort differently from a locale or a signed-char comparison.
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) expected.push_back("entry-" + std::to_string(100000 + i));
  // Under unsigned byte order, "Zeta" comes before "a" because upper-case bytes are smaller, and
  // "\xff" comes last, while a signed char comparison would put it first.
  for (std::string odd : {"Zeta", "a.txt", "a", "\xff" "high", "\xc3\xa9t\xc3\xa9"}) expected.push_back(odd);
  for (const std::string& name : expected) testing::write_file(dir / name, "");
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  auto handle = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::path_only);
  ASSERT_TRUE(handle);
  auto listed = list_directory_sorted(handle->get());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.back(), "\xff" "high");

  // A listing that fails midway keeps the entries read before the failure.
  {
    // The second list call fails with EIO after the first has already returned part of the
    // entries.
    ScopedFault fault({.call = Call::list, .nth = 2, .error = EIO});
    PartialListing partial = list_directory_partial(handle->get());
    EXPECT_EQ(partial.error, EIO);
    EXPECT_GT(partial.entries.size(), 0u);
    EXPECT_LT(partial.entries.size(), expected.size());
    // names is sorted, so binary_search checks that each partial entry is a real name.
    for (const auto& e : partial.entries) EXPECT_TRUE(std::ranges::binary_search(names, e.name)) << e.name;
  }
  // The fault ended with its scope, so the same handle now lists every entry without error.
  PartialListing whole = list_directory_partial(handle->get());
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(whole.entries.size(), expected.size());
}

TEST(OsDirectories, NamesLinksAndTrees) {
  TempDir dir;
  // A trailing slash and directories that already exist are both accepted.
  ASSERT_TRUE(make_directory_chain(dir / "x/y/z/", 0755));
  ASSERT_TRUE(make_directory_chain(dir / "x/y", 0755));  // existing is fine
  testing::write_file(dir / "plain", "");
  auto onto_file = make_directory_chain(dir / "plain/sub", 0755);
  ASSERT_FALSE(onto_file);
  // An existing file in the middle of the chain gives ENOTDIR.
  EXPECT_EQ(onto_file.error(), ENOTDIR);

  const std::string long_target(1000, 't');
  // A target of 1000 bytes must come back whole from read_link_at.
  ASSERT_TRUE(symlink_at(long_target, kWorkingDirectory, dir / "long"));
  auto target = read_link_at(kWorkingDirectory, dir / "long");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, long_target);

  ASSERT_TRUE(rename_at(kWorkingDirectory, dir / "plain", kWorkingDirectory, dir / "moved"));
  testing::write_file(dir / "other", "");
  // rename_at replaced nothing here, while the no-replace form refuses an existing destination
  // with EEXIST.
  auto clash = rename_at_noreplace(kWorkingDirectory, dir / "other", kWorkingDirectory, dir / "moved");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), EEXIST);

  // remove_tree_at removes links as themselves, never what they point at.
  TempDir outside;
  testing::write_file(outside / "keep", "keep");
  // The symlink inside the tree points at a directory outside it, and the outside file must
  // survive the removal.
  testing::make_link(outside.path(), dir / "x/y/z/out");
  auto root = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::path_only);
  ASSERT_TRUE(root);
  ASSERT_TRUE(remove_tree_at(root->get(), "x"));
  EXPECT_FALSE(testing::exists(dir / "x"));
  EXPECT_EQ(testing::read_file(outside / "keep"), "keep");
  // Removing a name that does not exist counts as success.
  EXPECT_TRUE(remove_tree_at(root->get(), "absent"));
}

// Symlinks in the existing prefix are followed, with ".." applied to the directory the link leads
// to. The missing tail is kept as text, but ".." inside it still removes the previous component.
TEST(OsDirectories, ResolvePathFollowsTheExistingPartAndKeepsTheMissingTail) {
  TempDir dir;
  auto canonical = canonicalize(dir.path());
  ASSERT_TRUE(canonical);
  // The root is canonicalized so that the expected strings contain no links.
  const std::string root = *canonical;
  testing::make_dir(root + "/real");
  testing::make_dir(root + "/real/p");
  testing::write_file(root + "/real/file", "");
  testing::make_link(root + "/real", root + "/abs");      // absolute text
  testing::make_link("real/p", root + "/rel");            // relative to its directory
  testing::make_link("../../real", root + "/real/p/up");  // leads out and back
  testing::make_link(root + "/real/absent", root + "/dangling");
  testing::make_link("loop", root + "/loop");
  auto working = canonicalize(".");
  ASSERT_TRUE(working);
  struct Case {
    std::string label;
    std::string path;
    std::string resolved;  // empty: fails with `error`
    int error = 0;
  };
  const std::vector<Case> cases = {
      {"plain", root + "/real/p", root + "/real/p"},
      {"through an absolute link", root + "/abs/p", root + "/real/p"},
      {"a relative link in the last place", root + "/rel", root + "/real/p"},
      {"a link that climbs", root + "/rel/up/p", root + "/real/p"},
      {"doubled, final and dot", root + "//real/./p//", root + "/real/p"},
      {"an inner ..", root + "/real/p/../p", root + "/real/p"},
      {".. after a link goes to the link's target's parent", root + "/abs/p/..", root + "/real"},
      {"a missing tail", root + "/abs/absent/deeper", root + "/real/absent/deeper"},
      {".. inside the missing tail", root + "/abs/absent/../p", root + "/real/p"},
      {"a dangling link", root + "/dangling/x", root + "/real/absent/x"},
      {"the root", "///", "/"},
      {"relative, from the working directory", "vss-absent-name/x", *working + "/vss-absent-name/x"},
      {"a link that loops", root + "/loop/x", "", ELOOP},
      {"a file with more after it", root + "/real/file/x", "", ENOTDIR},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_path(c.path);
    if (c.resolved.empty()) {
      ASSERT_FALSE(resolved) << c.label << ": " << *resolved;
      EXPECT_EQ(resolved.error(), c.error) << c.label;
    } else {
      ASSERT_TRUE(resolved) << c.label << ": errno " << resolved.error();
      EXPECT_EQ(*resolved, c.resolved) << c.label;
    }
  }
}

// flock locks belong to the open file description, so a second open of the same file in this
// process is refused with EWOULDBLOCK. A shared lock is refused too while the exclusive one is
// held, and granted once it is released.
TEST(OsLocks, SecondOpenFileDescriptionIsRefusedAtOnce) {
  TempDir dir;
  auto a = open_at(kWorkingDirectory, dir / "lock", O_RDWR | O_CREAT, 0644);
  auto b = open_at(kWorkingDirectory, dir / "lock", O_RDWR);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(lock_exclusive_nonblocking(a->get()));
  auto refused = lock_exclusive_nonblocking(b->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  EXPECT_FALSE(lock_shared_nonblocking(b->get()));
  ASSERT_TRUE(unlock(a->get()));
  EXPECT_TRUE(lock_shared_nonblocking(b->get()));
}

TEST(OsFault, NthMatchingCallFailsOnceThenTheLayerRecovers) {
  TempDir dir;
  testing::write_file(dir / "a", "");
  testing::write_file(dir / "b", "");
  {
    // nth counts only calls of the named group: the stat is ignored, the first rename succeeds and
    // the second fails with ENOSPC.
    ScopedFault fault({.call = Call::rename, .nth = 2, .error = ENOSPC});
    // Calls of other groups do not count towards the second rename.
    EXPECT_TRUE(stat_at(kWorkingDirectory, dir / "a", Follow::no));
    EXPECT_TRUE(rename_at(kWorkingDirectory, dir / "a", kWorkingDirectory, dir / "a2"));
    auto second = rename_at(kWorkingDirectory, dir / "b", kWorkingDirectory, dir / "b2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ENOSPC);
    // The fault fires once and disarms itself, so retrying the same rename succeeds inside the
    // scope.
    EXPECT_FALSE(fault_pending());
    EXPECT_TRUE(rename_at(kWorkingDirectory, dir / "b", kWorkingDirectory, dir / "b2"));
  }
  const std::uint64_t before = layer_call_count();
  EXPECT_TRUE(stat_at(kWorkingDirectory, dir.path(), Follow::yes));
  // A stat that reaches the kernel adds exactly one to the layer count.
  EXPECT_EQ(layer_call_count(), before + 1);
}

// A path or name cut short at its first zero byte would act on another
// file: here every such call would reach "keep". Each is refused before a
// single layer call, so an armed fault stays pending.
TEST(OsNul, EveryCallTakingAPathOrNameRefusesAZeroByteBeforeAnySystemCall) {
  TempDir dir;
  const std::string keep = dir / "keep";
  testing::write_file(keep, "kept");
  // The zero byte means that c_str() would read only up to "keep", so any call that used it would
  // reach the kept file.
  const std::string cut = keep + std::string("\0x", 2);
  const std::string cut_name = std::string("keep\0x", 6);
  auto base = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::readable);
  ASSERT_TRUE(base);
  const int at = base->get();
  // Maps success to 0 and failure to its error number, giving every row the same int result.
  const auto failed = [](const auto& result) { return result ? 0 : result.error(); };
  struct Row {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Row> rows = {
      {"open_directory", [&] { return failed(open_directory(kWorkingDirectory, cut, DirectoryHandle::path_only)); }},
      {"open_at", [&] { return failed(open_at(at, cut_name, O_RDONLY)); }},
      {"open_at creating", [&] { return failed(open_at(at, cut_name, O_WRONLY | O_CREAT | O_TRUNC, 0600)); }},
      {"open_beneath", [&] { return failed(open_beneath(at, cut_name, O_RDONLY)); }},
      {"open_beneath walking",
       [&] {
         // The walk is forced only for this call and cleared inside the lambda, so the other rows
         // use the default path.
         force_open_beneath_fallback(true);
         const int e = failed(open_beneath(at, cut_name, O_RDONLY));
         force_open_beneath_fallback(false);
         return e;
       }},
      {"stat_beneath", [&] { return failed(stat_beneath(at, cut_name)); }},
      {"open_without_links", [&] { return failed(open_without_links(cut, O_RDONLY)); }},
      {"stat_at", [&] { return failed(stat_at(at, cut_name, Follow::no)); }},
      {"statx_at", [&] { return failed(statx_at(at, cut_name, Follow::yes, STATX_BASIC_STATS)); }},
      {"read_file_bounded", [&] { return failed(read_file_bounded(at, cut_name, 64)); }},
      {"read_file_bounded following", [&] { return failed(read_file_bounded(at, cut_name, 64, Follow::yes)); }},
      {"read_file_without_links", [&] { return failed(read_file_without_links(cut, 64)); }},
      {"make_directory_at", [&] { return failed(make_directory_at(at, std::string("new\0x", 5), 0700)); }},
      {"make_directory_chain", [&] { return failed(make_directory_chain(dir / std::string("new\0x", 5), 0700)); }},
      {"unlink_at", [&] { return failed(unlink_at(at, cut_name)); }},
      {"remove_tree_at", [&] { return failed(remove_tree_at(at, cut_name)); }},
      {"rename_at from", [&] { return failed(rename_at(at, cut_name, at, "moved")); }},
      {"rename_at to", [&] { return failed(rename_at(at, "keep", at, std::string("moved\0x", 7))); }},
      {"rename_at_noreplace from", [&] { return failed(rename_at_noreplace(at, cut_name, at, "moved")); }},
      {"rename_at_noreplace to",
       [&] { return failed(rename_at_noreplace(at, "keep", at, std::string("moved\0x", 7))); }},
      {"symlink_at name", [&] { return failed(symlink_at("keep", at, std::string("link\0x", 6))); }},
      {"symlink_at target", [&] { return failed(symlink_at(cut_name, at, "link")); }},
      {"read_link_at", [&] { return failed(read_link_at(at, cut_name)); }},
      {"canonicalize", [&] { return failed(canonicalize(cut)); }},
      {"resolve_path", [&] { return failed(resolve_path(cut)); }},
      {"replace_process program", [&] { return replace_process(cut, {"keep"}, {}); }},
      {"replace_process argument", [&] { return replace_process(keep, {"keep", cut_name}, {}); }},
      {"replace_process environment", [&] { return replace_process(keep, {"keep"}, {{"A", cut_name}}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An armed fault on the first call of any group would turn a reached system call into EIO.
    // EINVAL, with the count unchanged, shows the check came first.
    ScopedFault fault({.call = Call::any, .nth = 1, .error = EIO});
    const std::uint64_t before = layer_call_count();
    EXPECT_EQ(row.call(), EINVAL);
    EXPECT_EQ(layer_call_count(), before);
    EXPECT_TRUE(fault_pending());
  }
  // The file is unchanged and the directory still holds only "keep", so no row created, renamed or
  // removed anything.
  EXPECT_EQ(testing::read_file(keep), "kept");
  auto listed = list_directory_sorted(at);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().name, "keep");

  ::setenv("VSS_OS_NUL_VAR", "set", 1);
  // A name with a zero byte is not found, instead of being looked up by the part before the zero
  // byte.
  EXPECT_EQ(environment_variable(std::string("VSS_OS_NUL_VAR\0x", 16)), std::nullopt);
  ::unsetenv("VSS_OS_NUL_VAR");
}

TEST(OsFault, ExitActionEndsTheProcessAtThatCall) {
  TempDir dir;
  // EXPECT_EXIT runs the block in a child process. The first fsync ends it with status 42, so the
  // _exit(0) is reached only if the fault never fires.
  EXPECT_EXIT(
      {
        arm_fault({.call = Call::fsync, .nth = 1, .action = FaultAction::exit_process, .exit_status = 42});
        auto f = open_at(kWorkingDirectory, dir / "f", O_WRONLY | O_CREAT, 0600);
        if (f) (void)sync_fd(f->get());
        ::_exit(0);
      },
      ::testing::ExitedWithCode(42), "");
}

// A trace records each layer call with whether it changes a name; an open
// changes one only when it may create, and a directory open (whose flags
// share a bit with O_TMPFILE) does not.
TEST(OsFault, ACallTraceTellsTheCallsThatChangeANameFromTheRest) {
  TempDir dir;
  testing::write_file(dir / "file", "bytes");
  testing::make_dir(dir / "sub");
  auto base = open_directory(kWorkingDirectory, dir.path(), DirectoryHandle::readable);
  ASSERT_TRUE(base);
  const int at = base->get();
  auto file = open_at(at, "file", O_RDWR);
  ASSERT_TRUE(file);
  const TracedCall plain_open{Call::open, false};
  const TracedCall creating_open{Call::open, true};
  struct Row {
    const char* name;
    std::function<bool()> call;
    std::vector<TracedCall> traced;
  };
  // Each row gives the exact trace expected from one call. The walk traces a plain open of the
  // intermediate directory before the creating open, and O_TMPFILE counts as creating although no
  // name appears.
  const std::vector<Row> rows = {
      {"mkdir", [&] { return make_directory_at(at, "made", 0700).has_value(); }, {{Call::mkdir, true}}},
      {"open reading", [&] { return open_at(at, "file", O_RDONLY).has_value(); }, {plain_open}},
      {"open creating", [&] { return open_at(at, "new", O_WRONLY | O_CREAT, 0600).has_value(); }, {creating_open}},
      {"open of a directory",
       [&] { return open_directory(at, "sub", DirectoryHandle::readable).has_value(); },
       {plain_open}},
      {"open beneath creating",
       [&] { return open_beneath(at, "sub/new", O_WRONLY | O_CREAT, 0600).has_value(); },
       {creating_open}},
      {"open beneath, walking, creating",
       [&] {
         force_open_beneath_fallback(true);
         const bool opened = open_beneath(at, "sub/walked", O_WRONLY | O_CREAT, 0600).has_value();
         force_open_beneath_fallback(false);
         return opened;
       },
       {plain_open, creating_open}},
      {"unnamed temporary file",
       [&] { return open_beneath(at, "sub", O_TMPFILE | O_WRONLY, 0600).has_value(); },
       {creating_open}},
      {"rename", [&] { return rename_at(at, "new", at, "renamed").has_value(); }, {{Call::rename, true}}},
      {"rename without replacing",
       [&] { return rename_at_noreplace(at, "renamed", at, "new").has_value(); },
       {{Call::rename, true}}},
      {"symlink", [&] { return symlink_at("file", at, "link").has_value(); }, {{Call::symlink, true}}},
      {"read link", [&] { return read_link_at(at, "link").has_value(); }, {{Call::readlink, false}}},
      {"unlink", [&] { return unlink_at(at, "link").has_value(); }, {{Call::unlink, true}}},
      {"rmdir", [&] { return unlink_at(at, "made", true).has_value(); }, {{Call::unlink, true}}},
      {"fsync", [&] { return sync_fd(file->get()).has_value(); }, {{Call::fsync, true}}},
      {"syncfs", [&] { return sync_filesystem(file->get()).has_value(); }, {{Call::fsync, true}}},
      {"write", [&] { return write_all(file->get(), "more").has_value(); }, {{Call::write, false}}},
      {"truncate", [&] { return truncate_fd(file->get(), 1).has_value(); }, {{Call::ftruncate, false}}},
      {"mode change", [&] { return change_mode_fd(file->get(), 0600).has_value(); }, {{Call::fchmod, false}}},
      {"stat", [&] { return stat_at(at, "file", Follow::no).has_value(); }, {{Call::stat, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(start_call_trace());
    const std::uint64_t before = layer_call_count();
    EXPECT_TRUE(row.call());
    const std::uint64_t made = layer_call_count() - before;
    const std::vector<TracedCall> traced = stop_call_trace();
    EXPECT_EQ(traced, row.traced);
    // Every call that reaches the layer appears in the trace, and nothing else does.
    EXPECT_EQ(traced.size(), made);
  }
  // Calls made with no trace running are in no later trace.
  EXPECT_TRUE(stat_at(at, "file", Follow::no));
  ASSERT_TRUE(start_call_trace());
  EXPECT_EQ(stop_call_trace(), std::vector<TracedCall>{});
  // Stopping when no trace is running gives an empty list.
  EXPECT_EQ(stop_call_trace(), std::vector<TracedCall>{});
}

// A child forked while a trace runs writes its calls into it, after the
// parent's own; an armed fault that ends the child leaves its calls up to
// the fatal one in the trace.
TEST(OsFault, ACallTraceHoldsTheCallsOfTheChildrenForkedMeanwhile) {
  TempDir dir;
  ASSERT_TRUE(start_call_trace());
  EXPECT_TRUE(stat_at(kWorkingDirectory, dir.path(), Follow::no));
  // Flushing stdio before fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first rename ends the child with status 42, so the unlink after it never runs.
    arm_fault({.call = Call::rename, .nth = 1, .action = FaultAction::exit_process, .exit_status = 42});
    (void)make_directory_at(kWorkingDirectory, dir / "a", 0700);
    (void)rename_at(kWorkingDirectory, dir / "a", kWorkingDirectory, dir / "b");
    (void)unlink_at(kWorkingDirectory, dir / "a", true);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The parent's stat comes first, then the child's mkdir and the fatal rename, which is recorded
  // although it ended the process.
  EXPECT_EQ(stop_call_trace(),
            (std::vector<TracedCall>{{Call::stat, false}, {Call::mkdir, true}, {Call::rename, true}}));
}

TEST(OsProcess, ClockIdentityAndEnvironment) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t now = current_unix_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
  EXPECT_EQ(realtime_milliseconds() / 1000 >= before, true);
  // Seconds are the overridden milliseconds divided by 1000, so 1'700'000'000'999 gives
  // 1'700'000'000.
  override_realtime_clock(1'700'000'000'999);
  EXPECT_EQ(current_unix_seconds(), 1'700'000'000);
  EXPECT_EQ(realtime_milliseconds(), 1'700'000'000'999);
  // Clearing the override brings back the real clock.
  override_realtime_clock(std::nullopt);
  EXPECT_GE(current_unix_seconds(), before);

  const std::int64_t t0 = monotonic_nanoseconds();
  sleep_milliseconds(2);
  // A 2 ms sleep must advance the monotonic clock by at least 2,000,000 ns.
  EXPECT_GE(monotonic_nanoseconds() - t0, 2'000'000);

  EXPECT_EQ(process_id(), ::getpid());
  auto exe = self_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("/setup_core_tests")) << *exe;

  auto r1 = random_bytes(32);
  auto r2 = random_bytes(32);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->size(), 32u);
  // Two draws of 32 bytes must differ.
  EXPECT_NE(*r1, *r2);

  ::setenv("VSS_OS_TEST_VAR", "", 1);
  // A variable set to the empty string comes back as "", which is distinct from nullopt for an
  // unset one.
  EXPECT_EQ(environment_variable("VSS_OS_TEST_VAR"), std::optional<std::string>(""));
  ::unsetenv("VSS_OS_TEST_VAR");
  EXPECT_EQ(environment_variable("VSS_OS_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace vss::os
