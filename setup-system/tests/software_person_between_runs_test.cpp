// A software operation killed part way, then a person changes the prefix
// before the next run: install, update, removal, rollback and reinstall are
// each killed at a point of their run, a change of a table is made, and the
// run is taken up again as a person would, running each printed line through
// /bin/sh (and planning and applying a reinstall a reply names), at most
// four steps. It ends finished or withdrawn with nothing
// pending, launch runs the version the operation named (or the one before,
// when withdrawn), and the person's bytes are still in the prefix, where
// they put them or where the printed line moved them. A second table makes
// bin, the operation's version tree or the prefix an install made a link to
// the folder moved beside it, over the same operations and an install into
// a prefix that was not there; a third makes bin's version file or manifest
// a link out of the prefix; a fourth deletes bin and makes it again on the
// inode number it had, by the person's hand or by the next run's. Last, an
// update stopped while it fills its stage meets a note put there and an
// apply refused for its artifact.
//
// CI takes one kill point for every third pair of operation and change,
// spread over the run; VSS_CRASH_CHANGES=1 takes every point that changes the disk for every
// pair (with VSS_CRASH_STRIDE/VSS_CRASH_FIRST sharing them between
// processes), which runs for a long while under the sanitizers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "software_person_between_runs.hpp"

namespace vss::person_between_runs {
namespace {

constexpr char kEdit[] = "echo MY PATCH\n";

void write_where_a_folder_stands(const std::string& path, const std::string& bytes) {
  if (fs::is_directory(fs::path(path).parent_path())) testing::write_file(path, bytes, 0644);
}

// A note of the person's put into the installation's stage, when there is
// one, beside what the extraction wrote.
std::optional<std::string> put_file_into_stage(const SoftwareScratch& s) {
  if (!fs::is_directory(s.prefix())) return std::nullopt;
  const std::string stage = only_name_starting(s.prefix(), ".incoming-vexlor-");
  if (stage.empty() || !fs::is_directory(fs::symlink_status(s.at(stage)))) return std::nullopt;
  const std::string inside = fs::is_directory(s.at(stage + "/package")) ? stage + "/package" : stage;
  testing::write_file(s.at(inside + "/NOTES.txt"), kNote, 0644);
  return kNote;
}

constexpr std::size_t kChangeCount = 10;

std::vector<Change> changes() {
  return {
      {"a file at the top level",
       [](const SoftwareScratch& s, const Operation&) {
         testing::write_file(s.at("NOTES.txt"), kNote, 0644);
         return std::optional<std::string>(kNote);
       }},
      {"a file in bin beside the command",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(s.at("bin"))) return std::nullopt;
         testing::write_file(s.at("bin/notes.txt"), kNote, 0644);
         return kNote;
       }},
      {"a file in the other version's tree",
       [](const SoftwareScratch& s, const Operation& op) -> std::optional<std::string> {
         if (!fs::is_directory(s.at(op.other_version))) return std::nullopt;
         write_where_a_folder_stands(s.at(op.other_version + "/NOTES.txt"), kNote);
         return kNote;
       }},
      {"the operation's own version tree edited",
       [](const SoftwareScratch& s, const Operation& op) -> std::optional<std::string> {
         const std::string executable = s.at(op.own_version + "/package/vexlor");
         if (!fs::is_regular_file(fs::symlink_status(executable))) return std::nullopt;
         const std::string edited = testing::read_file(executable) + kEdit;
         testing::write_file(executable, edited, 0755);
         return edited;
       }},
      {"bin/vexlor replaced by a file of the person's",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(s.at("bin"))) return std::nullopt;
         fs::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor"), kMine, 0755);
         return kMine;
       }},
      {"the same link put back at bin/vexlor by hand",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_symlink(s.at("bin/vexlor"))) return std::nullopt;
         const fs::path target = fs::read_symlink(s.at("bin/vexlor"));
         // A file made between the two takes the old inode.
         fs::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/.hold"), "", 0644);
         testing::make_link(target.string(), s.at("bin/vexlor"));
         fs::remove(s.at("bin/.hold"));
         return std::nullopt;
       }},
      {"the prefix's mode changed",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         struct stat st {};
         if (::stat(s.prefix().c_str(), &st) == 0) ::chmod(s.prefix().c_str(), (st.st_mode & 07777) == 0700 ? 0755 : 0700);
         return std::nullopt;
       }},
      {"bin's mode changed",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (fs::is_directory(s.at("bin"))) ::chmod(s.at("bin").c_str(), 0700);
         return std::nullopt;
       }},
      // Changes a person cannot undo, and a file in the operation's own stage.
      {"the program deleted from the operation's own version tree",
       [](const SoftwareScratch& s, const Operation& op) -> std::optional<std::string> {
         const std::string executable = s.at(op.own_version + "/package/vexlor");
         if (fs::is_regular_file(fs::symlink_status(executable))) fs::remove(executable);
         return std::nullopt;
       }},
      {"a file put into the installation's stage",
       [](const SoftwareScratch& s, const Operation&) { return put_file_into_stage(s); }},
  };
}

