/*
 * Tests the operation journal kept as journal.json in a state directory. publish_journal writes a
 * prepared journal only when none exists, commit_journal rewrites it as committed, and
 * clear_journal removes it. read_journal returns nothing, a journal or a recovery_required error.
 * planning_preflight refuses to plan while a journal, a transaction entry or an incomplete backup
 * slot remains, in that precedence. The fault tests inject errors or process exits into the OS
 * layer's calls and require that the file on disk always reads back as either the old or the new
 * journal.
 */
#include "harness_runtime/journal/journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::exists;
using testing::make_dir;
using testing::make_link;
using testing::read_file;
using testing::write_file;

// A complete journal with both optional fields set; its backup_ref uses "slot-" followed by 12
// digits, which the reader accepts.
Journal sample_journal() {
  Journal journal;
  journal.operation_id = "op-42";
  journal.operation = "install";
  journal.plan_digest = "sha256:" + std::string(64, 'b');
  journal.target_precondition_digest = "sha256:" + std::string(64, 'c');
  journal.backup_ref = "slot-000000000003";
  journal.target_scope = "user_root";
  return journal;
}

TEST(Journal, PublishCommitAndClear) {
  TempDir dir;
  const std::string state = dir.path();
  EXPECT_EQ(read_journal(state).value(), std::nullopt);

  Journal journal = sample_journal();
  // The phase is set to committed only to show that publishing ignores it.
  journal.phase = JournalPhase::committed;  // publishing always writes prepared
  auto published = publish_journal(journal, state);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->phase, JournalPhase::prepared);
  const std::string path = dir / "journal.json";
  // Members are serialized in sorted key order on one line with no trailing newline, and
  // schema_version 1 is added by the writer.
  EXPECT_EQ(read_file(path),
            R"({"backup_ref":"slot-000000000003","operation":"install","operation_id":"op-42","phase":"prepared",)"
            R"("plan_digest":"sha256:)" + std::string(64, 'b') +
                R"(","schema_version":1,"target_precondition_digest":"sha256:)" + std::string(64, 'c') +
                R"(","target_scope":"user_root"})");
  EXPECT_EQ(read_journal(state).value(), std::optional<Journal>(*published));

  // A second publish is refused whatever its content and leaves the existing prepared journal
  // untouched.
  auto again = publish_journal(sample_journal(), state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a journal is already published; only recovery may resolve it");
  EXPECT_EQ(again.error().kind, RuntimeErrorKind::recovery_required);
  EXPECT_EQ(read_journal(state).value()->phase, JournalPhase::prepared);

  auto committed = commit_journal(*published, state);
  ASSERT_TRUE(committed);
  EXPECT_EQ(read_journal(state).value()->phase, JournalPhase::committed);
  // Clearing twice succeeds, so clearing an absent journal is not an error.
  ASSERT_TRUE(clear_journal(state));
  EXPECT_FALSE(exists(path));
  ASSERT_TRUE(clear_journal(state));

  // Committing after the file went away writes a new committed journal.
  ASSERT_TRUE(commit_journal(sample_journal(), state));
  EXPECT_EQ(read_journal(state).value()->phase, JournalPhase::committed);
}

