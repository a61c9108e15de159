// Crash consistency of software apply: install into an absent prefix, update
// to the previous pin, removal (the first and the last also with the prefix
// named through a linked parent), an install over a tree edited by hand
// (kept aside with the bin entries that led to it; also with the kept copy
// deleted by its owner after the crash) and one over a version folder placed
// by hand without a receipt, each ended by the fault seam at an
// OS call in a forked child; the same apply then run again must give the
// reply and the prefix of a clean run, leave nothing beside the prefix, and
// leave a store that passes integrity_check. Beside them, the refusals met
// after a crash or at a full disk, and what they name.
//
// The applies run in this process with this build's description, its pins
// replaced by the test pins (the plans come from the test-pins program).
// CI takes a fixed sample of the points (testing::kill_points);
// scripts/crash-loop takes every call that changes the disk, which reaches
// every state a kill can leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "software_crash_support.hpp"
#include "support/crash_sample.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using namespace software_crash_testing;

constexpr std::uint64_t kSamplePoints = 10;

struct SoftwareCrashScenario {
  std::string name;
  std::optional<std::string> installed_first;  // the version installed before
  std::string operation;
  std::string version;
  bool linked = false;  // plan and apply name the prefix through a linked parent
  std::function<void(const SoftwareScratch&)> change = nullptr;  // a hand change after the setup
  // After each crash the user deletes what was kept aside; the reply and the
  // prefix are then compared without it.
  bool delete_kept = false;
  bool change_kept = true;  // the change is met by keeping it aside
  bool one_sampled_point = false;  // the suite's sample takes one point, past the middle of the run
};

void crash_every_sampled_point(const std::vector<SoftwareCrashScenario>& scenarios) {
  const TestPinsDescriptor descriptor;
  for (const SoftwareCrashScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    SoftwareScratch scratch;
    if (scenario.linked) name_prefix_through_link(scratch);
    const auto reset = [&] { remove_prefix(scratch); };
    std::optional<Request> setup;
    if (scenario.installed_first) {
      setup = Request{scratch.plan("software_install", "setup_install", *scenario.installed_first),
                      {artifact_of(*scenario.installed_first)}};
      const auto installed = apply_software_here(descriptor.get(), scratch, *setup);
      ASSERT_TRUE(installed) << reply_text(installed);
    }
    if (scenario.change) scenario.change(scratch);
    Request request{scratch.plan(scenario.operation, "crash_1", scenario.version), {}};
    if (scenario.operation != "software_remove") request.artifacts = {artifact_of(scenario.version)};

    std::uint64_t calls = 0;
    testing::CallTrace trace;
    ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, request, std::nullopt, &calls), kCompleted);
    const std::vector<os::TracedCall> clean_calls = trace.stop();
    const std::string clean_reply = without_kept_token(
        without_prefix(reply_text(apply_software_here(descriptor.get(), scratch, request)), scratch.prefix()));
    const auto clean_tree = tree_without_kept_token(scratch.prefix());
    ASSERT_GT(calls, 0u);
    if (scenario.change && scenario.change_kept) {
      ASSERT_NE(clean_reply.find("\"kept_aside\""), std::string::npos) << clean_reply;
    }
    const auto comparable_reply = [&](const std::string& reply) {
      return scenario.delete_kept ? without_kept_member(reply) : reply;
    };
    const auto comparable_tree = [&](const std::map<std::string, std::string>& tree) {
      return scenario.delete_kept ? without_kept_folder(tree) : tree;
    };

    int crashes = 0;
    auto points = testing::kill_points(clean_calls, std::max<std::uint64_t>(1, calls / kSamplePoints));
    if (scenario.one_sampled_point && !testing::full_loop()) points = {points[points.size() * 2 / 3]};
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::uint64_t nth = points[i];
      SCOPED_TRACE("crash at OS call " + std::to_string(nth) + " of " + std::to_string(calls));
      if (testing::full_loop() && i % 100 == 0) {
        // The full loop runs for hours; say how far it got.
        std::printf("%s: point %zu of %zu (OS call %llu)\n", scenario.name.c_str(), i + 1, points.size(),
                    static_cast<unsigned long long>(nth));
        std::fflush(stdout);
      }
      reset();
      if (setup) {
        const auto installed = apply_software_here(descriptor.get(), scratch, *setup);
        ASSERT_TRUE(installed) << reply_text(installed);
      }
      if (scenario.change) scenario.change(scratch);
      const int status = apply_software_in_child(descriptor.get(), scratch, request, exit_at(os::Call::any, nth));
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
      if (scenario.delete_kept && fs::exists(scratch.prefix())) delete_kept_copies(scratch);
      const auto again = apply_software_here(descriptor.get(), scratch, request);
      EXPECT_EQ(comparable_reply(without_kept_token(without_prefix(reply_text(again), scratch.prefix()))),
                comparable_reply(clean_reply));
      EXPECT_EQ(comparable_tree(tree_without_kept_token(scratch.prefix())), comparable_tree(clean_tree));
      EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
      for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kelvo-prefix-")) << entry.path();
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(crashes, 0);
  }
}

