// A second kill while the same software apply resumes: each scenario's apply
// is ended at a first point, then the same apply run again (the resume) is
// ended at each call that changes a name up to and just past its first
// committed record, and at a few such calls beyond; the same apply then run
// once more must give the clean run's reply and prefix, leave nothing
// beside the prefix, a store that passes integrity_check, and a launch
// chain that, where it passes, leads to a pinned version's bytes.
//
// The first points are the calls of the clean run that change a name (each
// rename, unlink, directory made and link made). CI takes one rename per
// scenario, where the resume goes back over a promotion or a tree kept
// aside, and every other second point up to the commit; VSS_CRASH_STRIDE=1
// takes every one (VSS_CRASH_STRIDE=n with
// VSS_CRASH_FIRST=k shares them between n processes). An install into an
// absent prefix starts from its first rename, once its admission has
// committed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness_runtime/software/launch.hpp"
#include "software_crash_support.hpp"
#include "support/crash_sample.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using namespace software_crash_testing;

// Past the resume's first commit, this many points.
constexpr std::uint64_t kPointsBeyondCommit = 3;

// A rollback journal of the prefix's store, or of a store in a stage
// beside it, is standing.
bool journal_stands(const SoftwareScratch& scratch) {
  const std::string leaf = "/.kelvo-software/records.sqlite3-journal";
  std::error_code error;
  if (fs::exists(scratch.prefix() + leaf, error)) return true;
  for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
    if (entry.path().filename().string().starts_with(".kelvo-prefix-") && fs::exists(entry.path().string() + leaf)) {
      return true;
    }
  }
  return false;
}

// A call of a watched kind: the nth of its kind, and where it came among all
// the run's calls. Runs of the same apply differ by a few reads (a walk of a
// tree takes a file at the digest an earlier walk of the run remembered only
// once its change time has settled against the clock, so how many files are
// read again depends on timing). A kill therefore aims at the nth call of
// the kind, which those reads do not move; the call numbers only put the
// calls of different kinds, watched in different runs, in their order.
struct Point {
  std::uint64_t call = 0;
  os::Call kind = os::Call::any;
  std::uint64_t nth = 0;

  friend auto operator<=>(const Point&, const Point&) = default;
};

// How an apply runs when nothing ends it: its OS calls, the calls of the
// kinds watched, and the call that deletes the journal of its first commit
// (0: none seen). A journal left hot by an earlier kill is rolled back and
// deleted first; that is no commit.
struct Course {
  int status = -1;
  std::uint64_t calls = 0;
  std::uint64_t commit = 0;
  std::set<Point> positions;
};

// Calls that change a name: a kill at any other call leaves the names as a
// kill at the next of these does, and the store's commit is one of them
// (the unlink of its journal; killed there, the journal is left hot).
const std::vector<os::Call> kNameChanges = {os::Call::rename, os::Call::unlink, os::Call::mkdir, os::Call::symlink};

