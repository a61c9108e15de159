/*
 * Tests writing and taking back files under a target root. write_owned_file replaces files whole,
 * or merges a JSON object key by key into an existing object and records the merged member names
 * in a ledger at .vexlor-setup-system/written-fields.json. withdraw_recorded_path and
 * withdraw_undeclared_fields read that ledger back, so they remove only the recorded members, and
 * they keep the ledger in step with the file. The instruction file VEXLOR.md keeps its region
 * through both writes and withdrawals. Further tests cover refusals that must leave file and
 * ledger untouched, removal that spares private entries, the listing of owned surfaces, recorded
 * ownership loaded from provider state, and payload error texts.
 */
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/recorded_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/config/written_fields.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/sample_region.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::kRegion;
using testing::exists;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::read_file;
using testing::write_file;

// Empties a directory between the cases that share it (links removed, not followed).
void clear_directory(const std::string& root) {
  // remove_all on a symbolic link removes the link itself and not what it points to. The directory
  // root itself stays.
  for (const auto& entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry.path());
}

// A scratch target under its canonical path, as a validated target is.
struct CanonicalTarget {
  TempDir dir;
  std::string root;
  // Resolving the scratch directory with realpath makes paths built from root compare equal with
  // the paths the code under test puts in its messages. If resolution fails, the unresolved path
  // is used.
  CanonicalTarget() {
    char* resolved = ::realpath(dir.path().c_str(), nullptr);
    root = resolved != nullptr ? resolved : dir.path();
    std::free(resolved);
  }
  // Joins relative below root, so target / "a" is root + "/a".
  [[nodiscard]] std::string operator/(const std::string& relative) const { return root + "/" + relative; }
  [[nodiscard]] std::string ledger() const { return root + "/.vexlor-setup-system/written-fields.json"; }
  // nullopt when no ledger file exists, so tests can tell a missing ledger from an empty one.
  [[nodiscard]] std::optional<std::string> ledger_bytes() const {
    return exists(ledger()) ? std::optional(read_file(ledger())) : std::nullopt;
  }
};

