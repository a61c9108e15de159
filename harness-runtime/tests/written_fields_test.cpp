/*
 * Tests the written-fields ledger, which maps a target-relative path to the field names this
 * program wrote there. It covers which paths count as JSON, the exact encoded form, which forms
 * read back and which are refused, and recording and forgetting entries under
 * .vexlor-setup-system. It also covers the limits on what may be recorded and the refusal of a
 * state directory behind a link. The encoding is one compact object with keys in byte order and
 * names kept in their given order.
 */
#include "harness_runtime/config/written_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::read_file;
using testing::write_file;

TEST(WrittenFieldsLedger, JsonExtension) {
  struct Case {
    const char* path;
    bool json;
  };
  // The extension matches case-insensitively but needs a non-empty stem in the last component.
  // "a..json" passes with stem "a.", while ".json", "skills/.json" and "d.x/.json" fail, and
  // "a.json/b" fails because the extension must be on the final component.
  const Case cases[] = {
      {"settings.json", true},   {"skills/a/conf.JSON", true}, {"x.Json", true},       {"a..json", true},
      {".json", false},          {"skills/.json", false},      {"settings.jsonc", false}, {"settings.jso", false},
      {"json", false},           {"a.json/b", false},          {"..", false},           {"a.", false},
      {"VEXLOR.md", false},      {"d.x/.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_json_extension(c.path), c.json) << c.path;
}

TEST(WrittenFieldsLedger, WrittenFormByteForByte) {
  // Names stay in the order given ("b" before "a"); only the keys are sorted. Keys that differ
  // only in case are separate entries.
  const WrittenFields ledger{
      {"settings.json", {"b", "a"}},
      {"Settings.json", {}},
      {"skills/\xc3\xa9.json", {"q\"\\/\x7f", "\b\t\n\f\r\x01\x1f"}},
  };
  auto encoded = encode_written_fields(ledger);
  ASSERT_TRUE(encoded) << encoded.error().message;
  // Upper case sorts before lower case, non-ASCII after both; the escapes
  // are the short ones where JSON has them and \u00xx for the rest.
  EXPECT_EQ(*encoded,
            "{\"Settings.json\":[],\"settings.json\":[\"b\",\"a\"],"
            "\"skills/\xc3\xa9.json\":[\"q\\\"\\\\/\x7f\",\"\\b\\t\\n\\f\\r\\u0001\\u001f\"]}");

  // A key that is not valid UTF-8 cannot be encoded, so the whole ledger is refused.
  auto refused = encode_written_fields(WrittenFields{{"bad\xff.json", {"a"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot encode written-fields");
}

TEST(WrittenFieldsLedger, ReadForms) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    WrittenFields want;
  };
  // Reading accepts whitespace and empty lists, and for a repeated key the last value wins.
  const Case cases[] = {
      {"compact", "{\"a.json\":[\"x\",\"y\"]}", {{"a.json", {"x", "y"}}}},
      {"white space and an empty list", " {\n \"b.json\" : [ ] ,\"a.json\":[\"z\"]\n}\n",
       {{"a.json", {"z"}}, {"b.json", {}}}},
      {"a repeated member keeps its last value", "{\"a.json\":[\"x\"],\"a.json\":[\"y\"]}", {{"a.json", {"y"}}}},
      {"empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    write_file(dir / "ledger.json", c.bytes);
    auto read = read_target_json(dir / "ledger.json");
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.want) << c.name;
  }
  // A missing ledger reads as empty rather than as an error.
  auto absent = read_target_json(dir / "absent.json");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
}

TEST(WrittenFieldsLedger, MalformedOrUnreadableLedgers) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case malformed[] = {
      {"not JSON", "{\"a.json\":"},
      {"an array", "[]"},
      {"a value that is not an array", "{\"a.json\":\"x\"}"},
      {"a name that is not a string", "{\"a.json\":[1]}"},
      {"a trailing value", "{} {}"},
  };
  // Every malformed form gives the same parse message and the provider_unavailable code.
  for (const Case& c : malformed) {
    write_file(dir / "ledger.json", c.bytes);
    auto read = read_target_json(dir / "ledger.json");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, "cannot parse " + (dir / "ledger.json")) << c.name;
    EXPECT_EQ(read.error().code, ProviderErrorCode::provider_unavailable) << c.name;
  }
  write_file(dir / "real.json", "{}");
  make_link(dir / "real.json", dir / "link.json");
  make_fifo(dir / "fifo.json");
  make_dir(dir / "dir.json");
  // A symbolic link, even to a valid ledger, a fifo and a directory are all refused with the read
  // message, so only a regular file is read.
  for (const char* name : {"link.json", "fifo.json", "dir.json"}) {
    auto read = read_target_json(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message, "cannot read " + (dir / name)) << name;
  }
}

TEST(WrittenFieldsLedger, RecordAndForget) {
  TempDir dir;
  const std::string ledger = dir / ".vexlor-setup-system/written-fields.json";
  ASSERT_TRUE(record_written_fields(dir.path(), "settings.json", {"b", "a"}));
  // The first record creates the state directory with mode 0700.
  EXPECT_EQ(testing::mode_of(dir / ".vexlor-setup-system"), 0700);
  ASSERT_TRUE(record_written_fields(dir.path(), "agents/x.json", {}));
  // Recording a path again replaces its names rather than merging them: {"b","a"} becomes {"c"}.
  ASSERT_TRUE(record_written_fields(dir.path(), "settings.json", {"c"}));
  EXPECT_EQ(read_file(ledger), "{\"agents/x.json\":[],\"settings.json\":[\"c\"]}");

  // Forgetting a path that is not recorded leaves the ledger's bytes unchanged.
  forget_written_fields_entry(dir.path(), "absent.json");
  EXPECT_EQ(read_file(ledger), "{\"agents/x.json\":[],\"settings.json\":[\"c\"]}");
  forget_written_fields_entry(dir.path(), "settings.json");
  EXPECT_EQ(read_file(ledger), "{\"agents/x.json\":[]}");
  // Forgetting the last entry deletes the ledger file instead of leaving an empty object.
  forget_written_fields_entry(dir.path(), "agents/x.json");
  EXPECT_FALSE(testing::exists(ledger));

  // A malformed ledger is neither extended nor touched by a forget.
  write_file(ledger, "{\"a.json\":");
  auto refused = record_written_fields(dir.path(), "settings.json", {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot parse " + ledger);
  forget_written_fields_entry(dir.path(), "a.json");
  EXPECT_EQ(read_file(ledger), "{\"a.json\":");
}

// What the recorded ownership would refuse to read is never written.
TEST(WrittenFieldsLedger, EntriesTheOwnershipReaderRefusesAreNotRecorded) {
  // Builds 2001 names; the first 2000 form the largest list that is accepted.
  std::vector<std::string> many;
  for (int i = 0; i < 2001; ++i) many.push_back("k" + std::to_string(i));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> names;
    bool recorded;
  };
  // Accepted paths end in lower-case json, jsonc or toml and have no ".." piece. There may be at
  // most 2000 names, each 1 to 255 bytes long, without a tab or U+0085.
  const std::vector<Case> cases = {
      {"json", "settings.json", {"a", "b:c.d"}, true},
      {"jsonc", "s.jsonc", {"a"}, true},
      {"toml", "c.toml", {"a"}, true},
      {"255-byte name", "settings.json", {std::string(255, 'n')}, true},
      {"2000 names", "settings.json", std::vector<std::string>(many.begin(), many.end() - 1), true},
      {"upper-case extension", "skills/a/conf.JSON", {"a"}, false},
      {"other extension", "a.yaml", {"a"}, false},
      {"dot-dot piece", "a/../b.json", {"a"}, false},
      {"2001 names", "settings.json", many, false},
      {"empty name", "settings.json", {""}, false},
      {"256-byte name", "settings.json", {std::string(256, 'n')}, false},
      {"name with a tab", "settings.json", {"a\tb"}, false},
      {"name with U+0085", "settings.json", {"a\xc2\x85"}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto recorded = record_written_fields(dir.path(), c.path, c.names);
    EXPECT_EQ(recorded.has_value(), c.recorded) << c.name;
    // A refusal carries unsupported_operation and leaves no state directory behind.
    if (!recorded) {
      EXPECT_EQ(recorded.error().code, ProviderErrorCode::unsupported_operation) << c.name;
      EXPECT_FALSE(testing::exists(dir / ".vexlor-setup-system")) << c.name;
    }
  }
}

TEST(WrittenFieldsLedger, StateDirectoryBehindALinkIsRefused) {
  TempDir dir;
  TempDir elsewhere;
  // The state directory is a link to another directory; recording must refuse it and write nothing
  // into the link's destination.
  make_link(elsewhere.path(), dir / ".vexlor-setup-system");
  auto refused = record_written_fields(dir.path(), "settings.json", {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            (dir / ".vexlor-setup-system") + " is a symbolic link and is not written through");
  EXPECT_FALSE(testing::exists(elsewhere / "written-fields.json"));
}

}  // namespace
}  // namespace vss
