// Recovery run again after it was stopped or refused: a maintenance change
// ended by the fault seam, the person's edit, then recover-operation itself
// ended at each OS call of its run, the person writing into an owned file
// before the next run, then one that completes. The target must be as
// before the change, with the edit in the slot the reply names, what was
// typed between the runs in the target or in a slot the reply names, and
// no slot of before the change lost. Beside it: recoveries refused over and
// over take no slot, and a hold an ended operation left goes; and an entry
// a person put in the recovery's way (below) is named with the line that
// moves it aside.
//
// CI stops each change at one point and the recovery at a sample of its
// points (testing::crash_points), writing into one owned file after each;
// VSS_CRASH_STRIDE=1 stops each change at four and the recovery at every
// point, writing into every owned file after each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "forward_fixture.hpp"
#include "in_process_apply.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"
#include "support/crash_sample.hpp"
#include "support/maintenance_child.hpp"
#include "support/shell.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::list_names;
using apply_testing::read_text;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::shell;

// The user the refusal test runs as when the suite runs as root, which
// passes over the modes that test is about.
constexpr uid_t kOtherUser = 65534;

struct ChildRun {
  int status = -1;     // kFaultExit, kCompleted, or -1
  std::string text;    // what the body returned, when it completed
  std::uint64_t calls = 0;
};