TEST(WriteOwnedFile, MergesJsonKeyByKeyAndRecordsOnlyJsonPaths) {
  struct Case {
    const char* name;
    std::string relative;
    std::optional<std::string> existing;
    std::string payload;
    KeyMerge key_merge;
    std::string want;
    std::optional<std::string> ledger;
  };
  // In the first case y is replaced in its own position, z and w are kept, and x is appended at
  // the end. The ledger lists names in payload order. A payload is recorded only when it is an
  // object written to a .json path with KeyMerge::on. An existing array is replaced by the payload
  // whole, yet the payload is still recorded.
  const Case cases[] = {
      {"members merged in place, new ones appended", "settings.json", R"({"y":0,"z":{"k":1},"w":[1]})",
       R"({"x": true, "y": {"n": 2}})", KeyMerge::on, R"({"y":{"n":2},"z":{"k":1},"w":[1],"x":true})",
       R"({"settings.json":["x","y"]})"},
      {"existing array: payload whole, still recorded", "settings.json", "[1,2]", R"({"a": 1})", KeyMerge::on,
       R"({"a": 1})", R"({"settings.json":["a"]})"},
      {"nothing there yet: payload whole", "skills/deep/conf.json", std::nullopt, "{ \"b\":1, \"a\":2 }\n",
       KeyMerge::on, "{ \"b\":1, \"a\":2 }\n", R"({"skills/deep/conf.json":["b","a"]})"},
      {"empty object recorded with no names", "agents/x.json", std::nullopt, "{}", KeyMerge::on, "{}",
       R"({"agents/x.json":[]})"},
      {"payload array: whole, not recorded", "settings.json", R"({"a":1})", "[1]", KeyMerge::on, "[1]", std::nullopt},
      {"payload not JSON: whole, not recorded", "settings.json", R"({"a":1})", "oops", KeyMerge::on, "oops",
       std::nullopt},
      {"other extension: whole, not recorded", "skills/a/conf.yaml", R"({"z":0})", R"({"a":1})", KeyMerge::on,
       R"({"a":1})", std::nullopt},
      {"key merge off: whole, not recorded", "settings.json", R"({"z":0})", R"({"a":1})", KeyMerge::off, R"({"a":1})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    CanonicalTarget target;
    // The existing file is created with mode 0640 so the test can check that a merge or a replace
    // keeps its mode.
    if (c.existing) write_file(target / c.relative, *c.existing, 0640);
    auto written = write_owned_file(target.root, c.relative, c.payload, c.key_merge);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(read_file(target / c.relative), c.want) << c.name;
    EXPECT_EQ(target.ledger_bytes(), c.ledger) << c.name;
    if (c.existing) {
      EXPECT_EQ(testing::mode_of(target / c.relative), 0640) << c.name;
    }
  }
  // A merge the recorded ownership could not read back (the extension in
  // another case) is refused before the ledger or the file is written.
  CanonicalTarget target;
  auto refused = write_owned_file(target.root, "skills/deep/conf.JSON", "{ \"b\":1 }\n", KeyMerge::on);
  ASSERT_FALSE(refused);
  // The refusal is unsupported_operation, and neither the file nor the ledger is created.
  EXPECT_EQ(refused.error().code, ProviderErrorCode::unsupported_operation);
  EXPECT_FALSE(testing::exists(target / "skills/deep/conf.JSON"));
  EXPECT_EQ(target.ledger_bytes(), std::nullopt);
}

// Relative paths differ by case, so Settings.json gets its own entry. The third write merges b
// into the file and keeps a, but it replaces the entry with ["b"] alone, so a is no longer
// recorded. The ledger keys sort byte-wise, putting "S" (0x53) before "s".
TEST(WriteOwnedFile, WritingAgainReplacesTheEntry) {
  CanonicalTarget target;
  ASSERT_TRUE(write_owned_file(target.root, "settings.json", R"({"a":1,"b":2})", KeyMerge::on));
  ASSERT_TRUE(write_owned_file(target.root, "Settings.json", R"({"c":3})", KeyMerge::on));
  ASSERT_TRUE(write_owned_file(target.root, "settings.json", R"({"b":5})", KeyMerge::on));
  EXPECT_EQ(read_file(target / "settings.json"), R"({"a":1,"b":5})");
  EXPECT_EQ(target.ledger_bytes(), R"({"Settings.json":["c"],"settings.json":["b"]})");
}

TEST(WriteOwnedFile, RefusalsWriteNothing) {
  CanonicalTarget target;
  // A directory outside the target serves as the destination of links. Its outside.json must be
  // unchanged after every case.
  TempDir elsewhere;
  write_file(elsewhere / "outside.json", R"({"keep":1})");
  struct Case {
    const char* name;
    // arrange receives the target and the outside directory's path and builds the obstacle for its
    // case.
    void (*arrange)(const CanonicalTarget&, const std::string&);
    std::string relative;
    std::string payload;
    std::string message;
    ProviderErrorCode code;
  };
  // A link partway along the path is refused with digest_mismatch. A link or FIFO at the merged
  // destination itself gets provider_unavailable and a mv remedy naming a .kept file. In
  // "ok\n\xc3(" the bytes are o at 0, k at 1, newline at 2 and the cut sequence at 3, hence byte
  // 3.
  const Case cases[] = {
      {"existing file not JSON",
       [](const CanonicalTarget& t, const std::string&) { write_file(t / "settings.json", "{broken"); },
       "settings.json", R"({"a":1})",
       target / "settings.json" + " does not parse as JSON; refused rather than overwriting it whole",
       ProviderErrorCode::provider_unavailable},
      {"a link on the way", [](const CanonicalTarget& t, const std::string& out) { make_link(out, t / "skills"); },
       "skills/a.json", R"({"a":1})", target / "skills" + " is a symbolic link and is not written through",
       ProviderErrorCode::digest_mismatch},
      {"a link at a merged destination",
       [](const CanonicalTarget& t, const std::string& out) { make_link(out + "/outside.json", t / "settings.json"); },
       "settings.json", R"({"a":1})",
       target / "settings.json" + " is a symbolic link; no effect was made: move it aside:\n  mv -- " +
           text::shell_word(target / "settings.json") + " " + text::shell_word(target / "settings.json.kept") +
           "\nthen run the same command again",
       ProviderErrorCode::provider_unavailable},
      {"a FIFO at a merged destination",
       [](const CanonicalTarget& t, const std::string&) { make_fifo(t / "settings.json"); }, "settings.json",
       R"({"a":1})",
       target / "settings.json" + " is a FIFO; no effect was made: move it aside:\n  mv -- " +
           text::shell_word(target / "settings.json") + " " + text::shell_word(target / "settings.json.kept") +
           "\nthen run the same command again",
       ProviderErrorCode::provider_unavailable},
      {"a malformed ledger", [](const CanonicalTarget& t, const std::string&) { write_file(t.ledger(), "[\"x\"]"); },
       "settings.json", R"({"a":1})", "cannot parse " + target.ledger(), ProviderErrorCode::provider_unavailable},
      {"instruction payload not UTF-8", [](const CanonicalTarget&, const std::string&) {}, "VEXLOR.md", "ok\n\xc3(",
       "instruction surface " + target / "VEXLOR.md" + " is not UTF-8: invalid UTF-8 at byte 3",
       ProviderErrorCode::provider_unavailable},
      {"instruction payload with a lone marker", [](const CanonicalTarget&, const std::string&) {}, "VEXLOR.md",
       "x :::end-zotrel", "instruction surface " + target / "VEXLOR.md" + " has ambiguous markers",
       ProviderErrorCode::provider_unavailable},
      {"instruction file with ambiguous markers",
       [](const CanonicalTarget& t, const std::string&) { write_file(t / "VEXLOR.md", ":::begin-zotrel"); },
       "VEXLOR.md", "new", "instruction surface " + target / "VEXLOR.md" + " has ambiguous markers",
       ProviderErrorCode::provider_unavailable},
  };
  for (const Case& c : cases) {
    // All the cases share one target, so it is emptied before each one.
    clear_directory(target.root);
    c.arrange(target, elsewhere.path());
    const std::optional<std::string> ledger_before = target.ledger_bytes();
    struct stat before {};
    // lstat is used rather than stat, so a link or a FIFO at the destination counts as present
    // without being followed. Only a regular file's bytes are read for comparison, because opening
    // a FIFO to read would block.
    const bool had_destination = ::lstat((target / c.relative).c_str(), &before) == 0;
    const bool had_file = had_destination && S_ISREG(before.st_mode);
    const std::string bytes_before = had_file ? read_file(target / c.relative) : "";
    auto written = write_owned_file(target.root, c.relative, c.payload, KeyMerge::on);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message, c.message) << c.name;
    EXPECT_EQ(written.error().code, c.code) << c.name;
    EXPECT_EQ(target.ledger_bytes(), ledger_before) << c.name;
    struct stat after {};
    const bool has_destination = ::lstat((target / c.relative).c_str(), &after) == 0;
    EXPECT_EQ(has_destination, had_destination) << c.name;
    if (had_file) {
      EXPECT_EQ(read_file(target / c.relative), bytes_before) << c.name;
    }
  }
  // Nothing was written through the links: the outside file keeps its bytes, and no a.json
  // appeared outside by way of the skills link.
  EXPECT_EQ(read_file(elsewhere / "outside.json"), R"({"keep":1})");
  EXPECT_FALSE(exists(elsewhere / "a.json"));
}