TEST(Journal, ScopeAndBackupAbsentOrNull) {
  TempDir dir;
  Journal journal = sample_journal();
  // With both optional fields reset, target_scope is left out of the written JSON, while
  // backup_ref is written as an explicit null.
  journal.target_scope.reset();
  journal.backup_ref.reset();
  ASSERT_TRUE(publish_journal(journal, dir.path()));
  const std::string written = read_file(dir / "journal.json");
  EXPECT_EQ(written.find("target_scope"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("backup_ref":null)"), std::string::npos) << written;
  EXPECT_EQ(read_journal(dir.path()).value(), std::optional<Journal>(journal));

  // A null scope reads as absent and is left out when written back.
  write_file(dir / "journal.json",
             R"({"schema_version":1,"phase":"prepared","operation_id":"o","operation":"remove","plan_digest":"p",)"
             R"("target_precondition_digest":"t","target_scope":null})");
  auto read = read_journal(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->target_scope, std::nullopt);
  // Rewriting the journal read from a null scope omits the scope member rather than writing null.
  ASSERT_TRUE(commit_journal(**read, dir.path()));
  EXPECT_EQ(read_file(dir / "journal.json").find("target_scope"), std::string::npos);
}

TEST(Journal, ReaderRules) {
  const std::string body = R"("phase":"prepared","operation_id":"o","operation":"install","plan_digest":"p",)"
                           R"("target_precondition_digest":"t")";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: reads; "{path}" stands for the journal's path
  };
  // Every parse failure shares this text; "{path}" is substituted per case.
  const std::string parse = "a journal exists at {path} but does not parse";
  // Unknown members and a trailing newline are tolerated. A duplicate member, an unknown phase, a
  // non-integer schema_version, a missing required member or trailing text all fail parsing. The
  // schema version is checked before the backup reference, so schema 2 reports the version even
  // with a bad slot. A zero byte in the reference is shown escaped as \0.
  const Case cases[] = {
      {"extra member", R"({"schema_version":1,"extra":{"a":[1]},)" + body + "}", ""},
      {"trailing newline", R"({"schema_version":1,)" + body + "}\n", ""},
      {"null backup", R"({"schema_version":1,"backup_ref":null,)" + body + "}", ""},
      {"member twice", R"({"schema_version":1,"operation":"x",)" + body + "}", parse},
      {"empty file", "", parse},
      {"phase applying", R"({"schema_version":1,"phase":"applying","operation_id":"o","operation":"install",)"
                         R"("plan_digest":"p","target_precondition_digest":"t"})", parse},
      {"schema 1.0", R"({"schema_version":1.0,)" + body + "}", parse},
      {"missing plan digest", R"({"schema_version":1,"phase":"prepared","operation_id":"o","operation":"install",)"
                              R"("target_precondition_digest":"t"})", parse},
      {"trailing text", R"({"schema_version":1,)" + body + "} {}", parse},
      {"schema 2", R"({"schema_version":2,)" + body + "}", "journal schema 2 is not the 1 this build writes"},
      {"schema 2 and a bad reference", R"({"schema_version":2,"backup_ref":"slot-1",)" + body + "}",
       "journal schema 2 is not the 1 this build writes"},
      {"reference of 11 digits", R"({"schema_version":1,"backup_ref":"slot-00000000001",)" + body + "}",
       "journal backup reference \"slot-00000000001\" is not valid; set the journal aside at {path} if "
       "vexlor-setup-system did not write it"},
      {"reference cut at a zero byte", R"({"schema_version":1,"backup_ref":"slot-00000000000\u0000",)" + body + "}",
       "journal backup reference \"slot-00000000000\\0\" is not valid; set the journal aside at {path} if "
       "vexlor-setup-system did not write it"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "journal.json", c.bytes);
    auto read = read_journal(dir.path());
    std::string message = c.message;
    // Only the first "{path}"; each expected message holds at most one; 6 is its length.
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, dir / "journal.json");
    if (message.empty()) {
      ASSERT_TRUE(read && *read) << c.name << ": " << (read ? "absent" : read.error().message);
      EXPECT_EQ((*read)->operation, "install") << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, message) << c.name;
      EXPECT_EQ(read.error().kind, RuntimeErrorKind::recovery_required) << c.name;
    }
  }
}

