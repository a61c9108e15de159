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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "support/crash_sample.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;
using testing::make_dir;
using testing::TempDir;
using testing::write_file;

constexpr int kFaultExit = 86;
constexpr int kCompleted = 87;

std::optional<BundleReference> reference_of(const std::optional<Claim>& claim) {
  if (!claim) return std::nullopt;
  return BundleReference{.bundle = claim->path,
                         .bundle_format = claim->format,
                         .bundle_digest = claim->bundle_digest,
                         .artifact_digest = claim->artifact_digest,
                         .bundle_size = std::stoull(claim->size)};
}

struct ForwardPlan {
  std::string file;
  std::string digest;
};

ForwardPlan plan_here(const std::string& target, OperationKind operation, const std::optional<Claim>& claim,
                      const std::string& operation_id, const std::string& file) {
  PlanOperationRequest request;
  request.target = target;
  request.operation = operation;
  request.provider_release_digest = kRelease;
  request.operation_id = operation_id;
  request.expires_at = "2099-01-01T00:00:00.000Z";
  request.recovery_mode = "forward";
  request.bundle = reference_of(claim);
  auto reply = wire::execute_protocol_command(ProtocolRequest{std::move(request)});
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
  ForwardPlan plan{.file = file, .digest = ""};
  if (!reply || reply->get("plan") == nullptr) return plan;
  plan.digest = text_member(*reply, "plan_digest");
  std::ofstream(file, std::ios::binary) << json::to_compact_json(*reply->get("plan"));
  return plan;
}

ProviderResult<json::Value> apply_here(const std::string& target, const ForwardPlan& plan,
                                       const std::optional<Claim>& claim) {
  ApplyOperationRequest request;
  request.target = target;
  request.plan_path = plan.file;
  request.plan_digest = plan.digest;
  request.provider_release_digest = kRelease;
  request.bundle = reference_of(claim);
  return wire::execute_protocol_command(ProtocolRequest{std::move(request)});
}

std::string shown(const ProviderResult<json::Value>& reply) {
  return reply ? json::to_compact_json(*reply) : reply.error().message;
}

bool verified(const ProviderResult<json::Value>& reply) {
  return reply.has_value() && text_member(*reply, "state") == "verified";
}

// The child's exit status: kFaultExit when the fault ended it, kCompleted
// when the apply finished first, 1 when it was refused.
int apply_in_child(const std::string& target, const ForwardPlan& plan, const std::optional<Claim>& claim,
                   std::optional<std::uint64_t> nth) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (nth) os::arm_fault(os::FaultPlan{.nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    _exit(verified(apply_here(target, plan, claim)) ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  const Claim claim = make_bundle(scratch.path(), "forward.zip", contributing_bundle(kSettings, kJsonc, kToml));
  const std::vector<CrashScenario> scenarios = {
      {"forward install into the user's files", OperationKind::install, false},
      {"forward remove after an install", OperationKind::remove, true},
  };
  const std::uint64_t stride = testing::crash_stride(149);
  for (const CrashScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    make_dir(target);
    write_file(target + "/settings.json", kSettings);
    write_file(target + "/agents/team.jsonc", kJsonc);
    write_file(target + "/themes/colors.toml", kToml);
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