TEST(SoftwareApplyCrashConsistency, TheSameApplyAfterACrashAtAnyOsCallGivesTheCleanRunsResult) {
  crash_every_sampled_point({
      {"install into an absent prefix", std::nullopt, "software_install", kCurrent},
      {"update to the previous pin", kCurrent, "software_update", kPrevious},
      {"removal", kCurrent, "software_remove", kCurrent},
      // Through a linked parent the sample takes one point of each: the link
      // changes how the prefix is named, which every point of the runs above
      // meets unlinked, and AnInstallThroughALinkedParentEndedAtItsWrites
      // ends an install through it at each kind of write it makes.
      {"install into an absent prefix through a linked parent", std::nullopt, "software_install", kCurrent, true,
       nullptr, false, true, true},
      {"removal through a linked parent", kCurrent, "software_remove", kCurrent, true, nullptr, false, true, true},
      // A link the switch did not write that leads to the very executable
      // is taken as its own, at every step of the removal.
      {"removal over a relative link to the exposed executable", kCurrent, "software_remove", kCurrent, false,
       [](const SoftwareScratch& s) {
         std::filesystem::remove(s.at("bin/vexlor"));
         testing::make_link("../" + kCurrent + "/package/vexlor", s.at("bin/vexlor"));
       },
       false, false},
      // Update keeps a file of the user's own at bin/vexlor aside, at every
      // step: after each crash the same apply finishes with it kept.
      {"update over a file of one's own at bin/vexlor", kCurrent, "software_update", kPrevious, false,
       [](const SoftwareScratch& s) {
         std::filesystem::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor"), "#!/bin/sh\necho mine\n", 0755);
       },
       false, true, true},
  });
}

TEST(SoftwareApplyCrashConsistency, AnInstallOverAHandEditedTreeAfterACrashAtAnyOsCallGivesTheCleanRunsResult) {
  const auto edit = [](const SoftwareScratch& s) {
    std::ofstream(s.at(kCurrent + "/package/vexlor"), std::ios::app) << "echo EDITED\n";
  };
  crash_every_sampled_point({
      {"install over an exposed tree edited by hand", kCurrent, "software_install", kCurrent, false, edit},
      {"install over a version folder placed by hand, without a receipt", std::nullopt, "software_install", kCurrent,
       false,
       [](const SoftwareScratch& s) {
         testing::make_dir(s.prefix());
         testing::make_dir(s.at(kCurrent));
         testing::make_dir(s.at(kCurrent + "/package"));
         testing::write_file(s.at(kCurrent + "/package/vexlor"), "#!/bin/sh\necho mine\n", 0755);
       }},
      {"install over an edited tree whose kept copy its owner deletes after the crash", kCurrent, "software_install",
       kCurrent, false, edit, true},
  });
}

