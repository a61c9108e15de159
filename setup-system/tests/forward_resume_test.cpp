// Resuming a forward operation that an interrupted apply left applying: only
// the same plan applied again continues it, never a --prepare or a --cancel,
// and only while the two record files are as they were before its first
// change; an expired plan no longer admits a new operation but still
// completes the one it admitted. recover-operation finishes it too, from
// the journal alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "forward_fixture.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;
using testing::write_file;

// The phase of the operation and whether its stage is recorded, read with
// SQLite's own file layer; "" without a row.
std::string phase_of(const std::string& target) {
  const std::string database = target + "/" + kStateDir + "/forward/records.sqlite3";
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT phase || (CASE WHEN stage IS NULL THEN '' ELSE '+stage' END) FROM operations",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

std::string refusal_text(const ProviderResult<json::Value>& reply) {
  return reply ? "answered " + shown(reply) : display_provider_error(reply.error());
}

class ForwardResume : public ::testing::Test {
 public:
  void SetUp() override {
    target = scratch / "target";
    write_host_files(target);
    claim = make_forward_bundle(scratch.path());
    plan = plan_here(target, OperationKind::install, claim, "operation_resumed_00000000000001", scratch / "plan.json");
  }
  void TearDown() override { os::override_realtime_clock(std::nullopt); }

  // Ends applies in a child at later and later OS calls until one stops with
  // the operation applying and its transaction written.
  void leave_applying() {
    for (std::uint64_t nth = 100; nth < 20000; nth += 40) {
      ASSERT_EQ(apply_in_child(target, plan, claim, nth), kFaultExit) << "the apply completed before staging";
      if (phase_of(target) == "applying+stage") return;
    }
    FAIL() << "no interrupted apply left the operation applying";
  }

  TempDir scratch;
  std::string target;
  Claim claim;
  ForwardPlan plan;
};

TEST_F(ForwardResume, OnlyTheSameApplyContinuesAnOperationLeftApplying) {
  leave_applying();
  EXPECT_EQ(refusal_text(apply_here(target, plan, claim, true)), "stale: " + kStale) << "--prepare";
  const std::string cancelled = refusal_text(apply_here(target, plan, claim, false, true));
  EXPECT_TRUE(cancelled.starts_with("recovery_required: forward configuration request, content or physical target "
                                    "changed; recovery requires the original request; it is finished by: "))
      << "--cancel after the transaction was written: " << cancelled;
  // A provider state file appearing meanwhile stops the resume; once it is
  // gone again the operation continues.
  write_file(target + "/KELVO-VEXLOR-PROVIDER.json", "{}");
  EXPECT_EQ(refusal_text(apply_here(target, plan, claim)), "stale: " + kStale);
  EXPECT_EQ(phase_of(target), "applying+stage");
  fs::remove(target + "/KELVO-VEXLOR-PROVIDER.json");
  // Past its expiry the plan still completes the operation it admitted.
  os::override_realtime_clock(std::int64_t{4102444800000} + 86400000);  // 2100-01-02
  const auto resumed = apply_here(target, plan, claim);
  ASSERT_TRUE(verified(resumed)) << refusal_text(resumed);
  EXPECT_EQ(phase_of(target), "completed+stage");
  EXPECT_EQ(read_text(target + "/" + kStateDir + "/written-fields.json"),
            R"({"agents/team.jsonc":["vexlor"],"settings.json":["hooks"],"themes/colors.toml":["vexlor"]})");
  EXPECT_NE(read_text(target + "/settings.json").find("\"hooks\""), std::string::npos);
}

// recover-operation finishes the operation from its journal alone, to the
// very bytes the same apply run again leaves (the provider state with the
// plan's release digest among them), and only while the record files are as
// the operation found them.
TEST_F(ForwardResume, RecoveryFinishesItAsTheSameApplyWould) {
  leave_applying();
  const std::string stopped = scratch / "stopped";
  fs::copy(target, stopped, fs::copy_options::recursive);
  const auto recover = [&] { return wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}}); };

  write_file(target + "/KELVO-VEXLOR-PROVIDER.json", "{}");
  const auto before = tree_of(target);
  const std::string refused = refusal_text(recover());
  EXPECT_TRUE(refused.starts_with("stale: " + kStale + "; the same recover-operation goes on from there once that "
                                  "is resolved."))
      << refused;
  EXPECT_EQ(tree_of(target), before);
  EXPECT_EQ(phase_of(target), "applying+stage");
  fs::remove(target + "/KELVO-VEXLOR-PROVIDER.json");
  // A covered file changed since is named, and recovery itself is what goes
  // on once the change is undone.
  const std::string settings = read_text(target + "/settings.json");
  write_file(target + "/settings.json", "{\"theme\":\"theirs\"}\n");
  EXPECT_TRUE(refusal_text(recover()).ends_with(
      "; \"settings.json\" was changed after the operation recorded it and nothing was written over: undo that "
      "change, or keep it by moving the file aside: mv -- " + text::shell_word(target + "/settings.json") + " " +
      text::shell_word(target + "/settings.json.kept") + "; then run the same recover-operation again: " +
      "recover-operation --target " + text::shell_word(target) + " --json"))
      << refusal_text(recover());
  EXPECT_EQ(phase_of(target), "applying+stage");
  write_file(target + "/settings.json", settings);

  const auto recovered = recover();
  ASSERT_TRUE(recovered) << refusal_text(recovered);
  EXPECT_EQ(text_member(*recovered, "phase"), "applying");
  EXPECT_EQ(phase_of(target), "completed+stage") << "as the apply leaves it";
  const auto finished = tree_of(target);
  EXPECT_NE(read_text(target + "/KELVO-VEXLOR-PROVIDER.json").find("\"provider_release_digest\":\"" + kRelease + "\""),
            std::string::npos);
  // The plan answers with the outcome recovery recorded.
  const auto replayed = apply_here(target, plan, claim);
  ASSERT_TRUE(verified(replayed)) << refusal_text(replayed);
  EXPECT_EQ(text_member(*replayed, "target_identity_digest"), text_member(*recovered, "target_identity_digest"));

  fs::remove_all(target);
  fs::copy(stopped, target, fs::copy_options::recursive);
  ASSERT_TRUE(verified(apply_here(target, plan, claim)));
  EXPECT_EQ(tree_of(target), finished);
}

TEST_F(ForwardResume, AnExpiredPlanAdmitsNothing) {
  const auto expired = plan_here(target, OperationKind::install, claim, "operation_expired_00000000000001",
                                 scratch / "expired.json", "2000-01-01T00:00:00.000Z");
  const auto tree = tree_of(target);
  EXPECT_EQ(refusal_text(apply_here(target, expired, claim)),
            "stale: this plan expired before it was applied; no effect was made");
  EXPECT_EQ(refusal_text(apply_here(target, expired, claim, true)),
            "stale: this plan expired before it was applied; no effect was made");
  EXPECT_EQ(tree_of(target), tree);
  EXPECT_EQ(phase_of(target), "");
}

}  // namespace
}  // namespace vss
