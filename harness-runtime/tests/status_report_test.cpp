/*
 * Tests the status report against a target. It covers native snapshots in a backup pool compared
 * with a single measurement of the target, a provider state of a foreign schema reported without
 * being migrated, and the shadowing cursor. The helpers fetch JSON members with a shared fallback
 * for absent ones and render values compactly, so expectations are written as JSON text.
 * NativeSlots builds a pool holding two captures, taken before and after one file changes, and
 * reruns the report as the test alters the pool or target.
 */
#include "harness_runtime/status/status_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/capture.hpp"
#include "setup_core/json/writer.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::make_fifo;
using testing::TempDir;
using testing::write_file;

// Serves as the precondition digest of every capture and as the target digest handed to
// status_report.
const std::string kTargetDigest = "sha256:" + std::string(64, 'd');

// Falls back to one shared default-constructed Value, so a missing member yields a reference that
// stays valid and simply fails the comparisons.
const json::Value& member(const json::Value& object, std::string_view name) {
  static const json::Value missing;
  const json::Value* found = object.get(name);
  return found != nullptr ? *found : missing;
}

std::string text_of(const json::Value& value) { return json::to_compact_json(value); }

// Two native captures of one target: slot 1 before skills/a.md changed,
// slot 2 after, so the target now matches only the newer snapshot.
struct NativeSlots {
  // Members initialize in declaration order, so target is taken from dir after dir exists, and
  // pool is assigned only in the constructor body.
  TempDir dir;
  std::string target = dir.path();
  BackupPool pool;

  NativeSlots() {
    write_file(target + "/settings.json", "{}");
    write_file(target + "/skills/a.md", "one\n");
    // The pool lives in the target's own state directory.
    pool = open_backup_pool(target + "/.vexlor-setup-system").value();
    capture("operation_000000000000000000000001");
    write_file(target + "/skills/a.md", "two\n");
    capture("operation_000000000000000000000002");
  }

  // Measures the target, then captures it under operation "backup" with the given id and the fixed
  // digest. ASSERT here returns only from this method.
  void capture(const std::string& operation_id) const {
    auto measured = measure_native_state(target, TargetScope::none);
    ASSERT_TRUE(measured) << measured.error().message;
    CaptureContext context;
    context.operation = "backup";
    context.operation_id = operation_id;
    context.precondition_digest = kTargetDigest;
    auto captured = capture_native_payload(pool, target, *measured, context);
    ASSERT_TRUE(captured) << captured.error().message;
  }

  // On failure it returns an empty Value, so snapshots_of then records a failure instead of
  // reading from nothing.
  [[nodiscard]] json::Value report() const {
    auto reply = status_report(target, pool.path, kTargetDigest, std::nullopt, TargetScope::none);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? std::move(*reply) : json::Value();
  }
};

// The native_snapshot members of the slots, newest first.
std::array<json::Value, 2> snapshots_of(const json::Value& reply) {
  // Anything other than exactly two backups fails the test and yields two empty values.
  const json::Value& backups = member(reply, "backups");
  if (!backups.is_array() || backups.as_array().size() != 2) {
    ADD_FAILURE() << text_of(backups);
    return {};
  }
  return {member(backups.as_array()[0], "native_snapshot"), member(backups.as_array()[1], "native_snapshot")};
}