// Runs body in a child, as kOtherUser when `other_user` and this process is
// root, ended at its nth OS call when nth is set.
ChildRun run_in_child(const std::function<std::string()>& body, std::optional<std::uint64_t> nth,
                      bool other_user = false) {
  int out[2];
  if (::pipe(out) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(out[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (other_user && ::geteuid() == 0 && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) _exit(2);
    if (nth) {
      os::arm_fault(os::FaultPlan{.nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    }
    const std::uint64_t start = os::layer_call_count();
    const std::string text = body();
    const std::uint64_t calls = os::layer_call_count() - start;
    (void)!::write(out[1], &calls, sizeof calls);
    (void)!::write(out[1], text.data(), text.size());
    _exit(kCompleted);
  }
  ::close(out[1]);
  ChildRun run;
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (received.size() >= sizeof run.calls) {
    std::memcpy(&run.calls, received.data(), sizeof run.calls);
    run.text = received.substr(sizeof run.calls);
  }
  return run;
}

std::function<std::string()> maintenance_body(maintenance::MaintenanceCommand command) {
  return [command] {
    const auto done = maintenance::execute_maintenance_command(command);
    return done ? std::string() : "refused: " + done.error().message;
  };
}

std::function<std::string()> recovery_body(const std::string& target) {
  return [target] {
    const auto reply = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
    return reply ? json::to_compact_json(*reply) : "refused: " + reply.error().message;
  };
}

json::Value recover_here(const std::string& target) {
  const auto reply = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
  EXPECT_TRUE(reply) << reply.error().message;
  return reply ? *reply : json::Value(nullptr);
}

// The slots that hold a hold marker the program placed for an operation.
std::vector<std::string> operation_holds(const std::string& backups) {
  std::vector<std::string> held;
  for (const std::string& name : list_names(backups)) {
    if (fs::exists(backups + "/" + name + "/HELD-FOR-OPERATION")) held.push_back(name);
  }
  return held;
}

// What the person writes into the owned files after the change stopped.
const std::map<std::string, std::string> kEdits = {
    {"settings.json", R"({"user":2,"typed":"after the stop"})"},
    {"VEXLOR.md", "# typed after the stop\n"},
};

// The owned files the person writes into between two runs of recovery:
// appended to where the file stands, made again where the recovery had
// removed it.
const std::vector<std::string> kTypedPaths = {"VEXLOR.md", "settings.json", "skills/a/SKILL.md", "agents/b.md"};
constexpr std::string_view kTyped = "typed between the runs\n";

// Writes into path as the person does; returns what the file then holds.
std::string type_between_runs(const std::string& target, const std::string& path) {
  const std::string full = target + "/" + path;
  const std::string bytes = (fs::exists(full) ? read_text(full) : std::string()) + std::string(kTyped);
  testing::write_file(full, bytes);
  return bytes;
}

// The slots a recovery reply names: its capture and the later ones.
std::vector<std::string> named_captures(const json::Value& reply) {
  std::vector<std::string> named{text_member(reply, "backup_ref")};
  if (const json::Value* later = reply.get("later_backup_refs"); later != nullptr && later->is_array()) {
    for (const json::Value& name : later->as_array()) named.push_back(name.is_string() ? name.as_string() : "");
  }
  return named;
}

struct RetryCase {
  std::string name;
  // Run once the setup is done: the change, as a body for run_in_child.
  std::function<std::function<std::string()>()> change;
  std::vector<maintenance::MaintenanceCommand> setup;  // run before, to completion
};

std::function<std::function<std::string()>()> maintenance_change(maintenance::MaintenanceCommand command) {
  return [command] { return maintenance_body(command); };
}

// A bundle install through the protocol, planned once the setup is done.
std::function<std::function<std::string()>()> protocol_install(const std::string& target, const std::string& scratch) {
  return [target, scratch] {
    const apply_testing::Claim claim = apply_testing::make_bundle(
        scratch, "p.zip",
        R"({"files":[{"path":"VEXLOR.md","data":"# P\n","owner":"skill.p"},)"
        R"({"path":"skills/a/SKILL.md","data":"skill p\n","owner":"skill.p"},)"
        R"({"path":"settings.json","data":"{\"theme\":\"p\"}","owner":"skill.p"}]})");
    const apply_testing::InProcessPlan plan =
        apply_testing::plan_in_process(target, OperationKind::install, claim, std::nullopt, scratch + "/plan.json", 1);
    return std::function<std::string()>([target, plan, claim] {
      const auto reply = apply_testing::apply_in_process(target, plan, claim);
      return apply_testing::apply_verified(reply) ? std::string()
                                                  : "refused: " + (reply ? json::to_compact_json(*reply)
                                                                         : reply.error().message);
    });
  };
}

TEST(RecoveryStoppedAgain, EveryStopOfTheRecoveryEndsInTheTreeBeforeWithTheEditInTheNamedSlot) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string stopped = scratch / "stopped";
  const std::string backups = target + "/" + kStateDir + "/backups";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  const RetryCase cases[] = {
      {"install over the person's files", maintenance_change(maintenance::InstallCommand{target, "alpha"}), {}},
      {"select",
       maintenance_change(maintenance::SelectCommand{target, "beta"}),
       {maintenance::InstallCommand{target, "alpha"}}},
      {"remove", maintenance_change(maintenance::RemoveCommand{target}), {maintenance::InstallCommand{target, "alpha"}}},
      {"restore",
       maintenance_change(maintenance::RestoreCommand{target, std::nullopt}),
       {maintenance::InstallCommand{target, "alpha"}, maintenance::SelectCommand{target, "beta"}}},
      {"a protocol install of a bundle", protocol_install(target, scratch.path()), {}},
  };
  const bool every_point = testing::crash_setting("VSS_CRASH_STRIDE") > 0;
  int unanswered_stops = 0;
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    add_user_files(target);
    testing::write_file(target + "/VEXLOR.md", "# mine\n");
    for (const auto& step : c.setup) ASSERT_EQ(run_in_child(maintenance_body(step), std::nullopt).text, "");
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const auto before = tree_without_state(target);
    const std::vector<std::string> slots_before = list_names(backups);
    const std::function<std::string()> change = c.change();
    const ChildRun clean = run_in_child(change, std::nullopt);
    ASSERT_EQ(clean.text, "");

    // The stops of the change that leave its journal prepared, found by a
    // coarse scan: the last of them, and the first and two between when
    // every point of the recovery is taken.
    std::vector<std::uint64_t> found;
    const std::uint64_t scan = std::max<std::uint64_t>(clean.calls / 40, 1);
    for (std::uint64_t nth = 1; nth < clean.calls; nth += scan) {
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      if (run_in_child(change, nth).status == kFaultExit && journal_prepared(target)) {
        found.push_back(nth);
      }
    }
    ASSERT_FALSE(found.empty()) << "no stop left a prepared journal";
    std::set<std::uint64_t> firsts = {found.back()};
    if (every_point) firsts.insert({found.front(), found[found.size() / 3], found[2 * found.size() / 3]});

    for (const std::uint64_t first : firsts) {
      SCOPED_TRACE("change stopped at OS call " + std::to_string(first));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      ASSERT_EQ(run_in_child(change, first).status, kFaultExit);
      const std::string journal_slot = text_member(*json::parse_json(read_text(target + "/" + kStateDir +
                                                                                "/journal.json")),
                                                   "backup_ref");
      for (const auto& [path, bytes] : kEdits) testing::write_file(target + "/" + path, bytes);
      ASSERT_EQ(shell("rm -rf '" + stopped + "' && cp -a '" + target + "' '" + stopped + "'"), 0);
      testing::CallTrace trace;
      const ChildRun whole = run_in_child(recovery_body(target), std::nullopt);
      const std::vector<os::TracedCall> recovery_calls = trace.stop();
      ASSERT_TRUE(whole.text.find(R"("state":"verified")") != std::string::npos) << whole.text;

      const auto points = testing::crash_points(recovery_calls, std::max<std::uint64_t>(recovery_calls.size() / 12, 1));
      if (every_point) {
        // The full loop runs for hours; say how far it got.
        std::printf("%s: change stopped at OS call %llu, %zu points of the recovery\n", c.name.c_str(),
                    static_cast<unsigned long long>(first), points.size());
        std::fflush(stdout);
      }
      for (std::size_t point = 0; point < points.size(); ++point) {
        const std::uint64_t nth = points[point];
        SCOPED_TRACE("recovery stopped at OS call " + std::to_string(nth));
        ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + stopped + "' '" + target + "'"), 0);
        const ChildRun stop = run_in_child(recovery_body(target), nth);
        const bool done = stop.status == kCompleted;
        if (!done) {
          ASSERT_EQ(stop.status, kFaultExit);
        }
        // A stopped run leaves the person the target as it stands: they
        // write into it before running recovery again.
        std::map<std::string, std::string> typed;
        if (!done) {
          for (std::size_t n = 0; n < kTypedPaths.size(); ++n) {
            if (every_point || n == point % kTypedPaths.size()) {
              typed[kTypedPaths[n]] = type_between_runs(target, kTypedPaths[n]);
            }
          }
        }
        // Stopped once its journal was gone and before it answered: status
        // names the slot its reply would have named, and changes nothing.
        const bool unanswered = !done && !fs::exists(target + "/" + kStateDir + "/journal.json") &&
                                fs::exists(target + "/" + kStateDir + "/recovery-capture.json");
        std::string status_said;
        if (unanswered) {
          const auto status = testing_support::run_program({"status", "--target", target});
          EXPECT_EQ(status.status, 0) << status.err;
          status_said = status.out;
        }
        const json::Value reply = done ? *json::parse_json(stop.text) : recover_here(target);
        if (unanswered && reply.get("phase") == nullptr) {
          ++unanswered_stops;
          EXPECT_NE(status_said.find("Kept     operation "), std::string::npos) << status_said;
          EXPECT_NE(status_said.find("what the target held before it is kept in " + text_member(reply, "backup_ref")),
                    std::string::npos)
              << status_said;
        }
        ASSERT_EQ(text_member(reply, "state"), "verified") << json::to_compact_json(reply);
        // A recovery stopped once its journal was gone leaves the next run
        // only the slot to name.
        if (reply.get("phase") != nullptr || done) {
          EXPECT_EQ(text_member(reply, "restored_from"), journal_slot);
        }
        const std::string captured = text_member(reply, "backup_ref");
        const std::vector<std::string> named = named_captures(reply);
        // What was typed stays where the person left it when recovery had
        // nothing left to put there; otherwise a slot the reply names holds
        // it. The rest of the target is as before the change either way.
        const auto tree = tree_without_state(target);
        auto want_tree = before;
        for (const auto& [typed_path, bytes] : typed) {
          SCOPED_TRACE("written into " + typed_path + " between the runs");
          const auto here = tree.find(typed_path);
          if (here != tree.end() && here->second.ends_with(" file " + bytes)) {
            // With the folders the person made for it.
            for (std::string path = typed_path; !path.empty(); path = fs::path(path).parent_path().string()) {
              if (!want_tree.contains(path) || path == typed_path) want_tree[path] = tree.at(path);
            }
            continue;
          }
          EXPECT_TRUE(std::ranges::any_of(named, [&](const std::string& slot) {
            return read_text(backups + "/" + slot + "/payload/" + typed_path) == bytes;
          })) << "what was typed into " << typed_path << " is in no slot the reply names";
        }
        EXPECT_EQ(tree, want_tree);
        for (const auto& [path, bytes] : kEdits) {
          // A capture that a stop cut short is taken again, with what was
          // appended since.
          EXPECT_TRUE(read_text(backups + "/" + captured + "/payload/" + path).starts_with(bytes))
              << captured << " " << path;
        }
        // Every slot of before is there, with the change's and recovery's
        // own, and nothing else: no capture of what nobody changed, no
        // leftover.
        std::vector<std::string> want = slots_before;
        want.push_back(journal_slot);
        want.insert(want.end(), named.begin(), named.end());
        std::ranges::sort(want);
        EXPECT_EQ(list_names(backups), want);
        if (named.size() > 1) {
          EXPECT_FALSE(typed.empty()) << "a capture was taken again though nothing was written between the runs";
        }
        EXPECT_EQ(operation_holds(backups), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
        // The record of the capture outlives the journal until the next run.
        const std::string record = read_text(target + "/" + kStateDir + "/recovery-capture.json");
        if (reply.get("phase") != nullptr) {
          for (const std::string& slot : named) EXPECT_NE(record.find(slot), std::string::npos) << record;
        } else {
          EXPECT_EQ(record, "");
        }
        if (done || ::testing::Test::HasFailure()) break;
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(unanswered_stops, 0) << "no stop fell between the end of the journal and the reply";
  ::unsetenv(kCatalogVariable);
}

TEST(RecoveryRefusedAgain, RetriesOfARefusedRecoveryTakeNoSlotAndKeepTheOldest) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = scratch / "target";
  const std::string backups = target + "/" + kStateDir + "/backups";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  testing::write_file(target + "/settings.json", R"({"model":"opus"})");
  testing::write_file(target + "/VEXLOR.md", "# mine\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(shell("chmod 755 '" + scratch / "" + "' && chown -R 65534:65534 '" + target + "'"), 0);
  }
  const auto as_user = [](const std::function<std::string()>& body) { return run_in_child(body, std::nullopt, true); };

  ASSERT_EQ(as_user(maintenance_body(maintenance::InstallCommand{target, "alpha"})).text, "");
  ASSERT_EQ(read_text(backups + "/slot-000000000001/payload/VEXLOR.md"), "# mine\n");
  const auto before = tree_without_state(target);
  ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
  const ChildRun select = as_user(maintenance_body(maintenance::SelectCommand{target, "beta"}));
  ASSERT_TRUE(select.text.starts_with("refused: ")) << select.text;
  ASSERT_TRUE(journal_prepared(target)) << select.text;
  const std::vector<std::string> slots = list_names(backups);

  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("recovery " + std::to_string(run));
    const ChildRun refused = as_user(recovery_body(target));
    ASSERT_TRUE(refused.text.starts_with("refused: ")) << refused.text;
    EXPECT_NE(refused.text.find("; the target was not changed and the journal was preserved: run the same "
                                "recover-operation again once that is resolved: recover-operation --target " +
                                target + " --json"),
              std::string::npos)
        << refused.text;
    EXPECT_EQ(list_names(backups), slots);
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/recovery-capture.json"));
  }
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  const ChildRun recovered = as_user(recovery_body(target));
  const auto reply = json::parse_json(recovered.text);
  ASSERT_TRUE(reply && text_member(*reply, "state") == "verified") << recovered.text;
  std::vector<std::string> want = slots;
  want.push_back(text_member(*reply, "backup_ref"));
  std::ranges::sort(want);
  EXPECT_EQ(list_names(backups), want);
  EXPECT_EQ(read_text(backups + "/slot-000000000001/payload/VEXLOR.md"), "# mine\n");
  EXPECT_EQ(tree_without_state(target), before);
  ::unsetenv(kCatalogVariable);
}