TEST(Journal, OddEntriesInPlaceOfTheFile) {
  TempDir dir;
  const std::string path = dir / "journal.json";
  // A directory at the journal path counts as an existing journal: publishing refuses, reading
  // reports it unreadable, and clearing fails with state_unavailable.
  make_dir(path);
  EXPECT_EQ(publish_journal(sample_journal(), dir.path()).error().message,
            "a journal is already published; only recovery may resolve it");
  EXPECT_EQ(read_journal(dir.path()).error().message, "a journal exists at " + path + " but cannot be read");
  auto clear = clear_journal(dir.path());
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message, "cannot clear " + path);
  EXPECT_EQ(clear.error().kind, RuntimeErrorKind::state_unavailable);
  ::rmdir(path.c_str());

  // A link is never followed, dangling or not: it is a journal that cannot
  // be read, so nothing is published over it, and a clear removes the link.
  write_file(dir / "elsewhere.json", "{}");
  // One link dangles and one points at a real file; both are handled the same way.
  for (const std::string& pointee : {dir / "nowhere", dir / "elsewhere.json"}) {
    make_link(pointee, path);
    EXPECT_EQ(read_journal(dir.path()).error().message, "a journal exists at " + path + " but cannot be read")
        << pointee;
    EXPECT_EQ(publish_journal(sample_journal(), dir.path()).error().message,
              "a journal is already published; only recovery may resolve it");
    // The clear removes the link itself; the check after the loop shows the pointee keeps its
    // bytes.
    ASSERT_TRUE(clear_journal(dir.path()));
    EXPECT_FALSE(exists(path));
  }
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "{}");
  ASSERT_TRUE(publish_journal(sample_journal(), dir.path()));
  EXPECT_EQ(read_journal(dir.path()).value()->operation_id, "op-42");
}

TEST(PlanningPreflight, RefusesInOrder) {
  TempDir dir;
  const std::string state = dir.path();
  const std::string transaction = dir / "transaction";
  // Two incomplete slots are passed; only the first one listed is named in the refusal.
  const std::vector<std::string> incomplete = {dir / "backups/slot-000000000003", dir / "backups/slot-000000000007"};

  // With no journal, transaction entry or slot, the preflight passes.
  EXPECT_TRUE(planning_preflight(state, transaction, {}));
  // Every refusal but a forward operation's ends with the command that
  // recovers the target holding the state directory.
  const std::string way_out =
      ": recover-operation --target " + std::filesystem::path(state).parent_path().string() + " --json";

  const std::string slot_message =
      "backup slot " + incomplete[0] + " is incomplete; run recovery before planning" + way_out;
  // Slots are the lowest-precedence refusal, so this passes the check only because no journal or
  // transaction entry exists yet.
  auto slot = planning_preflight(state, transaction, incomplete);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message, slot_message);
  EXPECT_EQ(slot.error().kind, RuntimeErrorKind::recovery_required);

  // A transaction entry of any kind comes before the slots.
  write_file(transaction, "a file");
  EXPECT_EQ(planning_preflight(state, transaction, incomplete).error().message,
            "a transaction directory remains at " + transaction + "; run recovery before planning" + way_out);

  // A journal comes before everything, in either phase.
  Journal journal = sample_journal();
  ASSERT_TRUE(publish_journal(journal, state));
  // Each phase is named in the message; the transaction entry and slots are not mentioned once a
  // journal exists.
  EXPECT_EQ(planning_preflight(state, transaction, incomplete).error().message,
            "operation op-42 is journaled as prepared; run recovery before planning" + way_out);
  ASSERT_TRUE(commit_journal(journal, state));
  EXPECT_EQ(planning_preflight(state, transaction, incomplete).error().message,
            "operation op-42 is journaled as committed; run recovery before planning" + way_out);

  // Only a journal of the forward road's own making beside the forward
  // journal's store names the forward operation and what ends it; every
  // other journal keeps the text of the backup road.
  const std::string forward_text =
      "operation op-42 is journaled as prepared; run recovery before planning; it is a forward install that has not "
      "finished; recover-operation finishes it, or withdraws it if it was only prepared (changing no file then)" +
      way_out;
  struct Case {
    std::string name;
    std::function<void(Journal&)> change;
    bool store;
    std::string expected;
  };
  // The forward text needs all of the following: a prepared phase, no backup reference, a forward
  // directory beside the journal, and the install operation. Removing any one of them, as these
  // cases do, falls back to the plain text. The scope does not matter.
  const std::vector<Case> cases = {
      {"forward: prepared, no backup, beside the store", [](Journal& j) { j.backup_ref.reset(); }, true, forward_text},
      {"forward without a scope", [](Journal& j) { j.backup_ref.reset(); j.target_scope.reset(); }, true, forward_text},
      {"no store", [](Journal& j) { j.backup_ref.reset(); }, false,
       "operation op-42 is journaled as prepared; run recovery before planning" + way_out},
      {"a backup named", [](Journal&) {}, true, "operation op-42 is journaled as prepared; run recovery before planning" + way_out},
      {"committed", [](Journal& j) { j.backup_ref.reset(); j.phase = JournalPhase::committed; }, true,
       "operation op-42 is journaled as committed; run recovery before planning" + way_out},
      {"an operation word the forward road never writes",
       [](Journal& j) { j.backup_ref.reset(); j.operation = "restore"; }, true,
       "operation op-42 is journaled as prepared; run recovery before planning" + way_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal changed = sample_journal();
    c.change(changed);
    // write_journal overwrites the existing journal unconditionally, unlike publish_journal, so
    // each case can replace the previous one.
    ASSERT_TRUE(write_journal(changed, state));
    // Resets the forward store so only this case decides whether it exists.
    std::filesystem::remove_all(dir / "forward");
    if (c.store) make_dir(dir / "forward");
    auto refused = planning_preflight(state, transaction, incomplete);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.expected);
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::recovery_required);
  }

  // A journal that cannot be read refuses with the reader's error.
  write_file(dir / "journal.json", "{");
  // A journal that fails to parse blocks planning with the reader's own message and no recovery
  // hint.
  EXPECT_EQ(planning_preflight(state, transaction, {}).error().message,
            "a journal exists at " + dir / "journal.json" + " but does not parse");
}

