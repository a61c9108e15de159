/*
 * Checks the JSON form and the storage of a switch record, which holds a command, the version and
 * member switched to, a receipt digest and the predecessor snapshot of bin. Encoding writes the
 * members in a fixed order. Decoding must give back an equal record whose predecessor re-encodes
 * to the same bytes, and it refuses extra bytes, unknown members and missing members. Storage is
 * checked against the payload limit, replacement under one key, the pending-work check and
 * deletion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/switch_record.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

// Uses fixed text fields, a digest of 'sha256:' plus 64 'c' characters, and the fixture prefix's
// current snapshot as the predecessor.
SwitchRecord sample(const testing::InstalledPrefix& layout) {
  SwitchRecord record;
  record.command = "vexlor";
  record.version = "2.1.288";
  record.member = "package/vexlor";
  record.receipt_digest = "sha256:" + std::string(64, 'c');
  record.predecessor = layout.snapshot();
  return record;
}

std::string encoded(const SwitchRecord& record) {
  std::string out;
  write_switch_record_json(record, out);
  return out;
}

TEST(SwitchRecord, WritesMembersInOrderAndReadsBackTheSamePredecessorBytes) {
  testing::InstalledPrefix layout;
  const SwitchRecord record = sample(layout);
  const std::string bytes = encoded(record);
  EXPECT_EQ(bytes, R"({"schema_version":1,"command":"vexlor","version":"2.1.288","member":"package/vexlor",)"
                   R"("receipt_digest":"sha256:)" +
                       std::string(64, 'c') + R"(","predecessor":)" + snapshot_json(record.predecessor) + "}");
  // A single trailing newline after the JSON is accepted.
  auto read = read_switch_record(bytes + "\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
  // A resumed switch digests the predecessor again: the bytes must agree.
  EXPECT_EQ(digest_bytes(snapshot_json(read->predecessor)), digest_bytes(snapshot_json(record.predecessor)));
  // Refused inputs: trailing garbage, an unknown member 'x' added before the closing brace, and a
  // record missing every member after command.
  for (const std::string& bad : std::vector<std::string>{bytes + "x", bytes.substr(0, bytes.size() - 1) + R"(,"x":1})",
                                 std::string(R"({"schema_version":1,"command":"vexlor"})")}) {
    auto refused = read_switch_record(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, store::kSoftwareStoreMessage);
  }
}

TEST(SwitchRecord, StoredUpToItsBoundReplacedInPlaceAndCountedAsPendingWork) {
  testing::InstalledPrefix layout;
  auto handles = layout.open();
  const RecordKey key = switch_record_key("vexlor");
  SwitchRecord record = sample(layout);
  // If the sample encodes to n bytes, adding limit - n + 1 bytes to member makes the encoding
  // exactly limit + 1 bytes.
  record.member += std::string(kSwitchRecordPayloadLimit - encoded(record).size() + 1, 'm');
  ASSERT_EQ(encoded(record).size(), kSwitchRecordPayloadLimit + 1);
  ASSERT_FALSE(put_switch_record(handles.prefix.get(), key, record));
  // The oversize refusal happens before the store directory is created.
  EXPECT_FALSE(testing::exists(layout.path(".kelvo-software"))) << "refused before the store is opened";

  // Removing one byte leaves the encoding exactly at the limit, which is accepted.
  record.member.pop_back();
  ASSERT_TRUE(put_switch_record(handles.prefix.get(), key, record));
  auto stored = get_switch_record(handles.prefix.get(), key);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, record);
  auto pending = has_pending_work(handles.prefix.get(), std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);

  record.version = "2.1.296";
  record.member = "package/vexlor";
  ASSERT_TRUE(put_switch_record(handles.prefix.get(), key, record));
  // A second put under the same key replaces the row instead of adding one. The version column is
  // empty for a switch row, and the payload is the newest encoding.
  auto rows = testing::query_file(layout.path(".kelvo-software/records.sqlite3"),
                                  "SELECT kind,command,version,payload FROM records");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"switch", "vexlor", "", encoded(record)}}));

  ASSERT_TRUE(delete_record(handles.prefix.get(), key));
  auto none = get_switch_record(handles.prefix.get(), key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A command containing a slash cannot be stored under a switch key.
  ASSERT_FALSE(put_switch_record(handles.prefix.get(), switch_record_key("a/b"), record));
}

}  // namespace
}  // namespace vss::software