TEST(RecoveryRefusedAgain, ARefusalAfterPartOfTheRestoreNamesTheCaptureAndTheNextRunReusesIt) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string stopped = scratch / "stopped";
  const std::string target = scratch / "target";
  const std::string backups = target + "/" + kStateDir + "/backups";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  const auto reset_to = [&](const std::string& copy) {
    return shell("rm -rf '" + target + "' && cp -a '" + copy + "' '" + target + "'");
  };
  add_user_files(target);
  ASSERT_EQ(run_in_child(maintenance_body(maintenance::InstallCommand{target, "alpha"}), std::nullopt).text, "");
  const auto before = tree_without_state(target);
  ASSERT_EQ(shell("cp -a '" + target + "' '" + scratch / "installed" + "'"), 0);
  // The select stops with its journal prepared, and the person edits.
  const maintenance::MaintenanceCommand select = maintenance::SelectCommand{target, "beta"};
  // Scanned back from its end, where the journal is still prepared.
  std::uint64_t nth = run_in_child(maintenance_body(select), std::nullopt).calls;
  for (nth -= 10;; nth -= 10) {
    ASSERT_EQ(reset_to(scratch / "installed"), 0);
    ASSERT_EQ(run_in_child(maintenance_body(select), nth).status, kFaultExit);
    if (journal_prepared(target)) break;
  }
  for (const auto& [path, bytes] : kEdits) testing::write_file(target + "/" + path, bytes);
  ASSERT_EQ(shell("cp -a '" + target + "' '" + stopped + "'"), 0);

  // A recovery refused at a rename of its restore, once the restore has
  // changed part of the target: its renames are tried from the last.
  std::uint64_t renames = 0;
  {
    testing::CallTrace trace;
    ASSERT_NE(run_in_child(recovery_body(target), std::nullopt).text.find("verified"), std::string::npos);
    renames = testing::calls_of(trace.stop(), os::Call::rename).size();
  }
  std::optional<ProviderError> refused;
  std::vector<std::string> slots;
  for (std::uint64_t rename = renames; rename > 1 && !refused; --rename) {
    ASSERT_EQ(reset_to(stopped), 0);
    slots = list_names(backups);
    os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = rename, .error = EIO});
    auto reply = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
    if (!reply && reply.error().message.find(" is kept in ") != std::string::npos) refused = reply.error();
  }
  ASSERT_TRUE(refused) << "no failed rename left the restore part-done";
  const std::vector<std::string> after_refusal = list_names(backups);
  ASSERT_EQ(after_refusal.size(), slots.size() + 1);
  const std::string captured = after_refusal.back();
  EXPECT_TRUE(refused->message.ends_with("; the target may be partly restored, what it held before recovery began "
                                         "is kept in " +
                                         captured +
                                         ", and the journal was preserved: run the same recover-operation again "
                                         "once that is resolved: recover-operation --target " +
                                         target + " --json"))
      << refused->message;
  const json::Value reply = recover_here(target);
  EXPECT_EQ(text_member(reply, "backup_ref"), captured);
  EXPECT_EQ(list_names(backups), after_refusal);
  for (const auto& [path, bytes] : kEdits) EXPECT_EQ(read_text(backups + "/" + captured + "/payload/" + path), bytes);
  EXPECT_EQ(tree_without_state(target), before);
  ::unsetenv(kCatalogVariable);
}

