/*
 * Tests the stage digest of a version tree and the prefix tree walk beneath it. Digests of trees
 * walked on disk and of explicit entry lists are compared with a Python reference script. The
 * rules for entry lists are probed case by case: paths, modes, payloads, order and counts. Walk
 * tests shape a WalkContext directly to check exclusions, skip paths, identity hashing and the
 * limits on depth, path length, names, bytes and time. os fault plans fail a chosen system call or
 * run a hook at it, and the tests expect changes during a walk and failed calls to be refused as
 * observation errors. A FileStampMemo from one walk lets a later walk reuse a file's digest only
 * while that file's stamp is unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "support/observation_error.hpp"
#include "support/open_tree.hpp"
#include "support/python_script.hpp"
#include "support/settled_files.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

// A well-formed file payload: 64 lower-case hex digits.
const std::string kHexA(64, 'a');

// Runs the reference script with the given arguments and standard input, expects exit status 0,
// and strips trailing newlines so the output compares equal to a digest string.
std::string reference(const std::string& arguments, const std::string& input = "") {
  const testing::PythonAnswer answer = testing::run_python_script("setup-core/tests/prefix_digest.py", arguments, input);
  EXPECT_EQ(answer.exit_status, 0) << arguments;
  std::string line = answer.output;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Writes entries as a JSON array of [path, kind name, decimal mode, payload]. Strings are inserted
// unescaped; only accepted lists reach this function, and their paths and payloads hold no quote
// or backslash.
std::string entries_json(const std::vector<TreeEntry>& entries) {
  std::string out = "[";
  for (const TreeEntry& e : entries) {
    if (out.size() > 1) out += ",";
    out += "[\"" + e.path + "\",\"" + std::string(entry_kind_name(e.kind)) + "\"," + std::to_string(e.mode) + ",\"" +
           e.payload + "\"]";
  }
  return out + "]";
}

using testing::is_observation_error;

// A small version tree: nested directories, files of several modes and
// sizes (one over a read block), a link, and names that sort by bytes.
void lay_out_version_tree(const std::string& root) {
  testing::make_dir(root, 0755);
  testing::write_file(root + "/vexlor", "#!/bin/sh\necho hi\n", 0755);
  testing::write_file(root + "/a.b", "dot", 0600);
  testing::make_dir(root + "/a", 0750);
  // This file is large enough to be digested over several reads.
  testing::write_file(root + "/a/c", std::string(40000, 'x'), 0644);
  testing::write_file(root + "/a/empty", "", 0444);
  testing::make_dir(root + "/lib/deep/er", 0700);
  // Mode 04755 checks that the setuid bit is kept in the recorded mode.
  testing::write_file(root + "/lib/deep/er/\xC3\xA9t\xC3\xA9", "utf8 name", 04755);
  // Links are recorded by their target text: one points out of lib, the other names nothing that
  // exists.
  testing::make_link("../vexlor", root + "/lib/run");
  testing::make_link("z-target", root + "/lib/z");
}

using testing::open_tree;

// Keeps only the paths, for comparing walk order.
std::vector<std::string> paths_of(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> paths;
  for (const TreeEntry& e : entries) paths.push_back(e.path);
  return paths;
}

TEST(StageDigest, RootOnlyTreeHashesTheDocumentedBytes) {
  std::string bytes;
  // Appends one field as an 8-byte big-endian length followed by its bytes, so lp("") adds eight
  // zero bytes and nothing else.
  auto lp = [&](std::string_view field) {
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>((field.size() >> (8 * i)) & 0xff);
    bytes += field;
  };
  // The hashed bytes are the domain string followed by the root entry's fields in order: empty
  // path, kind name, a four-byte mode field and empty payload.
  lp("kelvo:software-stage:v1");
  lp("");
  lp("directory");
  lp(std::string("\x00\x00\x01\xED", 4));
  lp("");
  // A digest is written as "sha256:" followed by the lower-case hex of the hash.
  const std::string expected = "sha256:" + hex_lower(sha256(bytes));

  // The one-entry list and a walk of an empty directory of the same mode must give the same
  // digest.
  auto listed = stage_digest_of_entries({{"", EntryKind::directory, 0755, ""}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, expected);

  TempDir dir;
  testing::make_dir(dir / "root", 0755);
  ::chmod((dir / "root").c_str(), 0755);
  auto walked = stage_digest_of_tree(open_tree(dir / "root").get());
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, expected);
}

TEST(StageDigest, EntryListsAreCheckedAndDigestedInTheirOrder) {
  const TreeEntry root{"", EntryKind::directory, 0755, ""};
  // 8192 bytes is the longest path accepted; one byte more is refused.
  const std::string long_path(8192, 'p');
  std::string deep = "c";
  // deep becomes 65 components "c/c/.../c", 129 bytes in all.
  for (int i = 1; i < 65; ++i) deep += "/c";
  std::vector<TreeEntry> deep_chain{root};
  // Steps of two bytes take each prefix that ends at a component: at 1 "c", at 3 "c/c", up to 129
  // for the full path. The full path is the single file, and every shallower prefix is a
  // directory.
  for (std::size_t at = 1; at <= deep.size(); at += 2) {
    const std::string path = deep.substr(0, at);
    deep_chain.push_back({path, at == deep.size() ? EntryKind::file : EntryKind::directory, 0644,
                          at == deep.size() ? kHexA : ""});
  }
  // The last entry becomes a directory and a file goes under it, which makes 66 components.
  std::vector<TreeEntry> too_deep = deep_chain;
  too_deep.back() = {deep, EntryKind::directory, 0755, ""};
  too_deep.push_back({deep + "/c", EntryKind::file, 0644, kHexA});

  struct Case {
    const char* name;
    std::vector<TreeEntry> entries;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"root, file, link, empty link", {root, {"f", EntryKind::file, 0644, kHexA}, {"l", EntryKind::link, 0777, "x/../y"},
                                        {"e", EntryKind::link, 0777, ""}}, true},
      {"path of 8192 bytes, mode 07777", {root, {long_path, EntryKind::file, 07777, kHexA}}, true},
      {"path of 8193 bytes", {root, {long_path + "q", EntryKind::file, 0644, kHexA}}, false},
      {"mode 010000", {root, {"f", EntryKind::file, 010000, kHexA}}, false},
      {"65 components", deep_chain, true},
      {"66 components", too_deep, false},
      {"empty list", {}, false},
      {"root with a path", {{"r", EntryKind::directory, 0755, ""}}, false},
      {"root as a file", {{"", EntryKind::file, 0644, kHexA}}, false},
      {"root with a payload", {{"", EntryKind::directory, 0755, "x"}}, false},
      {"a//b", {root, {"a", EntryKind::directory, 0755, ""}, {"a//b", EntryKind::file, 0644, kHexA}}, false},
      {"a/", {root, {"a/", EntryKind::directory, 0755, ""}}, false},
      {"./a", {root, {"./a", EntryKind::file, 0644, kHexA}}, false},
      {"/a", {root, {"/a", EntryKind::file, 0644, kHexA}}, false},
      {"a/../b", {root, {"a", EntryKind::directory, 0755, ""}, {"a/../b", EntryKind::file, 0644, kHexA}}, false},
      {"a\\b", {root, {"a\\b", EntryKind::file, 0644, kHexA}}, false},
      {"repeated path", {root, {"f", EntryKind::file, 0644, kHexA}, {"f", EntryKind::file, 0644, kHexA}}, false},
      {"repeated root", {root, root}, false},
      {"file under a file", {root, {"f", EntryKind::file, 0644, kHexA}, {"f/g", EntryKind::file, 0644, kHexA}}, false},
      {"child before parent", {root, {"a/b", EntryKind::file, 0644, kHexA}, {"a", EntryKind::directory, 0755, ""}}, false},
      {"upper-case hex", {root, {"f", EntryKind::file, 0644, std::string(64, 'A')}}, false},
      {"sha256: prefix", {root, {"f", EntryKind::file, 0644, "sha256:" + std::string(57, 'a')}}, false},
      {"short hex", {root, {"f", EntryKind::file, 0644, std::string(63, 'a')}}, false},
      {"directory payload", {root, {"d", EntryKind::directory, 0755, "x"}}, false},
      {"link of 8193 bytes", {root, {"l", EntryKind::link, 0777, std::string(8193, 't')}}, false},
      {"NUL in a path", {root, {std::string("a\0b", 3), EntryKind::file, 0644, kHexA}}, false},
  };
  for (const Case& c : cases) {
    auto digest = stage_digest_of_entries(c.entries);
    ASSERT_EQ(digest.has_value(), c.accepted) << c.name;
    if (!digest) {
      // A refused list is an observation error with no system cause, since no file is touched.
      EXPECT_TRUE(is_observation_error(digest.error())) << c.name;
      EXPECT_FALSE(digest.error().source) << c.name;
    } else if (c.entries.size() < 100) {
      EXPECT_EQ(*digest, reference("entries", entries_json(c.entries))) << c.name;
    }
  }
}

// The root counts toward kStageMaxEntries: the root plus kStageMaxEntries - 1 files is accepted,
// and one more entry is refused.
TEST(StageDigest, EntryCountIsBounded) {
  std::vector<TreeEntry> entries{{"", EntryKind::directory, 0755, ""}};
  for (std::size_t i = 1; i < kStageMaxEntries; ++i) entries.push_back({"f" + std::to_string(i), EntryKind::file, 0644, kHexA});
  EXPECT_TRUE(stage_digest_of_entries(entries));
  entries.push_back({"one-more", EntryKind::file, 0644, kHexA});
  EXPECT_FALSE(stage_digest_of_entries(entries));
}

TEST(StageDigest, ReorderingEntriesChangesTheDigest) {
  const std::vector<TreeEntry> listed{{"", EntryKind::directory, 0755, ""},
                                      {"a", EntryKind::file, 0644, kHexA},
                                      {"b", EntryKind::file, 0644, kHexA}};
  const std::vector<TreeEntry> swapped{listed[0], listed[2], listed[1]};
  auto first = stage_digest_of_entries(listed);
  auto second = stage_digest_of_entries(swapped);
  ASSERT_TRUE(first && second);
  // Siblings out of byte order are still accepted, and the digest follows the order given.
  EXPECT_NE(*first, *second);
}

TEST(StageDigest, WalkEqualsTheReferenceAndItsOwnEntryList) {
  TempDir dir;
  const std::string root = dir / "2.1.296";
  lay_out_version_tree(root);
  // The reference script walks the directory itself when given "stage" and the quoted path.
  const std::string expected = reference("stage '" + root + "'");

  auto walked = stage_digest_of_tree(open_tree(root).get());
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(*walked, expected);

  // The observation returns the entries it hashed along with the digest, and hashing those entries
  // again must give the same digest.
  auto observed = observe_stage_digest(open_tree(root).get());
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->digest, expected);
  auto listed = stage_digest_of_entries(observed->entries);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, expected);
  // Depth first, a directory before its contents, siblings by their bytes.
  EXPECT_EQ(paths_of(observed->entries),
            (std::vector<std::string>{"", "a", "a/c", "a/empty", "a.b", "lib", "lib/deep", "lib/deep/er",
                                      "lib/deep/er/\xC3\xA9t\xC3\xA9", "lib/run", "lib/z", "vexlor"}));
  // Index 9 is lib/run in the order checked above.
  const TreeEntry& link = observed->entries[9];
  EXPECT_EQ(link.kind, EntryKind::link);
  EXPECT_EQ(link.payload, "../vexlor");
  // Index 8 is the deepest file: its mode keeps the setuid bit, and its payload is the bare hex
  // SHA-256 of its content, without the "sha256:" prefix.
  EXPECT_EQ(observed->entries[8].mode, 04755u);
  EXPECT_EQ(observed->entries[8].payload, hex_lower(sha256("utf8 name")));
}

TEST(StageDigest, ContentModeAndMtimeChangesAreSeenAsTheRulesSay) {
  TempDir dir;
  const std::string root = dir / "tree";
  lay_out_version_tree(root);
  auto before = stage_digest_of_tree(open_tree(root).get());
  ASSERT_TRUE(before);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changes_digest;
  };
  // Touching only the mtime leaves the digest as it was; mode, content, directory mode, link
  // target and a new empty file each change it.
  const std::vector<Case> cases = {
      {"mtime only", [&] { ::utimensat(AT_FDCWD, (root + "/a/c").c_str(), nullptr, 0); }, false},
      {"mode", [&] { ::chmod((root + "/a/c").c_str(), 0600); }, true},
      {"content of the same size", [&] { testing::write_file(root + "/a/c", std::string(40000, 'y'), 0600); }, true},
      {"directory mode", [&] { ::chmod((root + "/lib").c_str(), 0711); }, true},
      {"link target", [&] { ::unlink((root + "/lib/run").c_str()); testing::make_link("../vexlor2", root + "/lib/run"); }, true},
      {"new empty file", [&] { testing::write_file(root + "/lib/new", "", 0644); }, true},
  };
  // Changes accumulate on one tree, so each case is judged against the digest left by the case
  // before, and every result must match the reference.
  std::string current = *before;
  for (const Case& c : cases) {
    c.change();
    auto after = stage_digest_of_tree(open_tree(root).get());
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after != current, c.changes_digest) << c.name;
    EXPECT_EQ(*after, reference("stage '" + root + "'")) << c.name;
    current = *after;
  }
}

// A walk of the tree with every read of file bytes failing.
Result<std::string> digest_without_reading(const std::string& root, FileStampMemo& memo) {
  // The first read fails with EIO while no_reads lives, so the walk succeeds only if no file bytes
  // are read and the memo supplies every file digest.
  os::ScopedFault no_reads(os::FaultPlan{.call = os::Call::read, .nth = 1, .error = EIO});
  return stage_digest_of_tree(open_tree(root).get(), &memo);
}

// A walk with the files an earlier walk read takes their digests only while
// each file's stamp is exactly what that walk saw: a file changed in
// between, even with its size and modification time put back, is read again.
TEST(StageDigest, AnEarlierWalksDigestsServeOnlyUnchangedFiles) {
  TempDir dir;
  const std::string root = dir / "tree";
  testing::write_file(root + "/a/c", std::string(40000, 'x'), 0644);
  testing::write_file(root + "/a/d", "dee", 0755);
  testing::write_file(root + "/e", "e", 0644);
  const std::string file = root + "/a/c";
  // Restores the access and modification times from an earlier lstat, so size and mtime match what
  // the memo saw.
  auto put_back_mtime = [&](const struct stat& before) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const struct stat& before)> change;
  };
  const std::vector<Case> cases = {
      {"bytes rewritten in place, size and mtime put back",
       [&](const struct stat& before) {
         testing::write_file(file, std::string(40000, 'y'), 0644);
         put_back_mtime(before);
       }},
      {"mode changed and put back",
       [&](const struct stat&) {
         // Mode, size and mtime end as they were, but chmod also moves the change time, which
         // utimensat cannot set back.
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       }},
      {"replaced by another file of that size and mtime",
       [&](const struct stat& before) {
         // The rename puts a different file at the path with the same size, and its times are then
         // restored.
         testing::write_file(file + ".new", std::string(40000, 'z'), 0644);
         ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
         put_back_mtime(before);
       }},
  };
  for (const Case& c : cases) {
    testing::let_file_times_settle();
    // A fresh memo for each case, filled by the walk that reads every file.
    FileStampMemo memo;
    auto sealed = observe_stage_digest(open_tree(root).get(), &memo);
    ASSERT_TRUE(sealed) << c.name;
    // With reads failing, success shows every file digest came from the memo.
    auto trusted = digest_without_reading(root, memo);
    ASSERT_TRUE(trusted) << c.name << ": an unchanged tree is proven from stamps: " << trusted.error().message;
    EXPECT_EQ(*trusted, sealed->digest) << c.name;

    struct stat before{};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    c.change(before);
    // After the change, the memo must no longer supply the changed file's digest, so the walk
    // without reads fails.
    EXPECT_FALSE(digest_without_reading(root, memo)) << c.name << ": the changed file was taken on trust";
    auto live = stage_digest_of_tree(open_tree(root).get());
    ASSERT_TRUE(live) << c.name;
    // With reads allowed, walks with and without the memo agree on the changed tree's digest.
    EXPECT_EQ(stage_digest_of_tree(open_tree(root).get(), &memo).value_or(""), *live) << c.name;
    auto observed = observe_stage_digest(open_tree(root).get(), &memo);
    ASSERT_TRUE(observed) << c.name;
    EXPECT_EQ(observed->digest, *live) << c.name;
  }
}

TEST(StageDigest, SpecialFilesAndForeignNamesAreRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& root) { testing::make_fifo(root + "/pipe"); }},
      {"fifo deeper", [](const std::string& root) { testing::make_fifo(root + "/sub/pipe"); }},
      {"socket",
       [](const std::string& root) {
         // Binding a Unix socket creates a socket entry at the path, and closing the descriptor
         // leaves that entry in place.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = root + "/sock";
         // sun_path must hold the path and its terminating NUL.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
         ::close(fd);
       }},
      {"name that is not UTF-8", [](const std::string& root) { testing::write_file(root + "/bad\xff", "x"); }},
      {"link target that is not UTF-8", [](const std::string& root) { testing::make_link("t\xfe", root + "/l"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "t";
    testing::make_dir(root + "/sub");
    c.make(root);
    // A walk that returns at all did not block on the fifo; each case must be refused as an
    // observation error.
    auto digest = stage_digest_of_tree(open_tree(root).get());
    ASSERT_FALSE(digest) << c.name;
    EXPECT_TRUE(is_observation_error(digest.error())) << c.name;
  }

  // A device node, where the test may make one.
  TempDir dir;
  const std::string root = dir / "t";
  testing::make_dir(root);
  // Making a character device needs privileges the test may lack, so this check runs only when
  // mknod succeeds.
  if (::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_FALSE(stage_digest_of_tree(open_tree(root).get()));
  }
}

TEST(StageDigest, LinksAreRecordedNeverFollowed) {
  TempDir dir;
  const std::string root = dir / "t";
  testing::make_dir(root);
  testing::make_fifo(dir / "outside-fifo");
  testing::make_dir(dir / "outside-dir");
  testing::write_file(dir / "outside-dir/secret", "s");
  // The links point at a fifo, a device, a directory outside the tree and themselves. None is
  // followed, so the walk neither blocks nor loops, and the outside file is not listed.
  testing::make_link(dir / "outside-fifo", root + "/to-fifo");
  testing::make_link("/dev/zero", root + "/to-zero");
  testing::make_link(dir / "outside-dir", root + "/to-dir");
  testing::make_link("to-self", root + "/to-self");
  auto observed = observe_stage_digest(open_tree(root).get());
  ASSERT_TRUE(observed) << observed.error().message;
  EXPECT_EQ(paths_of(observed->entries), (std::vector<std::string>{"", "to-dir", "to-fifo", "to-self", "to-zero"}));
  for (std::size_t i = 1; i < observed->entries.size(); ++i) EXPECT_EQ(observed->entries[i].kind, EntryKind::link);
  EXPECT_EQ(observed->digest, reference("stage '" + root + "'"));
}

TEST(StageDigest, NameWithBackslashPassesTheWalkButNotTheList) {
  TempDir dir;
  const std::string root = dir / "t";
  testing::write_file(root + "/a\\b", "x");
  // The walk accepts a backslash in a name, but the observation, which also yields the entry list,
  // refuses the same tree.
  EXPECT_TRUE(stage_digest_of_tree(open_tree(root).get()));
  auto observed = observe_stage_digest(open_tree(root).get());
  ASSERT_FALSE(observed);
  EXPECT_TRUE(is_observation_error(observed.error()));
}

// Walks `root` with a context the test shaped.
Result<std::vector<TreeEntry>> walk_with(const std::string& root, const std::function<void(WalkContext&)>& shape,
                                         std::string_view excluded = "") {
  // The shape callback edits the context before the walk, and the collected entries are moved out
  // afterwards.
  WalkContext context(true);
  shape(context);
  auto walked = walk_prefix_tree(context, open_tree(root).get(), "", 0, excluded);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(*context.entries);
}

TEST(PrefixTreeWalk, OptionsPassOverExactlyWhatTheyName) {
  TempDir dir;
  const std::string root = dir / "p";
  testing::write_file(root + "/.kelvo-software/records.lock", "");
  testing::write_file(root + "/.vexlor-setup-system/state", "s");
  testing::write_file(root + "/bin/vexlor", "v");
  testing::write_file(root + "/v/bin/tool", "t");
  testing::write_file(root + "/v/.vexlor-setup-system/x", "x");
  testing::write_file(root + "/v/.kelvo-software/y", "y");
  testing::write_file(root + "/v/skip/me", "m");

  struct Case {
    const char* name;
    std::function<void(WalkContext&)> shape;
    std::string excluded;
    std::vector<std::string> paths;
  };
  // The full walk order with no options: depth first, siblings by bytes, so the dot-names come
  // before bin.
  const std::vector<std::string> everything{"",
                                            ".kelvo-software",
                                            ".kelvo-software/records.lock",
                                            ".vexlor-setup-system",
                                            ".vexlor-setup-system/state",
                                            "bin",
                                            "bin/vexlor",
                                            "v",
                                            "v/.kelvo-software",
                                            "v/.kelvo-software/y",
                                            "v/.vexlor-setup-system",
                                            "v/.vexlor-setup-system/x",
                                            "v/bin",
                                            "v/bin/tool",
                                            "v/skip",
                                            "v/skip/me"};
  // Drops each named path and everything under it. For example, without({"v"}) removes v and all
  // of v/..., but keeps the top-level dot directories.
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> kept;
    for (const std::string& p : everything) {
      bool drop = false;
      for (const std::string& g : gone) drop = drop || p == g || p.starts_with(g + "/");
      if (!drop) kept.push_back(p);
    }
    return kept;
  };
  // An excluded name also passes over the top-level .kelvo-software, but copies of either name
  // nested under v are walked like any other name.
  const std::vector<Case> cases = {
      {"no options", [](WalkContext&) {}, "", everything},
      {"excluded name also passes over the metadata directory", [](WalkContext&) {}, ".vexlor-setup-system",
       without({".kelvo-software", ".vexlor-setup-system"})},
      {"excluded name other than the metadata directory", [](WalkContext&) {}, "v",
       without({".kelvo-software", "v"})},
      {"omit bin entry, not its contents", [](WalkContext& c) { c.omit_bin_entry = true; }, "",
       [&] {
         // Index 5 of everything is bin: only that entry is dropped, and bin/vexlor stays.
         std::vector<std::string> paths = everything;
         paths.erase(paths.begin() + 5);
         return paths;
       }()},
      {"skip path", [](WalkContext& c) { c.skip_paths.insert("v/skip"); }, "", without({"v/skip"})},
  };
  for (const Case& c : cases) {
    auto entries = walk_with(root, c.shape, c.excluded);
    ASSERT_TRUE(entries) << c.name;
    EXPECT_EQ(paths_of(*entries), c.paths) << c.name;
  }
}

TEST(PrefixTreeWalk, IdentityHashingSeesAReplacedDirectory) {
  TempDir dir;
  const std::string root = dir / "p";
  testing::write_file(root + "/v/f", "f");
  // This context only feeds the hasher; hash_identities adds each directory's identity to what is
  // hashed.
  auto digest = [&](bool identities) {
    WalkContext context(false);
    context.hash_identities = identities;
    EXPECT_TRUE(walk_prefix_tree(context, open_tree(root).get(), "", 0, ""));
    return hex_lower(context.hasher.finish());
  };
  const std::string plain = digest(false);
  const std::string with_identity = digest(true);
  // Identity hashing changes the digest and gives the same result on repeated walks of an
  // unchanged tree.
  EXPECT_NE(plain, with_identity);
  EXPECT_EQ(with_identity, digest(true));
  // The same content in a new directory object.
  testing::write_file(root + "/w/f", "f");
  ::chmod((root + "/w").c_str(), 0755);
  ::chmod((root + "/v").c_str(), 0755);
  // After the chmods give both directories one mode, the renames put a new directory object with
  // identical content at v.
  ASSERT_EQ(::rename((root + "/v").c_str(), (dir / "old").c_str()), 0);
  ASSERT_EQ(::rename((root + "/w").c_str(), (root + "/v").c_str()), 0);
  // Content hashing cannot tell the swap apart; identity hashing can.
  EXPECT_EQ(digest(false), plain);
  EXPECT_NE(digest(true), with_identity);
}

// Builds parent/<names[0]>/<names[1]>/... through descriptors, beyond what
// one path can reach, and removes it again the same way.
class LongPathChain {
 public:
  // Descends one directory at a time with mkdirat and openat, so no single call sees the full
  // path. fds_[i] is the parent of names_[i], and the last descriptor holds the file.
  LongPathChain(const std::string& parent, std::vector<std::string> names, const std::string& file)
      : names_(std::move(names)), file_(file) {
    int at = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : names_) {
      EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << std::strerror(errno);
      const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fds_.push_back(at);
      at = next;
    }
    const int fd = ::openat(at, file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    fds_.push_back(at);
  }
  // Removes in reverse order: the file, then each directory through its parent's descriptor after
  // closing its own.
  ~LongPathChain() {
    ::unlinkat(fds_.back(), file_.c_str(), 0);
    for (std::size_t i = names_.size(); i-- > 0;) {
      ::close(fds_[i + 1]);
      ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  std::vector<std::string> names_;
  std::string file_;
  // Descriptors from the parent down to the deepest directory, one more than names_.
  std::vector<int> fds_;
};

TEST(PrefixTreeWalk, DepthAndPathLengthLimits) {
  {
    TempDir dir;
    const std::string root = dir / "t";
    std::string chain = root;
    // 64 components of "/d" put the last directory at depth 64 below the root.
    for (int depth = 1; depth <= 64; ++depth) chain += "/d";
    testing::make_dir(chain);
    testing::write_file(chain + "/leaf", "at depth 64");
    EXPECT_TRUE(stage_digest_of_tree(open_tree(root).get())) << "a directory at depth 64 is walked";
    // One more directory makes depth 65, which is refused.
    testing::make_dir(chain + "/d");
    auto refused = stage_digest_of_tree(open_tree(root).get());
    ASSERT_FALSE(refused) << "a directory at depth 65";
    EXPECT_TRUE(is_observation_error(refused.error()));
  }
  // 32 directories of 250 bytes and a file name of 160 bytes: 8192 bytes.
  for (const std::size_t leaf : {std::size_t{160}, std::size_t{161}}) {
    TempDir dir;
    testing::make_dir(dir / "t");
    std::vector<std::string> names;
    // 32 names of 250 bytes with their separators take 8032 bytes, so a 160-byte file name ends
    // the relative path at 8192 bytes.
    for (int i = 0; i < 32; ++i) names.push_back(std::string(250, static_cast<char>('a' + i % 26)));
    LongPathChain chain(dir / "t", names, std::string(leaf, 'f'));
    auto digest = stage_digest_of_tree(open_tree(dir / "t").get());
    // Only the 160-byte name is accepted; 161 bytes makes the path 8193 bytes long.
    EXPECT_EQ(digest.has_value(), leaf == 160)
        << "relative path of " << (8032 + leaf) << " bytes: "
        << (digest ? *digest : (digest.error().source ? digest.error().source->description : "no cause"));
  }
}

TEST(PrefixTreeWalk, NameCountIsBoundedOverTheWholeWalk) {
  TempDir dir;
  const std::string root = dir / "p";
  testing::make_dir(root + "/half");
  // Links are the cheapest names to make and walk; they count like any other.
  for (std::uint64_t i = 0; i + 1 < kWalkMaxNames; ++i) {
    // The links alternate between half and the root, so the bound is counted across directories,
    // not per directory.
    const std::string where = i % 2 == 0 ? root + "/half/" : root + "/";
    ASSERT_EQ(::symlink("t", (where + std::to_string(i)).c_str()), 0);
  }
  // 65,535 links and the directory "half": exactly the limit.
  testing::make_dir(root + "/.kelvo-software");
  testing::make_dir(root + "/.vexlor-setup-system");
  EXPECT_FALSE(stage_digest_of_tree(open_tree(root).get())) << "the two top-level names count without exclusion";
  {
    WalkContext context(false);
    EXPECT_TRUE(walk_prefix_tree(context, open_tree(root).get(), "", 0, ".vexlor-setup-system"))
        << "excluded names are not counted";
    // With the exclusion, the count of names seen stops exactly at kWalkMaxNames.
    EXPECT_EQ(context.names_seen, kWalkMaxNames);
  }
  // Removing both directories leaves the tree exactly at the limit, which is accepted; the next
  // link passes it.
  ASSERT_EQ(::rmdir((root + "/.vexlor-setup-system").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/.kelvo-software").c_str()), 0);
  EXPECT_TRUE(stage_digest_of_tree(open_tree(root).get()));
  ASSERT_EQ(::symlink("t", (root + "/half/one-more").c_str()), 0);
  EXPECT_FALSE(stage_digest_of_tree(open_tree(root).get()));
  {
    WalkContext context(false);
    // Skipping the path does not keep it out of the count.
    context.skip_paths.insert("half/one-more");
    auto walked = walk_prefix_tree(context, open_tree(root).get(), "", 0, "");
    ASSERT_FALSE(walked) << "a skipped path still counts";
    EXPECT_TRUE(is_observation_error(walked.error()));
  }
}

TEST(PrefixTreeWalk, ByteCollectedAndTimeLimits) {
  TempDir dir;
  const std::string root = dir / "p";
  testing::write_file(root + "/four", "1234");
  // The walk of this tree collects these bytes: the root entry, with empty path and payload, costs
  // only the overhead; "four" costs its 4-byte path, a 64-byte hex payload and the overhead.
  const std::uint64_t collected = (0 + 0 + kCollectedEntryOverhead) + (4 + 64 + kCollectedEntryOverhead);
  struct Case {
    const char* name;
    std::function<void(WalkContext&)> shape;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"file bytes reach 8 GiB", [](WalkContext& c) { c.file_bytes = kWalkMaxFileBytes - 4; }, true},
      {"file bytes pass 8 GiB", [](WalkContext& c) { c.file_bytes = kWalkMaxFileBytes - 3; }, false},
      {"collected bytes reach the limit",
       [&](WalkContext& c) { c.collected_bytes = kWalkMaxCollectedBytes - collected; }, true},
      {"collected bytes pass the limit",
       [&](WalkContext& c) { c.collected_bytes = kWalkMaxCollectedBytes - collected + 1; }, false},
      {"budget nearly spent", [](WalkContext& c) { c.start = os::monotonic_nanoseconds() - kWalkBudgetNanoseconds / 2; },
       true},
      {"budget spent", [](WalkContext& c) { c.start = os::monotonic_nanoseconds() - kWalkBudgetNanoseconds - 1; },
       false},
  };
  for (const Case& c : cases) {
    auto entries = walk_with(root, c.shape);
    EXPECT_EQ(entries.has_value(), c.accepted) << c.name;
    if (!entries) {
      EXPECT_TRUE(is_observation_error(entries.error())) << c.name;
    }
  }
  // A span equal to the budget is within it; one nanosecond more is not.
  EXPECT_TRUE(within_walk_budget(0, kWalkBudgetNanoseconds));
  EXPECT_FALSE(within_walk_budget(0, kWalkBudgetNanoseconds + 1));

  // A file larger than 8 GiB is refused from its size, before any read.
  testing::make_dir(dir / "big");
  testing::write_file(dir / "big/sparse", "");
  // A sparse file one byte over the limit: its size alone gets it refused.
  testing::resize_file(dir / "big/sparse", kWalkMaxFileBytes + 1);
  // The refusal must take fewer than 100 layer calls, far fewer than reading the file would need.
  const std::uint64_t calls = os::layer_call_count();
  EXPECT_FALSE(stage_digest_of_tree(open_tree(dir / "big").get()));
  EXPECT_LT(os::layer_call_count() - calls, 100u);
}

TEST(PrefixTreeWalk, ChangesDuringTheWalkAreRefused) {
  struct Case {
    const char* name;
    os::Call call;
    std::uint64_t nth;
    std::function<void(const std::string&)> change;
  };
  // Each change must be refused as an observation error, including a rewrite to the same size that
  // happens between the first and second read.
  const std::vector<Case> cases = {
      {"file grows while read", os::Call::read, 1,
       [](const std::string& root) { testing::write_file(root + "/a/file", "grown content", 0644); }},
      {"file shrinks while read", os::Call::read, 1,
       [](const std::string& root) { ::truncate((root + "/a/file").c_str(), 2); }},
      {"file rewritten to the same size", os::Call::read, 2,
       [](const std::string& root) { testing::write_file(root + "/a/file", "12345", 0644); }},
      {"directory gains an entry", os::Call::read, 1,
       [](const std::string& root) { testing::write_file(root + "/new", ""); }},
      {"directory loses an entry", os::Call::read, 1,
       [](const std::string& root) { ::unlink((root + "/z").c_str()); }},
      {"subdirectory replaced", os::Call::read, 1,
       [](const std::string& root) {
         ::rename((root + "/a").c_str(), (root + "/../gone").c_str());
         testing::make_dir(root + "/a");
       }},
      {"link retargeted between its reads", os::Call::readlink, 2,
       [](const std::string& root) {
         ::unlink((root + "/l").c_str());
         testing::make_link("other", root + "/l");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "t";
    testing::write_file(root + "/a/file", "54321", 0644);
    testing::make_link("target", root + "/l");
    testing::write_file(root + "/z", "");
    auto tree = open_tree(root);
    os::FaultPlan plan;
    plan.call = c.call;
    plan.nth = c.nth;
    // The nth matching call runs the case's change as a hook, so the tree changes while the walk
    // is under way.
    plan.action = os::FaultAction::run_hook;
    plan.hook = [&] { c.change(root); };
    os::ScopedFault fault(plan);
    auto digest = stage_digest_of_tree(tree.get());
    EXPECT_FALSE(os::fault_pending()) << c.name << ": the change never ran";
    ASSERT_FALSE(digest) << c.name;
    EXPECT_TRUE(is_observation_error(digest.error())) << c.name;
  }
}

TEST(PrefixTreeWalk, FailedSystemCallsBecomeTheCause) {
  TempDir dir;
  const std::string root = dir / "t";
  testing::write_file(root + "/a/file", "x");
  // A single EIO from each kind of call ends the walk, and the error keeps EIO as its source.
  for (const os::Call call : {os::Call::open, os::Call::stat, os::Call::read, os::Call::list}) {
    os::ScopedFault fault(os::FaultPlan{call, 1, EIO});
    auto digest = stage_digest_of_tree(open_tree(root).get());
    ASSERT_FALSE(digest);
    EXPECT_TRUE(is_observation_error(digest.error()));
    ASSERT_TRUE(digest.error().source);
    EXPECT_EQ(digest.error().source->os_error, EIO);
  }
}

}  // namespace
}  // namespace vss::software
