/*
 * Exercises the native snapshot of a harness configuration tree. walk_native_roots inventories the
 * listed roots under a base, skipping the excluded paths and normalising both lists.
 * native_snapshot_to_json and native_snapshot_digest serialise that inventory, and a separate
 * Python walk must produce the same bytes. check_native_inventory compares a snapshot with a tree
 * on disk. materialise_native_members and restore_native_snapshot copy members out to a payload
 * and back, and each refuses to start unless its source still matches the snapshot.
 * check_inside_root and chmod_native_member guard the writes against paths outside the root and
 * against symbolic links.
 */
#include "harness_runtime/backups/native_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "setup_core/json/canonical.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::exists;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// A small native configuration with a private subtree to leave alone.
void build_native_tree(const std::string& base) {
  // The private subtree is projects and plugins/data, which kExcluded names. run.sh carries the
  // setuid bit (04755) and settings.json is 0600, so tests can check that special and narrow modes
  // survive.
  write_file(base + "/VEXLOR.md", "# notes\n");
  write_file(base + "/settings.json", "{\"a\":1}", 0600);
  write_file(base + "/skills/review/SKILL.md", "review");
  write_file(base + "/skills/review/run.sh", "#!/bin/sh\n", 04755);
  write_file(base + "/plugins/listing.json", "[]");
  write_file(base + "/plugins/data/cache.bin", "cache");
  write_file(base + "/projects/p.json", "{}");
}

// The order is deliberately unsorted. "agents" does not exist, and "skills/review" is nested under
// "skills", so normalisation must drop it.
const std::vector<std::string> kRoots = {"skills", "VEXLOR.md", "plugins", "settings.json", "agents", "skills/review"};
// "plugins/data" lies beneath a root. "projects" lies beneath none, and is still kept as an
// exclusion.
const std::vector<std::string> kExcluded = {"plugins/data", "projects"};

TEST(NativeSnapshotWalk, MatchesAnIndependentWalkAndDigest) {
  TempDir dir;
  build_native_tree(dir.path());
  auto snapshot = walk_native_roots(dir.path(), kRoots, kExcluded);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // Roots come back sorted bytewise: "VEXLOR.md" sorts before "agents" because 'V' (0x56) is below
  // 'a' (0x61). The nested "skills/review" is gone, while the missing "agents" is kept.
  EXPECT_EQ(snapshot->roots, (std::vector<std::string>{"VEXLOR.md", "agents", "plugins", "settings.json", "skills"}));
  // plugins has an excluded path beneath it: walked, not recorded.
  EXPECT_FALSE(snapshot->entries.contains("plugins"));
  // Files beside an exclusion are still recorded; only the excluded subtree is skipped.
  EXPECT_TRUE(snapshot->entries.contains("plugins/listing.json"));
  EXPECT_FALSE(snapshot->entries.contains("plugins/data/cache.bin"));
  // The recorded permissions include special bits, not only the 0777 part.
  EXPECT_EQ(snapshot->entries.at("skills/review/run.sh").permissions, 04755u);
  // Directory entries carry no content digest.
  EXPECT_EQ(snapshot->entries.at("skills/review").digest, std::nullopt);

  // base_root takes part in serialisation, so each value is compared separately with the script's
  // output.
  for (const BaseRoot base_root : {BaseRoot::target, BaseRoot::parent}) {
    snapshot->base_root = base_root;
    auto form = native_snapshot_to_json(*snapshot);
    ASSERT_TRUE(form);
    auto canonical = json::canonical_json(*form);
    auto digest = native_snapshot_digest(*snapshot);
    ASSERT_TRUE(canonical && digest);
    // The script gets the unnormalised root and exclusion lists, so it must normalise them
    // independently. The base path is single-quoted for the shell, and " parent" selects the other
    // base root.
    const auto answer = testing::run_python(
        "native_snapshot_check.py", "'" + dir.path() + "'" + (base_root == BaseRoot::parent ? " parent" : ""),
        R"({"roots":["skills","VEXLOR.md","plugins","settings.json","agents","skills/review"],)"
        R"("excluded":["plugins/data","projects"]})");
    ASSERT_EQ(answer.exit_status, 0) << answer.output;
    // The script prints the canonical JSON on one line, then the digest on the next.
    EXPECT_EQ(answer.output, *canonical + "\n" + *digest + "\n");
  }
  snapshot->base_root = BaseRoot::target;
  const auto target_digest = native_snapshot_digest(*snapshot);
  snapshot->base_root = BaseRoot::parent;
  const auto parent_digest = native_snapshot_digest(*snapshot);
  ASSERT_TRUE(target_digest && parent_digest);
  // Changing only base_root must change the digest.
  EXPECT_NE(*target_digest, *parent_digest);
}