TEST(RecoveryRefusedAgain, AHoldAnEndedRestoreLeftIsReleasedAndTheUsersStays) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string backups = target + "/" + kStateDir + "/backups";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  add_user_files(target);
  for (const maintenance::MaintenanceCommand& step :
       {maintenance::MaintenanceCommand{maintenance::InstallCommand{target, "alpha"}},
        maintenance::MaintenanceCommand{maintenance::SelectCommand{target, "beta"}},
        maintenance::MaintenanceCommand{maintenance::HoldCommand{target, "slot-000000000001", "mine"}}}) {
    ASSERT_EQ(run_in_child(maintenance_body(step), std::nullopt).text, "");
  }
  ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
  const maintenance::MaintenanceCommand restore = maintenance::RestoreCommand{target, "slot-000000000002"};
  const ChildRun clean = run_in_child(maintenance_body(restore), std::nullopt);
  ASSERT_EQ(clean.text, "");
  // The restore stopped once its journal went and before it let its
  // source go.
  std::optional<std::uint64_t> stop;
  for (std::uint64_t nth = clean.calls; nth > 0 && nth + 200 > clean.calls && !stop; --nth) {
    ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
    if (run_in_child(maintenance_body(restore), nth).status == kFaultExit &&
        !fs::exists(target + "/" + kStateDir + "/journal.json") && !operation_holds(backups).empty() &&
        fs::exists(backups + "/slot-000000000002/HELD")) {
      stop = nth;
    }
  }
  ASSERT_TRUE(stop) << "no stop left the restore's hold without its journal";
  EXPECT_EQ(operation_holds(backups), std::vector<std::string>{"slot-000000000002"});
  const json::Value reply = recover_here(target);
  EXPECT_EQ(text_member(reply, "detail"),
            "no journal is published; there is nothing to resolve; the holds that ended operations left on "
            "slot-000000000002 were released; the target was not changed");
  EXPECT_EQ(operation_holds(backups), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(backups + "/slot-000000000002/HELD"));
  EXPECT_EQ(read_text(backups + "/slot-000000000001/HELD"), "mine");
  EXPECT_EQ(text_member(recover_here(target), "detail"), "no journal is published; there is nothing to resolve");
  ::unsetenv(kCatalogVariable);
}

}  // namespace
}  // namespace vss