// A reinstall over an edited tree ended at each rename in turn; where it
// stopped with the old tree moved into the kept-aside folder and the new one
// not yet under the version's name, the owner deletes the kept folder. The
// same apply then finishes every time, with the pinned bytes in place.
TEST(SoftwareApplyCrashConsistency, AReinstallWhoseKeptCopyTheOwnerDeletedFinishesOnTheNextApply) {
  const TestPinsDescriptor descriptor;
  SoftwareScratch scratch;
  const Request setup{scratch.plan("software_install", "setup_install"), {artifact_of(kCurrent)}};
  const auto prepare = [&] {
    remove_prefix(scratch);
    ASSERT_TRUE(apply_software_here(descriptor.get(), scratch, setup));
    std::ofstream(scratch.at(kCurrent + "/package/vexlor"), std::ios::app) << "echo EDITED\n";
  };
  prepare();
  const Request request{scratch.plan("software_install", "crash_1"), {artifact_of(kCurrent)}};
  const std::string pinned = "#!/bin/sh\necho vexlor " + kCurrent + "\n";
  int deleted = 0;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("ended at rename " + std::to_string(k));
    prepare();
    const int status = apply_software_in_child(descriptor.get(), scratch, request, exit_at(os::Call::rename, k));
    if (status == kCompleted) break;
    ASSERT_EQ(status, kFaultExit);
    const std::string kept = [&] {
      for (const auto& entry : fs::directory_iterator(scratch.prefix())) {
        if (entry.path().filename().string().starts_with(".kept-vexlor-")) return entry.path().string();
      }
      return std::string();
    }();
    if (!kept.empty() && !fs::exists(scratch.at(kCurrent))) {
      fs::remove_all(kept);
      ++deleted;
    }
    const auto again = apply_software_here(descriptor.get(), scratch, request);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(reply_text(again).find("\"state\":\"verified\""), std::string::npos) << reply_text(again);
    EXPECT_EQ(testing::read_file(scratch.at(kCurrent + "/package/vexlor")), pinned);
    EXPECT_EQ(fs::read_symlink(scratch.at("bin/vexlor")).string(), scratch.at(kCurrent + "/package/vexlor"));
    EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(deleted, 0);
}

// An install into an absent prefix ended at its first rename leaves its
// stage beside the prefix; another plan, a rollback and a cancel of the
// install or of a removal are refused naming the operation and what finishes
// it, and that, run as said, finishes it. An update ended
// after its installation began cannot be cancelled; the refusal names the
// apply that finishes it, which does.
TEST(SoftwareApplyCrashConsistency, ARefusalAfterACrashNamesThePendingOperationAndWhatFinishesIt) {
  const TestPinsDescriptor descriptor;
  {
    SoftwareScratch scratch;
    const Request request{scratch.plan("software_install", "crash_1"), {artifact_of(kCurrent)}};
    const Request other{scratch.plan("software_install", "other_1", kPrevious), {artifact_of(kPrevious)}};
    const SoftwarePlan removal = scratch.plan("software_remove", "cancel_1");
    ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, request, exit_at(os::Call::rename, 1)), kFaultExit);
    ASSERT_FALSE(fs::exists(scratch.prefix()));
    const std::string pending =
        "a software operation is pending; a new plan cannot recover or replace its recorded operation; the "
        "pending operation is software_install of vexlor 2.1.296 (operation_id crash_1): applying its plan "
        "again finishes it";
    const auto refused = apply_software_here(descriptor.get(), scratch, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, pending);
    const auto rolled = testing_support::run_program({"rollback", "--to", kCurrent, "--prefix", scratch.prefix()});
    EXPECT_EQ(rolled.status, 1);
    EXPECT_EQ(rolled.out, "");
    EXPECT_EQ(rolled.err, "vexlor-setup-system: recovery_required: " + pending + "\n");
    for (const SoftwarePlan* plan : {&request.plan, &removal}) {
      const auto cancelled = run_test_pins(scratch.apply_arguments(*plan, {"--cancel"}));
      EXPECT_EQ(cancelled.out, R"({"state":"refused","rejected":true,"reason":"recovery_required","detail":")" +
                                   pending + "\"}\n")
          << cancelled.err;
    }
    EXPECT_FALSE(fs::exists(scratch.prefix()));
    const auto finished =
        run_test_pins(scratch.apply_arguments(request.plan, {"--software-artifact", artifact_of(kCurrent)}));
    EXPECT_NE(finished.out.find("\"state\":\"verified\""), std::string::npos) << finished.out << finished.err;
  }
  {
    SoftwareScratch scratch;
    ASSERT_TRUE(apply_software_here(descriptor.get(), scratch,
                           Request{scratch.plan("software_install", "setup_install"), {artifact_of(kCurrent)}}));
    const Request update{scratch.plan("software_update", "crash_1", kPrevious), {artifact_of(kPrevious)}};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, update, exit_at(os::Call::rename, 1)), kFaultExit);
    const auto cancelled = software::apply_software_operation(descriptor.get(), scratch.target(), scratch.prefix(),
                                                              true, update.plan.digest, update.plan.plan, {});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().message.ends_with(
        "; the software operation crash_1 may have begun, so it cannot be cancelled: applying this same plan again "
        "without --cancel finishes it"))
        << cancelled.error().message;
    const auto finished = apply_software_here(descriptor.get(), scratch, update);
    EXPECT_NE(reply_text(finished).find("\"state\":\"verified\""), std::string::npos) << reply_text(finished);
  }
}