// A folder of the prefix moved to `moved` and a link to it left in its
// place, as a person keeps a folder elsewhere.
bool move_and_link_back(const std::string& folder, const std::string& moved) {
  if (!fs::is_directory(fs::symlink_status(folder))) return false;
  fs::rename(folder, moved);
  testing::make_link(fs::path(moved).filename().string(), folder);
  return true;
}

// bin, the operation's own version tree or the prefix itself made a link
// to the folder moved beside it.
std::vector<Change> linked_folder_changes() {
  return {
      {"bin made a link to the folder moved beside it",
       [](const SoftwareScratch& s, const Operation&) {
         move_and_link_back(s.at("bin"), s.at("mybin"));
         return std::optional<std::string>();
       }},
      {"the operation's version tree made a link to the folder moved beside it",
       [](const SoftwareScratch& s, const Operation& op) {
         move_and_link_back(s.at(op.own_version), s.at("my-" + op.own_version));
         return std::optional<std::string>();
       }},
      {"the prefix an install made moved and linked back",
       [](const SoftwareScratch& s, const Operation& op) {
         if (op.name == kAbsentPrefixInstall) move_and_link_back(s.prefix(), s.prefix() + "-moved");
         return std::optional<std::string>();
       }},
  };
}

// A file of bin's set copied out of the prefix and a link to the copy left
// in its place, as `ln -sf` of a person's own version file does.
bool link_out_of_prefix(const SoftwareScratch& s, const std::string& name) {
  const std::string path = s.at("bin/" + name);
  if (!fs::is_regular_file(fs::symlink_status(path))) return false;
  const std::string outside = (fs::path(s.prefix()).parent_path() / ("my" + name)).string();
  testing::write_file(outside, testing::read_file(path), 0644);
  fs::remove(path);
  testing::make_link(outside, path);
  return true;
}

// The version file or the manifest in bin made a link to a file outside the
// prefix.
std::vector<Change> linked_bin_file_changes() {
  return {
      {"the bin version file made a link",
       [](const SoftwareScratch& s, const Operation&) {
         link_out_of_prefix(s, ".vexlor.version");
         return std::optional<std::string>();
       }},
      {"the bin manifest made a link",
       [](const SoftwareScratch& s, const Operation&) {
         link_out_of_prefix(s, ".vexlor.manifest.json");
         return std::optional<std::string>();
       }},
  };
}

// bin deleted, or deleted and made again (empty, or with a note in it), as
// a person clears a folder they take for their own.
std::vector<Change> deleted_bin_changes() {
  return {
      {"bin deleted",
       [](const SoftwareScratch& s, const Operation&) {
         if (fs::is_directory(fs::symlink_status(s.at("bin")))) fs::remove_all(s.at("bin"));
         return std::optional<std::string>();
       }},
      {"bin deleted and made again empty",
       [](const SoftwareScratch& s, const Operation&) {
         if (fs::is_directory(fs::symlink_status(s.at("bin")))) {
           fs::remove_all(s.at("bin"));
           testing::make_dir(s.at("bin"));
         }
         return std::optional<std::string>();
       }},
      {"bin deleted and made again with a note of the person's in it",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(fs::symlink_status(s.at("bin")))) return std::nullopt;
         fs::remove_all(s.at("bin"));
         testing::make_dir(s.at("bin"));
         testing::write_file(s.at("bin/notes.txt"), kNote, 0644);
         return kNote;
       }},
  };
}

// Device and inode number of the folder at `path` (zeros when there is none).
std::pair<dev_t, ino_t> folder_number(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino};
}