// One unended run of the apply in a child, noting the position of each call
// of `kind` (and, for unlink, the first commit).
Course watch_run(const ProviderDescriptor& descriptor, const SoftwareScratch& scratch, const Request& request,
                 os::Call kind) {
  const int deletions_to_pass = journal_stands(scratch) ? 1 : 0;
  int out[2];
  if (::pipe(out) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(out[0]);
    static std::uint64_t start = 0;
    static std::uint64_t commit = 0;
    static int to_pass = 0;
    static os::Call watched_kind = os::Call::any;
    static const SoftwareScratch* watched = nullptr;
    static std::vector<std::uint64_t> positions;
    static std::function<void()> watch;
    to_pass = deletions_to_pass;
    watched = &scratch;
    watched_kind = kind;
    // Runs before each call of the kind: a journal standing before an
    // unlink is the one the unlink deletes.
    watch = [] {
      positions.push_back(os::layer_call_count() - start);
      if (watched_kind == os::Call::unlink && commit == 0 && journal_stands(*watched)) {
        if (to_pass == 0) {
          commit = positions.back();
        } else {
          --to_pass;
        }
      }
      os::arm_fault({.call = watched_kind, .nth = 1, .action = os::FaultAction::run_hook, .hook = watch});
    };
    os::arm_fault({.call = kind, .nth = 1, .action = os::FaultAction::run_hook, .hook = watch});
    start = os::layer_call_count();
    const auto reply = apply_software_here(descriptor, scratch, request);
    os::disarm_fault();
    std::vector<std::uint64_t> made = {os::layer_call_count() - start, commit};
    made.insert(made.end(), positions.begin(), positions.end());
    const std::uint64_t count = made.size();
    (void)!::write(out[1], &count, sizeof count);
    (void)!::write(out[1], made.data(), count * sizeof made[0]);
    _exit(reply ? kCompleted : 1);
  }
  ::close(out[1]);
  Course course;
  std::uint64_t count = 0;
  if (::read(out[0], &count, sizeof count) == sizeof count && count >= 2 && count < (1u << 24)) {
    std::vector<std::uint64_t> made(count);
    std::size_t got = 0;
    while (got < count * sizeof made[0]) {
      const ssize_t n = ::read(out[0], reinterpret_cast<char*>(made.data()) + got, count * sizeof made[0] - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == count * sizeof made[0]) {
      course.calls = made[0];
      course.commit = made[1];
      for (std::size_t i = 2; i < made.size(); ++i) course.positions.insert(Point{made[i], kind, i - 1});
    }
  }
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  course.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return course;
}

// The second points of a resume: each watched call up to its first commit
// and the first one past it, then a few of the rest spread evenly.
std::vector<Point> second_points(const Course& course) {
  std::vector<Point> points;
  std::vector<Point> rest;
  for (const Point& point : course.positions) {
    if (course.commit == 0 || point.call <= course.commit || points.empty() || points.back().call <= course.commit) {
      points.push_back(point);
    } else {
      rest.push_back(point);
    }
  }
  // CI takes every other of those, and always the one just past the commit.
  if (!testing::full_loop() && points.size() > 2) {
    std::vector<Point> sampled;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i % 2 == 0 || i + 1 == points.size()) sampled.push_back(points[i]);
    }
    points = std::move(sampled);
  }
  const std::size_t step = std::max<std::size_t>(1, rest.size() / kPointsBeyondCommit);
  for (std::size_t i = step - 1; i < rest.size(); i += step) points.push_back(rest[i]);
  return points;
}

struct SecondKillScenario {
  std::string name;
  std::optional<std::string> installed_first;  // the version installed before
  std::string operation;
  std::string version;
  std::function<void(const SoftwareScratch&)> change = nullptr;  // a hand change after the setup
  std::uint64_t sampled_rename = 1;     // CI's first point: before this rename of the clean run
  bool from_first_rename = false;        // no first point before the clean run's first rename
};

