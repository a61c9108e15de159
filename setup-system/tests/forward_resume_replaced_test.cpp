// A forward install or remove stopped once its journal is written and some
// of its changes made, then a person who puts something else where a file
// it covers stands: a folder holding a file, a link, a new mode, a line
// appended, a second hard link or bytes past the read bound; or a link or a
// file where the folder holding it was. The next run (the same apply, or recover-operation) never
// writes over or removes what they put there: it refuses before any write,
// naming the path and what stands there, and the lines it prints, run
// through /bin/sh as printed, move it aside and finish the operation.
//
// A covered file the person deleted instead is never brought back: the next
// run finishes with it left deleted, and a next change finishes too.
//
// CI stops the first run at one rename halfway through its changes and
// meets each action at every third covered path, in turn; with
// VSS_CRASH_STRIDE or VSS_CRASH_CHANGES set (see testing::kill_points) it
// stops at each of its renames and meets every pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "forward_fixture.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/text/shell_word.hpp"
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

const std::vector<std::string> kCovered = {"settings.json", "agents/team.jsonc", "themes/colors.toml",
                                           "skills/alpha/SKILL.md"};

// What a person does to the covered file at path (or, on_parent, to the
// directory holding it), and how the refusal then says the path it names
// differs ("" when nothing is refused). What they take out of the target
// goes to outside, an empty directory beside it.
struct Action {
  std::string name;
  std::function<void(const std::string& file, const std::string& outside)> act;
  std::string how;
  bool on_parent = false;
};

std::string directory_of(const std::string& path) { return fs::path(path).parent_path().string(); }

const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"replaced by a folder holding a file",
       [](const std::string& file, const std::string&) {
         fs::remove(file);
         testing::make_dir(file);
         testing::write_file(file + "/mine.txt", "mine\n");
       },
       "was replaced by a folder"},
      {"replaced by a link",
       [](const std::string& file, const std::string&) {
         fs::remove(file);
         fs::create_symlink("elsewhere.json", file);
       },
       "was replaced by a symbolic link"},
      {"given mode 0600", [](const std::string& file, const std::string&) { ::chmod(file.c_str(), 0600); },
       "had its mode changed from "},
      {"deleted", [](const std::string& file, const std::string&) { fs::remove(file); }, ""},
      {"appended to",
       [](const std::string& file, const std::string&) { std::ofstream(file, std::ios::app) << "typed\n"; },
       "was changed"},
      {"given a second name outside the target",
       [](const std::string& file, const std::string& outside) { fs::create_hard_link(file, outside + "/twin"); },
       "was given a second name (a hard link)"},
      {"grown past 32 MiB",
       [](const std::string& file, const std::string&) {
         fs::resize_file(file, forward::kMaxFileContentBytes + 1);
       },
       "grew past the 32 MiB a file is read to"},
      {"whose folder was moved out and linked to",
       [](const std::string& file, const std::string& outside) {
         fs::rename(directory_of(file), outside + "/moved");
         fs::create_symlink(outside + "/moved", directory_of(file));
       },
       "was replaced by a symbolic link", true},
      {"whose folder was moved out and a file put in its place",
       [](const std::string& file, const std::string& outside) {
         fs::rename(directory_of(file), outside + "/moved");
         testing::write_file(directory_of(file), "mine\n");
       },
       "was replaced by a file", true},
  };
  return table;
}

// Each case runs in a fresh copy of the stopped target, a new directory:
// its identity, which the reply and the provider state file carry, is the
// one thing that differs from the clean run's.
std::string without_identity(std::string text) {
  static const std::regex identity("\"target_identity_digest\\\\?\":\\\\?\"sha256:[0-9a-f]{64}");
  return std::regex_replace(text, identity, "(identity)");
}

std::map<std::string, std::string> without_identity(std::map<std::string, std::string> tree) {
  for (auto& [name, entry] : tree) entry = without_identity(entry);
  return tree;
}

