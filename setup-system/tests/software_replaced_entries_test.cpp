// Entries of another kind where the prefix holds a folder of its own, taken
// up as a person would (each printed line through /bin/sh, then the same
// command): bin replaced by a file or a link, the operation's stage replaced
// by a file or a link or given a file or folder of the person's beside
// package/, and a version folder moved out of the prefix with a link to it
// left in its place. Each ends with nothing pending, launch running the
// version the operation named (or the one before, when withdrawn), and the
// person's bytes in the prefix. Last, a rollback away from a version whose
// tree lost its program, with no kill at all.
//
// CI takes one kill point for each operation, meeting one change in turn
// (the stage's changes a few points while the stage stands);
// VSS_CRASH_CHANGES=1 takes every point that changes the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "software_person_between_runs.hpp"

namespace vss::person_between_runs {
namespace {

// What stands at `path` moved out of the way, leaving the name free.
void clear(const std::string& path) { fs::remove_all(path); }

// bin replaced by a regular file of the person's, or by a link to one
// outside the prefix.
std::vector<Change> replaced_bin_changes() {
  return {
      {"bin replaced by a file of the person's",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(fs::symlink_status(s.at("bin")))) return std::nullopt;
         clear(s.at("bin"));
         testing::write_file(s.at("bin"), kNote, 0644);
         return kNote;
       }},
      {"bin replaced by a link to a file outside the prefix",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(fs::symlink_status(s.at("bin")))) return std::nullopt;
         clear(s.at("bin"));
         testing::write_file(s.scratch("my-bin"), kNote, 0644);
         testing::make_link(s.scratch("my-bin"), s.at("bin"));
         return std::nullopt;
       }},
  };
}

// The operation's stage, when one stands, as a path of the prefix ("" for
// none).
std::string stage_of(const SoftwareScratch& s) {
  if (!fs::is_directory(fs::symlink_status(s.prefix()))) return "";
  const std::string stage = only_name_starting(s.prefix(), ".incoming-vexlor-");
  return stage.empty() || !fs::is_directory(fs::symlink_status(s.at(stage))) ? "" : s.at(stage);
}

// The stage replaced by a file or a link, or a file or a folder of the
// person's put at its top beside package/. Each change runs only where a
// stage stands; `met` counts the runs that found one.
std::vector<Change> stage_changes(int& met) {
  using OnStage = std::function<std::optional<std::string>(const SoftwareScratch&, const std::string&)>;
  const auto on_stage = [&met](OnStage change) {
    return [&met, change](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
      const std::string stage = stage_of(s);
      if (stage.empty()) return std::nullopt;
      ++met;
      return change(s, stage);
    };
  };
  return {
      {"the stage replaced by a file",
       on_stage([](const SoftwareScratch&, const std::string& stage) -> std::optional<std::string> {
         clear(stage);
         testing::write_file(stage, kNote, 0644);
         return kNote;
       })},
      {"the stage replaced by a link to a folder outside the prefix",
       on_stage([](const SoftwareScratch& s, const std::string& stage) -> std::optional<std::string> {
         clear(stage);
         testing::make_dir(s.scratch("my-stage"));
         testing::make_link(s.scratch("my-stage"), stage);
         return std::nullopt;
       })},
      {"a file put at the stage's top",
       on_stage([](const SoftwareScratch&, const std::string& stage) -> std::optional<std::string> {
         testing::write_file(stage + "/NOTES.txt", kNote, 0644);
         return kNote;
       })},
      {"a folder put at the stage's top",
       on_stage([](const SoftwareScratch&, const std::string& stage) -> std::optional<std::string> {
         testing::make_dir(stage + "/mine");
         testing::write_file(stage + "/mine/NOTES.txt", kNote, 0644);
         return kNote;
       })},
  };
}

// A version folder moved out of the prefix and a link to where it went
// left in its place, as a person keeps a large folder on another disk.
std::vector<Change> version_moved_out_changes() {
  const auto move_out = [](const SoftwareScratch& s, const std::string& version) {
    const std::string folder = s.at(version);
    if (!fs::is_directory(fs::symlink_status(folder))) return;
    fs::rename(folder, s.scratch("elsewhere-" + version));
    testing::make_link(s.scratch("elsewhere-" + version), folder);
  };
  return {
      {"the operation's version folder moved out of the prefix and linked back",
       [move_out](const SoftwareScratch& s, const Operation& op) {
         move_out(s, op.own_version);
         return std::optional<std::string>();
       }},
      {"the other version's folder moved out of the prefix and linked back",
       [move_out](const SoftwareScratch& s, const Operation& op) {
         move_out(s, op.other_version);
         return std::optional<std::string>();
       }},
  };
}

// The operations that fill a stage: both installs, the update and the
// reinstall.
std::vector<Operation> operations_with_a_stage() {
  std::vector<Operation> staged;
  for (Operation& op : operations_with_absent_prefix()) {
    if (op.request && op.name != "removal") staged.push_back(std::move(op));
  }
  return staged;
}