// At a destination that is not merged, a link is replaced by a regular file instead of being
// refused. The file the link pointed to keeps its bytes.
TEST(WriteOwnedFile, OtherFilesReplaceALinkRatherThanWriteThroughIt) {
  CanonicalTarget target;
  TempDir elsewhere;
  write_file(elsewhere / "outside.md", "outside");
  make_link(elsewhere / "outside.md", target / "notes.md");
  ASSERT_TRUE(write_owned_file(target.root, "notes.md", "mine", KeyMerge::on));
  EXPECT_EQ(read_file(elsewhere / "outside.md"), "outside");
  struct stat st {};
  ASSERT_EQ(::lstat((target / "notes.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(target / "notes.md"), "mine");
}

TEST(WriteOwnedFile, InstructionFileKeepsItsRegion) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string payload;
    KeyMerge key_merge;
    std::string want;
  };
  // Front matter stays at the top and the payload replaces the user text. The region from the
  // existing file follows the payload, whether key merging is on or off. No ledger is written for
  // the instruction file.
  const Case cases[] = {
      {"no file yet", std::nullopt, "# setup\n", KeyMerge::on, "# setup\n"},
      {"region carried with its front matter", "---\nfm\n---\nold user text\n" + std::string(kRegion), "# setup",
       KeyMerge::on, "---\nfm\n---\n# setup\n" + std::string(kRegion)},
      {"carried with key merging off too", "a\n" + std::string(kRegion), "b\n", KeyMerge::off,
       "b\n" + std::string(kRegion)},
  };
  for (const Case& c : cases) {
    CanonicalTarget target;
    if (c.existing) write_file(target / "VEXLOR.md", *c.existing);
    auto written = write_owned_file(target.root, "VEXLOR.md", c.payload, c.key_merge);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(read_file(target / "VEXLOR.md"), c.want) << c.name;
    EXPECT_FALSE(target.ledger_bytes()) << c.name;
  }
}

TEST(WithdrawRecordedPath, TakesBackRecordedMembersOrWholePaths) {
  struct Case {
    const char* name;
    std::string relative;
    std::optional<std::string> file;
    std::string ledger;
    KeyMerge key_merge;
    std::optional<std::string> want_file;  // none: removed
    std::optional<std::string> want_ledger;
  };
  // Removing a and b from a,b,c,d gives d,c. Removing a moves the last member, d, into a's place,
  // giving d,b,c; removing b then moves c into b's place. Recorded names that are already absent,
  // such as "gone", are skipped. A file left with no members is removed, as is a file whose entry
  // has no names. A ledger with no entries left is itself removed.
  const Case cases[] = {
      {"two of four members: the last moves up", "settings.json", R"({"a":1,"b":2,"c":3,"d":4})",
       R"({"settings.json":["a","b"]})", KeyMerge::on, R"({"d":4,"c":3})", std::nullopt},
      {"every member: the file goes", "settings.json", R"({"a":1,"b":2})", R"({"settings.json":["b","a","gone"]})",
       KeyMerge::on, std::nullopt, std::nullopt},
      {"other entries stay", "settings.json", R"({"a":1,"u":0})", R"({"a.json":["z"],"settings.json":["a"]})",
       KeyMerge::on, R"({"u":0})", R"({"a.json":["z"]})"},
      {"an entry of no names removes the file whole", "agents/x.json", R"({"user":1})", R"({"agents/x.json":[]})",
       KeyMerge::on, std::nullopt, std::nullopt},
      {"a file already gone forgets its entry", "settings.json", std::nullopt,
       R"({"a.json":["z"],"settings.json":["a"]})", KeyMerge::on, std::nullopt, R"({"a.json":["z"]})"},
      {"a json path without entry goes whole", "settings.json", R"({"a":1})", R"({"a.json":["z"]})", KeyMerge::on,
       std::nullopt, R"({"a.json":["z"]})"},
      {"another extension goes whole", "skills/a/SKILL.md", "text", R"({"a.json":["z"]})", KeyMerge::on, std::nullopt,
       R"({"a.json":["z"]})"},
      {"key merge off: whole, ledger untouched", "settings.json", R"({"a":1,"u":0})", R"({"settings.json":["a"]})",
       KeyMerge::off, std::nullopt, R"({"settings.json":["a"]})"},
  };
  // Every case writes the ledger. A want_ledger of nullopt means the withdrawal removed the ledger
  // file once it held no entries.
  for (const Case& c : cases) {
    CanonicalTarget target;
    if (c.file) write_file(target / c.relative, *c.file);
    write_file(target.ledger(), c.ledger);
    auto withdrawn = withdraw_recorded_path(target.root, c.relative, c.key_merge);
    ASSERT_TRUE(withdrawn) << c.name << ": " << withdrawn.error().message;
    EXPECT_EQ(exists(target / c.relative) ? std::optional(read_file(target / c.relative)) : std::nullopt, c.want_file)
        << c.name;
    EXPECT_EQ(target.ledger_bytes(), c.want_ledger) << c.name;
  }
}

TEST(WithdrawRecordedPath, Refusals) {
  CanonicalTarget target;
  TempDir elsewhere;
  write_file(elsewhere / "a.md", "outside");
  struct Case {
    const char* name;
    std::string relative;
    std::string file;
    std::string ledger;
    std::string message;
  };
  const Case cases[] = {
      {"recorded file not an object", "settings.json", "[1]", R"({"settings.json":["a"]})",
       target / "settings.json" + " does not parse as a JSON object; refused rather than removing it whole"},
      {"recorded file not JSON", "settings.json", "{", R"({"settings.json":["a"]})",
       target / "settings.json" + " does not parse as a JSON object; refused rather than removing it whole"},
      {"malformed ledger", "settings.json", R"({"a":1})", R"({"settings.json":"a"})", "cannot parse " + target.ledger()},
  };
  // After each refusal both the file and the ledger must be byte for byte as written.
  for (const Case& c : cases) {
    write_file(target / c.relative, c.file);
    write_file(target.ledger(), c.ledger);
    auto withdrawn = withdraw_recorded_path(target.root, c.relative, KeyMerge::on);
    ASSERT_FALSE(withdrawn) << c.name;
    EXPECT_EQ(withdrawn.error().message, c.message) << c.name;
    EXPECT_EQ(read_file(target / c.relative), c.file) << c.name;
    EXPECT_EQ(target.ledger_bytes(), c.ledger) << c.name;
  }
  // The second half points skills at the outside directory. Withdrawal below it is refused at the
  // link for both a non-JSON path and a recorded JSON path, and withdraw_undeclared_fields is
  // refused too. The outside files and the ledger stay unchanged.
  clear_directory(target.root);
  write_file(elsewhere / "a.json", R"({"a":1})");
  write_file(target.ledger(), R"({"skills/a.json":["a"]})");
  make_link(elsewhere.path(), target / "skills");
  for (const char* relative : {"skills/a.md", "skills/a.json"}) {
    auto through_link = withdraw_recorded_path(target.root, relative, KeyMerge::on);
    ASSERT_FALSE(through_link) << relative;
    EXPECT_EQ(through_link.error().message, target / "skills" + " is a symbolic link and is not written through")
        << relative;
  }
  auto undeclared = withdraw_undeclared_fields(target.root, "skills/a.json", "{}");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(read_file(elsewhere / "a.md"), "outside");
  EXPECT_EQ(read_file(elsewhere / "a.json"), R"({"a":1})");
  EXPECT_EQ(target.ledger_bytes(), R"({"skills/a.json":["a"]})");
}

TEST(WithdrawRecordedPath, InstructionFileCutBackToItsSection) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> want;
  };
  // Withdrawal keeps the front matter and the region and drops the user text on both sides,
  // including "tail\n" after the region. A file with no region is removed.
  const Case cases[] = {
      {"front matter, user text, region", "---\nfm\n---\nuser\n" + std::string(kRegion) + "tail\n",
       "---\nfm\n---\n" + std::string(kRegion)},
      {"region alone", "user\n" + std::string(kRegion), std::string(kRegion)},
      {"no region: removed", "user\n", std::nullopt},
  };
  for (const Case& c : cases) {
    CanonicalTarget target;
    write_file(target / "VEXLOR.md", c.file);
    ASSERT_TRUE(withdraw_recorded_path(target.root, "VEXLOR.md", KeyMerge::on)) << c.name;
    EXPECT_EQ(exists(target / "VEXLOR.md") ? std::optional(read_file(target / "VEXLOR.md")) : std::nullopt, c.want)
        << c.name;
  }
}