TEST(StatusReport, NativeSnapshotsAreComparedWithOneMeasurementOfTheTarget) {
  NativeSlots slots;
  const json::Value reply = slots.report();
  const auto [newer, older] = snapshots_of(reply);
  const std::string head =
      R"({"backup_ref":"slot-000000000002","operation":"backup","setup_id":null,"held":true,)"
      R"("hold_reason":"preserved native setup","native_snapshot":)";
  // Compares only the leading text up to native_snapshot, which fixes the order and values of the
  // members before it.
  EXPECT_EQ(text_of(member(reply, "backups").as_array()[0]).substr(0, head.size()), head);
  EXPECT_EQ(text_of(member(newer, "operation_id")), R"("operation_000000000000000000000002")");
  EXPECT_EQ(text_of(member(newer, "base_root")), R"("target")");
  EXPECT_EQ(text_of(member(newer, "verification")), R"("verified")");
  EXPECT_EQ(text_of(member(newer, "target_state")), R"("matches")");
  EXPECT_EQ(text_of(member(older, "verification")), R"("verified")");
  EXPECT_EQ(text_of(member(older, "target_state")), R"("differs")");
  EXPECT_NE(text_of(member(older, "digest")), text_of(member(newer, "digest")));

  // The newer snapshot's digest is the independent digest of the target as
  // it is now, over the roots and exclusions the report shows.
  const std::string request =
      R"({"roots":)" + text_of(member(newer, "roots")) + R"(,"excluded":)" + text_of(member(newer, "excluded")) + "}";
  // The script takes the target path as its argument and the roots and exclusions as JSON on
  // standard input.
  const auto answer = testing::run_python("native_snapshot_check.py", "'" + slots.target + "'", request);
  ASSERT_EQ(answer.exit_status, 0) << answer.output;
  // The script's first output line is skipped. If the output had no newline, npos + 1 would wrap
  // to 0 and the whole output would be compared.
  EXPECT_EQ(answer.output.substr(answer.output.find('\n') + 1), member(newer, "digest").as_string() + "\n");

  // A payload that no longer loads is unavailable; its comparison stands.
  write_file(slots.pool.path + "/slot-000000000001/payload/skills/a.md", "tampered\n");
  const auto [newer_after, older_after] = snapshots_of(slots.report());
  EXPECT_EQ(text_of(member(older_after, "verification")), R"("unavailable")");
  EXPECT_EQ(text_of(member(older_after, "target_state")), R"("differs")");
  EXPECT_EQ(text_of(member(newer_after, "verification")), R"("verified")");

  // A target whose native state cannot be measured: every comparison is
  // unavailable, and the report still stands.
  make_fifo(slots.target + "/skills/pipe");
  const auto [newer_fifo, older_fifo] = snapshots_of(slots.report());
  EXPECT_EQ(text_of(member(newer_fifo, "target_state")), R"("unavailable")");
  EXPECT_EQ(text_of(member(older_fifo, "target_state")), R"("unavailable")");
}

TEST(StatusReport, AStateOfAnotherSchemaGivenDirectlyIsReportedNotMigrated) {
  TempDir dir;
  const std::string bytes = R"({"state_schema":3,"anything":"else"})";
  // The schema 3 state is written directly, not by this program's writer.
  write_file(dir / "KELVO-VEXLOR-PROVIDER.json", bytes);
  auto reply = status_report(dir.path(), dir / ".vexlor-setup-system/backups", kTargetDigest, std::nullopt,
                             TargetScope::project);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(text_of(member(*reply, "state")), R"("unmanaged")");
  EXPECT_EQ(text_of(member(*reply, "provider_state")),
            R"({"present":true,"readable":false,"found_schema":3,)"
            R"("detail":"a schema this build does not write; status never migrates it"})");
  EXPECT_EQ(text_of(member(*reply, "configuration_ownership")), "null");
  EXPECT_EQ(text_of(member(*reply, "instruction_region")), "null");
  // Status leaves the state file's bytes as they were and creates no state directory.
  EXPECT_EQ(testing::read_file(dir / "KELVO-VEXLOR-PROVIDER.json"), bytes);
  EXPECT_FALSE(testing::exists(dir / ".vexlor-setup-system"));

  // An unreadable state file ends the report.
  write_file(dir / "KELVO-VEXLOR-PROVIDER.json", "{not json");
  EXPECT_FALSE(status_report(dir.path(), dir / ".vexlor-setup-system/backups", kTargetDigest, std::nullopt,
                             TargetScope::none));
}

TEST(StatusReport, ShadowingReportsTheRowsThatStatInTableOrder) {
  TempDir dir;
  write_file(dir / "present.json", "{}");
  make_fifo(dir / "fifo");
  const ShadowingCandidate rows[] = {
      {"absent.json", "settings.json", "ignored"},
      {"present.json", "settings.json", "overrides settings"},
      {"fifo", "skills", "shadows skills"},
  };
  // report_shadowing consumes rows from the cursor in table order and yields only those whose name
  // stats in the target. absent.json is skipped, and the fifo counts because it exists.
  ShadowingCursor cursor{rows};
  std::string found;
  while (auto next = report_shadowing(cursor, dir.path())) found += text_of(*next);
  EXPECT_EQ(found,
            R"({"name":"present.json","over":"settings.json","effect":"overrides settings"})"
            R"({"name":"fifo","over":"skills","effect":"shadows skills"})");
  // The loop ends only after every row has been consumed.
  EXPECT_TRUE(cursor.rows.empty());
  // This build's own shadowing table has no rows.
  EXPECT_TRUE(shadowing_candidates().empty());
}

}  // namespace
}  // namespace vss
