// A forward operation stopped part-way, its resume (the same apply run again,
// or recover-operation) stopped again at a point of its own, and then a
// person who writes into a file the operation covers before the next run:
// writes it again where the runs left it gone, appends where it stands. The
// next run never writes over those bytes. Either the operation had already
// ended and the run only answers, or it is refused before it changes
// anything, naming the file and saying nothing was written over; the
// command it prints moves the file aside, as printed through /bin/sh, and
// the operation then finishes as a clean run leaves the target, the typed
// bytes beside it.
//
// CI takes one stop of the first run per scenario (a rename halfway through
// its changes) and, after it, each rename of the resume and the point past
// its end; with VSS_CRASH_STRIDE or VSS_CRASH_CHANGES set (see
// testing::kill_points) the first run is stopped at its points of the full
// loop, and the resume at each call that renames, removes or makes a name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "forward_fixture.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;
using testing_support::shell;

const std::string kTyped = "typed between the runs\n";
constexpr std::string_view kAsideBy = "keep it by moving the file aside: ";

// Every file a forward install or remove of the fixture bundle changes.
const std::vector<std::string> kTouched = {"settings.json", "agents/team.jsonc", "themes/colors.toml",
                                           "skills/alpha/SKILL.md"};

ProviderResult<json::Value> recover_here(const std::string& target) {
  return wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
}

// The next run of a stopped operation: the same apply, or recover-operation.
ProviderResult<json::Value> resume_here(bool recovery, const std::string& target, const ForwardPlan& plan,
                                        const std::optional<Claim>& claim) {
  return recovery ? recover_here(target) : apply_here(target, plan, claim);
}

// The resume in a child the fault ends at its nth OS call (kFaultExit), or
// that finishes first (kCompleted).
int resume_in_child(bool recovery, const std::string& target, const ForwardPlan& plan,
                    const std::optional<Claim>& claim, std::uint64_t nth) {
  if (!recovery) return apply_in_child(target, plan, claim, nth);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    os::arm_fault(os::FaultPlan{.call = os::Call::any, .nth = nth, .action = os::FaultAction::exit_process,
                                .exit_status = kFaultExit});
    const auto reply = recover_here(target);
    _exit(verified(reply) ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a person does between the runs: writes the file again where it is
// gone (its directories with it), appends where it stands. Answers what the
// file then holds.
std::string type_into(const std::string& file) {
  const std::string now = fs::exists(file) ? read_text(file) : "";
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::app) << kTyped;
  return now + kTyped;
}

// Puts the copy at from in the place of to, the state directory with it.
void restore_copy(const std::string& from, const std::string& to) {
  ASSERT_EQ(shell("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'"), 0);
}

// The points the first run is stopped at: in CI one rename halfway through
// its changes, which leaves the operation applying with some of them made.
std::vector<std::uint64_t> first_stops(const std::vector<os::TracedCall>& calls) {
  if (testing::full_loop()) return testing::kill_points(calls, 1);
  std::uint64_t renames = 0;
  for (std::uint64_t n = 1; n <= calls.size(); ++n) {
    if (calls[n - 1].call != os::Call::rename) continue;
    if (++renames == testing::calls_of(calls, os::Call::rename).size() / 2 + 1) return {n};
  }
  return {};
}

// The points the resume is stopped at: in CI each of its renames, the calls
// at which a covered file (or a record file) takes its after state, and the
// point past its end. A stop at any call between two of them leaves the
// covered files as a stop at the later one does, a removed file among them.
// The full loop takes each call that renames, removes or makes a name as
// well, where the journal's own files change.
std::vector<std::uint64_t> resume_stops(const std::vector<os::TracedCall>& calls) {
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = 1; n <= calls.size(); ++n) {
    const os::TracedCall& call = calls[n - 1];
    const bool taken = call.call == os::Call::rename ||
                       (testing::full_loop() && (call.call == os::Call::unlink || call.call == os::Call::mkdir ||
                                                 (call.call == os::Call::open && call.changes_name)));
    if (taken) points.push_back(n);
  }
  points.push_back(calls.size() + 1);
  return points;
}

struct EditedScenario {
  std::string name;
  OperationKind operation;
  bool installed_first = false;
};

// The case at hand: what the loop checks after one stop of the first run,
// one of the resume, and the bytes typed into one covered file.
struct TypedCase {
  std::string target;
  std::string path;  // the covered file, relative to the target
  std::string typed;  // what it holds once the person is done
  bool recovery = false;  // the next run is recover-operation
};