TEST(WithdrawUndeclaredFields, AReplaceTakesBackWhatTheNewPayloadDropped) {
  CanonicalTarget target;
  write_file(target / "settings.json", R"({"u":1})");
  // The user's member u was there first, so only a, b and c are recorded as ours.
  ASSERT_TRUE(write_owned_file(target.root, "settings.json", R"({"a":1,"b":2,"c":3})", KeyMerge::on));
  ASSERT_EQ(read_file(target / "settings.json"), R"({"u":1,"a":1,"b":2,"c":3})");

  const std::string next = R"({"b":9,"d":1})";
  // next declares b and d. The recorded members a and c that next leaves out are removed. b stays
  // with its old value 2, and the entry is cut to ["b"]. d is added to the file and the entry only
  // by the write that follows.
  ASSERT_TRUE(withdraw_undeclared_fields(target.root, "settings.json", next));
  EXPECT_EQ(read_file(target / "settings.json"), R"({"u":1,"b":2})");
  EXPECT_EQ(target.ledger_bytes(), R"({"settings.json":["b"]})");
  ASSERT_TRUE(write_owned_file(target.root, "settings.json", next, KeyMerge::on));
  EXPECT_EQ(read_file(target / "settings.json"), R"({"u":1,"b":9,"d":1})");
  EXPECT_EQ(target.ledger_bytes(), R"({"settings.json":["b","d"]})");

  // A payload that is no object declares nothing: every recorded member goes.
  ASSERT_TRUE(withdraw_undeclared_fields(target.root, "settings.json", "[1]"));
  EXPECT_EQ(read_file(target / "settings.json"), R"({"u":1})");
  // The entry stays in the ledger with no names rather than being dropped.
  EXPECT_EQ(target.ledger_bytes(), R"({"settings.json":[]})");

  // Nothing recorded, or not a JSON path: nothing changes.
  write_file(target / "skills/x.md", "{\"a\":1}");
  ASSERT_TRUE(withdraw_undeclared_fields(target.root, "skills/x.md", "{}"));
  ASSERT_TRUE(withdraw_undeclared_fields(target.root, "agents/none.json", "{}"));
  EXPECT_EQ(read_file(target / "skills/x.md"), "{\"a\":1}");
  // Neither call touched the file or the ledger.
  EXPECT_EQ(target.ledger_bytes(), R"({"settings.json":[]})");

  // A recorded file that is no longer an object is refused, entry kept.
  write_file(target.ledger(), R"({"settings.json":["u"]})");
  write_file(target / "settings.json", "[]");
  auto refused = withdraw_undeclared_fields(target.root, "settings.json", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            target / "settings.json" + " does not parse as a JSON object; refused rather than removing it whole");
  // The refusal keeps the entry, so the user's member is still recorded for a later withdrawal.
  EXPECT_EQ(target.ledger_bytes(), R"({"settings.json":["u"]})");
}