// A change stopped with its journal prepared or committed, then a person
// puts an entry of another kind where the recovery reads or writes: a FIFO
// at an owned file, a file or a FIFO where an owned folder stands. The
// recovery names what stands there and the line that moves it aside (the
// folder's own path, never one beneath it), changing nothing; that line
// through /bin/sh, then the same recovery, ends the journal. The person's
// entry stays in the target under the name the line gave it, and on the
// maintenance road the next select finishes.
//
// CI kills each road at two points, the last that leaves its journal
// committed and one halfway through its renames, with it prepared, and
// gives each entry one of them, the other on the other road; with
// VSS_CRASH_STRIDE or VSS_CRASH_CHANGES set, every entry meets every point
// that leaves a journal.
// A namespace of its own: the unity build puts this file beside others.
namespace vss::recovery_entry_in_the_way {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::read_text;
using namespace maintenance_testing;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::ProgramRun;
using testing_support::shell;

std::string q(const std::string& path) { return text::shell_word(path); }

std::string journal_phase(const std::string& target) {
  const std::string journal = read_text(target + "/" + kStateDir + "/journal.json");
  if (journal.find(R"("phase":"committed")") != std::string::npos) return "committed";
  if (journal.find(R"("phase":"prepared")") != std::string::npos) return "prepared";
  return "";
}

// What the person puts in the way, and where, relative to the target: a
// folder the restore writes into (prepared) or one the change recorded
// (committed) may differ.
struct Entry {
  std::string name;
  std::string prepared_path;
  std::string committed_path;
  bool fifo = false;  // a FIFO, else a file holding a typed line
  // A file where the prepared restore removes a folder the change made may
  // be captured into the slot the reply names, with no refusal, where the
  // restore reaches no path beneath it.
  bool may_be_captured = false;
};

// Whether a file beneath the slot reference of target holds text.
bool slot_holds(const std::string& target, const std::string& reference, const std::string& text) {
  const fs::path slots = fs::path(target) / kStateDir;
  for (auto it = fs::recursive_directory_iterator(slots); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().string().find("/" + reference + "/") != std::string::npos &&
        read_text(it->path().string()) == text) {
      return true;
    }
  }
  return false;
}