// bin replaced by a file or a link after a kill: the refusal names it with
// the line that moves it aside, after which the same command makes bin
// again and finishes. A version folder moved out of the prefix and linked
// back: the printed line moves the link aside, and every command the
// replies then name (the install that puts the version back) works, to the
// end. One table, so that each operation is traced once.
TEST(ReplacedEntries, BinOrAVersionFolderReplacedEndsByThePrintedLines) {
  std::vector<Change> table = replaced_bin_changes();
  for (Change& change : version_moved_out_changes()) table.push_back(std::move(change));
  // CI: each operation meets one change in turn, at one point spread over
  // the run by the pair's index.
  const auto one_change_each = [](const std::vector<os::TracedCall>& calls, std::size_t pair, std::size_t pairs,
                                  std::size_t change_count) {
    if (testing::full_loop()) return points_for(calls, pair, pairs, change_count);
    const std::vector<std::uint64_t> changing = changing_calls(calls);
    if (pair % change_count != (pair / change_count) % change_count || changing.empty()) {
      return std::vector<std::uint64_t>();
    }
    return std::vector<std::uint64_t>{changing[(2 * pair + 1) * changing.size() / (2 * pairs)]};
  };
  EXPECT_GT(kill_change_and_take_up(operations(), table, one_change_each), 0);
}

// The stage replaced, or given an entry of the person's at its top: named,
// moved aside by the printed line or kept by the operation, after which the
// same command finishes. CI kills each operation, for a third of the changes,
// at one point while its stage stands; the full loop at every point that
// changes the disk.
TEST(ReplacedEntries, AStageReplacedOrGivenAnEntryEndsByThePrintedLines) {
  const TestPinsDescriptor descriptor;
  int met = 0;
  const std::vector<Change> table = stage_changes(met);
  int ended = 0;
  const std::vector<Operation> ops = operations_with_a_stage();
  for (std::size_t o = 0; o < ops.size(); ++o) {
    const Operation& op = ops[o];
    const std::vector<os::TracedCall> calls = trace_clean_run(descriptor, op);
    const std::vector<std::uint64_t> changing = changing_calls(calls);
    ASSERT_FALSE(changing.empty()) << op.name;
    for (std::size_t c = 0; c < table.size(); ++c) {
      std::vector<std::uint64_t> points;
      if (testing::full_loop()) {
        points = testing::kill_points(calls, 1);
      } else if ((o + c) % 3 == 0) {
        // Each change meets a third of the operations, each at a point where
        // the stage stands (from about a third of the run to its end).
        const std::size_t tenth = 4 + (o + c / 2) % 3;
        points.push_back(changing[tenth * changing.size() / 10]);
      }
      for (const std::uint64_t point : points) {
        if (kill_change_and_take_up_at(descriptor, op, table[c], point)) ++ended;
      }
    }
  }
  EXPECT_GT(ended, 0);
  EXPECT_GT(met, 0) << "no kill point left a stage to change";
}

// The version bin exposes lost its program (or its package folder, or had
// its program edited), with no kill: a rollback to the version before goes
// on, as it switches away from that tree, and launch then runs it.
TEST(ReplacedEntries, ARollbackAwayFromAVersionWhoseTreeChangedGoesOn) {
  struct Damage {
    std::string name;
    std::function<std::optional<std::string>(const SoftwareScratch&)> make;
  };
  const std::vector<Damage> damages = {
      {"its program deleted",
       [](const SoftwareScratch& s) {
         fs::remove(s.at(std::string(kPrevious) + "/package/vexlor"));
         return std::optional<std::string>();
       }},
      {"its package folder deleted",
       [](const SoftwareScratch& s) {
         fs::remove_all(s.at(std::string(kPrevious) + "/package"));
         return std::optional<std::string>();
       }},
      {"its program edited",
       [](const SoftwareScratch& s) {
         const std::string executable = s.at(std::string(kPrevious) + "/package/vexlor");
         const std::string edited = testing::read_file(executable) + "echo MY PATCH\n";
         testing::write_file(executable, edited, 0755);
         return std::optional<std::string>(edited);
       }},
  };
  const Operation rollback = operations().back();
  ASSERT_EQ(rollback.name, "rollback");
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    SoftwareScratch s;
    rollback.set_up(s);
    ASSERT_EQ(launched(s), "vexlor " + std::string(kPrevious) + "\n");
    const std::optional<std::string> mine = damage.make(s);
    EXPECT_EQ(take_up(s, rollback, std::nullopt), "finished");
    EXPECT_EQ(s.sql("SELECT count(*) FROM records WHERE kind != 'receipt';"), "0\n");
    EXPECT_EQ(launched(s), "vexlor " + std::string(kCurrent) + "\n");
    if (mine) {
      EXPECT_TRUE(holds_bytes(s.prefix(), *mine)) << "the person's bytes are gone";
    }
  }
}

}  // namespace
}  // namespace vss::person_between_runs