bool nothing_pending(const std::string& target) {
  const std::string state = target + "/" + kStateDir;
  return !fs::exists(state + "/journal.json") && !fs::exists(state + "/transaction");
}

std::vector<std::uint64_t> stops_after_journal(const std::vector<os::TracedCall>& calls) {
  const auto renames = testing::calls_of(calls, os::Call::rename).size();
  std::vector<std::uint64_t> stops;
  std::uint64_t seen = 0;
  for (std::uint64_t n = 1; n <= calls.size(); ++n) {
    if (calls[n - 1].call != os::Call::rename) continue;
    ++seen;
    if (testing::full_loop() || seen == renames / 2 + 1) stops.push_back(n);
  }
  return stops;
}

// The entries a person's thing at path leaves in a tree, moved to aside.
std::map<std::string, std::string> moved(const std::map<std::string, std::string>& tree, const std::string& path,
                                         const std::string& aside) {
  std::map<std::string, std::string> entries;
  for (const auto& [name, entry] : tree) {
    if (name == path) entries[aside] = entry;
    if (name.starts_with(path + "/")) entries[aside + name.substr(path.size())] = entry;
  }
  return entries;
}

class ForwardResumeReplaced : public ::testing::Test {
 protected:
  TempDir scratch;
};

TEST_F(ForwardResumeReplaced, WhatAPersonPutsWhereACoveredFileWasIsNeverWrittenOverAndThePrintedLinesFinish) {
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string stopped = scratch / "stopped";
  const std::string outside = scratch / "outside";
  const Claim bundle = make_forward_bundle(scratch.path());
  bool golden_checked = false;
  int refused = 0;
  for (const OperationKind operation : {OperationKind::install, OperationKind::remove}) {
    const bool remove = operation == OperationKind::remove;
    SCOPED_TRACE(remove ? "forward remove" : "forward install");
    ASSERT_EQ(shell("rm -rf '" + target + "'"), 0);
    write_host_files(target);
    if (remove) {
      const auto install = plan_here(target, OperationKind::install, bundle, "operation_install_0000000000000001",
                                     scratch / "install.json");
      ASSERT_TRUE(verified(apply_here(target, install, bundle)));
    }
    const std::optional<Claim> claim = remove ? std::nullopt : std::optional<Claim>(bundle);
    const ForwardPlan plan =
        plan_here(target, operation, claim, "operation_replaced_00000000000000001", scratch / "plan.json");
    ASSERT_EQ(shell("rm -rf '" + saved + "' && cp -a '" + target + "' '" + saved + "'"), 0);
    testing::CallTrace trace;
    const auto clean_run = apply_here(target, plan, claim);
    const std::vector<os::TracedCall> calls = trace.stop();
    ASSERT_TRUE(verified(clean_run)) << shown(clean_run);
    const std::string clean = without_identity(json::to_compact_json(*clean_run));
    const auto after = without_identity(tree_of(target));

    for (const std::uint64_t stop : stops_after_journal(calls)) {
      SCOPED_TRACE("first run stopped at OS call " + std::to_string(stop));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      ASSERT_EQ(apply_in_child(target, plan, claim, stop), kFaultExit);
      ASSERT_EQ(shell("rm -rf '" + stopped + "' && cp -a '" + target + "' '" + stopped + "'"), 0);
      int turn = 0;
      for (std::size_t p = 0; p < kCovered.size(); ++p) {
        const std::string& path = kCovered[p];
        for (std::size_t a = 0; a < actions().size(); ++a) {
          const Action& action = actions()[a];
          // CI meets each action at every third covered path, in turn; the
          // full loop at every one.
          if (!testing::full_loop() && (p + a) % 3 != 0) continue;
          SCOPED_TRACE(path + " " + action.name);
          // The path the refusal names: the file, or the folder holding it.
          const std::string named = action.on_parent ? directory_of(path) : path;
          if (named.empty()) continue;
          const bool recovery = ++turn % 2 == 0;
          ASSERT_EQ(shell("rm -rf '" + target + "' '" + outside + "' && cp -a '" + stopped + "' '" + target +
                          "' && mkdir '" + outside + "'"),
                    0);
          const std::string file = target + "/" + path;
          if (!fs::exists(file)) continue;  // a file the stopped run has yet to make
          action.act(file, outside);
          const auto put = tree_of(target);
          const auto next = recovery ? wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}})
                                     : apply_here(target, plan, claim);
          auto expected = after;
          if (action.how.empty()) {
            ASSERT_TRUE(next) << next.error().message;
            const auto finished = apply_here(target, plan, claim);
            ASSERT_TRUE(verified(finished)) << shown(finished);
            EXPECT_EQ(without_identity(json::to_compact_json(*finished)), clean);
            // A file the operation made itself is its own to make again.
            if (tree_of(saved).contains(path)) expected.erase(path);
            EXPECT_EQ(without_identity(tree_of(target)), expected);
            EXPECT_TRUE(nothing_pending(target));
            // A next change: the install taken out, or the removed one made
            // again once the host file the bundle contributes into is back.
            if (remove) write_host_files(target);
            const std::optional<Claim> next_claim = remove ? std::optional<Claim>(bundle) : std::nullopt;
            const ForwardPlan again = plan_here(target, remove ? OperationKind::install : OperationKind::remove,
                                                next_claim, "operation_after_deleted_000000000001",
                                                scratch / "again.json");
            const auto changed = apply_here(target, again, next_claim);
            EXPECT_TRUE(verified(changed)) << shown(changed);
            EXPECT_TRUE(nothing_pending(target));
            if (::testing::Test::HasFailure()) return;
            continue;
          }
          ASSERT_FALSE(next) << "ran over " << action.name;
          const std::string message = next.error().message;
          EXPECT_EQ(tree_of(target), put) << "the refused run changed the target: " << message;
          EXPECT_NE(message.find("\"" + named + "\" " + action.how), std::string::npos) << message;
          EXPECT_EQ(message.find("set that directory aside"), std::string::npos) << message;
          const std::string aside = named_command(message, "aside: ");
          const std::string finish =
              named_command(message, recovery ? "run the same recover-operation again: " : std::string(kFinishedBy));
          ASSERT_FALSE(aside.empty()) << message;
          ASSERT_FALSE(finish.empty()) << message;
          if (!golden_checked && !recovery && path == "settings.json" && action.how == "was replaced by a folder") {
            EXPECT_EQ(message, std::string(forward::kForwardJournalErrorMessage) +
                                   "; \"settings.json\" was replaced by a folder after the operation recorded it and "
                                   "nothing was written over: undo that change, or keep it by moving the folder "
                                   "aside: mv -- " +
                                   text::shell_word(file) + " " + text::shell_word(file + ".kept") +
                                   "; then run the same apply-operation again; it is finished by: " + finish +
                                   "; while it is only prepared, it is withdrawn by: " + finish + " --cancel");
            golden_checked = true;
          }
          ASSERT_EQ(shell(aside), 0) << aside;
          const auto run = run_printed(finish);
          ASSERT_EQ(run.status, 0) << finish << "\n" << run.out << run.err;
          const auto finished = apply_here(target, plan, claim);
          ASSERT_TRUE(verified(finished)) << shown(finished) << "\nafter " << finish << "\n" << run.out << run.err;
          EXPECT_EQ(without_identity(json::to_compact_json(*finished)), clean);
          expected.merge(moved(put, named, named + ".kept"));
          const auto finished_tree = without_identity(tree_of(target));
          // A folder handed aside is the person's to find missing or made
          // anew: a change in it done before the stop makes it no more.
          const bool emptied = std::none_of(expected.begin(), expected.end(),
                                            [&](const auto& entry) { return entry.first.starts_with(named + "/"); });
          if (emptied && !finished_tree.contains(named) && expected.contains(named)) expected.erase(named);
          EXPECT_EQ(finished_tree, expected);
          EXPECT_TRUE(nothing_pending(target));
          ++refused;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  EXPECT_TRUE(golden_checked);
  EXPECT_GT(refused, 0);
}

// Once the operation has finished, the change is done: what a person does to
// a covered file afterwards is theirs, and the same apply run again answers
// the finished result without reading or writing the target.
TEST_F(ForwardResumeReplaced, AFinishedApplyRunAgainAnswersItsResultWhateverAPersonDidSince) {
  const std::string target = scratch / "target";
  const std::string outside = scratch / "outside";
  const Claim bundle = make_forward_bundle(scratch.path());
  for (const Action& action : actions()) {
    SCOPED_TRACE(action.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + outside + "' && mkdir '" + outside + "'"), 0);
    write_host_files(target);
    const ForwardPlan plan =
        plan_here(target, OperationKind::install, bundle, "operation_finished_00000000000000001", scratch / "plan.json");
    const auto first = apply_here(target, plan, bundle);
    ASSERT_TRUE(verified(first)) << shown(first);
    action.act(target + "/agents/team.jsonc", outside);
    const auto put = tree_of(target);
    const auto again = apply_here(target, plan, bundle);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json::to_compact_json(*again), json::to_compact_json(*first));
    EXPECT_EQ(tree_of(target), put);
    EXPECT_TRUE(nothing_pending(target));
  }
}