class ForwardResumeEdited : public ::testing::Test {
 protected:
  // The next run over the typed bytes, the way out it prints, and the run
  // that then finishes the operation.
  void check_typed(const TypedCase& typed) {
    const std::string file = typed.target + "/" + typed.path;
    const auto typed_tree = tree_of(typed.target);
    const auto next = resume_here(typed.recovery, typed.target, plan, claim);
    EXPECT_EQ(fs::exists(file) ? read_text(file) : "(gone)", typed.typed) << "the typed bytes were written over";
    if (!next && next.error().code != ProviderErrorCode::recovery_required) {
      // Stopped before the operation was admitted: this plan no longer
      // admits one over the typed bytes (its target changed, or the file is
      // nobody's it may adopt), and nothing begins.
      EXPECT_EQ(tree_of(typed.target), typed_tree) << next.error().message;
      ++refused_unadmitted;
      return;
    }
    if (next) {
      // Only an operation that had ended answers over them, and changes nothing.
      ASSERT_TRUE(verified(next)) << shown(next);
      EXPECT_EQ(tree_of(typed.target), typed_tree);
      ++answered;
      return;
    }
    ++refused;
    const std::string message = next.error().message;
    EXPECT_NE(message.find("\"" + typed.path +
                           "\" was changed after the operation recorded it and nothing was written over: undo that "
                           "change, or keep it by moving the file aside: mv -- "),
              std::string::npos)
        << message;
    EXPECT_EQ(tree_of(typed.target), typed_tree) << "the refused run changed the target: " << message;
    const std::string aside = named_command(message, std::string(kAsideBy));
    ASSERT_EQ(shell(aside), 0) << aside;
    const std::string kept = file + ".kept";
    EXPECT_EQ(fs::exists(kept) ? read_text(kept) : "(missing)", typed.typed) << aside;

    if (!printed && !typed.recovery) {
      // Once per scenario the line the refusal prints finishes it, as printed.
      const std::string line = named_command(message, std::string(kFinishedBy));
      const auto run = run_printed(line);
      ASSERT_EQ(run.status, 0) << line << "\n" << run.out << run.err;
      printed = true;
    } else {
      const auto resumed = resume_here(typed.recovery, typed.target, plan, claim);
      ASSERT_TRUE(verified(resumed)) << shown(resumed);
    }
    const auto finished = apply_here(typed.target, plan, claim);
    ASSERT_TRUE(verified(finished)) << shown(finished);
    EXPECT_EQ(json::to_compact_json(*finished), clean);
    auto now = tree_of(typed.target);
    EXPECT_EQ(now.erase(typed.path + ".kept"), 1U);
    EXPECT_EQ(now, after);
    EXPECT_EQ(read_text(kept), typed.typed);
  }

  TempDir scratch;
  std::optional<Claim> claim;
  ForwardPlan plan;
  std::string clean;  // the reply of a clean run
  std::map<std::string, std::string> after;
  bool printed = false;
  int refused = 0;
  int refused_unadmitted = 0;
  int answered = 0;
};

TEST_F(ForwardResumeEdited, BytesTypedBetweenTwoStoppedRunsAreNeverWrittenOver) {
  const auto started = std::chrono::steady_clock::now();
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string stopped = scratch / "stopped";
  const std::string resumed = scratch / "resumed";
  const Claim bundle = make_forward_bundle(scratch.path());
  const std::vector<EditedScenario> scenarios = {
      {"forward install into the user's files", OperationKind::install, false},
      {"forward remove after an install", OperationKind::remove, true},
  };
  std::uint64_t cases = 0;
  for (const EditedScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(shell("rm -rf '" + target + "'"), 0);
    write_host_files(target);
    if (scenario.installed_first) {
      const auto install = plan_here(target, OperationKind::install, bundle, "operation_install_0000000000000001",
                                     scratch / "install.json");
      ASSERT_TRUE(verified(apply_here(target, install, bundle)));
    }
    claim = scenario.operation == OperationKind::remove ? std::nullopt : std::optional<Claim>(bundle);
    plan = plan_here(target, scenario.operation, claim, "operation_edited_000000000000000001", scratch / "plan.json");
    restore_copy(target, saved);
    testing::CallTrace first_trace;
    const auto clean_run = apply_here(target, plan, claim);
    const std::vector<os::TracedCall> first_calls = first_trace.stop();
    ASSERT_TRUE(verified(clean_run)) << shown(clean_run);
    clean = json::to_compact_json(*clean_run);
    after = tree_of(target);
    printed = false;
    for (const std::uint64_t first : first_stops(first_calls)) {
      SCOPED_TRACE("first run stopped at OS call " + std::to_string(first));
      restore_copy(saved, target);
      const int status = apply_in_child(target, plan, claim, first);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      restore_copy(target, stopped);
      const bool recovery_resumes = first % 2 == 1;
      testing::CallTrace resume_trace;
      const auto resumed_clean = resume_here(recovery_resumes, target, plan, claim);
      const std::vector<os::TracedCall> resume_calls = resume_trace.stop();
      ASSERT_TRUE(verified(resumed_clean)) << shown(resumed_clean);

      for (const std::uint64_t second : resume_stops(resume_calls)) {
        SCOPED_TRACE("resume (" + std::string(recovery_resumes ? "recover-operation" : "the same apply") +
                     ") stopped at OS call " + std::to_string(second));
        restore_copy(stopped, target);
        const int resumed_status = resume_in_child(recovery_resumes, target, plan, claim, second);
        ASSERT_TRUE(resumed_status == kFaultExit || resumed_status == kCompleted) << resumed_status;
        restore_copy(target, resumed);
        for (std::size_t i = 0; i < kTouched.size(); ++i) {
          SCOPED_TRACE("typed into " + kTouched[i]);
          restore_copy(resumed, target);
          const TypedCase typed{.target = target,
                                .path = kTouched[i],
                                .typed = type_into(target + "/" + kTouched[i]),
                                .recovery = (second + i) % 2 == 1};
          check_typed(typed);
          ++cases;
          if (::testing::Test::HasFailure()) return;
        }
        if (resumed_status == kCompleted) break;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);
  if (testing::full_loop()) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    std::printf("forward resume edited: %llu cases (%d refused, %d before admission, %d answered) in %lld min\n",
                static_cast<unsigned long long>(cases), refused, refused_unadmitted, answered,
                static_cast<long long>(minutes.count()));
  }
}

}  // namespace
}  // namespace vss
