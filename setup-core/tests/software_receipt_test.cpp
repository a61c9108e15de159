/*
 * Tests the receipt's JSON: its exact encoding and digest, the stored forms the reader accepts or
 * refuses, and storage under a key in the software store. The sample receipt's encoding is checked
 * against a separate Python reference script, which must print the same encoding followed by the
 * same digest. Reading accepts members in any order, extra members inside an identity, and an
 * all-positional array form. It refuses anything else with the store's message. ReceiptPrefix
 * queries the records table of an empty prefix's database to check the upsert and the payload
 * limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/software/store/receipt.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/empty_prefix.hpp"
#include "support/python_script.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using Rows = std::vector<std::vector<std::string>>;

const std::string kHex(64, 'c');

// Covers each entry kind and the empty root path. The link's name holds non-ASCII UTF-8, a quote
// and a backslash, and its target holds control characters, so the writer's escaping must match
// the reference exactly. The root device is the largest 64-bit value, which the encoding must
// write in full.
Receipt sample_receipt() {
  Receipt r;
  r.schema_version = 1;
  r.command = "vexlor";
  r.version = "2.1.296";
  r.member = "package/vexlor";
  r.artifact_sha256 = "sha256:" + std::string(64, 'a');
  r.tree_digest = "sha256:" + std::string(64, 'b');
  r.entries = {{"", EntryKind::directory, 0755, ""},
               {"package", EntryKind::directory, 0755, ""},
               {"package/vexlor", EntryKind::file, 0755, kHex},
               {"package/l\xC3\xA9nk \"q\"\\", EntryKind::link, 0777, "../a/b\x01\x1f\b\t\n\f\r"}};
  r.root_identity = {18446744073709551615ull, 7};
  r.tree_identity = {3, 4};
  return r;
}

std::string encode_receipt(const Receipt& r) {
  std::string out;
  write_receipt_json(r, out);
  return out;
}

TEST(Receipts, WrittenAndDigestedAsAnIndependentEncoderDoes) {
  const Receipt r = sample_receipt();
  const std::string encoded = encode_receipt(r);
  const testing::PythonAnswer answer = testing::run_python_script("setup-core/tests/receipt_reference.py", "", encoded);
  ASSERT_EQ(answer.exit_status, 0);
  auto digest = digest_receipt(r);
  ASSERT_TRUE(digest);
  // The reference prints the encoding on one line and its digest on the next.
  EXPECT_EQ(answer.output, encoded + "\n" + *digest + "\n");
  EXPECT_TRUE(encoded.starts_with("{\"schema_version\":1,\"command\":\"vexlor\",\"version\":\"2.1.296\",\"member\":"));
  EXPECT_TRUE(encoded.ends_with(
      "\"root_identity\":{\"device\":18446744073709551615,\"inode\":7},\"tree_identity\":{\"device\":3,\"inode\":4}}"));

  // Read back, the receipt and its digest are the same.
  auto read = read_receipt(encoded);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, r);
  EXPECT_EQ(digest_receipt(*read).value_or(""), *digest);
  // Any field makes a difference, entry order included.
  Receipt swapped = r;
  // Swapping two entries keeps the same set of entries but changes their order, which must change
  // the digest.
  std::swap(swapped.entries[2], swapped.entries[3]);
  // value_or(*digest) turns a failed digest into the original value, so each inequality also fails
  // when digesting fails.
  EXPECT_NE(digest_receipt(swapped).value_or(*digest), *digest);
  Receipt moved = r;
  moved.tree_identity.inode = 5;
  EXPECT_NE(digest_receipt(moved).value_or(*digest), *digest);
}

// The reordered text also puts white space between tokens and uses schema version 2. The
// positional text writes the kind as a one-member object. All three texts must read to the same
// fields.
TEST(Receipts, StoredFormsThatRead) {
  const std::string id = "{\"device\":1,\"inode\":2}";
  const std::string entry = "{\"path\":\"\",\"kind\":\"directory\",\"mode\":493,\"payload\":\"\"}";
  const std::string reordered = "{ \"tree_identity\" : " + id + ",\n\"root_identity\":{\"inode\":2,\"extra\":[1],\"device\":1}," +
                                "\"entries\":[ " + entry + " ],\"tree_digest\":\"t\",\"artifact_sha256\":\"a\"," +
                                "\"member\":\"m\",\"version\":\"v\",\"command\":\"c\",\"schema_version\":2}";
  const std::string positional = "[2,\"c\",\"v\",\"m\",\"a\",\"t\",[[\"\",{\"directory\":null},493,\"\"]]," + id + "," + id + "]";
  for (const std::string& text : {reordered, reordered + "\n", positional}) {
    auto read = read_receipt(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->schema_version, 2u);
    EXPECT_EQ(read->command, "c");
    EXPECT_EQ(read->entries, (std::vector<TreeEntry>{{"", EntryKind::directory, 493, ""}}));
    EXPECT_EQ(read->root_identity, (Identity{1, 2}));
    // The Identity's extra member is not kept.
    EXPECT_EQ(encode_receipt(*read).find("extra"), std::string::npos);
  }
  // An empty entries array is accepted, unlike the null one refused below.
  auto empty = read_receipt("[1,\"c\",\"v\",\"m\",\"a\",\"t\",[]," + id + "," + id + "]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(Receipts, StoredFormsThatAreRefused) {
  const std::string good = encode_receipt(sample_receipt());
  // A missing pattern fails the test and returns the good text unchanged, which the loop then also
  // flags because that text reads.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // The null entries case cuts the whole entries array, from its key up to the comma before
  // root_identity, and writes null in its place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trailing byte", good + "x"},
      {"tenth member", replaced("{\"schema_version\"", "{\"extra\":1,\"schema_version\"")},
      {"command twice", replaced("\"command\":\"vexlor\"", "\"command\":\"vexlor\",\"command\":\"vexlor\"")},
      {"no tree_identity", replaced(",\"tree_identity\":{\"device\":3,\"inode\":4}", "")},
      {"fractional mode", replaced("\"mode\":493", "\"mode\":420.0")},
      {"negative mode", replaced("\"mode\":493", "\"mode\":-1")},
      {"unknown kind", replaced("\"kind\":\"file\"", "\"kind\":\"socket\"")},
      {"null entries", replaced(good.substr(good.find("\"entries\":"), good.find(",\"root_identity\"") -
                                                                            good.find("\"entries\":")),
                                "\"entries\":null")},
      {"identity without inode", replaced("{\"device\":3,\"inode\":4}", "{\"device\":3}")},
      {"short array", "[1,\"c\",\"v\",\"m\",\"a\",\"t\",[],{\"device\":1,\"inode\":2}]"},
  };
  for (const auto& [label, text] : cases) {
    auto read = read_receipt(text);
    ASSERT_FALSE(read) << label;
    EXPECT_EQ(read.error().message, store::kSoftwareStoreMessage) << label;
    EXPECT_FALSE(read.error().source) << label;
  }
}

// rows yields a single "unreadable" row when the query fails, so comparisons fail visibly. payload
// yields empty text unless there is exactly one row.
struct ReceiptPrefix : testing::EmptyPrefix {
  Rows rows() const {
    return testing::query_file(db, "SELECT kind,command,version,typeof(payload),length(payload) FROM records")
        .value_or(Rows{{"unreadable"}});
  }
  std::string payload() const {
    auto rows = testing::query_file(db, "SELECT CAST(payload AS TEXT) FROM records");
    return rows && rows->size() == 1 ? (*rows)[0][0] : "";
  }
};

TEST(Receipts, StoredByUpsertUnderTheLimit) {
  ReceiptPrefix p;
  Receipt r = sample_receipt();
  const RecordKey key = RecordKey::receipt(r.command, r.version);
  ASSERT_TRUE(put_receipt_record(p.handle.get(), key, r));
  EXPECT_EQ(p.payload(), encode_receipt(r));
  // The same key again replaces the payload in its one row.
  r.tree_identity.inode = 99;
  ASSERT_TRUE(put_receipt_record(p.handle.get(), key, r));
  EXPECT_EQ(p.rows(), (Rows{{"receipt", "vexlor", "2.1.296", "blob", std::to_string(encode_receipt(r).size())}}));
  EXPECT_EQ(p.payload(), encode_receipt(r));

  // Exactly 16 MiB is stored; one byte more changes nothing.
  Receipt big = r;
  big.member.clear();
  // member is cleared first so the padding is measured against the encoding without it. If M bytes
  // are left, M copies of 'm' (one byte each in JSON) bring the encoding to exactly
  // kReceiptPayloadLimit.
  big.member.assign(kReceiptPayloadLimit - encode_receipt(big).size(), 'm');
  ASSERT_EQ(encode_receipt(big).size(), kReceiptPayloadLimit);
  ASSERT_TRUE(put_receipt_record(p.handle.get(), key, big));
  EXPECT_EQ(p.rows(), (Rows{{"receipt", "vexlor", "2.1.296", "blob", std::to_string(kReceiptPayloadLimit)}}));
  big.member += 'm';
  auto refused = put_receipt_record(p.handle.get(), key, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, store::kSoftwareStoreMessage);
  // The refused write leaves the stored row as it was.
  EXPECT_EQ(p.rows(), (Rows{{"receipt", "vexlor", "2.1.296", "blob", std::to_string(kReceiptPayloadLimit)}}));
}

TEST(Receipts, BadKeysOpenNothing) {
  ReceiptPrefix p;
  // A version of ".." and a command containing a slash are both refused before the store directory
  // is created.
  for (const RecordKey& key : {RecordKey::receipt("vexlor", ".."), RecordKey::receipt("a/b", "1.0")}) {
    auto refused = put_receipt_record(p.handle.get(), key, sample_receipt());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, store::kSoftwareStoreMessage);
  }
  EXPECT_FALSE(testing::exists(p.path + "/.kelvo-software"));
}

}  // namespace
}  // namespace vss::software