// Each case gives raw lists and the normalised lists expected back.
TEST(NativeSnapshotWalk, NormalisesRootsAndExclusions) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<std::string> excluded;
    std::vector<std::string> want_roots;
    std::vector<std::string> want_excluded;
  };
  const Case cases[] = {
      {"nested and duplicate roots", {"b", "a/x", "a", "b"}, {}, {"a", "b"}, {}},
      {"root equal to or beneath an exclusion", {"a", "b/c", "b"}, {"b", "z", "z"}, {"a"}, {"b", "z"}},
      {"sibling named like a root is not nested", {"ab", "a"}, {}, {"a", "ab"}, {}},
      {"nothing given", {}, {}, {}, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The base does not exist: no entries, the lists still normalised.
    auto snapshot = walk_native_roots(dir / "missing", c.roots, c.excluded);
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(snapshot->roots, c.want_roots) << c.name;
    EXPECT_EQ(snapshot->excluded, c.want_excluded) << c.name;
    EXPECT_TRUE(snapshot->entries.empty()) << c.name;
    EXPECT_EQ(snapshot->base_root, BaseRoot::target) << c.name;
  }
}

// Every case should fail the walk. Only the last one reports state_unavailable; the others are
// integrity_mismatch.
TEST(NativeSnapshotWalk, RefusesWhatItCannotInventory) {
  struct Case {
    const char* name;
    void (*build)(const std::string& base);
    std::vector<std::string> roots;
    std::string message;  // "{base}" stands for the base path
    RuntimeErrorKind kind;
  };
  const Case cases[] = {
      {"root is a link", [](const std::string& b) { make_dir(b + "/real"); make_link(b + "/real", b + "/skills"); },
       {"skills"}, "native snapshot refuses symbolic links", RuntimeErrorKind::integrity_mismatch},
      {"root under a linked directory",
       [](const std::string& b) { make_dir(b + "/real/x"); make_link(b + "/real", b + "/up"); },
       {"up/x"}, "native snapshot refuses symbolic links", RuntimeErrorKind::integrity_mismatch},
      {"link inside the tree", [](const std::string& b) { make_dir(b + "/skills"); make_link("/etc", b + "/skills/l"); },
       {"skills"}, "native snapshot refuses unsupported entry skills/l", RuntimeErrorKind::integrity_mismatch},
      {"named pipe", [](const std::string& b) { make_dir(b + "/skills"); make_fifo(b + "/skills/p"); },
       {"skills"}, "native snapshot refuses unsupported entry skills/p", RuntimeErrorKind::integrity_mismatch},
      {"backslash in a name", [](const std::string& b) { write_file(b + "/skills/a\\b", "x"); },
       {"skills"}, "invalid relative path in a durable record: \"a\\\\b\"", RuntimeErrorKind::integrity_mismatch},
      {"name not UTF-8", [](const std::string& b) { write_file(b + "/skills/\xff", "x"); },
       {"skills"}, "native snapshot member name is not UTF-8", RuntimeErrorKind::integrity_mismatch},
      {"root not a durable path", [](const std::string&) {}, {"../x"},
       "invalid relative path in a durable record: \"../x\"", RuntimeErrorKind::integrity_mismatch},
      {"component of a root is a file", [](const std::string& b) { write_file(b + "/skills", "x"); },
       {"skills/x"}, "cannot access native snapshot member {base}/skills/x", RuntimeErrorKind::state_unavailable},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so one case's links or files cannot affect the next.
    TempDir dir;
    c.build(dir.path());
    auto snapshot = walk_native_roots(dir.path(), c.roots, {});
    ASSERT_FALSE(snapshot) << c.name;
    std::string message = c.message;
    // This replaces the first "{base}" with the real path; 6 is the length of "{base}".
    if (auto at = message.find("{base}"); at != std::string::npos) message.replace(at, 6, dir.path());
    EXPECT_EQ(snapshot.error().message, message) << c.name;
    EXPECT_EQ(snapshot.error().kind, c.kind) << c.name;
  }
}