// The operation ids a stage's store holds active once a write cut short is
// rolled back, as the sqlite3 tool reads a copy of it ("" without a stage or
// a store): what the stage has committed, found without the program.
std::string committed_in_stage(const SoftwareScratch& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
    if (!entry.path().filename().string().starts_with(".kelvo-prefix-")) continue;
    const fs::path store = entry.path() / ".kelvo-software";
    if (!fs::exists(store / "records.sqlite3")) return "";
    const std::string copy = scratch.scratch("stage-copy");
    fs::remove_all(copy);
    testing::make_dir(copy);
    for (const char* name : {"records.sqlite3", "records.sqlite3-journal"}) {
      if (fs::exists(store / name)) fs::copy_file(store / name, copy + "/" + name);
    }
    std::string output;
    FILE* pipe = ::popen(("sqlite3 '" + copy + "/records.sqlite3' \"SELECT id FROM operations WHERE active=1;\" 2>&1")
                             .c_str(),
                         "r");
    if (pipe == nullptr) return "<no sqlite3>";
    char buffer[512];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    // A store created but never given its tables holds no operation.
    return output.starts_with("Error: in prepare, no such table") ? "" : output;
  }
  return "";
}

// What the stage beside the prefix holds, its store's files named: "" when
// there is no stage.
std::string stage_contents(const SoftwareScratch& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
    if (!entry.path().filename().string().starts_with(".kelvo-prefix-")) continue;
    std::set<std::string> names;
    for (const auto& inside : fs::recursive_directory_iterator(entry.path())) {
      names.insert(inside.path().lexically_relative(entry.path()).string());
    }
    std::string listed = "stage:";
    for (const std::string& name : names) listed += " " + name;
    return listed;
  }
  return "";
}

