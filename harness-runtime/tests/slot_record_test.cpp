/*
 * These tests cover slot records. complete_slot writes slot.json as canonical JSON, with members
 * in byte order and null for absent optional fields. read_slot_record parses it with strict rules
 * plus a check on every recorded relative path. load_slot adds checks that the slot exists, that
 * its record names that slot, and that a native payload matches its snapshot. read_bytes writes
 * raw bytes as a slot's record and reads them back. Expected messages use "{dir}", which is
 * replaced with the scratch path before comparing.
 */
#include "harness_runtime/backups/slot_record.hpp"

#include <gtest/gtest.h>

#include "harness_runtime/backups/backup_pool.hpp"
#include "setup_core/json/canonical.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::make_dir;
using testing::read_file;
using testing::sample_record;
using testing::slot_ref;
using testing::write_file;

const std::string kRef = "slot-000000000001";
// Has the form of a digest (prefix plus 64 characters) and fills every digest field.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Every field is set, so equality after a round trip checks all of them.
ProviderState sample_state() {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = kDigest;
  state.harness_id = "vexlor-code";
  state.canonical_target = "/home/u/.vexlor";
  state.target_identity_digest = kDigest;
  state.operation_id = "op-1";
  state.target_precondition_digest = kDigest;
  state.written_paths = {"VEXLOR.md", "skills/a/SKILL.md"};
  state.backup_ref = kRef;
  return state;
}

// One file entry with a digest and one directory entry with a null digest, so both forms go
// through writing and reading.
NativeSnapshot sample_snapshot() {
  NativeSnapshot snapshot;
  snapshot.base_root = BaseRoot::parent;
  snapshot.roots = {".vexlor.json", ".vexlor/skills"};
  snapshot.excluded = {".vexlor/projects"};
  snapshot.entries[".vexlor.json"] = NativeMember{kDigest, 0600};
  snapshot.entries[".vexlor/skills"] = NativeMember{std::nullopt, 0755};
  return snapshot;
}

// Writes bytes as slot.json of a slot directory and reads them back.
Result<std::optional<SlotRecord>> read_bytes(const TempDir& dir, const std::string& bytes) {
  write_file(dir / (kRef + "/slot.json"), bytes);
  return read_slot_record(dir / kRef);
}

// The first record's exact bytes show sorted members and null setup fields. The second, a schema 2
// record with a snapshot and saved state, places native_snapshot right after backup_ref and sorts
// nested members. It reads back equal to what was written.
TEST(SlotRecord, CompletedSlotHoldsCanonicalBytesThatReadBack) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  make_dir(pool.path + "/" + kRef + "/payload");
  ASSERT_TRUE(complete_slot(pool, pool.path + "/" + kRef, sample_record(kRef)));
  EXPECT_EQ(read_file(pool.path + "/" + kRef + "/slot.json"),
            R"({"backup_ref":"slot-000000000001","operation":"install","operation_id":"op-7",)"
            R"("previous_written_paths":["VEXLOR.md"],"schema_version":1,"setup_definition_digest":null,)"
            R"("setup_id":null,"target_identity_digest":")" + kDigest + R"("})");

  SlotRecord full = sample_record(slot_ref(2));
  full.schema_version = 2;
  full.setup_id = "kelvo/minimal";
  full.setup_definition_digest = kDigest;
  full.native_snapshot = sample_snapshot();
  full.previous_provider_state = sample_state();
  make_dir(pool.path + "/" + slot_ref(2) + "/payload");
  ASSERT_TRUE(complete_slot(pool, pool.path + "/" + slot_ref(2), full));
  const std::string bytes = read_file(pool.path + "/" + slot_ref(2) + "/slot.json");
  EXPECT_TRUE(bytes.starts_with(R"({"backup_ref":"slot-000000000002","native_snapshot":{"base_root":"parent",)"
                                R"("entries":{".vexlor.json":{"digest":")"))
      << bytes;
  auto read = read_slot_record(pool.path + "/" + slot_ref(2));
  // read is a Result holding an optional, so it must be both a success and present; "absent" is
  // printed when it succeeded but held nothing.
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message);
  EXPECT_EQ(**read, full);
}