// Where the line that moves the entry at path puts it: beside itself at the
// top level, else beneath a folder set beside its top-level folder.
std::string kept_place(const std::string& target, const std::string& path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return target + "/" + path + ".kept";
  return target + "/" + path.substr(0, slash) + ".kept/" + path.substr(slash + 1);
}

std::string aside_line(const std::string& target, const std::string& path) {
  const std::string kept = kept_place(target, path);
  const std::string move = "mv -- " + q(target + "/" + path) + " " + q(kept);
  if (path.find('/') == std::string::npos) return move;
  return "mkdir -p " + q(fs::path(kept).parent_path().string()) + " && " + move;
}

class RecoveryEntryInTheWay : public ::testing::Test {
 protected:
  void SetUp() override {
    root = canonical_path(scratch.path());
    target = root + "/t it's $x";
    saved = root + "/saved";
    make_small_catalog(root + "/catalog");
    ::setenv(kCatalogVariable, (root + "/catalog").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kCatalogVariable); }

  void save_tree() { ASSERT_EQ(shell("rm -rf " + q(saved) + " && cp -a " + q(target) + " " + q(saved)), 0); }
  void restore_tree() { ASSERT_EQ(shell("rm -rf " + q(target) + " && cp -a " + q(saved) + " " + q(target)), 0); }