// remove_tree_sparing_private keeps .credentials.json, .vexlor.json, plugins and projects, both
// when one of them is named directly and when the walk starts at the root. Other entries are
// removed, and a link is removed without touching its destination. An absent path succeeds.
TEST(RemoveTreeSparingPrivate, PrivateEntriesStay) {
  CanonicalTarget target;
  TempDir elsewhere;
  write_file(elsewhere / "keep", "keep");
  write_file(target / ".credentials.json", "secret");
  write_file(target / ".vexlor.json", "{}");
  write_file(target / "projects/p/a", "a");
  write_file(target / "plugins/x/b", "b");
  write_file(target / "skills/s/SKILL.md", "s");
  write_file(target / "settings.json", "{}");
  make_link(elsewhere.path(), target / "agents");

  for (const char* name : {".credentials.json", ".vexlor.json", "plugins", "projects"}) {
    ASSERT_TRUE(remove_tree_sparing_private(target / name, target.root)) << name;
    EXPECT_TRUE(exists(target / name)) << name;
  }
  ASSERT_TRUE(remove_tree_sparing_private(target / "skills", target.root));
  EXPECT_FALSE(exists(target / "skills"));
  ASSERT_TRUE(remove_tree_sparing_private(target / "agents", target.root));
  EXPECT_FALSE(exists(target / "agents"));
  EXPECT_EQ(read_file(elsewhere / "keep"), "keep");
  ASSERT_TRUE(remove_tree_sparing_private(target / "absent", target.root));

  // Starting at the root keeps the root and the spared entries and removes settings.json.
  ASSERT_TRUE(remove_tree_sparing_private(target.root, target.root));
  EXPECT_TRUE(exists(target.root));
  EXPECT_FALSE(exists(target / "settings.json"));
  EXPECT_EQ(read_file(target / ".credentials.json"), "secret");
  EXPECT_EQ(read_file(target / "projects/p/a"), "a");
  EXPECT_EQ(read_file(target / "plugins/x/b"), "b");
  EXPECT_TRUE(exists(target / ".vexlor.json"));
}