// The snapshot is taken first and then one change is made. Changes outside the roots or under an
// exclusion must still match. Any byte, file or directory mode, addition or removal beneath a root
// must not match. So must a root that was missing when measured and now exists.
TEST(NativeSnapshotInventory, AnyChangeBeneathTheRootsIsAMismatch) {
  struct Case {
    const char* name;
    void (*change)(const std::string& base);
    bool matches;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"change outside the roots", [](const std::string& b) { write_file(b + "/other.txt", "x"); }, true},
      {"change under an exclusion", [](const std::string& b) { write_file(b + "/plugins/data/new", "x"); }, true},
      {"one byte of a file", [](const std::string& b) { write_file(b + "/skills/review/SKILL.md", "reviex"); }, false},
      {"a mode", [](const std::string& b) { ::chmod((b + "/settings.json").c_str(), 0644); }, false},
      {"a directory mode", [](const std::string& b) { ::chmod((b + "/skills").c_str(), 0700); }, false},
      {"a file added", [](const std::string& b) { write_file(b + "/skills/new.md", ""); }, false},
      {"a file removed", [](const std::string& b) { ::unlink((b + "/VEXLOR.md").c_str()); }, false},
      {"a missing root appears", [](const std::string& b) { make_dir(b + "/agents"); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    build_native_tree(dir.path());
    auto snapshot = walk_native_roots(dir.path(), kRoots, kExcluded);
    ASSERT_TRUE(snapshot) << c.name;
    c.change(dir.path());
    auto checked = check_native_inventory(*snapshot, dir.path());
    EXPECT_EQ(checked.has_value(), c.matches) << c.name;
    // The message is checked only when a failure was expected and did occur. A wrong success is
    // already reported by the check above.
    if (!c.matches && !checked) {
      EXPECT_EQ(checked.error().message, "native snapshot inventory does not match") << c.name;
      EXPECT_EQ(checked.error().kind, RuntimeErrorKind::integrity_mismatch) << c.name;
    }
  }
}

TEST(NativeSnapshotMaterialise, CopiesMembersWithTheirModes) {
  TempDir dir;
  const std::string live = dir / "live";
  build_native_tree(live);
  // A 0500 directory cannot be written by its owner, so the copy must fill it and still leave the
  // mode at 0500.
  make_dir(live + "/themes/locked");
  write_file(live + "/themes/locked/dark.json", "{}");
  ::chmod((live + "/themes/locked").c_str(), 0500);
  // A staged write a crash cut short, beside the member it was replacing.
  write_file(live + "/skills/review/.SKILL.md.staging", "cut short");
  std::vector<std::string> roots = kRoots;
  // "themes" is added as a root so the read-only directory is part of the snapshot.
  roots.push_back("themes");
  auto snapshot = walk_native_roots(live, roots, kExcluded);
  ASSERT_TRUE(snapshot) << snapshot.error().message;

  // The payload's parent "slot" does not exist beforehand.
  const std::string payload = dir / "slot/payload";
  auto copied = materialise_native_members(*snapshot, live, payload);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(mode_of(payload + "/skills/review/run.sh"), 04755);
  EXPECT_EQ(mode_of(payload + "/settings.json"), 0600);
  EXPECT_EQ(mode_of(payload + "/themes/locked"), 0500);
  EXPECT_EQ(read_file(payload + "/themes/locked/dark.json"), "{}");
  EXPECT_EQ(read_file(payload + "/skills/review/SKILL.md"), "review");
  // The leftover staging file is copied as an ordinary member, with no special handling.
  EXPECT_EQ(read_file(payload + "/skills/review/.SKILL.md.staging"), "cut short");
  EXPECT_FALSE(exists(payload + "/plugins/data"));
  EXPECT_FALSE(exists(payload + "/projects"));
  // The payload passes the same inventory check as the live tree, so entries are keyed by path
  // relative to the base.
  EXPECT_TRUE(check_native_inventory(*snapshot, payload));

  // A source that moved since it was measured is refused before copying.
  write_file(live + "/VEXLOR.md", "changed");
  auto refused = materialise_native_members(*snapshot, live, dir / "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "native snapshot inventory does not match");
  // The refusal happens before the destination is created.
  EXPECT_FALSE(exists(dir / "other"));
}

TEST(NativeSnapshotRestore, RebuildsTheSurfaceAndKeepsExclusions) {
  TempDir dir;
  const std::string live = dir / "live";
  build_native_tree(live);
  auto snapshot = walk_native_roots(live, kRoots, kExcluded);
  ASSERT_TRUE(snapshot);
  const std::string payload = dir / "payload";
  ASSERT_TRUE(materialise_native_members(*snapshot, live, payload));

  // Later changes: an extra file, an edit, a removal, an excluded change.
  write_file(live + "/skills/extra.md", "extra");
  write_file(live + "/settings.json", "{\"a\":2}", 0644);
  ::unlink((live + "/VEXLOR.md").c_str());
  write_file(live + "/plugins/data/later.bin", "later");

  auto restored = restore_native_snapshot(*snapshot, payload, live);
  ASSERT_TRUE(restored) << restored.error().message;
  // After restore the live tree matches the snapshot again.
  EXPECT_TRUE(check_native_inventory(*snapshot, live));
  // Extra files beneath a root are deleted, not merged.
  EXPECT_FALSE(exists(live + "/skills/extra.md"));
  EXPECT_EQ(read_file(live + "/settings.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(live + "/settings.json"), 0600);
  // Paths under exclusions and outside the roots are left as they are.
  EXPECT_EQ(read_file(live + "/plugins/data/later.bin"), "later");
  EXPECT_EQ(read_file(live + "/projects/p.json"), "{}");

  // A payload that no longer matches is refused before anything is deleted.
  write_file(payload + "/VEXLOR.md", "tampered");
  // The extra file is re-added so the refused restore below shows that nothing was deleted.
  write_file(live + "/skills/extra.md", "extra");
  auto refused = restore_native_snapshot(*snapshot, payload, live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "native snapshot inventory does not match");
  EXPECT_EQ(read_file(live + "/skills/extra.md"), "extra");
}

// Run by a user whom permissions bind: as root the child gives up root first.
TEST(NativeSnapshotRestore, RestoresOverTheReadOnlyDirectoriesOfAnEarlierRestore) {
  TempDir dir;
  const std::string work = dir / "work";
  // The work directory is 0777 and its parent 0755, so the unprivileged child can create files and
  // still traverse the path.
  make_dir(work, 0777);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const std::string live = work + "/live";
        write_file(live + "/themes/locked/inner/dark.json", "{}", 0444);
        if (::chmod((live + "/themes/locked/inner").c_str(), 0500) != 0) ::_exit(3);
        if (::chmod((live + "/themes/locked").c_str(), 0500) != 0) ::_exit(3);
        auto snapshot = walk_native_roots(live, {"themes"}, {});
        if (!snapshot) ::_exit(4);
        if (!materialise_native_members(*snapshot, live, work + "/payload")) ::_exit(5);
        // Twice: the second restore meets the read-only directories the first put back.
        for (int round = 0; round < 2; ++round) {
          auto restored = restore_native_snapshot(*snapshot, work + "/payload", live);
          if (!restored) {
            // The error message goes to stderr so a failing EXPECT_EXIT shows it.
            std::fprintf(stderr, "%s\n", restored.error().message.c_str());
            ::_exit(6);
          }
        }
        const bool same = check_native_inventory(*snapshot, live) && mode_of(live + "/themes/locked") == 0500;
        ::_exit(same ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty message means the path must pass. A missing component is allowed, while a string-prefix
// sibling such as "targetx", a path through "..", or any symbolic link on the way is refused. For
// a link, the message names the link itself rather than the full path.
TEST(NativeSnapshotGuard, InsideRootWithoutLinks) {
  TempDir dir;
  const std::string root = dir / "target";
  make_dir(root + "/skills");
  make_dir(dir / "elsewhere");
  make_link(dir / "elsewhere", root + "/linked");
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"the root itself", root, ""},
      {"existing and missing components", root + "/skills/new/file.md", ""},
      {"sibling named like the root", root + "x/file", root + "x/file is not inside " + root},
      {"outside", dir / "elsewhere/file", dir / "elsewhere/file is not inside " + root},
      {"dot-dot below the root", root + "/../elsewhere/file", root + "/../elsewhere/file is not inside " + root},
      {"a link on the way", root + "/linked/file", root + "/linked is a symbolic link and is not written through"},
      {"the path itself a link", root + "/linked", root + "/linked is a symbolic link and is not written through"},
  };
  for (const Case& c : cases) {
    auto guarded = check_inside_root(root, c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(guarded) << c.name << ": " << guarded.error().message;
    } else {
      ASSERT_FALSE(guarded) << c.name;
      EXPECT_EQ(guarded.error().message, c.message) << c.name;
    }
  }
}

TEST(NativeSnapshotChmod, RefusesALinkAndSetsSpecialBits) {
  TempDir dir;
  write_file(dir / "file", "x", 0644);
  make_link(dir / "file", dir / "link");
  // The link is refused rather than followed, which the unchanged 0644 mode of its target
  // confirms.
  auto refused = chmod_native_member(dir / "link", 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, dir / "link is a symbolic link and is not chmodded");
  EXPECT_EQ(mode_of(dir / "file"), 0644);
  // The setgid bit in 02750 is applied as given.
  ASSERT_TRUE(chmod_native_member(dir / "file", 02750));
  EXPECT_EQ(mode_of(dir / "file"), 02750);
  auto missing = chmod_native_member(dir / "missing", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot access native snapshot member " + dir / "missing");
}

}  // namespace
}  // namespace vss