  // The kill points of a road run by killed(nth), nullopt running it whole:
  // the last call that leaves the journal committed, and the call halfway
  // through its renames, which leaves it prepared.
  std::vector<std::uint64_t> kill_points(const std::function<int(std::optional<std::uint64_t>)>& killed) {
    std::vector<os::TracedCall> calls;
    {
      testing::CallTrace trace;
      EXPECT_EQ(killed(std::nullopt), kCompleted);
      calls = trace.stop();
    }
    if (testing::full_loop()) {
      // Every point of the run; the one past it leaves no journal.
      std::vector<std::uint64_t> every = testing::kill_points(calls, 1);
      std::erase_if(every, [&](std::uint64_t n) { return n > calls.size(); });
      return every;
    }
    std::vector<std::uint64_t> points;
    for (std::uint64_t nth = calls.size(); nth > 1; --nth) {
      if (!testing::changes_disk(calls[nth - 2])) continue;
      restore_tree();
      EXPECT_EQ(killed(nth), kFaultExit);
      if (journal_phase(target) == "committed") {
        points.push_back(nth);
        break;
      }
    }
    const auto renames = testing::calls_of(calls, os::Call::rename).size();
    std::uint64_t seen = 0;
    for (std::uint64_t n = 1; n <= calls.size(); ++n) {
      if (calls[n - 1].call == os::Call::rename && ++seen == renames / 2 + 1) {
        points.push_back(n);
        break;
      }
    }
    EXPECT_EQ(points.size(), 2U) << "no committed or no prepared point";
    return points;
  }

  // Kills the road at each point, puts each entry in the way, and takes the
  // way on: the recovery's refusal, its line through /bin/sh, the same
  // recovery again. Then next_change, when given, must finish.
  void meet_each_entry(const std::function<int(std::optional<std::uint64_t>)>& killed,
                       const std::vector<Entry>& entries, std::size_t offset,
                       const std::function<void()>& next_change) {
    const std::vector<std::uint64_t> points = kill_points(killed);
    const std::vector<std::string> recover = {"recover-operation", "--target", target, "--json"};
    for (std::size_t p = 0; p < points.size(); ++p) {
      const std::uint64_t nth = points[p];
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!testing::full_loop() && (e + offset) % points.size() != p) continue;
        const Entry& entry = entries[e];
        restore_tree();
        ASSERT_EQ(killed(nth), kFaultExit);
        const std::string phase = journal_phase(target);
        // The full loop's points before the journal and after it went.
        if (phase.empty() && testing::full_loop()) continue;
        SCOPED_TRACE(entry.name + ", journal " + phase + " (OS call " + std::to_string(nth) + ")");
        ASSERT_FALSE(phase.empty());
        const std::string relative = phase == "committed" ? entry.committed_path : entry.prepared_path;
        const std::string path = target + "/" + relative;
        const std::string differs = std::string(" was replaced by ") + (entry.fifo ? "a FIFO" : "a file");
        const std::string typed = "typed by the person: " + entry.name + " " + phase + "\n";
        fs::remove_all(path);
        // Early in a run the folder of the path may not be there yet.
        fs::create_directories(fs::path(path).parent_path());
        if (entry.fifo) {
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else {
          testing::write_file(path, typed);
        }

        const ProgramRun refused = testing_support::run_program(recover);
        const json::Value reply = apply_testing::reply_of(refused);
        if (phase == "prepared" && entry.may_be_captured &&
            apply_testing::text_member(reply, "state") == "verified") {
          EXPECT_TRUE(slot_holds(target, apply_testing::text_member(reply, "backup_ref"), typed)) << refused.out;
          continue;
        }
        ASSERT_EQ(apply_testing::text_member(reply, "state"), "refused") << refused.out << refused.err;
        EXPECT_EQ(apply_testing::text_member(reply, "reason"), "provider_unavailable");
        const std::string detail = apply_testing::text_member(reply, "detail");
        EXPECT_NE(detail.find(differs), std::string::npos) << detail;
        EXPECT_NE(detail.find("nothing was changed and the journal was preserved"), std::string::npos) << detail;
        // The line moves the entry itself, and ends its line.
        const std::string line = aside_line(target, relative);
        EXPECT_NE(detail.find("\n" + line + "\n"), std::string::npos) << detail;
        EXPECT_TRUE(detail.ends_with("\nrecover-operation --target " + q(target) + " --json")) << detail;
        EXPECT_EQ(journal_phase(target), phase) << "the refusal changed the journal";

        ASSERT_EQ(shell(line), 0) << line;
        const ProgramRun recovered = testing_support::run_program(recover);
        EXPECT_EQ(apply_testing::text_member(apply_testing::reply_of(recovered), "state"), "verified")
            << recovered.out << recovered.err;
        EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
        // The person's entry is where the line put it.
        const std::string kept = kept_place(target, relative);
        if (entry.fifo) {
          EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept))) << kept;
        } else {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)) && read_text(kept) == typed) << kept;
        }
        if (next_change) next_change();
      }
    }
  }

  testing::TempDir scratch;
  std::string root, target, saved;
};