// Scope true lists owned files sorted and reports links as entries without following them, such as
// commands and rules/linked. The staging leftover, the empty agents directory and hooks/h.sh are
// left out. Scope false lists only VEXLOR.md.
TEST(OwnedSurfaces, ListedSortedWithoutFollowingLinks) {
  CanonicalTarget target;
  TempDir elsewhere;
  write_file(elsewhere / "hidden.md", "x");
  write_file(target / "skills/b/x.md", "x");
  write_file(target / "skills/a.md", "a");
  write_file(target / "skills/.a.md.staging", "leftover");
  write_file(target / "settings.json", "{}");
  make_dir(target / "agents");
  make_link(elsewhere.path(), target / "commands");
  make_dir(target / "rules");
  make_link(elsewhere.path(), target / "rules/linked");
  write_file(target / "VEXLOR.md", "v");
  write_file(target / "hooks/h.sh", "not owned");

  auto global = list_owned_surfaces(target.root, true);
  ASSERT_TRUE(global) << global.error().message;
  EXPECT_EQ(*global, (std::vector<std::string>{"VEXLOR.md", "commands", "rules/linked", "settings.json", "skills/a.md",
                                               "skills/b/x.md"}));
  auto project = list_owned_surfaces(target.root, false);
  ASSERT_TRUE(project);
  EXPECT_EQ(*project, (std::vector<std::string>{"VEXLOR.md"}));

  auto back = read_back_tree(target / "skills", "skills");
  ASSERT_TRUE(back);
  // The listing is sorted before comparing, because only its contents are asserted.
  std::ranges::sort(*back);
  EXPECT_EQ(*back, (std::vector<std::string>{"skills/a.md", "skills/b/x.md"}));
  auto links = read_back_tree(target / "rules", "rules");
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, (std::vector<std::string>{"rules/linked"}));
  auto missing = read_back_tree(target / "absent", "absent");
  ASSERT_FALSE(missing);
  // A missing tree is an error naming the path, not an empty listing.
  EXPECT_EQ(missing.error().message, "cannot read " + target / "absent" + " back");
}