// Whether the file system of `scratch` hands the number of a folder just
// removed to the next one made in its place: ext4 does at once, tmpfs never.
bool hands_numbers_back(const SoftwareScratch& s) {
  const std::string probe = s.scratch("number-probe");
  testing::make_dir(probe);
  const auto before = folder_number(probe);
  fs::remove(probe);
  testing::make_dir(probe);
  const bool same = folder_number(probe) == before;
  fs::remove(probe);
  return same;
}

// bin deleted and made again empty on the inode number it had, as `rm -r
// bin && mkdir bin` often leaves it. Where the file system hands numbers
// back (ext4), bin is deleted and made again until the new folder carries
// the old number, a few tries, each folder with another number held aside
// meanwhile so the next try gets another one. Where it never does (tmpfs,
// where the suite's scratch usually is), bin is emptied where it stands,
// which leaves the program the very same thing to see: a folder at bin with
// the old device and inode and none of its entries. On ext4 another
// process may take the freed number first (about one time in fifty here,
// beside other suites), and bin then stands on another number, as in
// "bin deleted and made again empty".
void make_bin_again_on_its_number(const SoftwareScratch& s) {
  const std::string bin = s.at("bin");
  const auto before = folder_number(bin);
  if (!hands_numbers_back(s)) {
    for (const auto& entry : fs::directory_iterator(bin)) fs::remove_all(entry.path());
  } else {
    fs::remove_all(bin);
    std::vector<std::string> held;
    for (int tries = 0; tries < 64; ++tries) {
      testing::make_dir(bin);
      if (folder_number(bin) == before) break;
      held.push_back(s.scratch("held-number-" + std::to_string(tries)));
      fs::rename(bin, held.back());
    }
    for (const std::string& folder : held) fs::remove(folder);
    if (!fs::exists(bin)) testing::make_dir(bin);
  }
}

// bin deleted and made again on the number it had, empty or with a note of
// the person's in it.
std::vector<Change> bin_made_again_on_its_number_changes() {
  return {
      {"bin deleted and made again empty on its old inode number",
       [](const SoftwareScratch& s, const Operation&) {
         if (fs::is_directory(fs::symlink_status(s.at("bin")))) make_bin_again_on_its_number(s);
         return std::optional<std::string>();
       }},
      {"bin deleted and made again on its old inode number with a note of the person's in it",
       [](const SoftwareScratch& s, const Operation&) -> std::optional<std::string> {
         if (!fs::is_directory(fs::symlink_status(s.at("bin")))) return std::nullopt;
         make_bin_again_on_its_number(s);
         testing::write_file(s.at("bin/notes.txt"), kNote, 0644);
         return kNote;
       }},
  };
}

TEST(PersonBetweenRuns, AKilledOperationMeetsAPersonsChangeAndEndsByItsPrintedLines) {
  const std::vector<Change> table = changes();
  ASSERT_EQ(table.size(), kChangeCount);
  EXPECT_GT(kill_change_and_take_up(operations(), table), 0);
}

// bin, the operation's version tree or the prefix an install made, moved and
// a link to it left in its place: the refusal names the link with the line
// that puts the folder back, after which the same command finishes.
TEST(PersonBetweenRuns, AFolderMadeALinkToItselfMovedIsPutBackByThePrintedLine) {
  EXPECT_GT(kill_change_and_take_up(operations_with_absent_prefix(), linked_folder_changes()), 0);
}

// The version file or manifest in bin made a link: the refusal (or launch,
// once the operation has finished) names the link with the line that moves
// the set out of bin, after which the same command, or the reinstall launch
// then names, finishes.
TEST(PersonBetweenRuns, ABinFileMadeALinkIsMovedOutByThePrintedLine) {
  EXPECT_GT(kill_change_and_take_up(operations(), linked_bin_file_changes()), 0);
}

// bin deleted, or deleted and made again: the same command makes it again
// and finishes, once a folder holding the person's note is moved aside by
// the line its refusal prints.
TEST(PersonBetweenRuns, ADeletedBinIsMadeAgainByTheSameCommand) {
  EXPECT_GT(kill_change_and_take_up(operations(), deleted_bin_changes()), 0);
}