TEST_F(RecoveryEntryInTheWay, MaintenanceSelectNamesTheEntryAndFinishesOnceItIsMovedAside) {
  testing::make_dir(target);
  add_user_files(target);
  ASSERT_EQ(testing_support::run_program({"install", "alpha", "--target", target}).status, 0);
  save_tree();
  const maintenance::MaintenanceCommand select = maintenance::SelectCommand{target, "beta"};
  // VEXLOR.md is the select's on both sides; skills/a/SKILL.md is alpha's,
  // which the restore of a prepared select writes back, and agents/b.md is
  // beta's, recorded once the select committed.
  const std::vector<Entry> entries = {
      {"a FIFO at an owned file", "VEXLOR.md", "VEXLOR.md", true},
      {"a file in place of an owned folder", "skills/a", "agents", false},
      {"a FIFO in place of an owned folder", "skills/a", "agents", true},
  };
  meet_each_entry(
      [&](std::optional<std::uint64_t> nth) { return testing_support::run_maintenance_in_child(select, nth); },
      entries, 0, [&] {
        const std::string report = testing_support::run_program({"status", "--target", target}).out;
        const std::string next = report.find("\nSetup    beta\n") != std::string::npos ? "alpha" : "beta";
        const ProgramRun done = testing_support::run_program({"select", next, "--target", target});
        EXPECT_EQ(done.status, 0) << done.out << done.err;
      });
}

TEST_F(RecoveryEntryInTheWay, ProtocolInstallInBackupModeNamesTheEntryAndFinishesOnceItIsMovedAside) {
  const apply_testing::Claim claim = apply_testing::make_bundle(
      root, "backup.zip",
      R"({"files":[{"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"},)"
      R"({"path":"agents/helper.md","data":"# Helper\n","owner":"skill.alpha"}]})");
  forward_testing::write_host_files(target);
  const auto made = apply_testing::plan_operation(
      apply_testing::plan_arguments(target, "install", apply_testing::bundle_options(claim)), root + "/plan.json");
  const forward_testing::ForwardPlan plan{.file = made.file, .digest = made.digest};
  save_tree();
  const std::vector<Entry> entries = {
      {"a FIFO at an owned file", "skills/alpha/SKILL.md", "skills/alpha/SKILL.md", true},
      {"a file in place of an owned folder", "skills/alpha", "skills/alpha", false, true},
      {"a FIFO in place of an owned folder", "skills/alpha", "skills/alpha", true},
  };
  meet_each_entry([&](std::optional<std::uint64_t> nth) { return forward_testing::apply_in_child(target, plan, claim, nth); },
                  entries, 1, nullptr);
}

}  // namespace
}  // namespace vss::recovery_entry_in_the_way
