/*
 * Tests apply_change, which brings one path under a target directory from a planned before state
 * to an after state, using a separate staging directory for its temporary entry. A change is
 * planned by observing the path now, then applied; each check compares the non-directory entries
 * left below both directories. The cases cover creating, replacing, deleting and repeating,
 * refusals when the path or a parent changed after planning, leftovers under the staging name, and
 * a write that races the swap. Further cases inject a failure or a process exit at every layer
 * call. Whenever a test rebuilds the directories, the fixture reopens both handles, because the
 * old descriptors would still refer to the removed directories.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/os/fault.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward {
namespace {

using testing::TempDir;

// Sets the process umask for one scope; ::umask returns the previous mask, which saved_ holds and
// the destructor puts back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Every entry below a directory that is not a directory, with what it holds:
// a file's bytes and mode, a link's target. Directories are left out because
// a change may leave the parents it made behind.
using Files = std::map<std::string, std::string>;

// Keys every non-directory below root by its path relative to root, so two trees compare equal
// only when names, kinds, bytes, modes and link targets all match.
Files files_below(const std::string& root) {
  Files files;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // The mode is read for every entry but used only for regular files; std::to_string writes it
    // in decimal, so 0644 appears as "mode 420".
    const int mode = testing::mode_of(entry.path().string());
    // is_symlink comes first because directory_entry::is_regular_file follows links, so a link to
    // a file would otherwise be recorded as that file's bytes.
    if (entry.is_symlink()) {
      files[relative] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[relative] = "mode " + std::to_string(mode) + ": " + testing::read_file(entry.path().string());
    } else if (!entry.is_directory()) {
      // FIFOs and other special files all collapse to one marker; the comparisons only need to see
      // that such an entry exists.
      files[relative] = "special";
    }
  }
  return files;
}

// Removes whatever is at path and makes it an empty directory.
void fresh_directory(const std::string& path) {
  // Uses the error_code overload so a failure is reported through ASSERT instead of a thrown
  // exception; removing a path that does not exist is not an error.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  ASSERT_FALSE(error) << path << ": " << error.message();
  testing::make_dir(path);
}

// Members are public: the case tables meddle with the fixture's target.
class ApplyChange : public ::testing::Test {
 public:
  // Both directories must exist before reopen opens handles on them.
  void SetUp() override {
    testing::make_dir(dir / "target");
    testing::make_dir(dir / "stage");
    reopen();
  }

  // ASSERT_TRUE here returns only from reopen, not from the calling test, but a failure is still
  // recorded.
  void reopen() {
    auto opened_base = open_journal_directory(dir / "target");
    auto opened_stage = open_journal_directory(dir / "stage");
    ASSERT_TRUE(opened_base && opened_stage);
    base = std::move(*opened_base);
    staging = std::move(*opened_stage);
  }

  // Takes a path relative to the target, e.g. "a/settings.json" gives dir/target/a/settings.json.
  [[nodiscard]] std::string at(const std::string& path) const { return dir / ("target/" + path); }

  // The observation taken now becomes the change's before state, which apply compares with the
  // disk; a nullopt after means removal. If observing fails, the test is marked failed and an
  // empty Observation is used.
  ForwardChange plan(const std::string& path, std::optional<FileContent> after) {
    auto observed = observe_path(base.get(), path);
    EXPECT_TRUE(observed) << path;
    return ForwardChange{path, observed ? observed->observation : Observation{}, std::move(after)};
  }

  // The staging name is the entry inside the stage directory that this change may use; tests that
  // apply several changes in one pass give each a different name.
  Status apply(const ForwardChange& change, const std::string& staging_name = "0") {
    return apply_change(base.get(), staging.get(), staging_name, change);
  }

  [[nodiscard]] Files target_files() const { return files_below(dir / "target"); }
  [[nodiscard]] Files stage_files() const { return files_below(dir / "stage"); }

  // Every change syncs files and directories; in memory the fault runs can
  // try every call.
  testing::MemoryTempDir memory;
  TempDir dir;
  os::UniqueFd base;
  os::UniqueFd staging;
};

// new_file_content may refuse its input; the test then fails and gets a default FileContent so it
// can go on.
FileContent content(std::string bytes, std::uint32_t mode) {
  auto made = new_file_content(std::move(bytes), mode);
  EXPECT_TRUE(made);
  return made ? *made : FileContent{};
}

// Formats a file the same way files_below does, so expected maps compare directly with
// target_files().
std::string file_entry(const FileContent& c) { return "mode " + std::to_string(c.mode) + ": " + c.bytes; }

// Applies three changes twice; the second round must succeed because every path is already in its
// after state.
TEST_F(ApplyChange, CreatesReplacesAndDeletesThenRepeatsWithoutTouchingAnything) {
  // A mask of 027 would turn a plain 0666 create into 0640, so a file that ends as 0666 shows that
  // its mode was set exactly.
  UmaskGuard umask_guard(027);
  testing::write_file(at("a/settings.json"), "{\"old\":true}", 0644);
  testing::write_file(at("a/old.json"), "gone", 0644);
  const std::vector<ForwardChange> log = {
      plan("x/y/new.json", content("{\"new\":1}", 0666)),
      plan("a/settings.json", content("{\"replaced\":true}", 0600)),
      plan("a/old.json", std::nullopt),
  };
  // After each round, a/old.json must be absent and the stage directory empty, so no staging entry
  // outlives a change.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      auto applied = apply(log[i], std::to_string(i));
      ASSERT_TRUE(applied) << log[i].path << " in round " << round << ": " << applied.error().message;
    }
    const Files expected = {
        {"a/settings.json", file_entry(*log[1].after)},
        {"x/y/new.json", file_entry(*log[0].after)},
    };
    EXPECT_EQ(target_files(), expected) << "round " << round;
    EXPECT_TRUE(stage_files().empty()) << "round " << round;
  }
  // Parents made by the change take the umask; the file takes exactly its mode.
  EXPECT_EQ(testing::mode_of(at("x")), 0750);
  EXPECT_EQ(testing::mode_of(at("x/y")), 0750);
  EXPECT_EQ(testing::mode_of(at("x/y/new.json")), 0666);

  // A second run touches nothing: the files keep their inodes and times.
  struct stat before{};
  ASSERT_EQ(::stat(at("a/settings.json").c_str(), &before), 0);
  for (const ForwardChange& change : log) ASSERT_TRUE(apply(change));
  struct stat after{};
  ASSERT_EQ(::stat(at("a/settings.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

// Removing an absent path succeeds. If its parent is swapped for a new directory of the same name
// after planning, apply refuses, so the plan pins the parent even when the file is missing.
TEST_F(ApplyChange, RemovalOfAnAbsentPathSucceedsWhileItsParentsStand) {
  testing::make_dir(at("a"));
  const ForwardChange removal = plan("a/never.json", std::nullopt);
  EXPECT_TRUE(apply(removal));
  // Moving the original "a" aside before making a new one gives the name a different directory.
  ASSERT_EQ(::rename(at("a").c_str(), (dir / "a-elsewhere").c_str()), 0);
  testing::make_dir(at("a"));
  auto refused = apply(removal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, forward_parent_changed_error("a").message);
}

// The state of the path after planning is changed by somebody else; the
// change must refuse and leave everything as that somebody left it.
TEST_F(ApplyChange, RefusesWhenThePathIsInNeitherStateAndLeavesItAlone) {
  // meddle runs between planning and applying. The flags choose the expected message:
  // names_the_file is checked before names_the_parent, and cases with neither flag (links, FIFO,
  // second hard link) expect only the bare journal message.
  struct Case {
    std::string name;
    std::string path;
    bool removal;
    std::function<void(ApplyChange&)> meddle;
    bool names_the_file = false;  // an edit of the file, not of what leads to it
    bool names_the_parent = false;  // "a" is gone or another directory
  };
  const std::vector<Case> cases = {
      {"digest: same length, other bytes", "a/settings.json", false,
       [](ApplyChange& f) { testing::write_file(f.at("a/settings.json"), "bef0re", 0644); }, true},
      {"length", "a/settings.json", false,
       [](ApplyChange& f) { testing::write_file(f.at("a/settings.json"), "before!", 0644); }, true},
      {"mode", "a/settings.json", false,
       [](ApplyChange& f) { ASSERT_EQ(::chmod(f.at("a/settings.json").c_str(), 0600), 0); }, true},
      {"removal of an edited file", "a/settings.json", true,
       [](ApplyChange& f) { testing::write_file(f.at("a/settings.json"), "edited", 0644); }, true},
      {"parent directory replaced by a copy", "a/settings.json", false,
       [](ApplyChange& f) {
         ASSERT_EQ(::rename(f.at("a").c_str(), (f.dir / "a-old").c_str()), 0);
         testing::write_file(f.at("a/settings.json"), "before", 0644);
       },
       false, true},
      {"parent directory moved away", "a/settings.json", false,
       [](ApplyChange& f) { ASSERT_EQ(::rename(f.at("a").c_str(), (f.dir / "a-old").c_str()), 0); }, false, true},
      {"parent directory replaced by a link to it", "a/settings.json", false,
       [](ApplyChange& f) {
         ASSERT_EQ(::rename(f.at("a").c_str(), (f.dir / "a-old").c_str()), 0);
         testing::make_link(f.dir / "a-old", f.at("a"));
       }},
      {"file replaced by a link to the same bytes", "a/settings.json", false,
       [](ApplyChange& f) {
         testing::write_file(f.dir / "elsewhere", "before", 0644);
         ASSERT_EQ(::unlink(f.at("a/settings.json").c_str()), 0);
         testing::make_link(f.dir / "elsewhere", f.at("a/settings.json"));
       }},
      {"file replaced by a FIFO", "a/settings.json", false,
       [](ApplyChange& f) {
         ASSERT_EQ(::unlink(f.at("a/settings.json").c_str()), 0);
         testing::make_fifo(f.at("a/settings.json"));
       }},
      {"file gained a second link", "a/settings.json", false,
       [](ApplyChange& f) { ASSERT_EQ(::link(f.at("a/settings.json").c_str(), f.at("a/other").c_str()), 0); }},
      {"creation under a replaced parent", "a/new.json", false,
       [](ApplyChange& f) {
         ASSERT_EQ(::rename(f.at("a").c_str(), (f.dir / "a-old").c_str()), 0);
         testing::make_dir(f.at("a"));
       },
       false, true},
      {"creation where somebody created the file", "a/new.json", false,
       [](ApplyChange& f) { testing::write_file(f.at("a/new.json"), "theirs", 0644); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the target and removes a-old, which earlier cases that moved "a" leave
    // behind; reopen is needed because the old handle refers to the removed target.
    fresh_directory(dir / "target");
    std::filesystem::remove_all(dir / "a-old");
    reopen();
    testing::write_file(at("a/settings.json"), "before", 0644);
    // Removal cases plan nullopt, the others an "after" file at 0644. In the digest case, "bef0re"
    // has the same six bytes' length as "before", so only the contents tell them apart.
    const ForwardChange change = plan(c.path, c.removal ? std::nullopt : std::optional(content("after", 0644)));
    c.meddle(*this);
    // The snapshot is taken after meddling; apply must leave the target exactly as it was then.
    const Files meddled = target_files();
    auto applied = apply(change);
    ASSERT_FALSE(applied);
    // For example, the "mode" case expects the message naming "a/settings.json", and "parent
    // directory moved away" expects the one naming the directory "a".
    const std::string expected =
        c.names_the_file ? std::string(kForwardJournalErrorMessage) + "; \"" + c.path +
                               "\" was changed after the operation recorded it: undo that change, then run "
                               "the same apply-operation again"
        : c.names_the_parent ? std::string(kForwardJournalErrorMessage) +
                                   "; the directory \"a\" is not as the operation recorded it: put it back as it "
                                   "was, then run the same apply-operation again"
                             : std::string(kForwardJournalErrorMessage);
    EXPECT_EQ(applied.error().message, expected);
    // Every refusal here is classed recovery_required, whichever message it carries.
    EXPECT_EQ(applied.error().kind, RuntimeErrorKind::recovery_required);
    EXPECT_EQ(target_files(), meddled);
    EXPECT_TRUE(stage_files().empty());
  }
}

// An editor's save of unchanged bytes writes a copy and renames it over the
// file: a new inode with the state the change recorded (or, once applied,
// the state it wrote). Neither stops the change.
TEST_F(ApplyChange, AnUnchangedSaveInANewInodeIsTheSameState) {
  // Made while the old file still exists, so the inode number cannot be reused.
  auto resave = [](const std::string& path) {
    // Writes a copy beside the file and renames it over the original, so the path gets a new inode
    // holding the same bytes and mode.
    const std::string bytes = testing::read_file(path);
    const int mode = testing::mode_of(path);
    testing::write_file(path + ".new", bytes, static_cast<unsigned>(mode));
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  // If stat fails, the EXPECT records it and the zero-initialised st yields inode 0.
  auto inode_of = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  testing::write_file(at("a/settings.json"), "before", 0640);
  testing::write_file(at("a/old.json"), "gone", 0644);
  const std::vector<ForwardChange> log = {
      plan("a/settings.json", content("after", 0600)),
      plan("a/old.json", std::nullopt),
  };
  for (const ForwardChange& change : log) {
    SCOPED_TRACE(change.path);
    // First proves the resave really changed the inode, then requires observe_path to report an
    // observation equal to the planned one.
    const ino_t planned = inode_of(at(change.path));
    resave(at(change.path));
    ASSERT_NE(inode_of(at(change.path)), planned);
    auto observed = observe_path(base.get(), change.path);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(same_observation(observed->observation, change.before));
    auto applied = apply(change);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  // "mode 384" is 0600 in decimal, the mode of the replacement; a/old.json has been removed.
  EXPECT_EQ(target_files(), (Files{{"a/settings.json", "mode 384: after"}}));
  // Resaving the after state into a new inode must not stop a repeat of the log.
  resave(at("a/settings.json"));
  for (const ForwardChange& change : log) EXPECT_TRUE(apply(change)) << change.path;
  EXPECT_EQ(target_files(), (Files{{"a/settings.json", "mode 384: after"}}));
  EXPECT_TRUE(stage_files().empty());
}

// What a stopped run leaves under the staging name: the start of the
// change's own bytes, or what came out of the path when it was the before
// state, goes; anything else is someone's, kept beside the file and named.
TEST_F(ApplyChange, StagingRemainsOfTheChangeGoAndOthersAreKeptBesideTheFile) {
  // The after file is 0444, so a leftover that is whole and already read-only matches it exactly.
  const FileContent after = content("the new content of the file", 0444);
  struct Case {
    std::string name;
    std::string remains;
    unsigned mode;
    bool accepted;
  };
  // Accepted remains are a prefix of after's bytes (the first 13), empty, the whole file at 0444,
  // or the exact before state at 0640. The same before bytes at 0600, unrelated bytes, or after
  // plus one byte are refused.
  const std::vector<Case> cases = {
      {"first half", after.bytes.substr(0, 13), 0600, true},
      {"empty", "", 0600, true},
      {"whole and already read-only", after.bytes, 0444, true},
      {"the before state that came out", "the old content", 0640, true},
      {"the before state's bytes, another mode", "the old content", 0600, false},
      {"other bytes", "written meanwhile", 0600, false},
      {"more bytes", after.bytes + "!", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directory(dir / "target");
    reopen();
    testing::write_file(at("f.json"), "the old content", 0640);
    const ForwardChange change = plan("f.json", after);
    // The leftover is written under "0", the staging name apply uses by default.
    testing::write_file(dir / "stage/0", c.remains, c.mode);
    auto applied = apply(change);
    EXPECT_EQ(applied.has_value(), c.accepted);
    // The stage ends empty either way: a refused leftover has been moved to f.json.kept, beside
    // the file.
    EXPECT_TRUE(stage_files().empty());
    if (c.accepted) {
      EXPECT_EQ(target_files(), (Files{{"f.json", file_entry(after)}}));
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message.find("kept at \"f.json.kept\""), std::string::npos) << applied.error().message;
    // 416 is 0640 in decimal, the untouched before state; the kept entry keeps its own mode and
    // bytes.
    EXPECT_EQ(target_files(), (Files{{"f.json", "mode 416: the old content"},
                                     {"f.json.kept", "mode " + std::to_string(c.mode) + ": " + c.remains}}));
    // With the leftover kept aside, a rerun of the same change succeeds.
    ASSERT_TRUE(apply(change));
    EXPECT_EQ(target_files().at("f.json"), file_entry(after));
  }
}

// A write into the file between the look and the swap: the swap exchanges
// the staged file in, finds the write in what came out, and puts it back;
// a removal moves the file aside, finds it, and puts it back. Nothing of
// the change is left in place and the staging directory ends empty.
TEST_F(ApplyChange, AWriteBetweenTheLookAndTheSwapIsPutBackAndAnswered) {
  struct Case {
    std::string name;
    std::optional<FileContent> after;
  };
  const std::vector<Case> cases = {
      {"replace", content("{\"replaced\":1}", 0600)},
      {"remove", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directory(dir / "target");
    reopen();
    testing::write_file(at("a/settings.json"), "{\"old\":1}", 0644);
    const ForwardChange change = plan("a/settings.json", c.after);
    std::optional<PathDifference> difference;
    {
      // The swap is the change's one rename; the write lands just before it.
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook,
                                          .hook = [&] {
                                            testing::write_file(at("a/settings.json"), "{\"old\":1}typed", 0644);
                                          }});
      // Unlike apply_change, this call returns success carrying a PathDifference when it finds the
      // file changed under it.
      auto applied = apply_change_or_difference(base.get(), staging.get(), "0", change);
      ASSERT_TRUE(applied) << applied.error().message;
      // No pending fault means the hook really ran.
      EXPECT_FALSE(os::fault_pending());
      difference = *applied;
    }
    // Both the replace and the remove case must report a bytes difference on the same path.
    EXPECT_EQ(difference, (PathDifference{.path = "a/settings.json", .change = PathChange::bytes}));
    // 420 is 0644 in decimal; the typed write survives with the file's original mode.
    EXPECT_EQ(target_files(), (Files{{"a/settings.json", "mode 420: {\"old\":1}typed"}}));
    EXPECT_TRUE(stage_files().empty());
  }
}

// stage/0 is a link to a file outside the stage and stage/1 is a FIFO. Apply under either name
// must fail with the bare journal message and return instead of blocking on the FIFO, leave the
// victim's bytes alone and create nothing in the target.
TEST_F(ApplyChange, NeverFollowsOrBlocksOnTheStagingName) {
  testing::write_file(dir / "victim", "victim", 0644);
  testing::make_link(dir / "victim", dir / "stage/0");
  testing::make_fifo(dir / "stage/1");
  const ForwardChange change = plan("f.json", content("new", 0644));
  for (const std::string name : {"0", "1"}) {
    auto applied = apply(change, name);
    ASSERT_FALSE(applied) << name;
    EXPECT_EQ(applied.error().message, kForwardJournalErrorMessage);
  }
  EXPECT_EQ(testing::read_file(dir / "victim"), "victim");
  EXPECT_TRUE(target_files().empty());
}

// A change's scenario for the fault and crash runs: how the target starts,
// and the change planned on it.
struct Scenario {
  // prepare builds the target's before state, path is the planned path, and a nullopt after means
  // deletion.
  std::string name;
  std::function<void(ApplyChange&)> prepare;
  std::string path;
  std::optional<FileContent> after;
};

// The create scenario must make both x and x/y, and its 0444 mode makes the result read-only.
std::vector<Scenario> fault_scenarios() {
  return {
      {"create beneath new parents", [](ApplyChange&) {}, "x/y/new.json", content("{\"created\":1}", 0444)},
      {"replace", [](ApplyChange& f) { testing::write_file(f.at("a/settings.json"), "{\"old\":1}", 0644); },
       "a/settings.json", content("{\"replaced\":[1,2,3]}", 0600)},
      {"delete", [](ApplyChange& f) { testing::write_file(f.at("a/old.json"), "old", 0644); }, "a/old.json",
       std::nullopt},
  };
}

// before_files is set by each reset, and after_files derives the expected clean result from it.
class ApplyChangeFaults : public ApplyChange {
 protected:
  // Fresh target and staging directories in the scenario's before state;
  // returns the planned change.
  ForwardChange reset(const Scenario& s) {
    // Both directories are rebuilt so no leftover from a faulted run reaches the next one.
    fresh_directory(dir / "target");
    fresh_directory(dir / "stage");
    reopen();
    s.prepare(*this);
    before_files = target_files();
    return plan(s.path, s.after);
  }

  // What the target must hold after a clean run.
  Files after_files(const Scenario& s) const {
    // For example, "delete" turns {a/old.json} into an empty map, and "create" adds x/y/new.json
    // as "mode 292: ...", 0444 in decimal.
    Files files = before_files;
    if (s.after) {
      files[s.path] = file_entry(*s.after);
    } else {
      files.erase(s.path);
    }
    return files;
  }

  Files before_files;
};

// Counts the layer calls of a clean apply, then for each n from 1 to that count fails the nth call
// of any kind.
TEST_F(ApplyChangeFaults, AFailureAtAnyCallLeavesBeforeOrAfterAndARerunFinishes) {
  for (const Scenario& s : fault_scenarios()) {
    ForwardChange change = reset(s);
    const std::uint64_t start = os::layer_call_count();
    ASSERT_TRUE(apply(change)) << s.name;
    const std::uint64_t calls = os::layer_call_count() - start;
    const Files after = after_files(s);
    ASSERT_EQ(target_files(), after) << s.name;
    int failed = 0;
    for (std::uint64_t n = 1; n <= calls; ++n) {
      change = reset(s);
      bool done = false;
      {
        // The fault is scoped so that it is disarmed before the checks and the rerun.
        os::ScopedFault fault(os::FaultPlan{.call = os::Call::any, .nth = n});
        done = apply(change).has_value();
      }
      failed += done ? 0 : 1;
      const Files now = target_files();
      if (done) {
        // A run that reports success despite the fault must have reached the after state; a failed
        // run must show either the before or the after state.
        ASSERT_EQ(now, after) << s.name << ": fault at call " << n << " of " << calls << " reported success";
      } else {
        ASSERT_TRUE(now == before_files || now == after) << s.name << ": fault at call " << n << " of " << calls;
      }
      // The unfaulted rerun must finish from wherever the faulted run stopped and leave the stage
      // empty.
      auto rerun = apply(change);
      ASSERT_TRUE(rerun) << s.name << ": rerun after a fault at call " << n << ": " << rerun.error().message;
      ASSERT_EQ(target_files(), after) << s.name << ": rerun after a fault at call " << n;
      ASSERT_TRUE(stage_files().empty()) << s.name << ": rerun after a fault at call " << n;
    }
    // failed equal to calls requires every injected failure to surface as an error, so a run that
    // swallowed one is caught even though its state checks passed.
    EXPECT_EQ(failed, static_cast<int>(calls)) << s.name << ": every call of the change is checked";
  }
}

// Same sweep as the failure test, but the nth call ends a forked child process, so nothing after
// it runs.
TEST_F(ApplyChangeFaults, ACrashAtAnyCallLeavesBeforeOrAfterAndARerunFinishes) {
  for (const Scenario& s : fault_scenarios()) {
    ForwardChange change = reset(s);
    const std::uint64_t start = os::layer_call_count();
    ASSERT_TRUE(apply(change)) << s.name;
    const std::uint64_t calls = os::layer_call_count() - start;
    const Files after = after_files(s);
    int crashed = 0;
    for (std::uint64_t n = 1; n <= calls; ++n) {
      change = reset(s);
      // Flushing before fork keeps buffered output from being written by both the parent and the
      // child.
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The fault is armed only in the child; _exit ends it without running exit handlers or
        // flushing stdio buffers it shares with the parent.
        os::arm_fault(os::FaultPlan{.call = os::Call::any, .nth = n, .action = os::FaultAction::exit_process});
        _exit(apply(change) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << s.name;
      // Exit status 86 differs from the 0 or 1 that _exit gives when apply returns, so it proves
      // the process ended at call n.
      ASSERT_EQ(WEXITSTATUS(status), 86) << s.name << ": the crash at call " << n << " did not happen";
      ++crashed;
      const Files now = target_files();
      ASSERT_TRUE(now == before_files || now == after) << s.name << ": crash at call " << n << " of " << calls;
      auto rerun = apply(change);
      ASSERT_TRUE(rerun) << s.name << ": rerun after a crash at call " << n << ": " << rerun.error().message;
      ASSERT_EQ(target_files(), after) << s.name << ": rerun after a crash at call " << n;
      ASSERT_TRUE(stage_files().empty()) << s.name << ": rerun after a crash at call " << n;
    }
    EXPECT_EQ(crashed, static_cast<int>(calls)) << s.name;
  }
}

}  // namespace
}  // namespace vss::forward