// A write that fails at any call leaves the previous journal or the new one,
// never a file the reader refuses.
TEST(JournalFaults, EveryFailedWriteLeavesAReadableJournal) {
  TempDir dir;
  const Journal prepared = publish_journal(sample_journal(), dir.path()).value();
  Journal committed = prepared;
  committed.phase = JournalPhase::committed;

  // Counts the OS-layer calls one commit makes, so the loop below can fail each of them in turn.
  const std::uint64_t before = os::layer_call_count();
  ASSERT_TRUE(commit_journal(prepared, dir.path()));
  const std::uint64_t calls = os::layer_call_count() - before;
  // More than three calls means the write goes through several distinct steps, each of which is
  // faulted below.
  ASSERT_GT(calls, 3u);

  for (std::uint64_t nth = 1; nth <= calls; ++nth) {
    // Each iteration restores the prepared journal first, so every fault starts from the same
    // state.
    ASSERT_TRUE(write_journal(prepared, dir.path()));
    Status outcome;
    {
      // The fault makes the nth OS-layer call of any kind fail with EIO. It is scoped so that the
      // read below runs without faults.
      os::ScopedFault fault({.call = os::Call::any, .nth = nth, .error = EIO});
      outcome = write_journal(committed, dir.path());
    }
    auto read = read_journal(dir.path());
    ASSERT_TRUE(read && *read) << "call " << nth << ": " << (read ? "absent" : read.error().message);
    if (outcome) {
      EXPECT_EQ(**read, committed) << "call " << nth;
    } else {
      // A reported failure may come after the new journal is already in place, so either journal
      // is accepted. A successful write must leave the committed one.
      EXPECT_TRUE(**read == prepared || **read == committed) << "call " << nth;
    }
  }
}

TEST(JournalFaults, ProcessEndingMidWriteLeavesThePreviousJournal) {
  TempDir dir;
  const Journal prepared = publish_journal(sample_journal(), dir.path()).value();
  for (const os::Call call : {os::Call::write, os::Call::fsync, os::Call::rename}) {
    // The death-test child ends with status 86 at the first write, fsync or rename. Reaching
    // _exit(0) instead would mean no fault fired and fail the expectation. The parent's read below
    // then shows the committed journal never replaced the prepared one.
    EXPECT_EXIT(
        {
          os::arm_fault({.call = call, .nth = 1, .action = os::FaultAction::exit_process, .exit_status = 86});
          (void)commit_journal(prepared, dir.path());
          ::_exit(0);
        },
        ::testing::ExitedWithCode(86), "");
    auto read = read_journal(dir.path());
    ASSERT_TRUE(read && *read) << static_cast<int>(call);
    EXPECT_EQ(**read, prepared) << static_cast<int>(call);
  }
}

}  // namespace
}  // namespace vss
