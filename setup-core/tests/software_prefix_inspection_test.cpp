/*
 * Tests how a software prefix is read back, using real layouts built in a fresh temporary
 * directory for each case. The first test builds prefix layouts and checks which version
 * directories `inspect_software_prefix` lists and which one it reports as exposed through the
 * command link and version file. The recorded-tree tests take a digest of a small tree and change
 * the tree. They then expect `check_recorded_tree` either to return the live entries or to refuse
 * with a message carrying a shell line, which the test runs before checking again. The last tests
 * check that a malformed record and an unreadable tree give different error kinds, and which
 * command and version names `command_version_key` accepts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/archive_fixture.hpp"
#include "support/open_tree.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

using testing::open_tree;

// True only for a `recovery_required` error whose message is exactly the store's software-store
// message, which tells record or key faults apart from other errors.
bool is_store_error(const RuntimeError& error) {
  return error.kind == RuntimeErrorKind::recovery_required && error.message == store::kSoftwareStoreMessage;
}

TEST(PrefixInspection, VersionsAndTheExposedOne) {
  struct Case {
    const char* name;
    // Builds the layout at the given path; it may leave the path uncreated, as the absent-prefix
    // case does.
    std::function<void(const std::string&)> lay_out;
    PrefixInspection expected;
  };
  // In byte order "2.1.10" sorts before "2.1.9": the names first differ at their fifth byte, where
  // '1' (0x31) is below '9' (0x39).
  auto versions = [](const std::string& p) {
    testing::make_dir(p + "/2.1.9");
    testing::make_dir(p + "/2.1.10");
    testing::make_dir(p + "/bin");
  };
  // Writes both the command link `bin/vexlor` and the version file beside it, so each case can
  // make the two disagree.
  auto expose = [](const std::string& p, const std::string& target, const std::string& version_file) {
    testing::make_link(target, p + "/bin/vexlor");
    testing::write_file(p + "/bin/.vexlor.version", version_file);
  };
  // Both version directories in the byte order the listing is expected to use.
  const std::vector<std::string> both{"2.1.10", "2.1.9"};
  const std::vector<Case> cases = {
      {"absent prefix", [](const std::string&) {}, {}},
      {"empty prefix", [](const std::string& p) { testing::make_dir(p); }, {}},
      {"only directories count, in byte order",
       [&](const std::string& p) {
         // Of everything made here, the expectation keeps only the two versions and "linked". It
         // leaves out bin, dot-prefixed names, the non-UTF-8 name, a plain file and a dangling
         // link.
         versions(p);
         testing::make_dir(p + "/.kelvo-software");
         testing::make_dir(p + "/.incoming-vexlor-1-2-3");
         testing::make_dir(p + "/not-utf8-\xff");
         testing::write_file(p + "/a-file", "");
         testing::make_link("nowhere", p + "/dangling");
         testing::make_dir(p + "/../elsewhere");
         // A link to a directory outside the prefix still counts as a version directory.
         testing::make_link(p + "/../elsewhere", p + "/linked");
       },
       {{"2.1.10", "2.1.9", "linked"}, std::nullopt}},
      {"version file with a line break",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.9/vexlor", "");
         // The link points into 2.1.9, but the version file names the existing 2.1.10, so the file
         // wins.
         expose(p, "../2.1.9/vexlor", "2.1.10\n");
       },
       {both, "2.1.10"}},
      {"version file trimmed of Unicode white space",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.9/vexlor", "");
         // The space and tab before the version and the Unicode white space after it are trimmed
         // before the name is matched.
         expose(p, "../2.1.9/vexlor", " \t2.1.10\xE2\x80\x83\n");
       },
       {both, "2.1.10"}},
      {"version file naming no directory falls back to the link",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.9/vexlor", "");
         // No directory 2.1.300 exists, so the link's target directory, 2.1.9, is reported
         // instead.
         expose(p, "../2.1.9/vexlor", "2.1.300\n");
       },
       {both, "2.1.9"}},
      {"empty version file falls back to the link",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.10/vexlor", "");
         expose(p, "../2.1.10/vexlor", "");
       },
       {both, "2.1.10"}},
      {"dangling command: neither file nor link is trusted",
       [&](const std::string& p) { versions(p); expose(p, "../2.1.9/missing", "2.1.9"); }, {both, std::nullopt}},
      {"command resolving outside the prefix",
       [&](const std::string& p) {
         // No link to `outside` is added, so the command resolves past the prefix and nothing is
         // reported as exposed.
         versions(p);
         testing::write_file(p + "/../outside/2.1.9/vexlor", "");
         testing::make_link(p + "/../outside/2.1.9/vexlor", p + "/bin/vexlor");
       },
       {both, std::nullopt}},
      {"a FIFO as the version file is never read",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.9/vexlor", "");
         testing::make_link("../2.1.9/vexlor", p + "/bin/vexlor");
         // The link alone decides here. A FIFO opened for reading can wait for a writer, and the
         // expectation is that it is skipped rather than read.
         testing::make_fifo(p + "/bin/.vexlor.version");
       },
       {both, "2.1.9"}},
      {"a version file over its cap is not read",
       [&](const std::string& p) {
         versions(p);
         testing::write_file(p + "/2.1.9/vexlor", "");
         // Trimmed, this content would read "2.1.10", but it is 6 bytes longer than
         // `kVersionFileCap`, so it is ignored and the link's 2.1.9 is reported.
         expose(p, "../2.1.9/vexlor", "2.1.10" + std::string(kVersionFileCap, ' '));
       },
       {both, "2.1.9"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The prefix path is not created here, so a case that lays out nothing tests an absent prefix.
    const std::string prefix = dir / "prefix";
    c.lay_out(prefix);
    // Compares the whole result, both the listing and the exposed version.
    EXPECT_EQ(inspect_software_prefix(prefix, "vexlor"), c.expected) << c.name;
  }
}

TEST(RecordedTreeCheck, LiveEntriesMustBeRecordedExactly) {
  // A refused tree names the entry and how it differs, and prints the line
  // that moves it aside; the check accepts the tree once it was run.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string refusal;  // "" when accepted
  };
  // The record sets an upper bound: removing recorded entries is accepted, while additions and
  // changes are refused.
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, ""},
      {"recorded entries removed", [](const std::string& t) { ::unlink((t + "/d/f").c_str()); ::rmdir((t + "/d").c_str()); }, ""},
      {"extra file", [](const std::string& t) { testing::write_file(t + "/extra", ""); },
       "/t/extra was added (a file the record does not hold)"},
      {"changed mode", [](const std::string& t) { ::chmod((t + "/g").c_str(), 0600); },
       "/t/g has mode 0600 where the record holds 0644"},
      {"changed content", [](const std::string& t) { testing::write_file(t + "/g", "G", 0644); },
       "/t/g holds other bytes than recorded"},
      {"file became a link", [](const std::string& t) { ::unlink((t + "/g").c_str()); testing::make_link("g", t + "/g"); },
       "/t/g is a link where the record holds a file"},
      {"a nested file changed", [](const std::string& t) { testing::write_file(t + "/d/f", "F", 0644); },
       "/t/d/f holds other bytes than recorded"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string tree = dir / "t";
    // The record is taken before the change, from a tree holding `d/f` and `g`, both with mode
    // 0644.
    testing::write_file(tree + "/d/f", "f", 0644);
    testing::write_file(tree + "/g", "g", 0644);
    auto recorded = observe_stage_digest(open_tree(tree).get());
    ASSERT_TRUE(recorded);
    c.change(tree);
    // The refusal text starts with `dir.path()`, so each expected refusal begins with "/t/".
    const TreePlace place{dir.path(), "vexlor", "t"};
    auto live = check_recorded_tree(open_tree(tree).get(), recorded->entries, place);
    // A case is accepted exactly when its expected refusal is empty.
    ASSERT_EQ(live.has_value(), c.refusal.empty()) << c.name;
    if (live) {
      // On acceptance the returned entries must equal a fresh observation; after the removal case
      // that is just `g`.
      auto now = observe_stage_digest(open_tree(tree).get());
      ASSERT_TRUE(now);
      EXPECT_EQ(*live, now->entries) << c.name;
      continue;
    }
    const RuntimeError& error = live.error();
    EXPECT_EQ(error.kind, RuntimeErrorKind::recovery_required) << c.name;
    EXPECT_TRUE(error.message.starts_with(dir.path() + c.refusal + ". Move it aside")) << error.message;
    // The shell line follows ": ", so `substr(at + 2)` starts at "mkdir -p".
    const std::size_t at = error.message.find(": mkdir -p ");
    ASSERT_NE(at, std::string::npos) << error.message;
    const std::string line = error.message.substr(at + 2);
    ASSERT_TRUE(line.find(" && mv ") != std::string::npos && line.find(".kept-vexlor-") != std::string::npos) << line;
    // The line must both create a place and `mv` the entry to a `.kept-vexlor-` name before the
    // tree is checked again against the old record.
    ASSERT_TRUE(testing::run_shell(line)) << line;
    EXPECT_TRUE(check_recorded_tree(open_tree(tree).get(), recorded->entries, place)) << c.name;
  }
}

TEST(RecordedTreeCheck, MalformedRecordAndUnreadableTreeKeepTheirOwnErrors) {
  TempDir dir;
  const std::string tree = dir / "t";
  testing::write_file(tree + "/g", "g", 0644);
  auto recorded = observe_stage_digest(open_tree(tree).get());
  ASSERT_TRUE(recorded);

  std::vector<TreeEntry> malformed = recorded->entries;
  malformed.push_back(malformed.back());  // a repeated path
  auto refused = check_recorded_tree(open_tree(tree).get(), malformed, TreePlace{dir.path(), "vexlor", "t"});
  // A repeated path is a fault in the record, so it is a store error with no underlying source.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_store_error(refused.error()));
  EXPECT_FALSE(refused.error().source);

  // An unreadable entry gives `state_unavailable` rather than the `recovery_required` refusal an
  // extra file gets. The message names its path relative to the tree.
  testing::make_fifo(tree + "/pipe");
  auto unreadable = check_recorded_tree(open_tree(tree).get(), recorded->entries, TreePlace{dir.path(), "vexlor", "t"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, RuntimeErrorKind::state_unavailable);
  EXPECT_EQ(unreadable.error().message, std::string(kPrefixObservationMessage) + "; at pipe: a FIFO, which is never read; move it out of the prefix and run the command again");
}

TEST(CommandVersionKey, BothNamesMustBeSingleComponents) {
  struct Case {
    std::string command;
    std::string version;
    bool accepted;
  };
  // Only the first pair is valid. Empty names, "..", slashes, a trailing dot, a trailing space and
  // a colon are each refused.
  const std::vector<Case> cases = {
      {"vexlor", "2.1.296", true}, {"vexlor", "", false},      {"", "2.1.296", false},
      {"vexlor", "..", false},     {"vexlor", "a/b", false},   {"vex/lor", "2.1.296", false},
      {"vexlor", "2.1.", false},   {"vexlor", "2.1 ", false},  {"vexlor", "a:b", false},
  };
  for (const Case& c : cases) {
    auto key = command_version_key(c.command, c.version);
    ASSERT_EQ(key.has_value(), c.accepted) << c.command << " " << c.version;
    if (key) {
      // An accepted key hands both names back unchanged.
      EXPECT_EQ(key->first, c.command);
      EXPECT_EQ(key->second, c.version);
    } else {
      EXPECT_TRUE(is_store_error(key.error()));
    }
  }
}

}  // namespace
}  // namespace vss::software