TEST(SlotRecord, ReaderRules) {
  const std::string ok_tail = R"("operation":"install","operation_id":"op-7","target_identity_digest":"d")";
  const std::string path_of = "{dir}/" + kRef + "/slot.json";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: reads; "{dir}" stands for the scratch directory
  };
  const std::string parse = path_of + " does not parse as a backup record";
  const Case cases[] = {
      {"other order, white space, unknown member",
       " {\n \"x\": [1, {\"y\": null}], " + ok_tail + ", \"schema_version\": 1, \"backup_ref\": \"" + kRef + "\"}\n", ""},
      {"positional optional members as null",
       R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"setup_id":null,"native_snapshot":null,"previous_written_paths":null,"previous_provider_state":null})",
       ""},
      {"empty file", "", parse},
      {"a string", "\"slot\"", parse},
      {"a number", "7", parse},
      {"member twice", R"({"schema_version":1,"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail + "}",
       parse},
      {"missing operation_id",
       R"({"schema_version":1,"backup_ref":")" + kRef + R"(","operation":"install","target_identity_digest":"d"})", parse},
      {"schema as 1.0", R"({"schema_version":1.0,"backup_ref":")" + kRef + R"(",)" + ok_tail + "}", parse},
      {"schema as -1", R"({"schema_version":-1,"backup_ref":")" + kRef + R"(",)" + ok_tail + "}", parse},
      {"reference slot-1", R"({"schema_version":1,"backup_ref":"slot-1",)" + ok_tail + "}", parse},
      {"trailing text", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail + "} x", parse},
      {"schema 2 without snapshot", R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail + "}",
       "backup schema 2 does not match a supported recovery record"},
      {"schema 3", R"({"schema_version":3,"backup_ref":")" + kRef + R"(",)" + ok_tail + "}",
       "backup schema 3 does not match a supported recovery record"},
      {"schema 1 with snapshot",
       R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"roots":[],"excluded":[],"entries":{}}})",
       "backup schema 1 does not match a supported recovery record"},
      {"snapshot entry key twice",
       R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"roots":["a"],"excluded":[],"entries":{"a":{"permissions":1},"a":{"permissions":1}}}})",
       parse},
      {"snapshot member without permissions",
       R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"roots":["a"],"excluded":[],"entries":{"a":{"digest":null}}}})",
       parse},
      {"snapshot base named otherwise",
       R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"base_root":"home","roots":[],"excluded":[],"entries":{}}})",
       parse},
      {"written path ../notes", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                    R"(,"previous_written_paths":["ok","../notes"]})",
       std::string(R"(invalid relative path in a durable record: "../notes")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"written path /abs", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                R"(,"previous_written_paths":["/abs"]})",
       std::string(R"(invalid relative path in a durable record: "/abs")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"written path a//b", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                R"(,"previous_written_paths":["a//b"]})",
       std::string(R"(invalid relative path in a durable record: "a//b")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"written path a\\b", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                R"(,"previous_written_paths":["a\\b"]})",
       std::string(R"(invalid relative path in a durable record: "a\\b")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"written path cut at a zero byte", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                              R"(,"write_set":["skills/own.md\u0000x"]})",
       std::string(R"(invalid relative path in a durable record: "skills/own.md\0x")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"written path with a control character", R"({"schema_version":1,"backup_ref":")" + kRef + R"(",)" + ok_tail +
                                                    R"(,"previous_written_paths":["a\u007fb"]})",
       std::string(R"(invalid relative path in a durable record: "a\u{7f}b")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"snapshot root escapes",
       R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"roots":["../x"],"excluded":[],"entries":{}}})",
       std::string(R"(invalid relative path in a durable record: "../x")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
      {"snapshot entry escapes",
       R"({"schema_version":2,"backup_ref":")" + kRef + R"(",)" + ok_tail +
           R"(,"native_snapshot":{"roots":["a"],"excluded":["b"],"entries":{"a/../..":{"permissions":0}}}})",
       std::string(R"(invalid relative path in a durable record: "a/../..")") +
           " in {dir}/" + kRef + "/slot.json" + std::string(kForeignSlotRemedy)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto read = read_bytes(dir, c.bytes);
    std::string message = c.message;
    // Only the first "{dir}" is replaced; each message holds at most one.
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.path());
    if (message.empty()) {
      ASSERT_TRUE(read && *read) << c.name << ": " << (read ? "absent" : read.error().message);
      EXPECT_EQ((*read)->backup_ref, kRef) << c.name;
      EXPECT_EQ((*read)->operation_id, "op-7") << c.name;
      // All accepted cases are schema 1, so none carries a snapshot.
      EXPECT_EQ((*read)->native_snapshot, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, message) << c.name;
    }
  }
}

// A nested provider state of another state schema (9) is accepted and read back equal. A member
// given twice, an unknown drift state or a bad path inside it is refused. Messages are matched
// with ends_with because the parse error begins with the slot path.
TEST(SlotRecord, NestedProviderStateIsReadByItsMemberRulesAlone) {
  const std::string head = R"({"schema_version":1,"backup_ref":")" + kRef +
                           R"(","operation":"install","operation_id":"op-7","target_identity_digest":"d",)";
  auto state_text = [](ProviderState state) {
    // value() throws if the state cannot be built or made canonical, ending the test early.
    return json::canonical_json(json::Value(build_provider_state(state).value())).value();
  };
  ProviderState other_schema = sample_state();
  other_schema.state_schema = 9;
  {
    TempDir dir;
    auto read = read_bytes(dir, head + R"("previous_provider_state":)" + state_text(other_schema) + "}");
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message);
    EXPECT_EQ((*read)->previous_provider_state, other_schema);
  }
  std::string duplicated = state_text(sample_state());
  // Inserting right after "{" adds a second harness_id, since the canonical text already holds
  // one.
  duplicated.insert(1, R"("harness_id":"x",)");
  ProviderState bad_path = sample_state();
  bad_path.written_paths = {"ok", "a/./b"};
  struct Case {
    const char* name;
    std::string state;
    std::string message;
  };
  const Case cases[] = {
      {"member twice", duplicated, " does not parse as a backup record"},
      {"unknown drift state", R"({"drift_state":"dirty"})", " does not parse as a backup record"},
      {"a path of the state", state_text(bad_path),
       R"(invalid relative path in a durable record: "a/./b" in {dir}/)" + kRef + "/slot.json" +
           std::string(kForeignSlotRemedy)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto read = read_bytes(dir, head + R"("previous_provider_state":)" + c.state + "}");
    ASSERT_FALSE(read) << c.name;
    std::string message = c.message;
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.path());
    EXPECT_TRUE(read.error().message.ends_with(message)) << c.name << ": " << read.error().message;
  }
}