// Provider state with only the canonical target and the written paths set.
ProviderState state_for(const std::string& canonical_target, std::vector<std::string> written_paths) {
  ProviderState state;
  state.canonical_target = canonical_target;
  state.written_paths = std::move(written_paths);
  return state;
}

TEST(RecordedOwnership, LoadsOnlyPathsInsideTheOwnedSurface) {
  CanonicalTarget target;
  const ProviderDescriptor& descriptor = provider_descriptor();
  // With no state file, the result is an empty list rather than an error.
  auto none = load_recorded_ownership(descriptor, target.root, TargetScope::none);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(write_provider_state(state_for(target.root, {"skills/a/SKILL.md", "VEXLOR.md", "settings.json"}),
                                   target.root));
  auto global = load_recorded_ownership(descriptor, target.root, TargetScope::user_root);
  ASSERT_TRUE(global) << global.error().message;
  // The recorded paths come back in the order they were written.
  EXPECT_EQ(*global, (std::vector<std::string>{"skills/a/SKILL.md", "VEXLOR.md", "settings.json"}));

  struct Refused {
    const char* name;
    ProviderState state;
    TargetScope scope;
    std::string message;
    ProviderErrorCode code;
  };
  // The project scope accepts only VEXLOR.md. The state directory is never owned. skillset/x is
  // refused even though it begins with the letters of skills. State recorded for another canonical
  // target is refused with unsupported_operation rather than unsupported_native_surface.
  const Refused refused[] = {
      {"a path outside the project surface", state_for(target.root, {"VEXLOR.md", "settings.json"}),
       TargetScope::project,
       "the provider state in " + target.root +
           " records \"settings.json\", which is outside the surface vexlor-setup-system owns" + std::string(kForeignStateRemedy),
       ProviderErrorCode::unsupported_native_surface},
      {"the state directory", state_for(target.root, {".vexlor-setup-system/written-fields.json"}), TargetScope::none,
       "the provider state in " + target.root +
           " records \".vexlor-setup-system/written-fields.json\", which is outside the surface vexlor-setup-system "
           "owns" + std::string(kForeignStateRemedy),
       ProviderErrorCode::unsupported_native_surface},
      {"a name that only begins like a namespace", state_for(target.root, {"skillset/x"}), TargetScope::none,
       "the provider state in " + target.root +
           " records \"skillset/x\", which is outside the surface vexlor-setup-system owns" + std::string(kForeignStateRemedy),
       ProviderErrorCode::unsupported_native_surface},
      {"another target's record", state_for("/elsewhere", {"VEXLOR.md"}), TargetScope::none,
       "the provider state in " + target.root +
           " was recorded for \"/elsewhere\"; refused rather than acting on its paths here",
       ProviderErrorCode::unsupported_operation},
  };
  for (const Refused& r : refused) {
    ASSERT_TRUE(write_provider_state(r.state, target.root)) << r.name;
    auto loaded = load_recorded_ownership(descriptor, target.root, r.scope);
    ASSERT_FALSE(loaded) << r.name;
    EXPECT_EQ(loaded.error().message, r.message) << r.name;
    EXPECT_EQ(loaded.error().code, r.code) << r.name;
  }

  // The state file written here holds only state_schema 3 and records no paths. The refusal names
  // the set the scope would have widened to: the global set for none and user_root, and VEXLOR.md
  // alone for project.
  write_file(target / "KELVO-VEXLOR-PROVIDER.json", R"({"state_schema":3})");
  const std::string global_set =
      "VEXLOR.md, settings.json, skills, agents, commands, rules, workflows, output-styles, routines, themes";
  for (const auto& [scope, set] : {std::pair{TargetScope::none, global_set}, std::pair{TargetScope::user_root, global_set},
                                   std::pair{TargetScope::project, std::string("VEXLOR.md")}}) {
    auto loaded = load_recorded_ownership(descriptor, target.root, scope);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "an operation acts on the files this provider recorded writing, and " + target.root +
                  " holds a state file written before this build recorded them. Refused rather than widened to " +
                  set +
                  " whole. Reinstall to establish a record, or point --target at this product's own configuration "
                  "home. To go on here, set that state file aside, then install a setup: mv -- " +
                  target.root + "/KELVO-VEXLOR-PROVIDER.json " + target.root + "/KELVO-VEXLOR-PROVIDER.json.unusable");
    EXPECT_EQ(loaded.error().code, ProviderErrorCode::unsupported_operation);
  }
}

// Both helpers build the message as "cannot read" or "cannot create" followed by the path, with
// kind state_unavailable. The create error carries the given errno in its source.
TEST(PayloadErrors, Texts) {
  const RuntimeError read = payload_read_error("/t/a", ENOENT);
  const RuntimeError create = payload_create_error("/t/b", EACCES);
  EXPECT_EQ(read.message, "cannot read /t/a");
  EXPECT_EQ(create.message, "cannot create /t/b");
  EXPECT_EQ(read.kind, RuntimeErrorKind::state_unavailable);
  EXPECT_EQ(create.kind, RuntimeErrorKind::state_unavailable);
  ASSERT_TRUE(create.source);
  EXPECT_EQ(create.source->os_error, EACCES);
}

}  // namespace
}  // namespace vss
