/*
 * Checks the store's name rules and its directory-handle helpers: which single names and relative
 * paths pass, how child, recorded and prefix directories are opened without following links or
 * climbing out, that a failed fsync keeps its errno, and how unique tokens are formed. Every
 * refusal is judged by expect_store_error_caused_by, which accepts either the store's fixed text
 * or a system-call text carrying an errno. The Tree fixture gives the handle tests a prefix
 * holding a directory, a file, a link to the directory and a dangling link, each opened by name
 * from a prefix descriptor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

// Sentinel for the expected cause meaning any nonzero errno will do; errno values are positive, so
// -1 cannot be mistaken for a real one.
constexpr int kAnyOsError = -1;

// Checks the shape every store refusal shares: kind recovery_required, and a message that is
// either the fixed store text or starts with the system-call text with a nonzero errno. When
// os_error is given, a source must exist with that errno (or any nonzero one for kAnyOsError).
// When it is nullopt, there must be no source, which shows the refusal came from the store's own
// checks rather than from a failed call.
void expect_store_error_caused_by(const RuntimeError& error, std::optional<int> os_error) {
  EXPECT_EQ(error.kind, RuntimeErrorKind::recovery_required);
  // A failure of the system (a link or a file met as "Not a directory", an
  // I/O error) is said in its words, with its errno as the cause.
  const bool system_failure = error.source && error.source->os_error != 0 &&
                              error.message.starts_with(store::kSoftwareSystemCallMessage);
  EXPECT_TRUE(error.message == store::kSoftwareStoreMessage || system_failure) << error.message;
  if (os_error) {
    ASSERT_TRUE(error.source);
    // kAnyOsError: the kernel may word a refused link either way.
    if (*os_error == kAnyOsError) {
      EXPECT_NE(error.source->os_error, 0);
    } else {
      EXPECT_EQ(error.source->os_error, *os_error);
    }
  } else {
    EXPECT_FALSE(error.source);
  }
}

// A lone dot or two dots, any separator, colon or backslash, a trailing dot or space, NUL, tab,
// other control bytes and DEL are refused. Leading dots, inner spaces, dotted versions and
// non-ASCII UTF-8 are accepted.
TEST(PrefixNames, SingleComponentNames) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The NUL case is built with an explicit length of 5, so the string really holds
  // '1','.','2','\0','x' instead of ending at the NUL.
  const std::vector<Case> cases = {
      {"vexlor", true},   {".hidden", true}, {"1.2.3", true},  {"a b", true},   {"", false},
      {".", false},       {"..", false},     {"a/b", false},   {"a/", false},   {"/a", false},
      {"a:b", false},     {"a\\b", false},   {"name.", false}, {"name ", false}, {"...", false},
      {std::string("1.2\0x", 5), false}, {"1.2\t3", false}, {"1.2\x1f", false}, {"1.2\x7f", false},
      {"1.2\u00e9", true},
  };
  // The text is quoted in the failure output so that trailing spaces and dots stay visible.
  for (const Case& c : cases) EXPECT_EQ(is_single_component_name(c.text), c.ok) << '"' << c.text << '"';
}

// Doubled and trailing slashes and an inner or final '.' are accepted. An empty path, a leading
// './', any '..' component, an absolute path and the bad bytes of single names are refused; the
// length 10 keeps the NUL inside 'bin/tool\0x'.
TEST(PrefixNames, PlainRelativePaths) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bin/tool", true},  {"a//b", true},   {"a/b/", true},   {"a/./b", true},  {"a/.", true},
      {".hidden/x", true}, {"", false},      {"./a", false},   {".", false},     {"/a", false},
      {"a/../b", false},   {"..", false},    {"a/..", false},  {"a:b", false},   {"a\\b", false},
      {std::string("bin/tool\0x", 10), false}, {"bin/\ntool", false}, {"bin/tool\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_relative_path(c.text), c.ok) << '"' << c.text << '"';
}

// Builds prefix/child as a directory and prefix/file as a regular file. prefix/link holds the text
// 'child', so followed it would reach a directory; prefix/dangling names something that does not
// exist.
struct Tree {
  TempDir dir;
  Tree() {
    testing::make_dir(dir / "prefix");
    testing::make_dir(dir / "prefix/child");
    testing::write_file(dir / "prefix/file", "x");
    testing::make_link("child", dir / "prefix/link");
    testing::make_link("missing", dir / "prefix/dangling");
  }
};

TEST(DirectoryHandles, ChildDirectories) {
  Tree t;
  os::UniqueFd prefix = testing::open_dir(t.dir / "prefix");
  // The result is an expected holding an optional descriptor: an error for a refusal, a value
  // without a descriptor for an absent name, and a descriptor otherwise.
  auto child = open_child_directory(prefix.get(), "child");
  ASSERT_TRUE(child);
  ASSERT_TRUE(*child);
  struct stat by_path{};
  ASSERT_EQ(::stat((t.dir / "prefix/child").c_str(), &by_path), 0);
  // The descriptor's device and inode must equal what stat finds at the path, which shows the
  // named directory itself was opened.
  auto identity = read_handle_identity((*child)->get());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->inode, by_path.st_ino);
  EXPECT_EQ(identity->device, by_path.st_dev);

  auto missing = open_child_directory(prefix.get(), "missing");
  ASSERT_TRUE(missing);
  // An absent name is not an error: the outer result succeeds and only the inner optional is
  // empty.
  EXPECT_FALSE(*missing);

  // Even 'link', which points at a real directory, is refused because links are not followed.
  // '../prefix' is refused because it leaves the prefix.
  for (const char* refused : {"link", "file", "dangling", "../prefix"}) {
    auto opened = open_child_directory(prefix.get(), refused);
    ASSERT_FALSE(opened) << refused;
    // A link or a file met as "Not a directory" is said so, a link named as
    // one; a name that climbs out is the store's inconsistency.
    const bool link = std::string(refused) == "link" || std::string(refused) == "dangling";
    // The system wording puts the name after 'at', adds the link note only for the two link names,
    // then gives ENOTDIR (errno 20).
    const std::string not_a_directory = std::string("a system call on the software prefix failed at ") + refused +
                                        (link ? " (a symbolic link, which is not followed)" : "") +
                                        ": Not a directory (os error 20); recorded objects were preserved";
    EXPECT_TRUE(opened.error().message == store::kSoftwareStoreMessage || opened.error().message == not_a_directory)
        << refused << ": " << opened.error().message;
    EXPECT_EQ(opened.error().kind, RuntimeErrorKind::recovery_required) << refused;
    ASSERT_TRUE(opened.error().source) << refused;
    // All four refusals, '../prefix' included, must carry a nonzero errno.
    EXPECT_NE(opened.error().source->os_error, 0) << refused;
  }
}

// A recorded directory opens only while its name still leads to the recorded device and inode.
TEST(DirectoryHandles, RecordedDirectoriesMustKeepTheirIdentity) {
  Tree t;
  os::UniqueFd prefix = testing::open_dir(t.dir / "prefix");
  struct stat st{};
  ASSERT_EQ(::stat((t.dir / "prefix/child").c_str(), &st), 0);
  const Identity recorded{st.st_dev, st.st_ino};
  EXPECT_TRUE(open_recorded_directory(prefix.get(), "child", recorded));

  // The same name, now another directory.
  ASSERT_EQ(::rename((t.dir / "prefix/child").c_str(), (t.dir / "prefix/old").c_str()), 0);
  // The new directory under the old name has a fresh inode, so the recorded identity no longer
  // matches.
  testing::make_dir(t.dir / "prefix/child");
  auto replaced = open_recorded_directory(prefix.get(), "child", recorded);
  ASSERT_FALSE(replaced);
  // The mismatch is found by comparing identities, not by a failing call, so no errno source is
  // expected.
  expect_store_error_caused_by(replaced.error(), std::nullopt);

  // Unlike open_child_directory, an absent name is a refusal here, because a recorded directory is
  // required to still exist.
  auto absent = open_recorded_directory(prefix.get(), "gone", recorded);
  ASSERT_FALSE(absent);
  expect_store_error_caused_by(absent.error(), std::nullopt);
}

TEST(DirectoryHandles, PrefixByPath) {
  Tree t;
  // open_prefix_if_present takes a whole absolute path and returns the same expected-of-optional
  // shape as open_child_directory.
  auto present = open_prefix_if_present(t.dir / "prefix");
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  // Doubled and trailing slashes and inner "." name the same directory.
  auto spelled = open_prefix_if_present(t.dir.path() + "//prefix/./");
  ASSERT_TRUE(spelled);
  ASSERT_TRUE(*spelled);
  // Both spellings must open the same device and inode.
  EXPECT_EQ(*read_handle_identity((*spelled)->get()), *read_handle_identity((*present)->get()));

  auto missing = open_prefix_if_present(t.dir / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string path;
    std::optional<int> os_error;
  };
  // The file fails with ENOTDIR from the kernel, and each link fails with whatever errno the
  // kernel picks. '/' and a path ending in '..' are refused by the store's checks without an
  // errno.
  const std::vector<Case> refused = {
      {t.dir / "prefix/file", ENOTDIR},
      {t.dir / "prefix/link", kAnyOsError},
      {t.dir / "prefix/dangling", kAnyOsError},
      {"/", std::nullopt},
      {t.dir / "prefix/..", std::nullopt},
  };
  for (const Case& c : refused) {
    auto opened = open_prefix_if_present(c.path);
    ASSERT_FALSE(opened) << c.path;
    expect_store_error_caused_by(opened.error(), c.os_error);
  }
  // Only absolute paths are opened; a relative one is never resolved.
  auto relative = open_directory_path("prefix");
  ASSERT_FALSE(relative);
  expect_store_error_caused_by(relative.error(), std::nullopt);
}

TEST(DirectoryHandles, SyncFailureKeepsItsCause) {
  Tree t;
  os::UniqueFd prefix = testing::open_dir(t.dir / "prefix");
  // The first sync runs with no fault armed, so the failure below comes only from the injected
  // fault.
  EXPECT_TRUE(sync_directory_handle(prefix.get()));
  // nth = 1 makes the first fsync after arming fail with EIO.
  os::ScopedFault fault(os::FaultPlan{.call = os::Call::fsync, .nth = 1, .error = EIO});
  auto synced = sync_directory_handle(prefix.get());
  ASSERT_FALSE(synced);
  expect_store_error_caused_by(synced.error(), EIO);
}

// Tokens read '<pid>-<clock>-<counter>'. With the clock pinned to 1'700'000'000'123, the middle
// field is that value times one million, 1700000000123000000. The two tokens then differ only in
// the counter, which must rise by exactly one.
TEST(UniqueToken, ProcessClockAndCounter) {
  // A pinned clock makes every call fall in the same nanosecond.
  os::override_realtime_clock(1'700'000'000'123);
  auto first = make_unique_token();
  auto second = make_unique_token();
  // The clock is unpinned before any ASSERT, so an early return cannot leave the override in place
  // for later tests.
  os::override_realtime_clock(std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  const std::string head = std::to_string(::getpid()) + "-1700000000123000000-";
  ASSERT_TRUE(first->starts_with(head)) << *first;
  ASSERT_TRUE(second->starts_with(head)) << *second;
  EXPECT_EQ(std::stoull(second->substr(head.size())), std::stoull(first->substr(head.size())) + 1);

  // A negative clock (before the epoch) is refused as a store inconsistency, with no errno source.
  os::override_realtime_clock(-1);
  auto before_epoch = make_unique_token();
  os::override_realtime_clock(std::nullopt);
  ASSERT_FALSE(before_epoch);
  expect_store_error_caused_by(before_epoch.error(), std::nullopt);
}

}  // namespace
}  // namespace vss::software