// An install into an absent prefix ended in its start: at the creation of
// its stage beside the prefix and at each call after it that makes, removes,
// renames or syncs a name, until the stage has taken the prefix's name; at
// every call of the start in between with VSS_CRASH_STRIDE=1, a stride of
// them in CI. Each time:
// - the same apply finishes with the clean run's reply and tree;
// - a new install plan, while the stage holds no committed admission,
//   finishes with its own clean reply and tree; once the stage holds the
//   admission, it is refused naming that operation and the apply that
//   finishes it, which then does;
// - for each kind of stage the crash left without a committed admission, the
//   prefix made by hand (`mkdir`) takes a new plan, and once it is removed
//   again the next install into the absent prefix finishes as well.
// Nothing is left beside the prefix at the end.
TEST(SoftwareApplyCrashConsistency, AnInstallIntoAnAbsentPrefixEndedAtItsStartFinishesOnTheNextApply) {
  const TestPinsDescriptor descriptor;
  SoftwareScratch scratch;
  const Request request{scratch.plan("software_install", "crash_1"), {artifact_of(kCurrent)}};
  const Request other{scratch.plan("software_install", "other_1"), {artifact_of(kCurrent)}};
  testing::make_dir(scratch.prefix());
  const Request into_made{scratch.plan("software_install", "made_1"), {artifact_of(kCurrent)}};
  remove_prefix(scratch);

  const auto clean_run = [&](const Request& r) {
    remove_prefix(scratch);
    EXPECT_EQ(apply_software_in_child(descriptor.get(), scratch, r, std::nullopt), kCompleted);
    return std::pair{reply_text(apply_software_here(descriptor.get(), scratch, r)), prefix_tree(scratch.prefix(), false)};
  };
  testing::CallTrace trace;
  const auto [clean_reply, clean_tree] = clean_run(request);
  const std::vector<os::TracedCall> clean_calls = trace.stop();
  const auto [other_reply, other_tree] = clean_run(other);
  ASSERT_NE(clean_reply.find("\"state\":\"verified\""), std::string::npos) << clean_reply;
  const std::string pending =
      "a software operation is pending; a new plan cannot recover or replace its recorded operation; the pending "
      "operation is software_install of vexlor 2.1.296 (operation_id crash_1): applying its plan again finishes it";
  constexpr auto kStageCreation = std::pair{os::Call::mkdir, std::uint64_t{1}};
  const auto crash_at = [&](const std::vector<std::pair<os::Call, std::uint64_t>>& chain) {
    remove_prefix(scratch);
    return apply_software_in_child(descriptor.get(), scratch, request, exit_after(chain));
  };
  const auto expect_finished = [&](const Request& r, const std::string& reply,
                                   const std::map<std::string, std::string>& tree) {
    EXPECT_EQ(reply_text(apply_software_here(descriptor.get(), scratch, r)), reply);
    EXPECT_EQ(prefix_tree(scratch.prefix(), false), tree);
    EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(stage_contents(scratch), "");
  };

  std::uint64_t uncommitted = 0, committed = 0;
  std::set<std::string> made_over;  // the kinds of stage the prefix was made beside
  // One crash point; false once the crash left the prefix published.
  const auto crash_and_finish = [&](const std::vector<std::pair<os::Call, std::uint64_t>>& chain) {
    EXPECT_EQ(crash_at(chain), kFaultExit);
    const bool published = fs::exists(scratch.prefix());
    expect_finished(request, clean_reply, clean_tree);

    EXPECT_EQ(crash_at(chain), kFaultExit);
    const std::string admitted = committed_in_stage(scratch);
    const std::string stage = stage_contents(scratch);
    EXPECT_TRUE(admitted.empty() || admitted == "crash_1\n") << admitted;
    if (admitted.empty() && !published) {
      ++uncommitted;
      expect_finished(other, other_reply, other_tree);
      if (made_over.insert(stage).second) {
        SCOPED_TRACE("the prefix made by hand beside " + stage);
        EXPECT_EQ(crash_at(chain), kFaultExit);
        testing::make_dir(scratch.prefix());
        const auto made = apply_software_here(descriptor.get(), scratch, into_made);
        EXPECT_NE(reply_text(made).find("\"state\":\"verified\""), std::string::npos) << reply_text(made);
        fs::remove_all(scratch.prefix());
        expect_finished(other, other_reply, other_tree);
      }
    } else {
      // Once published, the prefix is no longer the absent one the new plan
      // was made for, and that may be its refusal instead.
      const auto refused = apply_software_here(descriptor.get(), scratch, other);
      if (published) {
        EXPECT_FALSE(refused) << reply_text(refused);
      } else {
        ++committed;
        EXPECT_EQ(reply_text(refused), "refused: " + pending);
      }
      expect_finished(request, clean_reply, clean_tree);
    }
    return !published;
  };

  {
    SCOPED_TRACE("crash at the stage's creation");
    crash_and_finish({kStageCreation});
    EXPECT_EQ(crash_at({kStageCreation, {os::Call::any, 1}}), kFaultExit);
    EXPECT_NE(stage_contents(scratch), "") << "the first directory the apply makes is the stage";
  }
  for (const os::Call call : {os::Call::mkdir, os::Call::unlink, os::Call::rename, os::Call::fsync}) {
    for (std::uint64_t k = 1; !::testing::Test::HasFailure(); ++k) {
      SCOPED_TRACE("crash at call " + std::to_string(k) + " of kind " + std::to_string(static_cast<int>(call)) +
                   " after the stage's creation");
      if (!crash_and_finish({kStageCreation, {call, k}})) break;
    }
  }
  // Every call, sampled in CI (the window is over a thousand calls, most of
  // them reads of the plan, the artifact and the target); with
  // VSS_CRASH_CHANGES, every call after the stage's creation that changes the
  // disk (testing::kill_points).
  constexpr std::uint64_t kAnySample = 150;
  std::vector<std::uint64_t> after_stage;
  if (testing::crash_setting("VSS_CRASH_CHANGES") > 0) {
    const auto stage = std::ranges::find_if(clean_calls, [](const os::TracedCall& c) { return c.call == os::Call::mkdir; });
    ASSERT_NE(stage, clean_calls.end());
    const std::vector<os::TracedCall> window(stage + 1, clean_calls.end());
    after_stage = testing::kill_points(window, kAnySample);
  } else {
    const std::uint64_t stride = testing::crash_stride(kAnySample);
    for (std::uint64_t k = testing::crash_first(); k <= clean_calls.size(); k += stride) after_stage.push_back(k);
  }
  for (const std::uint64_t k : after_stage) {
    SCOPED_TRACE("crash at OS call " + std::to_string(k) + " after the stage's creation");
    if (::testing::Test::HasFailure() || !crash_and_finish({kStageCreation, {os::Call::any, k}})) break;
  }
  // The window was crossed: the stage stood, first without and then with
  // the admission committed, and was left in more than one way.
  EXPECT_GT(uncommitted, 0u);
  EXPECT_GT(committed, 0u);
  EXPECT_GT(made_over.size(), 2u);
}