// load_slot refuses a missing slot as integrity_mismatch and an unreadable record with "cannot
// read". A native capture loads with its payload path and record intact. It is refused once a
// payload byte changes, and refused when its record names another slot.
TEST(SlotRecord, LoadVerifiesTheSlot) {
  TempDir dir;
  const BackupPool pool = open_backup_pool(dir / "state").value();
  const BackupRef ref = check_backup_reference(kRef).value();
  const std::string slot = pool.path + "/" + kRef;

  auto absent = load_slot(pool.path, ref);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "backup slot-000000000001 is absent or incomplete");
  EXPECT_EQ(absent.error().kind, RuntimeErrorKind::integrity_mismatch);

  make_dir(slot + "/slot.json");
  auto directory = load_slot(pool.path, ref);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "cannot read " + slot + "/slot.json");
  ::rmdir((slot + "/slot.json").c_str());

  // A native capture: its payload must match its snapshot.
  write_file(dir / "live/.vexlor/skills/a.md", "a");
  // A snapshot of the live tree is copied into the payload, and the record uses schema 2 because
  // schema 1 may not carry a snapshot.
  auto snapshot = walk_native_roots(dir / "live", {".vexlor/skills"}, {});
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(materialise_native_members(*snapshot, dir / "live", slot + "/payload"));
  SlotRecord record = sample_record(kRef);
  record.schema_version = 2;
  record.native_snapshot = *snapshot;
  ASSERT_TRUE(complete_slot(pool, slot, record));
  auto loaded = load_slot(pool.path, ref);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->payload, slot + "/payload");
  EXPECT_EQ(loaded->record, record);

  // Changing "a" to "b" breaks the snapshot digest, which load_slot checks.
  write_file(slot + "/payload/.vexlor/skills/a.md", "b");
  auto tampered = load_slot(pool.path, ref);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "native snapshot inventory does not match");

  // A record that names another slot.
  const std::string other = pool.path + "/" + slot_ref(2);
  make_dir(other + "/payload");
  // Slot 2 gets a record whose backup_ref names slot 1, so loading it by its own reference is
  // refused.
  ASSERT_TRUE(complete_slot(pool, other, sample_record(kRef)));
  auto mismatched = load_slot(pool.path, check_backup_reference(slot_ref(2)).value());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "backup reference does not match its slot");
}

}  // namespace
}  // namespace vss
