/*
 * Tests the tree digest functions (digest_directory_tree, build_tree_manifest,
 * build_target_manifest, list_directory_tree, digest_file) against a Python walk, run through
 * popen, that computes the same digest by other means. Each test builds its tree in a fresh
 * TempDir. os::ScopedFault fails or hooks the n-th open, status or read call, which lets tests
 * cover vanishing files, retried errors and changes that race the walk. The beneath-root tests run
 * twice, once with the kernel's resolution and once with a forced fallback walk. Later tests cover
 * special files, root errors and a tree too deep to walk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

// The digest expected whenever nothing is selected: for no names at all, and for a tree whose only
// file vanished mid-walk.
const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The digest the independent Python walk computes over the same tree.
std::string python_digest(const std::string& root, const std::vector<std::string>& names = {},
                          const std::vector<std::string>& excluded = {}) {
  // Each argument goes in single quotes so the shell keeps a path with spaces as one word;
  // VSS_SOURCE_DIR locates the script in the source tree.
  std::string command = std::string("python3 '") + VSS_SOURCE_DIR + "/setup-core/tests/tree_digest.py' '" + root + "'";
  // The flags are added only for non-empty lists, so empty lists ask the script for the whole tree
  // with nothing excluded.
  if (!names.empty()) {
    command += " --names";
    for (const auto& n : names) command += " '" + n + "'";
  }
  if (!excluded.empty()) {
    command += " --exclude";
    for (const auto& x : excluded) command += " '" + x + "'";
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  // A text that is no digest, so the EXPECT_EQ comparing it fails and prints it.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  // A non-zero exit becomes a message carrying the script's output, which the failing comparison
  // then shows.
  if (status != 0) return "python failed: " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Files, an executable, nested directories, links of every sort, staging
// leftovers (and names too short to be ones), a name that is not UTF-8.
void build_fixture(const TempDir& dir) {
  testing::make_dir(dir / "skills");
  testing::make_dir(dir / "skills/a");
  testing::write_file(dir / "skills/a/SKILL.md", "# skill\n");
  // Mode 0755 sets the executable bit, which the digest records (see
  // ModeBitsCountTimestampsDoNot).
  testing::write_file(dir / "skills/a/run.sh", "#!/bin/sh\necho hi\n", 0755);
  // Placed to test byte-order sorting against the "a/" subtree.
  testing::write_file(dir / "skills/a.txt", "sorts before a/");
  // A relative link, an absolute link to a directory and a dangling link; all three are listed as
  // links, never followed.
  testing::make_link("../settings.json", dir / "skills/to-file");
  testing::make_link("/etc", dir / "skills/to-dir");
  testing::make_link("nowhere", dir / "skills/dangling");
  // A ".<name>.staging" leftover; it does not appear in the expected listing, so the walk skips
  // it.
  testing::write_file(dir / "skills/.SKILL.md.staging", "crash leftover");
  // ".staging" and "..staging" are too short to be leftovers and must stay in the listing.
  testing::write_file(dir / "skills/.staging", "8 bytes: kept");
  testing::write_file(dir / "skills/..staging", "9 bytes: kept");
  // The invalid byte comes back replaced in the listed path, so two such names could collide.
  testing::write_file(dir / "skills/odd\xff" "name", "lossy");
  testing::write_file(dir / "settings.json", "{\"a\":1}");
  testing::write_file(dir / ".settings.json.staging", "leftover at the top");
  testing::make_dir(dir / "empty");
  // Used as the excluded name below, and as the target's own state directory.
  testing::make_dir(dir / ".state");
  testing::write_file(dir / ".state/journal.json", "{}");
}

TEST(TreeManifest, AgreesWithAnIndependentWalk) {
  TempDir dir;
  build_fixture(dir);
  // The whole tree, with no names or exclusions, must match the Python walk.
  auto whole = digest_directory_tree(dir.path());
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, python_digest(dir.path()));
  // Guards against a fixture that failed to build and so digests like an empty tree.
  EXPECT_NE(*whole, kEmptyDigest);

  // "missing" is absent and ".state" is excluded, so neither may change the result.
  const std::vector<std::string> names = {"skills", "settings.json", "empty", "missing", ".state"};
  auto named = build_tree_manifest(dir.path(), names, {".state"});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, python_digest(dir.path(), names, {".state"}));

  // With no explicit exclusions, the target's second field still removes ".state": this digest
  // must equal the one that excluded it by hand.
  auto target = build_target_manifest(ValidatedTarget{dir.path(), ".state"}, names, {});
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, *named);

  // Paths are relative to the listed directory, directories such as "a" get their own entry, and
  // the ".SKILL.md.staging" leftover is absent.
  auto entries = list_directory_tree(dir / "skills");
  ASSERT_TRUE(entries);
  std::vector<std::string> paths;
  for (const auto& e : *entries) paths.push_back(e.path);
  const std::vector<std::string> expected_paths = {
      "..staging", ".staging", "a", "a.txt", "a/SKILL.md", "a/run.sh", "dangling", "odd\xEF\xBF\xBDname",
      "to-dir",    "to-file"};
  // Byte order: "a" < "a.txt" < "a/..." because '.' (0x2e) is below '/' (0x2f).
  EXPECT_EQ(paths, expected_paths);
  // A link entry keeps its target text, here "/etc", as its third field.
  const ManifestEntry link{"to-dir", "link", "/etc"};
  EXPECT_NE(std::find(entries->begin(), entries->end(), link), entries->end());
}

TEST(TreeManifest, NameSelectionRules) {
  TempDir dir;
  build_fixture(dir);
  // On failure the lambda records the error and returns an empty string, so the remaining
  // comparisons still run.
  const auto digest = [&](const std::vector<std::string>& names, const std::vector<std::string>& excluded) {
    auto d = build_tree_manifest(dir.path(), names, excluded);
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : std::string();
  };
  struct Case {
    std::string what;
    std::vector<std::string> names, excluded, same_names, same_excluded;
  };
  // Each case says the first selection must digest the same as the second; the excluded lists
  // apply only to top-level names.
  const std::vector<Case> cases = {
      {"nested name is covered by its parent", {"skills", "skills/a"}, {}, {"skills"}, {}},
      {"order and duplicates do not matter", {"settings.json", "skills", "skills"}, {}, {"skills", "settings.json"}, {}},
      {"an absent name adds nothing", {"skills", "nope"}, {}, {"skills"}, {}},
      {"only absent names equal no names", {"nope", "gone/too"}, {}, {}, {}},
      {"exclusion removes a top-level name", {"skills", "settings.json"}, {"settings.json"}, {"skills"}, {}},
      {"exclusion does not reach below a name", {"skills"}, {"skills/a"}, {"skills"}, {}},
      {"a nested name alone walks just that subtree", {"skills/a"}, {}, {"skills/a", "skills/a/run.sh"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest(c.names, c.excluded), digest(c.same_names, c.same_excluded)) << c.what;
  }
  // No names at all select nothing.
  EXPECT_EQ(digest({}, {}), kEmptyDigest);
  // A nested name alone walks only its subtree, so it must differ from its parent.
  EXPECT_NE(digest({"skills"}, {}), digest({"skills/a"}, {}));
  EXPECT_EQ(digest({"skills/a"}, {}), python_digest(dir.path(), {"skills/a"}));
}

// Only content and mode count toward the digest: an mtime change leaves it alone, an added
// executable bit changes it.
TEST(TreeManifest, ModeBitsCountTimestampsDoNot) {
  TempDir dir;
  testing::write_file(dir / "tool", "x", 0644);
  auto before = digest_directory_tree(dir.path());
  ASSERT_TRUE(before);
  struct utimbuf times{1000, 1000};
  // Sets access and modification time to 1000 seconds past the epoch.
  ASSERT_EQ(::utime((dir / "tool").c_str(), &times), 0);
  EXPECT_EQ(*digest_directory_tree(dir.path()), *before);
  // 0744 adds only the owner's executable bit.
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0744), 0);
  auto after = digest_directory_tree(dir.path());
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  auto entries = list_directory_tree(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The kind "file:x" marks the now-executable file, where a plain file is "file:-"; the third
  // field is the content digest of "x".
  EXPECT_EQ(entries->front(), (ManifestEntry{"tool", "file:x", digest_bytes("x")}));
}

// A known digest stands in for a file only while the walk finds the stamp
// it was known by: a file replaced, or rewritten in place at the same size
// and mtime, is read again.
TEST(TreeManifest, KnownDigestsStandInOnlyWhileTheStampHolds) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;  // after the stamp is taken
    // Whether the known digest must be used instead of reading the file.
    bool known_taken;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const TempDir&) {}, true},
      {"replaced by a file of the same size",
       [](const TempDir& dir) {
         // Written beside the file and renamed over it: "two" has the same 3 bytes as "one", but
         // it is a new file.
         testing::write_file(dir / "skills/.a.md.new", "two");
         ASSERT_EQ(std::rename((dir / "skills/.a.md.new").c_str(), (dir / "skills/a.md").c_str()), 0);
       },
       false},
      {"rewritten in place, its mtime put back",
       [](const TempDir& dir) {
         struct stat before {};
         ASSERT_EQ(::lstat((dir / "skills/a.md").c_str(), &before), 0);
         // Past the coarsest clock tick a file system stamps with, so the
         // change time moves on any kernel.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         testing::write_file(dir / "skills/a.md", "two");
         // utimensat takes access time first, then modification time; putting both back leaves
         // only the change time as evidence.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "skills/a.md").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(dir / "skills/a.md", "one");
    testing::write_file(dir / "skills/b.md", "other");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "skills/a.md").c_str(), &st), 0);
    // A digest no read could give: where it shows, the file was not read.
    const KnownDigests known{{"skills/a.md", KnownFile{FileStamp::of(st), "sha256:known"}}};
    c.change(dir);
    // The first digest reads every file; the second may use the known digest for skills/a.md.
    auto read = build_tree_manifest(dir.path(), {"skills"}, {});
    auto measured = build_tree_manifest(dir.path(), {"skills"}, {}, &known);
    ASSERT_TRUE(read && measured) << c.name;
    // The manifest expected when the known digest is taken: the directory with an empty third
    // field, a.md with the placeholder, b.md with its real digest.
    const std::vector<ManifestEntry> taken = {{"skills", "dir", ""},
                                              {"skills/a.md", "file:-", "sha256:known"},
                                              {"skills/b.md", "file:-", digest_bytes("other")}};
    EXPECT_EQ(*measured, c.known_taken ? digest_manifest(taken) : *read) << c.name;
  }
}

// A read that finds the file gone means the file is absent; read and status errors are retried; a
// FIFO or a device is refused with "cannot read".
TEST(TreeManifest, VanishingTransientAndSpecialEntries) {
  TempDir dir;
  testing::write_file(dir / "only", "bytes");
  auto normal = digest_directory_tree(dir.path());
  ASSERT_TRUE(normal);
  {
    // The file disappears between its look-up and its read: absent, no error.
    os::ScopedFault gone({.call = os::Call::read, .nth = 1, .error = ENOENT});
    auto d = digest_directory_tree(dir.path());
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, kEmptyDigest);
  }
  {
    // A transient failure is retried and leaves the digest as it was.
    os::ScopedFault flaky({.call = os::Call::read, .nth = 1, .error = EIO});
    auto d = digest_directory_tree(dir.path());
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, *normal);
  }
  {
    // One failure of the second status call must be retried and give the normal digest.
    os::ScopedFault flaky({.call = os::Call::stat, .nth = 2, .error = EIO});
    auto d = digest_directory_tree(dir.path());
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, *normal);
  }
  // A FIFO (no writer) and a device node neither block nor stream: refused.
  testing::make_fifo(dir / "pipe");
  auto with_fifo = digest_directory_tree(dir.path());
  ASSERT_FALSE(with_fifo);
  EXPECT_EQ(with_fifo.error().message, "cannot read " + (dir / "pipe"));
  auto fifo_alone = digest_file(dir / "pipe");
  ASSERT_FALSE(fifo_alone);
  EXPECT_EQ(fifo_alone.error().message, "cannot read " + (dir / "pipe"));
  // A device of endless bytes is refused the same way.
  auto device = digest_file("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "cannot read /dev/zero");
}

TEST(TreeManifest, RootAndFileErrors) {
  TempDir dir;
  testing::write_file(dir / "file", "abc");
  auto file_digest = digest_file(dir / "file");
  ASSERT_TRUE(file_digest);
  EXPECT_EQ(*file_digest, digest_bytes("abc"));
  // 200000 bytes take four reads of 64 KiB, which exercises the loop over chunks.
  const std::string big(200000, 'z');  // several 64 KiB reads
  testing::write_file(dir / "big", big);
  EXPECT_EQ(*digest_file(dir / "big"), digest_bytes(big));

  auto missing = digest_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot open " + (dir / "missing"));
  // A file that cannot be opened is reported as state_unavailable.
  EXPECT_EQ(missing.error().kind, RuntimeErrorKind::state_unavailable);

  // A regular file and a missing path are both rejected as roots with invalid_target, by the
  // whole-tree digest and by the named manifest.
  for (const std::string& root : std::vector<std::string>{dir / "file", dir / "missing"}) {
    auto tree = digest_directory_tree(root);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, root + " is not a directory");
    EXPECT_EQ(tree.error().kind, RuntimeErrorKind::invalid_target);
    auto manifest = build_tree_manifest(root, {"x"}, {});
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, root + " is not a directory");
  }
  // The root itself may be reached through a link.
  testing::make_dir(dir / "real");
  // Only the root may be a link; links found below it are recorded, not followed.
  testing::make_link("real", dir / "alias");
  EXPECT_TRUE(digest_directory_tree(dir / "alias"));
}

// A file replaced at any point of the walk (every open and status call in
// turn) gives the digest of the tree before or after the change, or the
// refusal of a FIFO: never another value, never a failure of a file that
// is simply there.
TEST(TreeManifest, AChangeRacingTheWalkGivesTheTreeBeforeOrAfter) {
  // Each change runs from a fault hook at the n-th open, status or read call of the walk, for
  // every n until the hook no longer fires.
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    // A FIFO in the changed tree must be refused, so a failed walk is expected only for that case.
    bool refused_after;  // the changed tree holds a FIFO
  };
  const std::vector<Case> cases = {
      {"replaced by a link", [](const std::string& f) { std::remove(f.c_str()); testing::make_link("elsewhere", f); },
       false},
      {"removed", [](const std::string& f) { std::remove(f.c_str()); }, false},
      {"made executable", [](const std::string& f) { ::chmod(f.c_str(), 0755); }, false},
      {"rewritten", [](const std::string& f) { testing::write_file(f, "other bytes"); }, false},
      {"replaced by a directory", [](const std::string& f) { std::remove(f.c_str()); testing::make_dir(f); }, false},
      {"replaced by a FIFO", [](const std::string& f) { std::remove(f.c_str()); testing::make_fifo(f); }, true},
  };
  for (const Case& c : cases) {
    for (const os::Call call : {os::Call::open, os::Call::stat, os::Call::read}) {
      for (std::uint64_t nth = 1;; ++nth) {
        // A fresh tree for every call position, so each change meets the same starting state.
        TempDir dir;
        testing::make_dir(dir / "sub");
        const std::string file = dir / "sub/file";
        testing::write_file(file, "bytes");
        testing::write_file(dir / "sub/other", "more");
        auto before = digest_directory_tree(dir.path());
        ASSERT_TRUE(before);
        std::optional<Result<std::string>> raced;
        {
          // run_hook makes the n-th call run the change instead of failing, and the walk then goes
          // on.
          os::ScopedFault fault({.call = call, .nth = nth, .action = os::FaultAction::run_hook,
                                 .hook = [&] { c.change(file); }});
          raced = digest_directory_tree(dir.path());
          // A fault still pending after the walk means the walk made fewer than nth calls of this
          // kind, so this call kind is done.
          if (os::fault_pending()) break;  // past the walk's last call
        }
        const std::string where = c.what + " at call " + std::to_string(nth);
        // A failure is allowed only when the file became a FIFO, and only with the FIFO refusal
        // message.
        if (!*raced) {
          EXPECT_TRUE(c.refused_after) << where << ": " << raced->error().message;
          EXPECT_EQ(raced->error().message, "cannot read " + file) << where;
          continue;
        }
        // The digest of the tree before the change is one of the two allowed results.
        if (**raced == *before) continue;
        auto after = digest_directory_tree(dir.path());
        // Any other digest must be the tree after the change, and that tree must hold no FIFO.
        ASSERT_FALSE(c.refused_after) << where << " digested a FIFO";
        ASSERT_TRUE(after) << where;
        EXPECT_EQ(**raced, *after) << where;
      }
    }
  }
}

// The parameter selects the forced fallback walk (true) or the kernel's resolution (false);
// TearDown resets it so later tests use the default.
class TreeManifestBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { os::force_open_beneath_fallback(GetParam()); }
  void TearDown() override { os::force_open_beneath_fallback(false); }
};

// A name is reached beneath the root with no link followed at any component:
// a name only a link on the way would reach is absent, so nothing outside is
// ever read (changing it changes no digest); a name with ".." is refused.
TEST_P(TreeManifestBeneath, NamesBeyondALinkAreAbsentAndDotDotIsRefused) {
  TempDir dir;
  // The root and the outside directory are siblings, so a link inside the root can point out of
  // it.
  const std::string root = dir / "target";
  const std::string outside = dir / "outside";
  testing::write_file(outside + "/usr/secret", "outside\n");
  testing::make_dir(root + "/skills/real");
  testing::write_file(root + "/skills/real/SKILL.md", "# real\n");
  testing::write_file(root + "/settings.json", "{}");
  // Links met along a selected path: one to the outside, one at a file's name, one to a subtree
  // outside, and one to a sibling inside the root.
  testing::make_link(outside, root + "/skills/l");
  testing::make_link(outside, root + "/VEXLOR.md");
  testing::make_link(outside + "/usr", root + "/agents");
  testing::make_link("real", root + "/skills/alias");

  const auto digest = [&](const std::vector<std::string>& names) {
    auto d = build_tree_manifest(root, names, {});
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : std::string();
  };
  struct Case {
    std::string what;
    std::vector<std::string> names, same_names;
  };
  // Each name reachable only through a link counts as absent, so each selection must equal its
  // second list.
  const std::vector<Case> cases = {
      {"through a link one level down", {"skills/l/usr", "skills/l/usr/secret"}, {}},
      {"through a link at an owned file name", {"VEXLOR.md/usr"}, {}},
      {"through a link to a sibling directory", {"skills/alias/SKILL.md"}, {}},
      {"beside a name that is there", {"settings.json", "skills/l/usr"}, {"settings.json"}},
      {"through a link at the name's parent", {"agents/secret"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest(c.names), digest(c.same_names)) << c.what;
  }
  // A link as the name itself is recorded with its text, never followed.
  EXPECT_EQ(digest({"agents"}), digest_manifest({{"agents", "link", outside + "/usr"}}));
  // Every name, including those that reach outside through links, so that any outside read would
  // show below.
  std::vector<std::string> every_name = {"agents", "VEXLOR.md", "skills", "settings.json"};
  for (const Case& c : cases) every_name.insert(every_name.end(), c.names.begin(), c.names.end());
  const std::string before = digest(every_name);
  // If any selection had read outside the root, this change would alter the digest.
  testing::write_file(outside + "/usr/secret", "changed outside\n");
  EXPECT_EQ(digest(every_name), before) << "a digest read a file outside the root";

  // Any name containing "..", even one that stays inside the root, is refused with a "cannot stat"
  // error under the root.
  for (const std::string name : {"..", "skills/../../outside", "skills/real/.."}) {
    auto refused = build_tree_manifest(root, {name}, {});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().message.starts_with("cannot stat " + root + "/")) << refused.error().message;
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::state_unavailable);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, TreeManifestBeneath, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Walk" : "Openat2"; });

// A tree deeper than any path the kernel takes (and than the stack would
// take one call per level) ends the walk with an error.
TEST(TreeManifest, ATreeTooDeepToWalkIsAnErrorNotACrash) {
  TempDir dir;
  testing::make_dir(dir / "root");
  // 10000 nested levels, each named "d" as the expected message shows.
  testing::DeepDirectoryChain chain(dir / "root", 10000);
  auto whole = digest_directory_tree(dir / "root");
  ASSERT_FALSE(whole);
  // The error names the directory being listed when the walk gave up, somewhere below root/d/d/.
  EXPECT_TRUE(whole.error().message.starts_with("cannot list " + (dir / "root/d/d/"))) << whole.error().message;
  EXPECT_EQ(whole.error().kind, RuntimeErrorKind::state_unavailable);
  // Reaching the same chain through a selected name must fail the same way.
  auto named = build_tree_manifest(dir.path(), {"root"}, {});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message.starts_with("cannot list " + (dir / "root/d/d/"))) << named.error().message;
}

}  // namespace
}  // namespace vss