// An install over an edited tree meeting a full disk at each directory it
// creates in turn: every refusal says so, and the creation of the kept-aside
// folder and of the bin folder in it names the folder.
TEST(SoftwareApplyCrashConsistency, AFullDiskAtEachDirectoryCreationIsNamedWithThePathAtHand) {
  const TestPinsDescriptor descriptor;
  SoftwareScratch scratch;
  const Request setup{scratch.plan("software_install", "setup_install"), {artifact_of(kCurrent)}};
  const auto install_and_edit = [&] {
    remove_prefix(scratch);
    ASSERT_TRUE(apply_software_here(descriptor.get(), scratch, setup));
    std::ofstream(scratch.at(kCurrent + "/package/vexlor"), std::ios::app) << "echo EDITED\n";
  };
  install_and_edit();
  const Request request{scratch.plan("software_install", "crash_1"), {artifact_of(kCurrent)}};
  static const std::regex kFailedAt("failed at (\\.kept-vexlor-[0-9-]+[^:]*): No space left on device");
  std::set<std::string> named;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("directory creation " + std::to_string(k));
    install_and_edit();
    bool fired = false;
    ProviderResult<json::Value> reply;
    {
      os::ScopedFault fault({.call = os::Call::mkdir, .nth = k, .error = ENOSPC});
      reply = apply_software_here(descriptor.get(), scratch, request);
      fired = !os::fault_pending();
    }
    if (!fired) {
      ASSERT_TRUE(reply) << reply_text(reply);
      break;
    }
    ASSERT_FALSE(reply) << "the failure went unnoticed";
    const std::string& message = reply.error().message;
    EXPECT_NE(message.find("No space left on device (os error 28)"), std::string::npos) << message;
    // Where the operation stays pending, the way out names the cause to be
    // gone once, without saying the whole refusal again.
    if (message.find("; recorded objects were preserved; the software operation crash_1 stays pending") !=
        std::string::npos) {
      EXPECT_TRUE(message.ends_with("applying this same plan again once that failure is mended finishes it")) << message;
    }
    if (std::smatch at; std::regex_search(message, at, kFailedAt)) named.insert(without_kept_token(at[1].str()));
  }
  EXPECT_EQ(named, (std::set<std::string>{".kept-vexlor-<token>", ".kept-vexlor-<token>/bin"}));
}

