/*
 * Tests the installation record's JSON form, the sha256 digest check, record writes and
 * extracted-file counts, and receipt verification and loading. Most cases begin from a fully
 * filled sample record or receipt, change one part, and check the result against a re-encoding or
 * an expected refusal. Each expected failure is checked for the single message
 * store::kSoftwareStoreMessage rather than a case-specific error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

// Lowercase hex of length 64 after "sha256:" is the form is_not_sha256_digest accepts, so this one
// value serves as artifact, previous and operation digest.
const std::string kSampleDigest = "sha256:" + std::string(64, 'c');

// Fills every member, including the optional operation and files, so its encoding is the full
// form; the read cases derive their payloads by cutting or editing this encoding.
InstallationRecord sample_record() {
  InstallationRecord record;
  record.schema_version = 5;
  record.command = "vexlor";
  record.version = "2.1.296";
  record.member = "package/vexlor";
  record.stage = ".incoming-vexlor-1-2-3";
  record.quarantine = ".replaced-vexlor-1-2-3";
  record.root_identity = {1, 2};
  record.stage_identity = Identity{3, 4};
  record.previous_identity = Identity{5, 6};
  record.previous_digest = kSampleDigest;
  record.previous_entries = std::vector<TreeEntry>{{"", EntryKind::directory, 0755, ""}};
  record.artifact_sha256 = kSampleDigest;
  record.phase = StagePhase::extracting;
  record.launch = Snapshot{{1, 2}, {7, 8}, {{"vexlor", std::nullopt}}};
  record.operation = OperationRef{"op-1", kSampleDigest};
  record.files = 4;
  return record;
}

// Tests compare re-encoded strings, so two records count as equal exactly when they write the same
// JSON.
std::string encode(const InstallationRecord& record) {
  std::string out;
  write_installation_record_json(record, out);
  return out;
}

// A case with no reads_as must fail to parse; otherwise the parsed record, written again, must
// equal reads_as, which may differ from the payload when the parser normalises it.
TEST(InstallationRecord, ReadsItsFormsStrictly) {
  const std::string written = encode(sample_record());
  InstallationRecord bare = sample_record();
  bare.operation.reset();
  bare.files.reset();
  // Positional array form holding 16 elements, from schema 5 through the launch snapshot; mode 493
  // is 0755 in decimal. Appending operation and files gives the 18-element form.
  const std::string values =
      "5,\"vexlor\",\"2.1.296\",\"package/vexlor\",\".incoming-vexlor-1-2-3\",\".replaced-vexlor-1-2-3\","
      "{\"device\":1,\"inode\":2},{\"device\":3,\"inode\":4},{\"device\":5,\"inode\":6},\"" + kSampleDigest +
      "\",[{\"path\":\"\",\"kind\":\"directory\",\"mode\":493,\"payload\":\"\"}],false,\"" + kSampleDigest +
      "\",null,\"extracting\"," + snapshot_json(bare.launch);
  struct Case {
    std::string label;
    std::string payload;
    std::optional<std::string> reads_as;  // the encoding of what it reads as
  };
  // Cutting at the operation member and closing the object drops operation and files; this reads
  // as bare, so both members are optional.
  std::string without_tail = written.substr(0, written.find(",\"operation\"")) + "}";
  std::string without_launch = written;
  // Deletes the text from the launch member up to the operation member, leaving launch absent,
  // which must be refused.
  without_launch.replace(written.find(",\"launch\""), written.find(",\"operation\"") - written.find(",\"launch\""), "");
  std::string object_phase = written;
  // The 12 replaced characters are "extracting" with its quotes; the one-member object form reads
  // back and re-encodes as the plain string.
  object_phase.replace(written.find("\"extracting\""), 12, "{\"extracting\":null}");
  InstallationRecord kept = sample_record();
  kept.kept_aside = KeptAside{".kept-vexlor-1-2-3", true, false};
  const std::string with_kept = encode(kept);
  // A null kept_aside reads as absent, a kept_aside cut at its bin member is refused, trailing
  // white space is allowed but any other trailing byte is not, and the short array cuts values at
  // its last snapshot start, which the label counts as 15 elements.
  const std::vector<Case> cases = {
      {"as written", written, written},
      {"kept aside, written last", with_kept, with_kept},
      {"kept aside null", written.substr(0, written.size() - 1) + ",\"kept_aside\":null}", written},
      {"kept aside without bin",
       with_kept.substr(0, with_kept.find(",\"bin\"")) + "}}", std::nullopt},
      {"trailing white space", written + " \n", written},
      {"trailing byte", written + "x", std::nullopt},
      {"array of 18", "[" + values + ",{\"id\":\"op-1\",\"digest\":\"" + kSampleDigest + "\"},4]", written},
      {"array of 16", "[" + values + "]", encode(bare)},
      {"array of 15", "[" + values.substr(0, values.rfind(",{\"root_identity\"")) + "]", std::nullopt},
      {"no operation nor files", without_tail, encode(bare)},
      {"no launch", without_launch, std::nullopt},
      {"phase as a one-member object", object_phase, written},
      {"unknown member", written.substr(0, written.size() - 1) + ",\"extra\":1}", std::nullopt},
      {"unknown phase", written.substr(0, written.find("\"extracting\"")) + "\"sealed\"" +
                            written.substr(written.find("\"extracting\"") + 12),
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = parse_installation_record(c.payload);
    if (!c.reads_as) {
      ASSERT_FALSE(read) << c.label;
      // A refused read carries no source error, only the generic store message.
      EXPECT_EQ(read.error().message, store::kSoftwareStoreMessage) << c.label;
      EXPECT_FALSE(read.error().source) << c.label;
      continue;
    }
    ASSERT_TRUE(read) << c.label;
    EXPECT_EQ(encode(*read), *c.reads_as) << c.label;
  }
}

// The predicate is negated: true means the string is rejected, as for uppercase hex, 63 digits or
// an empty string.
TEST(InstallationRecord, IsNotSha256Digest) {
  EXPECT_FALSE(is_not_sha256_digest(kSampleDigest));
  EXPECT_TRUE(is_not_sha256_digest("sha256:" + std::string(64, 'C')));
  EXPECT_TRUE(is_not_sha256_digest("sha256:" + std::string(63, 'c')));
  EXPECT_TRUE(is_not_sha256_digest(""));
}

TEST(InstallationRecord, WritesUpToItsLimitAndRecordsCountsOnlyWhileExtracting) {
  testing::TempDir dir;
  Installation installation{dir / "p", {}, RecordKey::pending(RecordKind::installation, "vexlor"), sample_record()};
  testing::make_dir(installation.prefix_path);
  auto prefix = open_directory_path(installation.prefix_path);
  ASSERT_TRUE(prefix);
  installation.prefix = std::move(*prefix);
  // The sample's root identity {1, 2} is replaced with the real identity of the opened prefix, in
  // both the record and its launch snapshot, so writes can pass the identity check made at the
  // end.
  auto root = read_handle_identity(installation.prefix.get());
  ASSERT_TRUE(root);
  installation.record.root_identity = *root;
  installation.record.launch.root_identity = *root;
  installation.record.operation.reset();  // no operation is active in this store

  // Pads the one member without a value check to an exact payload length.
  auto pad_to = [&](std::size_t length) {
    installation.record.previous_digest = "";
    const std::size_t base = encode(installation.record).size();
    installation.record.previous_digest = std::string(length - base, 'x');
    ASSERT_EQ(encode(installation.record).size(), length);
  };
  // A payload of exactly kInstallationPayloadLimit bytes is stored; one byte more is refused.
  pad_to(kInstallationPayloadLimit);
  EXPECT_TRUE(put_installation_record(installation));
  pad_to(kInstallationPayloadLimit + 1);
  EXPECT_EQ(put_installation_record(installation).error().message, store::kSoftwareStoreMessage);
  // Restores a well-formed digest so the padding does not affect the count cases.
  installation.record.previous_digest = kSampleDigest;

  struct Case {
    StagePhase phase;
    std::uint64_t count;
    bool ok;
  };
  // 65536 is accepted and 65537 or 0 refused while extracting; in the promoting phase even 3 is
  // refused. files is reset to 1 each time, so a success shows as files becoming the count.
  for (const Case& c : {Case{StagePhase::extracting, 65536, true}, Case{StagePhase::extracting, 65537, false},
                        Case{StagePhase::extracting, 0, false}, Case{StagePhase::promoting, 3, false}}) {
    installation.record.phase = c.phase;
    installation.record.files = 1;
    EXPECT_EQ(record_extracted_files(installation, c.count).has_value(), c.ok) << c.count;
    if (c.ok) {
      EXPECT_EQ(installation.record.files, std::optional<std::uint64_t>(c.count));
    }
  }
  // A prefix path that now leads elsewhere refuses every write.
  installation.record.root_identity = Identity{root->device, root->inode + 1};
  EXPECT_EQ(put_installation_record(installation).error().message, store::kSoftwareStoreMessage);
}

TEST(Receipts, VerificationRefusesEveryInconsistency) {
  testing::TempDir dir;
  testing::make_dir(dir / "p");
  auto prefix = open_directory_path(dir / "p");
  ASSERT_TRUE(prefix);
  auto root = read_handle_identity(prefix->get());
  ASSERT_TRUE(root);
  Receipt valid{1, "vexlor", "2.1.296", "package/vexlor", kSampleDigest, "", {{"", EntryKind::directory, 0755, ""}},
                *root, Identity{9, 9}};
  // tree_digest is computed from the entries so that the unchanged receipt verifies; the
  // mode-change case later edits an entry without recomputing it.
  auto digest = stage_digest_of_entries(valid.entries);
  ASSERT_TRUE(digest);
  valid.tree_digest = *digest;
  struct Case {
    std::string label;
    std::function<void(Receipt&)> change;
    bool ok;
  };
  // A wrong tree identity on its own still verifies, but a root identity that differs from the
  // prefix handle is refused. The last case adds a file entry whose payload carries the "sha256:"
  // prefix.
  const std::vector<Case> cases = {
      {"valid", [](Receipt&) {}, true},
      {"tree identity alone wrong", [](Receipt& r) { r.tree_identity = {1, 1}; }, true},
      {"schema 2", [](Receipt& r) { r.schema_version = 2; }, false},
      {"other command", [](Receipt& r) { r.command = "other"; }, false},
      {"other version", [](Receipt& r) { r.version = "2.1.288"; }, false},
      {"other prefix", [](Receipt& r) { r.root_identity.inode += 1; }, false},
      {"uppercase artifact digest", [](Receipt& r) { r.artifact_sha256 = "sha256:" + std::string(64, 'C'); }, false},
      {"member with ..", [](Receipt& r) { r.member = "package/../vexlor"; }, false},
      {"member absolute", [](Receipt& r) { r.member = "/vexlor"; }, false},
      {"empty entry list", [](Receipt& r) { r.entries.clear(); }, false},
      {"entries differ from the digest", [](Receipt& r) { r.entries[0].mode = 0700; }, false},
      {"file payload with its prefix",
       [](Receipt& r) {
         r.entries.push_back({"a", EntryKind::file, 0644, kSampleDigest});
         r.tree_digest = kSampleDigest;
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes never accumulate across cases.
    Receipt receipt = valid;
    c.change(receipt);
    auto verified = verify_receipt(receipt, prefix->get(), "vexlor", "2.1.296");
    EXPECT_EQ(verified.has_value(), c.ok) << c.label;
    if (!c.ok) {
      EXPECT_EQ(verified.error().message, store::kSoftwareStoreMessage) << c.label;
    }
  }
}

TEST(Receipts, LoadingAnswersAbsentOrRefusesAnOversizedRow) {
  testing::TempDir dir;
  testing::make_dir(dir / "p");
  auto prefix = open_directory_path(dir / "p");
  ASSERT_TRUE(prefix);
  // A missing receipt is a success holding an empty value, and looking it up creates no store
  // directory in the prefix; a command containing '/' is refused.
  auto absent = load_receipt(prefix->get(), "vexlor", "2.1.296");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(testing::exists(dir / "p/.kelvo-software"));
  EXPECT_FALSE(load_receipt(prefix->get(), "vex/lor", "2.1.296"));

  auto columns = record_key_columns(RecordKey::receipt("vexlor", "2.1.296"));
  ASSERT_TRUE(columns);
  // Stores a row one byte over kReceiptPayloadLimit directly under the receipt key, bypassing the
  // receipt writer, so loading it must refuse by size.
  ASSERT_TRUE(put_record_payload(prefix->get(), *columns, std::string(kReceiptPayloadLimit + 1, ' ')));
  auto oversized = load_receipt(prefix->get(), "vexlor", "2.1.296");
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, store::kSoftwareStoreMessage);
  // The row for another version is still absent, so rows are keyed by version as well as command.
  auto other = load_receipt(prefix->get(), "vexlor", "2.1.288");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace vss::software
