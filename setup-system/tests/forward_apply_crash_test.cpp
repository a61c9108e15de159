// Crash consistency of a forward configuration apply: the apply runs in a
// forked child that the fault seam ends at the Nth OS call; the same apply is
// then run again and must answer "verified" with the target equal, byte for
// byte and mode for mode, to the target of a clean run, and the journal
// database must pass its integrity check. After every third crash, from the
// first on, recover-operation runs first, with nothing but the target: it
// leaves the target either as it was before the operation (nothing had
// begun) or as the clean run leaves it, and the apply then only answers
// again. Between the crash and the rerun the directories are re-created from
// copies of themselves (new inodes, same contents), as a checkout or a
// restore from a copy leaves them: the host files' parents after one crash,
// the whole target after the next.
//
// A prepare crashed the same way, followed by an edit of a host file, is
// withdrawn by its cancel, which leaves the edit and every other file as the
// user had them.
//
// CI takes a fixed sample of the points (testing::crash_points, every 149th
// between the dense ends); scripts/crash-loop sets VSS_CRASH_STRIDE=1 and
// takes them all, or VSS_CRASH_CHANGES=1 and takes every call that changes
// the disk (testing::kill_points): every state a kill can leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;
using testing_support::shell;

// PRAGMA integrity_check of the database, opened read-only with SQLite's own
// file layer.
std::string integrity_of(const std::string& database) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

struct ForwardCrashScenario {
  std::string name;
  OperationKind operation;
  bool installed_first = false;  // the bundle is installed forward before the operation
};

TEST(ForwardApplyCrash, ReapplyingAfterACrashAtAnyOsCallEndsAsACleanRun) {
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const Claim claim = make_forward_bundle(scratch.path());
  const std::vector<ForwardCrashScenario> scenarios = {
      {"forward install into the user's files", OperationKind::install, false},
      {"forward remove after an install", OperationKind::remove, true},
  };
  for (const ForwardCrashScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    write_host_files(target);
    if (scenario.installed_first) {
      const auto install = plan_here(target, OperationKind::install, claim, "operation_install_0000000000000001",
                                     scratch / "install.json");
      ASSERT_TRUE(verified(apply_here(target, install, claim)));
    }
    const std::optional<Claim> named =
        scenario.operation == OperationKind::remove ? std::nullopt : std::optional<Claim>(claim);
    const auto plan = plan_here(target, scenario.operation, named, "operation_crashed_0000000000000001",
                                scratch / "plan.json");
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const auto before = tree_of(target);
    testing::CallTrace trace;
    const auto clean = apply_here(target, plan, named);
    const std::vector<os::TracedCall> clean_calls = trace.stop();
    ASSERT_TRUE(verified(clean)) << shown(clean);
    const auto after = tree_of(target);
    ASSERT_NE(before, after);

    int crashes = 0;
    for (const std::uint64_t nth : testing::kill_points(clean_calls, 149)) {
      SCOPED_TRACE("crash at OS call " + std::to_string(nth));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      const int status = apply_in_child(target, plan, named, nth);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
      if (crashes % 2 == 1) {
        for (const char* parent : {"agents", "themes", "skills", "skills/alpha"}) {
          if (fs::is_directory(target + "/" + parent)) {
            ASSERT_EQ(recreate_directory(target + "/" + parent), 0) << parent;
          }
        }
      } else {
        ASSERT_EQ(recreate_directory(target), 0);
      }
      if (crashes % 3 == 1) {
        const auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
        ASSERT_TRUE(recovered) << shown(recovered);
        EXPECT_EQ(text_member(*recovered, "state"), "verified");
        const auto now = tree_of(target);
        EXPECT_TRUE(now == before || now == after) << "recovery left the operation half done: " << shown(recovered);
      }
      const auto again = apply_here(target, plan, named);
      ASSERT_TRUE(verified(again)) << shown(again);
      EXPECT_EQ(json::to_compact_json(*again), json::to_compact_json(*clean));
      EXPECT_EQ(tree_of(target), after);
      EXPECT_EQ(integrity_of(target + "/" + kStateDir + "/forward/records.sqlite3"), "ok");
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/transaction"));
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(crashes, 0);
  }
}

// Everything beneath root but the state directory.
std::map<std::string, std::string> tree_without_state_dir(const std::string& root) {
  auto tree = tree_of(root);
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(kStateDir); });
  return tree;
}

TEST(ForwardApplyCrash, ACrashedPrepareIsWithdrawnByItsCancelAfterTheUserEditsAHostFile) {
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const Claim claim = make_forward_bundle(scratch.path());
  write_host_files(target);
  const auto plan = plan_here(target, OperationKind::install, claim, "operation_prepared_0000000000001",
                              scratch / "plan.json");
  ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
  const std::string edited = "{\n  \"model\": \"theirs\",\n  \"env\": {\"A\": \"1\"}\n}\n";
  testing::CallTrace trace;
  ASSERT_EQ(apply_in_child(target, plan, claim, std::nullopt, os::Call::any, true), kCompleted);
  const std::vector<os::TracedCall> clean_calls = trace.stop();
  int crashes = 0;
  for (const std::uint64_t nth : testing::kill_points(clean_calls, 149)) {
    SCOPED_TRACE("prepare crashed at OS call " + std::to_string(nth));
    ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
    const int status = apply_in_child(target, plan, claim, nth, os::Call::any, true);
    if (status != kCompleted) {
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
    }
    testing::write_file(target + "/settings.json", edited);
    const auto user = tree_without_state_dir(target);
    const auto cancelled = apply_here(target, plan, claim, false, true);
    ASSERT_TRUE(cancelled) << shown(cancelled);
    EXPECT_EQ(text_member(*cancelled, "state"), "cancelled");
    EXPECT_EQ(tree_without_state_dir(target), user);
    EXPECT_EQ(read_text(target + "/settings.json"), edited);
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/transaction"));
    if (::testing::Test::HasFailure() || status == kCompleted) break;
  }
  EXPECT_GT(crashes, 0);
}

}  // namespace
}  // namespace vss
