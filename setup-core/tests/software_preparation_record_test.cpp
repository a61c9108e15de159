/*
 * Tests the preparation record's JSON encoding and its storage in the prefix's software store. A
 * sample record is written and compared byte for byte with a fixed layout, then read back. A table
 * of one-spot edits checks which variants the reader accepts, and that every refusal carries the
 * store's single message with no source. StoreCase builds an installed prefix, copies the
 * identities of its open directory handles into the record, and pads the version so the encoded
 * payload reaches a chosen size. This lets the store tests probe the payload bound from both
 * sides. The remaining tests cover bad keys, directories that no longer match the record, and
 * incoming files that are not a regular file with one link.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

// Well-formed digest texts: "sha256:" followed by 64 hex characters. Repeating one letter keeps
// them easy to spot inside kSampleJson.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// Builds a record that reaches every branch of the writer. It has a link expectation with a null
// mode beside two file expectations, and three entries: one with a sealed stamp only, one with an
// identity only, and one with neither. Each call returns an equal fresh record, so tests compare
// against it after a read instead of keeping a copy.
PreparationRecord sample_preparation_record() {
  PreparationRecord record;
  record.schema_version = 2;
  record.binding.root_identity = {11, 12};
  record.binding.bin_identity = {13, 14};
  record.binding.predecessor_digest = kDigestA;
  record.binding.version = "2.1.288";
  record.binding.member = "package/vexlor";
  record.binding.names = bin_file_names("vexlor");
  // The link target and the sealed stamp's content both contain double quotes, which the writer
  // must escape as \" in kSampleJson.
  record.binding.expected = {Expected{31, "/p/2.1.288/package/\"vexlor\"", true, std::nullopt},
                             Expected{7, kDigestB, false, 384}, Expected{150, kDigestA, false, 384}};
  // Entries are set by index. The reader cases show that a record with only two entries is
  // refused, so all three must be filled.
  record.entries[0] = {".vexlor.incoming-5-6-7-0", std::nullopt,
                       PrefixStamp{1, 2, 31, 511, true, "/p/2.1.288/package/\"vexlor\""}};
  record.entries[1] = {".vexlor.incoming-5-6-7-1", FileIdentity{1, 3, 384}, std::nullopt};
  record.entries[2] = {".vexlor.incoming-5-6-7-2", std::nullopt, std::nullopt};
  return record;
}

// The layout written byte for byte: members in writer order, nulls written,
// a quote in a link target escaped.
const std::string kSampleJson =
    R"({"schema_version":2,"binding":{"root_identity":{"device":11,"inode":12},"bin_identity":{"device":13,"inode":14},)"
    R"("predecessor_digest":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","version":"2.1.288",)"
    R"("member":"package/vexlor","names":["vexlor",".vexlor.version",".vexlor.manifest.json"],"expected":[)"
    R"({"length":31,"content":"/p/2.1.288/package/\"vexlor\"","link":true,"mode":null},)"
    R"({"length":7,"content":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","link":false,"mode":384},)"
    R"({"length":150,"content":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","link":false,"mode":384}]},)"
    R"("entries":[{"temporary":".vexlor.incoming-5-6-7-0","identity":null,"sealed":{"device":1,"inode":2,"length":31,)"
    R"("mode":511,"link":true,"content":"/p/2.1.288/package/\"vexlor\""}},)"
    R"({"temporary":".vexlor.incoming-5-6-7-1","identity":{"device":1,"inode":3,"mode":384},"sealed":null},)"
    R"({"temporary":".vexlor.incoming-5-6-7-2","identity":null,"sealed":null}]})";

// Replaces only the first occurrence of from. A pattern that no longer occurs records a test
// failure and returns the text unedited, so a case cannot silently test the plain sample instead
// of its edit.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The writer must produce kSampleJson exactly, and reading those bytes must give back a record
// equal to the one written.
TEST(PreparationRecord, WritesTheExactBytesAndReadsThemBack) {
  std::string out;
  write_preparation_record_json(sample_preparation_record(), out);
  EXPECT_EQ(out, kSampleJson);
  auto read = read_preparation_record(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample_preparation_record());
}

// Each case edits one spot of the sample. The accepted forms are the lenient ones: a missing
// nullable member, surrounding white space, schema version 1, an unknown member inside the root
// identity, an identity written as an array pair, and an entry as a three-value array. Refused are
// unknown members in the binding or a file identity, wrong counts of names or entries, repeated
// members, a null version, negative or fractional lengths, and a mode or schema version of
// 4294967296.
TEST(PreparationRecord, ReaderCases) {
  const std::string third_entry = R"({"temporary":".vexlor.incoming-5-6-7-2","identity":null,"sealed":null})";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"expected without mode reads null", replaced(kSampleJson, R"(,"link":true,"mode":null})", R"(,"link":true})"),
       true},
      {"entry without identity and sealed", replaced(kSampleJson, third_entry, R"({"temporary":".vexlor.incoming-5-6-7-2"})"),
       true},
      {"trailing white space", kSampleJson + " \t\r\n", true},
      {"leading white space", "\n " + kSampleJson, true},
      {"schema version 1 reads", replaced(kSampleJson, R"("schema_version":2)", R"("schema_version":1)"), true},
      {"extra member inside an identity is skipped",
       replaced(kSampleJson, R"({"device":11,"inode":12})", R"({"device":11,"x":[1],"inode":12})"), true},
      {"identity as a pair", replaced(kSampleJson, R"({"device":11,"inode":12})", "[11,12]"), true},
      {"entry in its positional form", replaced(kSampleJson, third_entry, R"([".vexlor.incoming-5-6-7-2",null,null])"),
       true},
      {"entry positional without its last value",
       replaced(kSampleJson, third_entry, R"([".vexlor.incoming-5-6-7-2",null])"), false},
      {"entry without temporary", replaced(kSampleJson, third_entry, R"({"identity":null,"sealed":null})"), false},
      {"trailing character", kSampleJson + "x", false},
      {"two names", replaced(kSampleJson, R"(,".vexlor.manifest.json"])", "]"), false},
      {"four names", replaced(kSampleJson, R"(".vexlor.manifest.json"])", R"(".vexlor.manifest.json","x"])"), false},
      {"two entries", replaced(kSampleJson, "," + third_entry, ""), false},
      {"extra member in binding", replaced(kSampleJson, R"("member":"package/vexlor")", R"("member":"package/vexlor","x":1)"),
       false},
      {"extra member in a file identity", replaced(kSampleJson, R"("mode":384},"sealed")", R"("mode":384,"x":1},"sealed")"),
       false},
      {"duplicate member", replaced(kSampleJson, R"("version":"2.1.288")", R"("version":"2.1.288","version":"2")"),
       false},
      {"null version", replaced(kSampleJson, R"("version":"2.1.288")", R"("version":null)"), false},
      {"negative length", replaced(kSampleJson, R"("length":7,)", R"("length":-7,)"), false},
      {"fractional length", replaced(kSampleJson, R"("length":7,)", R"("length":7.0,)"), false},
      {"mode beyond 32 bits", replaced(kSampleJson, R"("mode":384}]})", R"("mode":4294967296}]})"), false},
      {"schema version beyond 32 bits",
       replaced(kSampleJson, R"("schema_version":2)", R"("schema_version":4294967296)"), false},
  };
  // Every refusal, whatever its cause, must carry the store's one message and no underlying source
  // error.
  for (const Case& c : cases) {
    auto read = read_preparation_record(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (!read) {
      EXPECT_EQ(read.error().message, store::kSoftwareStoreMessage) << c.name;
      EXPECT_FALSE(read.error().source) << c.name;
    }
  }
}

// An entry whose identity and sealed members are written as null, and one that leaves both members
// out, must read as equal records.
TEST(PreparationRecord, ReadsNullsAndPositionalFormAsTheSameRecord) {
  auto with_nulls = read_preparation_record(kSampleJson);
  auto without = read_preparation_record(
      replaced(kSampleJson, R"({"temporary":".vexlor.incoming-5-6-7-2","identity":null,"sealed":null})",
               R"({"temporary":".vexlor.incoming-5-6-7-2"})"));
  ASSERT_TRUE(with_nulls && without);
  EXPECT_EQ(*with_nulls, *without);
}

// A switch-shaped record on the laid-out prefix, whose size the version
// text pads.
struct StoreCase {
  // layout is declared before handles, so the prefix already exists when the member initializer
  // below opens it.
  testing::InstalledPrefix layout;
  testing::InstalledPrefix::Handles handles = layout.open();

  // Copies the live prefix and bin identities into the binding so the record matches the
  // directories, encodes once to measure it, then pads version with 'v'. Each ASCII character adds
  // one byte, so with an unpadded encoding of N bytes, 32768 - N characters make the payload
  // exactly 32768 bytes. payload_size must be at least N.
  PendingSwitch pending(std::size_t payload_size) {
    PendingSwitch p{sample_preparation_record(), preparation_key("vexlor"), layout.prefix(), handles.prefix.get(),
                    handles.bin.get()};
    p.record.binding.root_identity = *read_handle_identity(handles.prefix.get());
    p.record.binding.bin_identity = *read_handle_identity(handles.bin.get());
    std::string out;
    write_preparation_record_json(p.record, out);
    p.record.binding.version += std::string(payload_size - out.size(), 'v');
    return p;
  }
  // Reads the kind, command, version and payload length of every row straight from the store's
  // database file. A failed query fails the test and yields no rows.
  std::vector<std::vector<std::string>> rows() {
    auto rows = testing::query_file(layout.path(".kelvo-software/records.sqlite3"),
                                    "SELECT kind,command,version,length(payload) FROM records");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::vector<std::string>>{};
  }
};

// A 32768-byte payload is stored and a 32769-byte one is refused. Writing the same key twice keeps
// a single row.
TEST(PreparationRecordStore, PayloadBoundsOnBothSides) {
  {
    StoreCase s;
    const PendingSwitch p = s.pending(32768);
    ASSERT_TRUE(put_preparation_record(p));
    // A preparation row stores the command with an empty version.
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"preparation", "vexlor", "", "32768"}}));
    auto read = get_preparation_record(s.handles.prefix.get(), p.key);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, p.record);
    // Written twice, one row with the latest payload.
    PendingSwitch again = p;
    // Changing one identity makes the second payload differ, so the read shows which write was
    // kept.
    again.record.entries[1].identity = FileIdentity{9, 8, 384};
    ASSERT_TRUE(put_preparation_record(again));
    auto reread = get_preparation_record(s.handles.prefix.get(), p.key);
    ASSERT_TRUE(reread && *reread);
    EXPECT_EQ(**reread, again.record);
    EXPECT_EQ(s.rows().size(), 1u);
  }
  {
    StoreCase s;
    const Status put = put_preparation_record(s.pending(32769));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, store::kSoftwareStoreMessage);
    EXPECT_FALSE(testing::exists(s.layout.path(".kelvo-software"))) << "nothing is opened for a refused payload";
  }
  {
    // A stored row over the bound is an error, never "no record".
    StoreCase s;
    ASSERT_TRUE(put_preparation_record(s.pending(2000)));
    // The payload is overwritten in the database directly, because the writer itself would refuse
    // this size.
    testing::build_file(s.layout.path(".kelvo-software/records.sqlite3"),
                        "UPDATE records SET payload=zeroblob(32769) WHERE kind='preparation'");
    auto read = get_preparation_record(s.handles.prefix.get(), preparation_key("vexlor"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, store::kSoftwareStoreMessage);
  }
}

// A missing store reads as success with no record, and the read does not create it. A key
// containing a slash is refused by both get and put, and the refused put still leaves the store
// uncreated.
TEST(PreparationRecordStore, AbsentStoreAndBadKeys) {
  StoreCase s;
  auto none = get_preparation_record(s.handles.prefix.get(), preparation_key("vexlor"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(testing::exists(s.layout.path(".kelvo-software")));
  auto bad = get_preparation_record(s.handles.prefix.get(), preparation_key("a/b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, store::kSoftwareStoreMessage);
  PendingSwitch p = s.pending(2000);
  p.key = preparation_key("a/b");
  ASSERT_FALSE(put_preparation_record(p));
  EXPECT_FALSE(testing::exists(s.layout.path(".kelvo-software")));
}

// put_preparation_record compares the record's bin identity with the held directory and refuses
// before anything is created. After bin is renamed aside and a new directory takes its name, the
// held handle and the path name different directories, so recheck_switch_directories fails.
TEST(PreparationRecordStore, ADirectoryThatIsNoLongerTheBoundOneIsRefusedBeforeWriting) {
  StoreCase s;
  PendingSwitch p = s.pending(2000);
  p.record.binding.bin_identity.inode += 1;
  ASSERT_FALSE(put_preparation_record(p));
  EXPECT_FALSE(testing::exists(s.layout.path(".kelvo-software")));
  p = s.pending(2000);
  ASSERT_EQ(::rename(s.layout.path("bin").c_str(), s.layout.path("bin.old").c_str()), 0);
  testing::make_dir(s.layout.path("bin"));
  ASSERT_FALSE(recheck_switch_directories(p));
}

// Builds an identity from an lstat result: device, inode and permission bits (here 0640 from the
// written file). A second hard link or a directory yields nothing.
TEST(PreparationRecord, IncomingFileIdentityNeedsARegularFileWithOneLink) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x", 0640);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
  auto identity = incoming_file_identity(st);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0640}));
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "g").c_str()), 0);
  // The file is stat'ed again after linking, because st still holds the old link count of one.
  ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
  EXPECT_FALSE(incoming_file_identity(st)) << "two links";
  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_FALSE(incoming_file_identity(st)) << "a directory";
}

}  // namespace
}  // namespace vss::software