// A reinstall over a command the person replaced keeps the replaced set
// aside in a folder of the prefix while it puts the pinned bytes back; bin
// deleted, or deleted and made again, while the set is aside is made again
// like any other, the set going back into it when the reinstall is withdrawn.
// CI kills the reinstall at points spread over the last half of its run,
// where the set is moved aside and the new one exposed.
TEST(PersonBetweenRuns, ADeletedBinWhileTheReplacedSetIsKeptAsideIsMadeAgain) {
  const Operation reinstall_over_mine = {
      "reinstall over a command the person replaced", kCurrent, kPrevious, kCurrent, "",
      [](SoftwareScratch& s) {
        install(s, "set_up_1", kCurrent);
        fs::remove(s.at("bin/vexlor"));
        testing::write_file(s.at("bin/vexlor"), kMine, 0755);
      },
      [](SoftwareScratch& s) {
        return Request{s.plan("software_install", "op", kCurrent), {artifact_of(kCurrent)}};
      }};
  const auto last_half = [](const std::vector<os::TracedCall>& calls, std::size_t pair, std::size_t,
                            std::size_t) {
    if (testing::full_loop()) return testing::kill_points(calls, 1);
    const std::vector<std::uint64_t> changing = changing_calls(calls);
    std::vector<std::uint64_t> points;
    for (std::size_t twentieth = 10 + pair; twentieth < 20; twentieth += 3) {
      points.push_back(changing[twentieth * changing.size() / 20]);
    }
    return points;
  };
  EXPECT_GT(kill_change_and_take_up({reinstall_over_mine}, deleted_bin_changes(), last_half), 0);
}

// The points where a bin made again matters most: the commits of the
// records around the switch of bin (its preparation, each incoming entry
// made, written and sealed, the renames, the record deleted), each a state
// of its own between two calls that change a name. The switch's link is the
// only one a run makes; CI takes, for every other pair (each operation meets
// a change of the table in turn), one of the writes and syncs among the
// hundred calls before it and the fifty after, spread by the pair's index;
// the full loop every point that changes the disk.
std::vector<std::uint64_t> points_at_records_commits(const std::vector<os::TracedCall>& calls, std::size_t pair,
                                                     std::size_t pairs, std::size_t change_count) {
  if (testing::full_loop()) return testing::kill_points(calls, 1);
  if (change_count > 1 && pair % 2 != (pair / change_count) % 2) return {};
  const auto link = std::ranges::find_if(calls, [](const os::TracedCall& call) { return call.call == os::Call::symlink; });
  if (link == calls.end()) return {};
  const std::size_t at = static_cast<std::size_t>(link - calls.begin());
  std::vector<std::uint64_t> commits;
  for (std::size_t n = at > 100 ? at - 100 : 0; n < std::min(calls.size(), at + 50); ++n) {
    if (calls[n].call == os::Call::write || calls[n].call == os::Call::fsync) commits.push_back(n + 1);
  }
  if (commits.empty()) return {};
  return {commits[(2 * pair + 1) * commits.size() / (2 * pairs)]};
}

// bin deleted and made again on the inode number it had, after each
// operation was killed: a folder carrying the old number is no proof of the
// old folder, and the records of what bin held tell it from the program's.
// Empty, the same command makes bin again and finishes; with the person's
// note in it, the refusal prints the line that moves it aside, after which
// the same command finishes.
TEST(PersonBetweenRuns, BinMadeAgainOnItsOldNumberIsToldByWhatItHolds) {
  EXPECT_GT(kill_change_and_take_up(operations(), bin_made_again_on_its_number_changes(), points_at_records_commits),
            0);
}

// The run in a child with `plan` armed: its exit status as run_once's.
int run_with_plan(const TestPinsDescriptor& descriptor, SoftwareScratch& s, const Operation& op,
                  const std::optional<Request>& request, const os::FaultPlan& plan) {
  if (!request) {
    const int status = rollback_in_child(s.prefix(), op.own_version, plan, true);
    return status == 0 ? kCompleted : status;
  }
  return apply_software_in_child(descriptor.get(), s, *request, plan);
}