// Lines a person appends to the host files a forward install or remove
// covers, while it runs, are never lost: each ends in the file or in a file
// kept beside it that a refusal named, and the lines the refusals print,
// run as printed, finish the same operation. The append lands the moment
// before each rename (or exchange) the apply makes, with the run going on
// from there, or with the run killed at its next call: a kill between the
// exchange and the compare leaves what came out of the file only in the
// transaction directory, which the next run must keep.
const std::vector<std::string> kAppendedHostFiles = {"settings.json", "agents/team.jsonc", "themes/colors.toml"};

void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void append_to_host_files(const std::string& target, const std::string& line) {
  for (const std::string& path : kAppendedHostFiles) append_line(target + "/" + path, line);
}

// Whether line is in the host file at path or in a file kept beside it.
bool kept(const std::string& target, const std::string& path, const std::string& line) {
  const fs::path file = fs::path(target) / path;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != file.filename().string() && !name.starts_with(file.filename().string() + ".kept")) continue;
    if (entry.is_regular_file() && read_text(entry.path().string()).find(line) != std::string::npos) return true;
  }
  return false;
}

// The apply run in a child: the line appended to the host files just
// before its nth rename, then killed at its very next call.
int killed_after_rename(const std::string& target, const ForwardPlan& plan, const std::optional<Claim>& claim,
                        std::uint64_t nth, const std::string& line) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    os::arm_fault(os::FaultPlan{.call = os::Call::rename, .nth = nth, .action = os::FaultAction::run_hook,
                                .hook = [&] {
                                  append_to_host_files(target, line);
                                  os::arm_fault(os::FaultPlan{.call = os::Call::any,
                                                              .nth = 1,
                                                              .action = os::FaultAction::exit_process,
                                                              .exit_status = kFaultExit});
                                }});
    const auto reply = apply_here(target, plan, claim);
    _exit(verified(reply) ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows what the refusals print, as printed, until the operation is
// done: the line that moves a file aside, then the one that finishes it;
// each host file may take a step of its own. Answers the refusals met, the
// last one first.
std::vector<std::string> follow_way_on(const std::string& target, const ForwardPlan& plan,
                                       const std::optional<Claim>& claim, ProviderResult<json::Value> reply) {
  std::vector<std::string> refusals;
  for (int step = 0; step < 8 && !verified(reply) && !nothing_pending(target); ++step) {
    if (!reply) refusals.insert(refusals.begin(), reply.error().message);
    const std::string message = reply ? json::to_compact_json(*reply) : reply.error().message;
    if (const std::string aside = named_command(message, "aside: "); !aside.empty()) {
      EXPECT_EQ(shell(aside), 0) << aside;
    }
    const std::string finish = named_command(message, std::string(kFinishedBy));
    if (finish.empty()) {
      reply = apply_here(target, plan, claim);
      continue;
    }
    const auto run = run_printed(finish);
    EXPECT_EQ(run.status, 0) << finish << "\n" << run.out << run.err;
    reply = apply_here(target, plan, claim);
  }
  EXPECT_TRUE(nothing_pending(target)) << shown(reply);
  return refusals;
}

TEST(ForwardWrittenWhileRunning, ALineAppendedAtEachRenameIsKeptAndTheSameApplyFinishes) {
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const Claim bundle = make_forward_bundle(scratch.path());
  for (const OperationKind operation : {OperationKind::install, OperationKind::remove}) {
    const bool remove = operation == OperationKind::remove;
    SCOPED_TRACE(remove ? "forward remove" : "forward install");
    ASSERT_EQ(shell("rm -rf '" + target + "'"), 0);
    write_host_files(target);
    if (remove) {
      const auto install = plan_here(target, OperationKind::install, bundle, "operation_install_0000000000000001",
                                     scratch / "install.json");
      ASSERT_TRUE(verified(apply_here(target, install, bundle)));
    }
    const std::optional<Claim> claim = remove ? std::nullopt : std::optional<Claim>(bundle);
    const ForwardPlan plan =
        plan_here(target, operation, claim, "operation_written_000000000000000001", scratch / "plan.json");
    ASSERT_EQ(shell("rm -rf '" + saved + "' && cp -a '" + target + "' '" + saved + "'"), 0);
    testing::CallTrace trace;
    ASSERT_TRUE(verified(apply_here(target, plan, claim)));
    const auto renames = testing::calls_of(trace.stop(), os::Call::rename).size();
    ASSERT_GT(renames, 0U);

    int met_at_swap = 0;
    for (std::uint64_t nth = 1; nth <= renames; ++nth) {
      for (const bool killed : {false, true}) {
        SCOPED_TRACE((killed ? "killed after rename " : "paused at rename ") + std::to_string(nth));
        ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
        const std::string line = "typed at rename " + std::to_string(nth) + "\n";
        ProviderResult<json::Value> first;
        if (killed) {
          if (killed_after_rename(target, plan, claim, nth, line) != kFaultExit) continue;
          first = apply_here(target, plan, claim);
        } else {
          os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = nth,
                                              .action = os::FaultAction::run_hook,
                                              .hook = [&] { append_to_host_files(target, line); }});
          first = apply_here(target, plan, claim);
          ASSERT_FALSE(os::fault_pending());
        }
        const std::vector<std::string> refusals = follow_way_on(target, plan, claim, std::move(first));
        for (const std::string& refusal : refusals) {
          if (refusal.find("nothing was written over") != std::string::npos) ++met_at_swap;
        }
        for (const std::string& path : kAppendedHostFiles) {
          EXPECT_TRUE(kept(target, path, line))
              << "lost from " << path << ": " << line << "it holds: " << read_text(target + "/" + path)
              << (refusals.empty() ? "" : "\nlast refusal: " + refusals.front());
        }
        // A next change on the same target finishes.
        if (remove) write_host_files(target);
        const std::optional<Claim> next_claim = remove ? std::optional<Claim>(bundle) : std::nullopt;
        const ForwardPlan again = plan_here(target, remove ? OperationKind::install : OperationKind::remove,
                                            next_claim, "operation_after_written_00000000001", scratch / "again.json");
        if (!again.digest.empty()) {
          const auto changed = apply_here(target, again, next_claim);
          EXPECT_TRUE(verified(changed)) << shown(changed);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    // Some append lands where the run meets it and hands the file out.
    EXPECT_GT(met_at_swap, 0);
  }
}

}  // namespace
}  // namespace vss
