// Crash consistency of a forward configuration apply: the apply runs in a
// forked child that the fault seam ends at the Nth OS call; the same apply is
// then run again and must answer "verified" with the target equal, byte for
// byte and mode for mode, to the target of a clean run, and the journal
// database must pass its integrity check. Nothing is recovered by any other
// command: re-running the apply is the forward road's only recovery.
//
// CI takes every testing::crash_stride(149)-th point; scripts/crash-loop sets
// the stride to 1 and takes them all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "support/crash_sample.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;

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

int shell(const std::string& command) { return std::system(command.c_str()); }

struct CrashScenario {
  std::string name;
  OperationKind operation;
  bool installed_first = false;  // the bundle is installed forward before the operation
};

TEST(ForwardApplyCrash, ReapplyingAfterACrashAtAnyOsCallEndsAsACleanRun) {
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const Claim claim = make_forward_bundle(scratch.path());
  const std::vector<CrashScenario> scenarios = {
      {"forward install into the user's files", OperationKind::install, false},
      {"forward remove after an install", OperationKind::remove, true},
  };
  const std::uint64_t stride = testing::crash_stride(149);
  for (const CrashScenario& scenario : scenarios) {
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
    const auto clean = apply_here(target, plan, named);
    ASSERT_TRUE(verified(clean)) << shown(clean);
    const auto after = tree_of(target);
    ASSERT_NE(before, after);

    int crashes = 0;
    for (std::uint64_t nth = 1;; nth += stride) {
      SCOPED_TRACE("crash at OS call " + std::to_string(nth));
      // The target directory itself stays: the journal is bound to it.
      ASSERT_EQ(shell("find '" + target + "' -mindepth 1 -delete && cp -a '" + saved + "/.' '" + target + "'"), 0);
      const int status = apply_in_child(target, plan, named, nth);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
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

}  // namespace
}  // namespace vss