// Arms, for the first mkdir made while bin is gone (the program making it
// again), a swap just after it: the folder the program made is removed and
// `old`, the deleted bin kept out of the prefix and emptied, takes its
// place. The program then holds a new, empty bin carrying the very number
// the records name, as a file system that hands a freed number to the next
// folder (ext4) gives it, on any file system.
os::FaultPlan hand_the_old_number_back(const std::string& bin, const std::string& old) {
  const auto swap = [bin, old] {
    fs::remove(bin);
    fs::rename(old, bin);
  };
  // Lives as long as a plan holds it: each plan re-armed holds the next.
  auto at_mkdir = std::make_shared<std::function<void()>>();
  *at_mkdir = [bin, swap, weak = std::weak_ptr(at_mkdir)] {
    if (fs::exists(fs::symlink_status(bin))) {
      os::arm_fault(os::FaultPlan{
          .call = os::Call::mkdir, .action = os::FaultAction::run_hook, .hook = [self = weak.lock()] { (*self)(); }});
      return;
    }
    os::arm_fault(os::FaultPlan{.call = os::Call::any, .action = os::FaultAction::run_hook, .hook = swap});
  };
  return os::FaultPlan{.call = os::Call::mkdir, .action = os::FaultAction::run_hook,
                       .hook = [at_mkdir] { (*at_mkdir)(); }};
}

// Each operation killed, bin deleted, and the folder the next run makes in
// its place given the old folder's number: the records still name that
// number, and the switch prepared in the old folder must begin again all
// the same. The run then finishes, or is taken up as a person would (one
// killed before its admission is withdrawn: the plan no longer fits).
TEST(PersonBetweenRuns, ABinTheProgramMakesAgainOnTheOldNumberIsANewFolder) {
  const TestPinsDescriptor descriptor;
  int ended = 0;
  const std::vector<Operation> ops = operations();
  for (std::size_t o = 0; o < ops.size(); ++o) {
    const Operation& op = ops[o];
    if (op.name == "removal") continue;  // it never writes into bin
    const std::vector<os::TracedCall> calls = trace_clean_run(descriptor, op);
    for (const std::uint64_t point : points_at_records_commits(calls, o, ops.size(), 1)) {
      SCOPED_TRACE(op.name + " killed at call " + std::to_string(point) + ", bin deleted, made again on its number");
      SoftwareScratch s;
      op.set_up(s);
      const std::optional<Request> request = op.request ? std::optional(op.request(s)) : std::nullopt;
      if (run_once(descriptor, s, op, request, point) != kFaultExit) continue;
      if (!fs::is_directory(fs::symlink_status(s.at("bin")))) continue;
      ++ended;
      const std::string old = s.scratch("deleted-bin");
      fs::rename(s.at("bin"), old);
      for (const auto& entry : fs::directory_iterator(old)) fs::remove_all(entry.path());
      const auto number = folder_number(old);
      const int status = run_with_plan(descriptor, s, op, request, hand_the_old_number_back(s.at("bin"), old));
      EXPECT_TRUE(status == kCompleted || status == 1) << status;
      // A run that made no folder of bin leaves it deleted.
      if (fs::exists(old)) {
        fs::remove_all(old);
      } else {
        EXPECT_EQ(folder_number(s.at("bin")), number);
      }
      take_up_and_check_the_end(s, op, request, std::nullopt);
    }
  }
  EXPECT_GT(ended, 0);
}

