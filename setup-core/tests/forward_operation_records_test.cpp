/*
 * Tests the forward journal's operation records. Admission requests are validated field by field,
 * encoded to one fixed JSON text and decoded strictly. Planned change lists are checked against
 * count, path, size and mode limits. Changes inserted into the journal's SQLite `changes` table
 * load back exactly as written, while a single tampered row makes the whole load fail. The
 * ForwardChangeLog fixture opens a journal in a fresh temporary directory for each test and wraps
 * every insert in its own transaction. Every refusal is expected to carry the one shared
 * kForwardJournalErrorMessage.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "support/forward_target.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward {
namespace {

// A well-formed digest: the lowercase "sha256:" prefix followed by 64 lowercase hex digits. The
// validation cases below each change one part of this shape.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Each case starts from the valid request and edits one field, so a failure points at that field's
// rule alone. The cases pin these bounds: ids of 1 to 128 bytes drawn from letters, digits, "_"
// and "-"; digests whose prefix and 64 hex digits are all lowercase; operations such as replace
// and remove but not reset; and scopes matched case-sensitively.
TEST(ForwardAdmission, ValidationFollowsEachFieldsRule) {
  const Admission good = testing::request_for("op");
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the edit lambdas capture anything.
    void (*edit)(Admission&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](Admission&) {}, true},
      {"128 id bytes", [](Admission& a) { a.operation_id = std::string(128, 'Z'); }, true},
      {"id of every allowed class", [](Admission& a) { a.operation_id = "aZ09_-"; }, true},
      {"129 id bytes", [](Admission& a) { a.operation_id = std::string(129, 'a'); }, false},
      {"empty id", [](Admission& a) { a.operation_id.clear(); }, false},
      {"id with a dot", [](Admission& a) { a.operation_id = "a.b"; }, false},
      {"id with a space", [](Admission& a) { a.operation_id = "a b"; }, false},
      {"uppercase hex", [](Admission& a) { a.plan_digest = "sha256:" + std::string(64, 'A'); }, false},
      {"63 digits", [](Admission& a) { a.plan_digest = "sha256:" + std::string(63, 'a'); }, false},
      {"65 digits", [](Admission& a) { a.target_precondition_digest = "sha256:" + std::string(65, 'a'); }, false},
      {"prefix in capitals", [](Admission& a) { a.target_precondition_digest = "SHA256:" + std::string(64, 'a'); }, false},
      {"replace", [](Admission& a) { a.operation = "replace"; }, true},
      {"remove", [](Admission& a) { a.operation = "remove"; }, true},
      {"reset", [](Admission& a) { a.operation = "reset"; }, false},
      {"scope user_root", [](Admission& a) { a.target_scope = "user_root"; }, true},
      {"scope project", [](Admission& a) { a.target_scope = "project"; }, true},
      {"scope in another case", [](Admission& a) { a.target_scope = "User_root"; }, false},
  };
  for (const Case& c : cases) {
    // Each case copies the untouched request, so one case's edit never carries over into the next.
    Admission admission = good;
    c.edit(admission);
    EXPECT_EQ(validate_admission(admission).has_value(), c.valid) << c.name;
  }
}

// The encoder writes members in a fixed order and writes an unset scope as null. The decoder
// accepts surrounding white space and a missing target_scope. It refuses extra, repeated or
// missing members, arrays, trailing values and a scope that is not a string.
TEST(ForwardAdmission, StoredFormAndItsStrictReading) {
  Admission scoped = testing::request_for("op");
  scoped.target_scope = "project";
  // The unscoped request is encoded here, not `scoped`. The expected text therefore shows
  // target_scope as null, and shows that request_for fills in operation "install" and a
  // precondition digest of 64 'b' digits.
  auto bytes = encode_admission(testing::request_for("op"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"operation_id\":\"op\",\"plan_digest\":\"" + kDigest + "\",\"operation\":\"install\","
                    "\"target_precondition_digest\":\"sha256:" + std::string(64, 'b') + "\",\"target_scope\":null}");
  auto scoped_bytes = encode_admission(scoped);
  ASSERT_TRUE(scoped_bytes);
  // Decoding `scoped` checks that a non-null scope survives the round trip.
  auto back = decode_admission(*scoped_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, scoped);

  // These values are not valid digests or operations, yet the readable cases still decode.
  // Decoding checks only the document's shape; the field rules are left to validate_admission.
  const std::string rest = "\"plan_digest\":\"p\",\"operation\":\"o\",\"target_precondition_digest\":\"t\"";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"no target_scope", "{\"operation_id\":\"i\"," + rest + "}", true},
      {"white space around", "  {\"operation_id\":\"i\"," + rest + "}\n", true},
      {"extra member", "{\"operation_id\":\"i\"," + rest + ",\"x\":1}", false},
      {"no operation", "{\"operation_id\":\"i\",\"plan_digest\":\"p\",\"target_precondition_digest\":\"t\"}", false},
      {"repeated member", "{\"operation_id\":\"i\",\"operation_id\":\"j\"," + rest + "}", false},
      {"positional array", "[\"i\",\"p\",\"o\",\"t\",null]", false},
      {"trailing value", "{\"operation_id\":\"i\"," + rest + "} 1", false},
      {"scope a number", "{\"operation_id\":\"i\"," + rest + ",\"target_scope\":1}", false},
  };
  for (const Case& c : cases) {
    auto read = decode_admission(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    // None of the readable texts sets a scope, so each decoded scope must be empty.
    if (read && c.reads) {
      EXPECT_FALSE(read->target_scope) << c.name;
    }
  }
}

// Builds content of `size` bytes of 'x'; the mode defaults to 0644.
FileContent bytes_of(std::size_t size, std::uint32_t mode = 0644) { return FileContent{std::string(size, 'x'), mode}; }

// Builds a change with an empty before-observation and, by default, no after content.
ForwardChange change_at(std::string path, std::optional<FileContent> after = std::nullopt) {
  return ForwardChange{std::move(path), Observation{}, std::move(after)};
}

// Gives every entry a distinct path (f0, f1, ...), so the count cases never trip the
// duplicate-path check.
std::vector<ForwardChange> numbered(std::size_t count) {
  std::vector<ForwardChange> changes;
  changes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) changes.push_back(change_at("f" + std::to_string(i)));
  return changes;
}

// The cases pin these limits: up to 8190 entries, at most 32 MiB (33554432 bytes) per payload and
// 64 MiB in total. Paths must be distinct and must not climb with "..". Modes must keep the
// owner-read bit (0400 passes, 0377 fails) and stay within 0777 (01000 fails).
TEST(ForwardChangeList, PlannedListLimits) {
  constexpr std::size_t kMiB = 1048576;
  using Changes = std::vector<ForwardChange>;
  struct Case {
    const char* name;
    // std::function is used because the `sized` cases capture by reference, which a function
    // pointer cannot hold.
    std::function<Changes()> changes;
    bool passes;
  };
  const auto sized = [](std::vector<std::size_t> sizes) {
    Changes changes;
    for (std::size_t i = 0; i < sizes.size(); ++i) changes.push_back(change_at("f" + std::to_string(i), bytes_of(sizes[i])));
    return changes;
  };
  const Case cases[] = {
      {"empty", [] { return Changes{}; }, true},
      {"8190 entries", [] { return numbered(8190); }, true},
      {"8191 entries",
       [] {
         Changes changes = numbered(8191);
         changes[0].path = "../invalid";  // refused for the count before any path is looked at
         return changes;
       },
       false},
      {"same path far apart",
       [] {
         Changes changes = numbered(50);
         // The repeat of f0 sits fifty entries away, so the check has to catch duplicates that are
         // not adjacent.
         changes.push_back(change_at("f0"));
         return changes;
       },
       false},
      {"invalid path", [] { return Changes{change_at("a/../b")}; }, false},
      {"32 MiB payload", [&] { return sized({32 * kMiB}); }, true},
      {"32 MiB and one byte", [&] { return sized({32 * kMiB + 1}); }, false},
      {"64 MiB in all", [&] { return sized({32 * kMiB, 32 * kMiB}); }, true},
      {"64 MiB and one byte in all", [&] { return sized({32 * kMiB, 32 * kMiB, 1}); }, false},
      {"mode 0o400", [] { return Changes{change_at("a", bytes_of(1, 0400))}; }, true},
      {"mode 0o777", [] { return Changes{change_at("a", bytes_of(1, 0777))}; }, true},
      {"mode 0o377", [] { return Changes{change_at("a", bytes_of(1, 0377))}; }, false},
      {"mode 0o1000", [] { return Changes{change_at("a", bytes_of(1, 01000))}; }, false},
  };
  for (const Case& c : cases) {
    auto checked = check_change_list(c.changes());
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      // Every refusal, whatever its cause, carries the same shared message.
      EXPECT_EQ(checked.error().message, kForwardJournalErrorMessage) << c.name;
    }
  }
}

class ForwardChangeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_dir(dir / "target");
    auto opened = testing::open_journal(dir / "target");
    ASSERT_TRUE(opened) << opened.error().message;
    // The journal is held in an optional so it can be opened in SetUp, after the directory exists.
    journal.emplace(std::move(*opened));
  }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(journal->connection().get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(journal->connection().get());
  }
  // insert_changes runs inside a transaction it does not own. This helper begins it, then commits
  // on success or rolls back on failure, so any rows written before a failure are undone.
  Status insert(std::int64_t first, const std::vector<ForwardChange>& changes) {
    exec("BEGIN IMMEDIATE");
    Status inserted = insert_changes(journal->connection(), "op", first, changes);
    exec(inserted ? "COMMIT" : "ROLLBACK");
    return inserted;
  }
  // Returns -1 when the count query fails, so the caller's comparison fails instead of reading a
  // bogus count.
  std::int64_t rows() {
    auto count = store::query_integer(journal->connection(), "SELECT count(*) FROM changes");
    EXPECT_TRUE(count);
    return count ? *count : -1;
  }

  testing::MemoryTempDir memory;
  testing::TempDir dir;
  std::optional<ForwardJournal> journal;
};

TEST_F(ForwardChangeLog, InsertedChangesLoadBackAsTheyWere) {
  Observation before;
  before.parents["a"] = IdentityPair{1, 2};
  // The file's mode 0640 appears in the metadata as decimal 416 (6*64 + 4*8). The after-mode 0600
  // appears as 384.
  before.file = Stamp{IdentityPair{3, 4}, kDigest, 7, 0640};
  const std::vector<ForwardChange> changes = {
      ForwardChange{"a/b.json", before, FileContent{"{\"k\":1}", 0600}},
      ForwardChange{"gone", Observation{}, std::nullopt},
      ForwardChange{"empty", Observation{}, FileContent{"", 0400}},
  };
  // Sequences start at the given first value, 0, so "gone" is stored at sequence 1.
  ASSERT_TRUE(insert(0, changes));
  auto loaded = load_changes(*journal, "op");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*loaded)[i].path, changes[i].path);
    EXPECT_EQ((*loaded)[i].before, changes[i].before);
    EXPECT_EQ((*loaded)[i].after, changes[i].after) << changes[i].path;
  }
  // The metadata records the after content only as [digest, length, mode]. The bytes themselves go
  // to the separate payload column.
  EXPECT_EQ(encode_change_metadata(changes[0]),
            "{\"path\":\"a/b.json\",\"before\":{\"parents\":{\"a\":[1,2]},\"file\":{\"identity\":[3,4],\"digest\":\"" +
                kDigest + "\",\"length\":7,\"mode\":416}},\"after\":[\"" + digest_bytes("{\"k\":1}") + "\",7,384]}");
  // A change with no after content stores its payload as SQL NULL, not as an empty blob.
  auto stored = store::query_text(journal->connection(), "SELECT typeof(payload) FROM changes WHERE sequence=1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "null");
  // An operation id with no rows yields an empty list, not an error.
  auto none = load_changes(*journal, "other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ForwardChangeLog, TheLogHoldsAtMost8192EntriesAndEachCallIsChecked) {
  // Starting at 8190, two entries take sequences 8190 and 8191, which still fit. Starting at 8191,
  // the second entry would need 8192 and is refused.
  EXPECT_TRUE(insert(8190, numbered(2)));
  EXPECT_EQ(rows(), 2);
  exec("DELETE FROM changes");
  EXPECT_FALSE(insert(8191, numbered(2)));
  EXPECT_EQ(rows(), 0) << "a refused call writes nothing";
  std::vector<ForwardChange> repeated = numbered(3);
  // This duplicate sits inside a single call, so the per-call check must find it, not a table
  // constraint across calls.
  repeated[2].path = "f0";
  EXPECT_FALSE(insert(0, repeated));
  EXPECT_EQ(rows(), 0) << "the caller's rollback takes the rows before the failure";
  // Mode 0200 lacks the owner-read bit and is refused on insert as well as in check_change_list.
  EXPECT_FALSE(insert(0, {change_at("a", bytes_of(1, 0200))}));
}

// Each case writes three good rows, confirms they load, corrupts one row, and expects the whole
// load to fail with the shared message rather than return the intact rows.
TEST_F(ForwardChangeLog, ADamagedLogFailsToLoadWhole) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"a gap in the sequences", "UPDATE changes SET sequence=3 WHERE sequence=2"},
      {"a payload of other bytes", "UPDATE changes SET payload=CAST('xyz' AS BLOB) WHERE sequence=0"},
      {"a payload of another length", "UPDATE changes SET payload=CAST('ab' AS BLOB) WHERE sequence=0"},
      {"a payload where the after is null", "UPDATE changes SET payload=x'00' WHERE sequence=1"},
      {"no payload where an after is recorded", "UPDATE changes SET payload=NULL WHERE sequence=0"},
      {"metadata with an extra member",
       "UPDATE changes SET metadata=CAST('{\"path\":\"b\",\"before\":{\"parents\":{}},\"after\":null,\"x\":1}' AS "
       "BLOB) WHERE sequence=1"},
      // What a stranger's row would make the later steps open and replace.
      {"a path cut at a zero byte",
       "UPDATE changes SET metadata=CAST('{\"path\":\"b\\u0000x\",\"before\":{\"parents\":{}},\"after\":null}' AS "
       "BLOB) WHERE sequence=1"},
      {"a path with a control character",
       "UPDATE changes SET metadata=CAST('{\"path\":\"b\\u001b\",\"before\":{\"parents\":{}},\"after\":null}' AS "
       "BLOB) WHERE sequence=1"},
      {"an escaping path",
       "UPDATE changes SET metadata=CAST('{\"path\":\"../b\",\"before\":{\"parents\":{}},\"after\":null}' AS "
       "BLOB) WHERE sequence=1"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM changes");
    ASSERT_TRUE(insert(0, {change_at("a", FileContent{"abc", 0644}), change_at("b"), change_at("c")}));
    ASSERT_TRUE(load_changes(*journal, "op")) << c.name;
    exec(c.sql);
    auto loaded = load_changes(*journal, "op");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message, kForwardJournalErrorMessage) << c.name;
  }
  // A missing "after" reads as null.
  exec("DELETE FROM changes");
  // The columns are, in order: operation id, sequence, metadata and payload.
  exec("INSERT INTO changes VALUES ('op',0,CAST('{\"path\":\"b\",\"before\":{\"parents\":{}}}' AS BLOB),NULL)");
  auto loaded = load_changes(*journal, "op");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE((*loaded)[0].after);
}

}  // namespace
}  // namespace vss::forward