// The install into an empty prefix named through a linked parent, ended at
// the first call of each kind that writes it, at the incoming command link,
// at each rename of the switch that follows it, and at each write after the
// switch (the receipt, the operation's close), then applied again: the clean
// run's reply and prefix every time.
TEST(SoftwareApplyCrashConsistency, AnInstallThroughALinkedParentEndedAtItsWritesFinishesOnTheNextApply) {
  const TestPinsDescriptor descriptor;
  SoftwareScratch scratch;
  name_prefix_through_link(scratch);
  testing::make_dir(scratch.prefix());
  const Request request{scratch.plan("software_install", "crash_1"), {artifact_of(kCurrent)}};
  ASSERT_EQ(apply_software_in_child(descriptor.get(), scratch, request, std::nullopt), kCompleted);
  const std::string clean_reply = reply_text(apply_software_here(descriptor.get(), scratch, request));
  const auto clean_tree = prefix_tree(scratch.prefix(), false);
  ASSERT_NE(clean_reply.find("\"state\":\"verified\""), std::string::npos) << clean_reply;

  using Chain = std::vector<std::pair<os::Call, std::uint64_t>>;
  struct Point {
    std::string name;
    std::function<Chain(std::uint64_t)> chain;  // the kth call of the point's kind
    std::optional<std::uint64_t> count;          // how many there are; none: until the apply completes
  };
  constexpr auto kSwitch = std::pair{os::Call::symlink, std::uint64_t{1}};
  const std::vector<Point> points = {
      {"the first directory made", [](std::uint64_t) { return Chain{{os::Call::mkdir, 1}}; }, 1},
      {"the first write", [](std::uint64_t) { return Chain{{os::Call::write, 1}}; }, 1},
      {"the first rename", [](std::uint64_t) { return Chain{{os::Call::rename, 1}}; }, 1},
      {"the incoming command link", [](std::uint64_t) { return Chain{kSwitch}; }, 1},
      {"a rename of the switch", [&](std::uint64_t k) { return Chain{kSwitch, {os::Call::rename, k}}; }, 3},
      {"a write after the switch",
       [&](std::uint64_t k) { return Chain{kSwitch, {os::Call::rename, 3}, {os::Call::write, k}}; }, std::nullopt},
  };
  for (const Point& point : points) {
    int crashes = 0;
    for (std::uint64_t k = 1; !point.count || k <= *point.count; ++k) {
      SCOPED_TRACE("ended at " + point.name + ", " + std::to_string(k));
      remove_prefix(scratch);
      testing::make_dir(scratch.prefix());
      const int status = apply_software_in_child(descriptor.get(), scratch, request, exit_after(point.chain(k)));
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
      EXPECT_EQ(reply_text(apply_software_here(descriptor.get(), scratch, request)), clean_reply);
      EXPECT_EQ(prefix_tree(scratch.prefix(), false), clean_tree);
      EXPECT_EQ(fs::read_symlink(scratch.at("bin/vexlor")).string(), scratch.at(kCurrent + "/package/vexlor"));
      EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
      if (::testing::Test::HasFailure()) return;
    }
    if (point.count) {
      EXPECT_EQ(crashes, static_cast<int>(*point.count)) << point.name;
    } else {
      EXPECT_GT(crashes, 0) << point.name;
    }
  }
}

}  // namespace
}  // namespace vss