// An operation killed, bin deleted, then the run that makes bin again killed
// at each call of its own that changes the disk: the next run takes it up
// and finishes. CI kills each operation three quarters in and its resume at
// two of its first twenty such calls (where bin is made again and the
// records are written anew), other ones for each operation; the full loop
// also kills the operation halfway and nine tenths in, and the resume at
// every such call.
TEST(PersonBetweenRuns, MakingADeletedBinAgainKilledIsTakenUpByTheNextRun) {
  const TestPinsDescriptor descriptor;
  const std::vector<std::size_t> hundredths_in = testing::full_loop() ? std::vector<std::size_t>{50, 75, 90}
                                                                       : std::vector<std::size_t>{75};
  int ended = 0;
  std::size_t taken = 0;
  for (const Operation& op : operations()) {
    if (op.name == "removal") continue;  // it never writes into bin
    ++taken;
    const std::vector<std::uint64_t> first_points = changing_calls(trace_clean_run(descriptor, op));
    ASSERT_FALSE(first_points.empty()) << op.name;
    for (const std::size_t hundredths : hundredths_in) {
      const std::uint64_t first = first_points[hundredths * first_points.size() / 100];
      // The operation killed at `first` and bin deleted.
      const auto stopped = [&](SoftwareScratch& s) {
        op.set_up(s);
        const std::optional<Request> request = op.request ? std::optional(op.request(s)) : std::nullopt;
        EXPECT_EQ(run_once(descriptor, s, op, request, first), kFaultExit);
        if (fs::is_directory(fs::symlink_status(s.at("bin")))) fs::remove_all(s.at("bin"));
        return request;
      };
      std::vector<os::TracedCall> resumed;
      {
        SoftwareScratch s;
        const std::optional<Request> request = stopped(s);
        testing::CallTrace trace;
        const int status = run_once(descriptor, s, op, request, std::nullopt);
        resumed = trace.stop();
        // Withdrawn or refused for something else than bin: nothing to kill.
        if (status != kCompleted) continue;
      }
      const std::vector<std::uint64_t> changing = changing_calls(resumed);
      std::vector<std::uint64_t> second_points;
      if (testing::full_loop()) {
        // Shared between processes as the other loops are.
        for (std::size_t at = testing::crash_first() - 1; at < changing.size(); at += testing::crash_stride(1)) {
          second_points.push_back(changing[at]);
        }
      } else {
        for (const std::size_t at : {taken, 8 + 3 * taken}) {
          if (at < changing.size()) second_points.push_back(changing[at]);
        }
      }
      for (const std::uint64_t second : second_points) {
        SCOPED_TRACE(op.name + " killed at call " + std::to_string(first) + ", bin deleted, its resume killed at call " +
                     std::to_string(second));
        SoftwareScratch s;
        const std::optional<Request> request = stopped(s);
        if (run_once(descriptor, s, op, request, second) != kFaultExit) continue;
        ++ended;
        EXPECT_EQ(take_up(s, op, request), "finished");
        EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n");
        EXPECT_EQ(s.sql("SELECT count(*) FROM records WHERE kind != 'receipt';"), "0\n");
        EXPECT_EQ(launched(s), "vexlor " + op.finished_runs + "\n");
      }
    }
  }
  EXPECT_GT(ended, 0);
}

// An update killed while it fills its stage, a note of the person's put into
// that stage, then the same plan applied with another version's artifact:
// refused for the artifact before the stage is read, the update cannot tell
// its own entries from the note, so it leaves the stage as it stands and
// stays pending. The same apply with its own artifact then names the note
// with the line that keeps it, and finishes once that line has run. A few
// kill points spread over the filling of the stage.
TEST(PersonBetweenRuns, AStageIsLeftAsItStandsWhenTheArtifactIsNotAtHand) {
  const TestPinsDescriptor descriptor;
  const Operation op = operations()[1];
  ASSERT_EQ(op.name, "update");
  const std::vector<std::uint64_t> changing = changing_calls(trace_clean_run(descriptor, op));
  ASSERT_FALSE(changing.empty());
  int met = 0;
  for (const int tenth : {3, 4, 5, 6}) {
    const std::uint64_t point = changing[tenth * changing.size() / 10];
    SCOPED_TRACE("update killed at call " + std::to_string(point));
    SoftwareScratch s;
    op.set_up(s);
    const Request request = op.request(s);
    ASSERT_EQ(run_once(descriptor, s, op, request, point), kFaultExit);
    const std::optional<std::string> mine = put_file_into_stage(s);
    if (!mine) continue;
    ++met;
    const auto wrong = run_test_pins(s.apply_arguments(request.plan, {"--software-artifact", artifact_of(op.other_version)}));
    EXPECT_NE(wrong.out.find("\"state\":\"refused\""), std::string::npos) << wrong.out << wrong.err;
    EXPECT_NE(wrong.out.find("stays pending"), std::string::npos) << wrong.out;
    EXPECT_TRUE(holds_bytes(s.prefix(), *mine)) << "the person's note went with the stage";
    EXPECT_EQ(take_up(s, op, request), "finished");
    EXPECT_TRUE(holds_bytes(s.prefix(), *mine)) << "the person's note is gone";
    EXPECT_EQ(launched(s), "vexlor " + op.finished_runs + "\n");
  }
  EXPECT_GT(met, 0) << "no kill point left a stage to put the note into";
}


}  // namespace
}  // namespace vss::person_between_runs