void kill_every_resume(const std::vector<SecondKillScenario>& scenarios) {
  const TestPinsDescriptor descriptor;
  for (const SecondKillScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    SoftwareScratch scratch;
    std::optional<Request> setup;
    if (scenario.installed_first) {
      setup = Request{scratch.plan("software_install", "setup_install", *scenario.installed_first),
                      {artifact_of(*scenario.installed_first)}};
    }
    const auto prepare = [&] {
      remove_prefix(scratch);
      if (setup) {
        const auto installed = apply_software_here(descriptor.get(), scratch, *setup);
        ASSERT_TRUE(installed) << reply_text(installed);
      }
      if (scenario.change) scenario.change(scratch);
    };
    ASSERT_NO_FATAL_FAILURE(prepare());
    Request request{scratch.plan(scenario.operation, "crash_1", scenario.version), {}};
    if (scenario.operation != "software_remove") request.artifacts = {artifact_of(scenario.version)};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, request, std::nullopt), kCompleted);
    const std::string clean_reply = without_kept_token(
        without_prefix(reply_text(apply_software_here(descriptor.get(), scratch, request)), scratch.prefix()));
    const auto clean_tree = tree_without_kept_token(scratch.prefix());
    ASSERT_NE(clean_reply.find("\"state\":\"verified\""), std::string::npos) << clean_reply;

    // Where the clean run changes a name.
    const auto watch = [&](const std::vector<os::Call>& kinds, const std::function<void()>& before) {
      Course course;
      for (const os::Call kind : kinds) {
        before();
        Course watched = watch_run(descriptor.get(), scratch, request, kind);
        EXPECT_EQ(watched.status, kCompleted) << "the apply alone did not finish";
        course.calls = std::max(course.calls, watched.calls);
        course.commit = std::max(course.commit, watched.commit);
        course.positions.merge(watched.positions);
      }
      return course;
    };
    const Course clean = watch(testing::full_loop() ? kNameChanges : std::vector<os::Call>{os::Call::rename},
                               [&] { prepare(); });
    const Course renames = testing::full_loop() ? watch({os::Call::rename}, [&] { prepare(); }) : clean;
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GE(renames.positions.size(), scenario.sampled_rename);
    std::vector<Point> firsts;
    if (testing::full_loop()) {
      for (const Point& point : clean.positions) {
        if (!scenario.from_first_rename || point.call >= renames.positions.begin()->call) firsts.push_back(point);
      }
    } else {
      firsts.push_back(*std::next(renames.positions.begin(), static_cast<long>(scenario.sampled_rename - 1)));
    }

    int resumes_ended = 0;
    for (std::size_t i = testing::crash_first() - 1; i < firsts.size(); i += testing::crash_stride(1)) {
      const Point first = firsts[i];
      SCOPED_TRACE("first kill at OS call " + std::to_string(first.call) + " of " + std::to_string(clean.calls));
      const auto kill_first = [&] {
        ASSERT_NO_FATAL_FAILURE(prepare());
        ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, request, exit_at(first.kind, first.nth)),
                  kFaultExit);
      };
      const Course resume = watch(kNameChanges, [&] { kill_first(); });
      ASSERT_FALSE(::testing::Test::HasFailure());
      if (testing::full_loop()) {
        // The full loop runs for hours; say how far it got.
        std::printf("%s: first point %zu of %zu (OS call %llu), %zu second points\n", scenario.name.c_str(), i + 1,
                    firsts.size(), static_cast<unsigned long long>(first.call), second_points(resume).size());
        std::fflush(stdout);
      }
      EXPECT_EQ(without_kept_token(without_prefix(reply_text(apply_software_here(descriptor.get(), scratch, request)),
                                                  scratch.prefix())),
                clean_reply);
      for (const Point& second : second_points(resume)) {
        SCOPED_TRACE("second kill at OS call " + std::to_string(second.call) + " of " + std::to_string(resume.calls) +
                     " (first commit at " + std::to_string(resume.commit) + ")");
        ASSERT_NO_FATAL_FAILURE(kill_first());
        const int status =
            apply_software_in_child(descriptor.get(), scratch, request, exit_at(second.kind, second.nth));
        if (status == kCompleted) break;
        ASSERT_EQ(status, kFaultExit);
        ++resumes_ended;
        // Between the runs, a launch that passes its checks starts pinned bytes.
        const std::string command = scratch.at("bin/vexlor");
        if (software::verify_launch_chain(scratch.prefix(), "vexlor", command)) {
          const std::string started = testing::read_file(fs::canonical(command).string());
          EXPECT_TRUE(started == "#!/bin/sh\necho vexlor " + kCurrent + "\n" ||
                      started == "#!/bin/sh\necho vexlor " + kPrevious + "\n")
              << started;
        }
        const auto again = apply_software_here(descriptor.get(), scratch, request);
        EXPECT_EQ(without_kept_token(without_prefix(reply_text(again), scratch.prefix())), clean_reply);
        EXPECT_EQ(tree_without_kept_token(scratch.prefix()), clean_tree);
        EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
        for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(".kelvo-prefix-")) << entry.path();
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(resumes_ended, 0);
  }
}

TEST(SoftwareSecondKill, TheSameApplyAfterItsResumeIsAlsoKilledGivesTheCleanRunsResult) {
  kill_every_resume({
      {"install into an absent prefix", std::nullopt, "software_install", kCurrent, nullptr, 2, true},
      {"install into an empty prefix", std::nullopt, "software_install", kCurrent,
       [](const SoftwareScratch& s) { testing::make_dir(s.prefix()); }},
      {"update to the previous pin", kCurrent, "software_update", kPrevious},
      {"removal", kCurrent, "software_remove", kCurrent},
      // A link the switch did not write that leads to the very executable
      // is taken as its own by the removal and by its resume.
      {"removal over a relative link to the exposed executable", kCurrent, "software_remove", kCurrent,
       [](const SoftwareScratch& s) {
         std::filesystem::remove(s.at("bin/vexlor"));
         testing::make_link("../" + kCurrent + "/package/vexlor", s.at("bin/vexlor"));
       }},
      {"reinstall over an edited tree", kCurrent, "software_install", kCurrent,
       [](const SoftwareScratch& s) {
         std::ofstream(s.at(kCurrent + "/package/vexlor"), std::ios::app) << "echo EDITED\n";
       },
       2},
  });
}

}  // namespace
}  // namespace vss
