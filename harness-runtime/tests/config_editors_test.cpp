/*
 * These tests check the text edits that put one contributed key, here named "owned", into a user's
 * JSON, JSONC or TOML file and withdraw recorded keys, while keeping the user's other bytes. Each
 * case is a table row run through run_edit and compared with the expected text. Refusals must
 * carry kForwardRefusalMessage with the stale code, except an unrecorded key the host already
 * holds, which gets its own message. write_owned_config_file is tested on top of that: the host
 * digest, parser id, record and file mode decide acceptance. The last test edits real files, reads
 * them back with a Python reference reader, and checks that a second application changes nothing.
 */
#include "harness_runtime/wire/forward/config_editors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

// current of nullopt means the file is absent. remove lists the recorded keys to withdraw. want is
// the whole expected file text.
struct EditCase {
  const char* name;
  const char* path;
  std::optional<std::string> current;
  std::optional<std::string> document;  // with key "owned" when present
  std::vector<std::string> remove;
  std::string want;
};

// Builds a NewConfigKey only when the row has a document. current is a view into the row, which
// outlives the call.
ProviderResult<std::string> run_edit(const EditCase& c) {
  std::optional<NewConfigKey> key;
  if (c.document) key = NewConfigKey{.document = *c.document, .key = "owned"};
  std::optional<std::string_view> current;
  if (c.current) current = *c.current;
  return edit_config_keys(c.path, current, key, c.remove);
}

// Worked row "json re-applied moves to the end": "owned" is removed as a recorded key, then
// inserted again after "model". JSON output uses two-space indentation. A file created from
// nothing has no trailing newline; an existing file keeps its own.
TEST(EditConfigKeys, EditsOwnedKeysOnly) {
  const std::vector<EditCase> cases = {
      {"json into an absent file", "settings.json", std::nullopt, R"({"owned": {"a": 1}})", {},
       "{\n  \"owned\": {\n    \"a\": 1\n  }\n}"},
      {"json appended after the user's keys", "settings.json", "{\n  \"model\": \"x\"\n}\n",
       R"({"owned": {"a": [1, "b"]}})", {},
       "{\n  \"model\": \"x\",\n  \"owned\": {\n    \"a\": [\n      1,\n      \"b\"\n    ]\n  }\n}\n"},
      {"json re-applied moves to the end", "settings.json",
       "{\n  \"owned\": {\"old\": true},\n  \"model\": \"x\"\n}\n", R"({"owned": {"a": 1}})", {"owned"},
       "{\n  \"model\": \"x\",\n  \"owned\": {\n    \"a\": 1\n  }\n}\n"},
      {"json withdrawal only", "settings.json", "{\n  \"model\": \"x\",\n  \"old\": 1\n}\n", std::nullopt, {"old"},
       "{\n  \"model\": \"x\"\n}\n"},
      {"jsonc keeps comments and its trailing comma", "s.jsonc",
       "{\n  // mine\n  \"model\": \"x\", /* keep */\n  \"old\": 1,\n}\n", "{\"owned\": {\"a\": 1}, // c\n}",
       {"old", "missing"}, "{\n  // mine\n  \"model\": \"x\", /* keep */\n  \"owned\": {\n    \"a\": 1\n  },\n}\n"},
      {"toml into an absent file", "c.toml", std::nullopt, "[owned]\na = 1\n", {}, "[owned]\na = 1\n"},
      {"toml inline table after the last root key", "c.toml", "# mine\nmodel = \"x\"\n\n[user]\nk = 1\n",
       "owned = { a = 1 }\n", {}, "# mine\nmodel = \"x\"\nowned = { a = 1 }\n\n[user]\nk = 1\n"},
      {"toml section after the last section", "c.toml", "# mine\nmodel = \"x\"\n\n[user]\nk = 1\n",
       "# doc\n[owned]\na = 1 # note\n", {}, "# mine\nmodel = \"x\"\n\n[user]\nk = 1\n\n[owned]\na = 1 # note\n"},
      {"toml withdrawal of dotted keys and sub-sections", "c.toml",
       "model = \"x\"\nold.a = 1\n\n[old.sub]\nb = 2\n\n[user]\nk = 1\n", std::nullopt, {"old"},
       "model = \"x\"\n\n[user]\nk = 1\n"},
  };
  for (const EditCase& c : cases) {
    auto got = run_edit(c);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A contributed key the host already holds and the ledger does not name is
// the person's: refused (stale) naming the file and the key, whatever its
// form. Recorded, the same key is replaced (the rows above).
TEST(EditConfigKeys, AnUnrecordedKeyTheHostHoldsIsRefused) {
  // Removing "old" in the third row does not make "owned" recorded, so that row is refused as
  // well.
  const std::vector<EditCase> cases = {
      {"json member", "settings.json", "{\n  \"owned\": {\"mine\": \"my own hooks\"}\n}\n",
       R"({"owned": {"a": 1}})", {}, ""},
      {"json member of another kind", "s.jsonc", "{\"owned\": 1, // mine\n}", R"({"owned": {"a": 1}})", {}, ""},
      {"json member kept by removing another key", "settings.json", R"({"owned": {}, "old": 1})",
       R"({"owned": {"a": 1}})", {"old"}, ""},
      {"toml table", "p.toml", "[owned]\nmine = \"my own table\"\n", "[owned]\na = 1\n", {}, ""},
      {"toml dotted table", "p.toml", "owned.mine = 1\n", "[owned]\na = 1\n", {}, ""},
      {"toml plain value under the table's name", "p.toml", "owned = \"mine\"\n", "[owned]\na = 1\n", {}, ""},
      {"toml inline table", "p.toml", "owned = { mine = 1 }\n", "owned = { a = 1 }\n", {}, ""},
  };
  for (const EditCase& c : cases) {
    auto got = run_edit(c);
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_EQ(got.error().code, ProviderErrorCode::stale) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(std::string(c.path) +
                                                " already contains the key \"owned\", which is not recorded"))
        << c.name << ": " << got.error().message;
  }
}

// Most refusals share this one message and the stale code.
void expect_forward_refusal(const ProviderError& error, const std::string& name) {
  EXPECT_EQ(error.message, kForwardRefusalMessage) << name;
  EXPECT_EQ(error.code, ProviderErrorCode::stale) << name;
}

// A JSON text of depth levels of arrays below a top-level object.
std::string nested_arrays(std::size_t depth) {
  // depth counts the "owned" object plus depth - 1 arrays. For example, nested_arrays(3) is
  // {"owned":{"v":[[]]}}. depth must be at least 1.
  return R"({"owned":{"v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}}";
}

// An object holding count values in all: itself, "owned", its object and
// count - 3 null elements of one array.
std::string values_in_all(std::size_t count) {
  // For example, values_in_all(5) is {"owned":{"v":[null,null]}}: the top object, the owned
  // object, the array and two nulls. A count below 4 gives an empty array.
  std::string text = R"({"owned":{"v":[)";
  for (std::size_t i = 0; i + 3 < count; ++i) text += i ? ",null" : "null";
  return text + "]}}";
}

TEST(EditConfigKeys, Refusals) {
  std::vector<std::string> keys2001;
  for (int i = 0; i < 2001; ++i) keys2001.push_back("k" + std::to_string(i));
  // 8 bytes of prefix, 4194293 x's and 2 closing bytes make 4194303 bytes. The host fits under 4
  // MiB; adding the key pushes the result over.
  const std::string big_json = "{\"pad\":\"" + std::string(4194304 - 11, 'x') + "\"}";
  ASSERT_EQ(big_json.size(), 4194304u - 1);
  const std::vector<EditCase> cases = {
      {"unknown extension", "a.yaml", "{}", R"({"owned":{}})", {}, ""},
      {"upper-case extension", "a.JSON", "{}", R"({"owned":{}})", {}, ""},
      {"2001 keys to remove", "a.json", "{}", std::nullopt, keys2001, ""},
      {"empty key to remove", "a.json", "{}", std::nullopt, {""}, ""},
      {"256-byte key to remove", "a.json", "{}", std::nullopt, {std::string(256, 'k')}, ""},
      {"key to remove with a line feed", "a.json", "{}", std::nullopt, {"a\nb"}, ""},
      {"key to remove with DEL", "a.toml", "", std::nullopt, {"a\x7f"}, ""},
      {"comment in a json host", "a.json", "{ // c\n}", R"({"owned":{}})", {}, ""},
      {"trailing comma in a json host", "a.json", R"({"a":1,})", R"({"owned":{}})", {}, ""},
      {"host an array", "a.json", "[]", R"({"owned":{}})", {}, ""},
      {"host with a nested name twice", "a.jsonc", R"({"a":{"b":1,"b":2}})", std::nullopt, {}, ""},
      {"host not UTF-8", "a.json", "{\"a\":\"\xff\"}", std::nullopt, {}, ""},
      {"host of 4194305 bytes", "a.json", "{\"pad\":\"" + std::string(4194305 - 10, 'x') + "\"}", std::nullopt, {}, ""},
      {"toml host of 4194305 bytes", "a.toml", "# " + std::string(4194305 - 2, 'x'), std::nullopt, {}, ""},
      {"toml host that does not parse", "a.toml", "a = \n", std::nullopt, {}, ""},
      {"result over 4 MiB", "a.json", big_json, R"({"owned":{"a":1}})", {}, ""},
      {"contribution lacks the key", "a.json", "{}", R"({"other":{}})", {}, ""},
      {"contribution value a string", "a.json", "{}", R"({"owned":"x"})", {}, ""},
      {"contribution value a number", "a.json", "{}", R"({"owned":1})", {}, ""},
      {"contribution value an array", "a.json", "{}", R"({"owned":[{}]})", {}, ""},
      {"contribution with a comment into json", "a.json", "{}", "{\"owned\":{} // c\n}", {}, ""},
      {"contribution not JSON", "a.json", "{}", "owned = 1", {}, ""},
      {"contribution nested 129 levels", "a.json", "{}", nested_arrays(129), {}, ""},
      {"contribution of 20001 values", "a.json", "{}", values_in_all(20001), {}, ""},
      {"toml contribution a plain value", "a.toml", "", "owned = 1\n", {}, ""},
      {"toml contribution an array", "a.toml", "", "owned = [1]\n", {}, ""},
      {"toml contribution an array of tables", "a.toml", "", "[[owned]]\na = 1\n", {}, ""},
      {"toml contribution lacks the key", "a.toml", "", "[other]\na = 1\n", {}, ""},
      {"toml contribution that does not parse", "a.toml", "", "[owned\n", {}, ""},
  };
  for (const EditCase& c : cases) {
    auto got = run_edit(c);
    ASSERT_FALSE(got) << c.name;
    expect_forward_refusal(got.error(), c.name);
  }
  // The bounds themselves are accepted.
  for (const std::string& document : {nested_arrays(128), values_in_all(20000)}) {
    auto got = edit_config_keys("a.json", std::nullopt, NewConfigKey{document, "owned"}, {});
    EXPECT_TRUE(got) << document.substr(0, 40);
  }
  // A key the host does not hold is skipped; ':' and '.' are key text.
  const std::vector<std::string> absent = {"missing", "a:b", "a.b"};
  // No key is present, so the output is byte for byte the input, comments included.
  auto skipped = edit_config_keys("a.jsonc", std::string_view("{\n  // c\n  \"a\": 1\n}\n"), std::nullopt, absent);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "{\n  // c\n  \"a\": 1\n}\n");
  EXPECT_TRUE(check_config_key("a:b.c"));
}

// Mode defaults to 0644, a plain file mode the mode test accepts.
forward::FileContent content(std::string bytes, std::uint32_t mode = 0644) { return {std::move(bytes), mode}; }

bundle::Contribution contribution_for(std::string parser_id, const std::optional<std::string>& host) {
  // The host field carries the expected digest of the current file. A default json::Value stands
  // for a host expected to be absent.
  return bundle::Contribution{std::move(parser_id), "owned", host ? json::Value(*host) : json::Value()};
}

TEST(WriteOwnedConfigFile, HostAndRecordChecks) {
  const auto host = content("{\"a\":1}");
  const auto document = content(R"({"owned":{"x":1}})");
  const std::string digest = digest_bytes(host.bytes);
  const std::vector<std::string> no_keys;
  struct Case {
    const char* name;
    const char* path;
    std::optional<forward::FileContent> current;
    std::optional<forward::FileContent> document;
    bundle::Contribution contribution;
    std::optional<std::vector<std::string>> recorded_keys;
    bool recorded;
    bool accepted;
  };
  // Acceptance needs all of these: the digest must match whether the host is present, the parser
  // id must fit the extension, a document must be given, and the owned key must pass its check.
  // "recorded whole" shows that recorded without recorded_keys is refused.
  const std::vector<Case> cases = {
      {"present host with its digest", "s.json", host, document, contribution_for("json/1", digest), std::nullopt,
       false, true},
      {"absent host expected absent", "s.json", std::nullopt, document, contribution_for("json/1", std::nullopt),
       std::nullopt, false, true},
      {"recorded with keys", "s.json", host, document, contribution_for("json/1", digest), no_keys, true, true},
      {"null digest while the host exists", "s.json", host, document, contribution_for("json/1", std::nullopt),
       std::nullopt, false, false},
      {"digest while the host is absent", "s.json", std::nullopt, document, contribution_for("json/1", digest),
       std::nullopt, false, false},
      {"another digest", "s.json", host, document, contribution_for("json/1", digest_bytes("other")), std::nullopt,
       false, false},
      {"json parser for a toml path", "s.toml", std::nullopt, document, contribution_for("json/1", std::nullopt),
       std::nullopt, false, false},
      {"unknown extension", "s.txt", std::nullopt, document, contribution_for("json/1", std::nullopt), std::nullopt,
       false, false},
      {"recorded whole", "s.json", host, document, contribution_for("json/1", digest), std::nullopt, true, false},
      {"no contribution document", "s.json", host, std::nullopt, contribution_for("json/1", digest), std::nullopt,
       false, false},
      {"bad owned key", "s.json", host, document,
       bundle::Contribution{"json/1", std::string("own\ned"), json::Value(digest)}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    auto got = write_owned_config_file(c.path, c.current, c.document, c.contribution, c.recorded_keys, c.recorded);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) expect_forward_refusal(got.error(), c.name);
  }
}

TEST(WriteOwnedConfigFile, ModeOfTheResult) {
  struct Case {
    std::optional<std::uint32_t> current_mode;
    std::uint32_t document_mode;
    std::optional<std::uint32_t> want;  // none: the journal refuses the content
  };
  // A host keeps its own permissions whatever the document's; a new file
  // takes the document's.
  const Case cases[] = {
      {std::nullopt, 0644, 0644}, {0600, 0644, 0600}, {0640, 0604, 0640}, {0664, 0644, 0664},
      {0666, 0600, 0666},         {0755, 0644, 0755}, {04755, 0644, 0755}, {std::nullopt, 04755, std::nullopt},
      {0200, 0644, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<forward::FileContent> current;
    if (c.current_mode) current = content("{}", *c.current_mode);
    auto got = write_owned_config_file(
        "s.json", current, content(R"({"owned":{}})", c.document_mode),
        contribution_for("json/1", current ? std::optional<std::string>(digest_bytes("{}")) : std::nullopt),
        std::nullopt, false);
    if (!c.want) {
      ASSERT_FALSE(got) << c.document_mode;
      EXPECT_EQ(got.error().code, ProviderErrorCode::recovery_required);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->mode, *c.want);
  }
}

// Shared files as a user keeps them, edited on disk and read back with
// the format's reference reader.
TEST(WriteOwnedConfigFile, UserFilesOnDiskKeepTheirBytes) {
  struct Case {
    const char* path;
    std::string user_head;  // the user's text before the provider's old key
    std::string old_owned;  // the provider's earlier key, recorded as "owned"
    std::string user_tail;
    std::string document;
    std::string want_value;  // the file's value, sorted JSON
  };
  const std::vector<Case> cases = {
      {"settings.json", "{\n  \"model\": \"mine\",\n  \"env\": {\"A\": \"1\"},\n", "  \"owned\": {\"old\": true},\n",
       "  \"last\": [1, 2]\n}\n", R"({"owned": {"hooks": ["x"], "n": 1.50}})",
       R"({"env":{"A":"1"},"last":[1,2],"model":"mine","owned":{"hooks":["x"],"n":1.5}})"},
      {"conf/s.jsonc", "{\n  // the user's note\n  \"model\": \"mine\", /* inline */\n",
       "  \"owned\": {\"old\": true}, // provider's\n", "  \"last\": [1, 2,], // trailing\n}\n",
       "{\n  // doc comment\n  \"owned\": {\"hooks\": [\"x\"],},\n}\n",
       R"({"last":[1,2],"model":"mine","owned":{"hooks":["x"]}})"},
      {"c.toml", "# user settings\nmodel = \"mine\"  # inline\n\n", "[owned]\nold = true\n\n",
       "[user]\nk = 1\n", "# doc\n[owned]\nhooks = [\"x\"]\n\n[owned.sub]\ndeep = 2\n",
       R"({"model":"mine","owned":{"hooks":["x"],"sub":{"deep":2}},"user":{"k":1}})"},
      {"i.toml", "model = \"mine\"\n", "owned = { old = true }\n", "\n[user]\nk = 1", "owned = { hooks = [\"x\"] }\n",
       R"({"model":"mine","owned":{"hooks":["x"]},"user":{"k":1}})"},
  };
  for (const Case& c : cases) {
    testing::TempDir target;
    const std::string host_path = target / c.path;
    // The host is written with mode 0640; the result must keep 0640 rather than take the
    // document's 0644.
    testing::write_file(host_path, c.user_head + c.old_owned + c.user_tail, 0640);
    const std::string document_path = target / ("bundle/" + std::string(c.path));
    testing::write_file(document_path, c.document, 0644);
    const forward::FileContent current = content(testing::read_file(host_path), static_cast<std::uint32_t>(testing::mode_of(host_path)));
    const forward::FileContent document =
        content(testing::read_file(document_path), static_cast<std::uint32_t>(testing::mode_of(document_path)));
    const std::vector<std::string> recorded = {"owned"};
    auto written = write_owned_config_file(c.path, current, document,
                                           contribution_for(std::string(*parser_id_for_path(c.path)),
                                                            digest_bytes(current.bytes)),
                                           recorded, true);
    ASSERT_TRUE(written) << c.path << ": " << written.error().message;
    EXPECT_EQ(written->mode, 0640u) << c.path;
    testing::write_file(host_path, written->bytes, written->mode);

    // The user's bytes before and after the provider's key are untouched.
    const std::string result = testing::read_file(host_path);
    EXPECT_TRUE(result.starts_with(c.user_head)) << c.path << ":\n" << result;
    EXPECT_EQ(result.find(c.old_owned), std::string::npos) << c.path << ":\n" << result;
    // Drops trailing braces and newlines, since the editor may rewrite the close. For
    // settings.json, "  \"last\": [1, 2]\n}\n" is cut to "  \"last\": [1, 2]". A tail with no
    // newline is kept whole.
    const std::string tail = c.user_tail.substr(0, c.user_tail.rfind('\n') == std::string::npos
                                                       ? c.user_tail.size()
                                                       : c.user_tail.find_last_not_of("}\n") + 1);
    EXPECT_NE(result.find(tail), std::string::npos) << c.path << ":\n" << result;
    // The Python checker parses the file with the format's reference reader and prints its value
    // as sorted JSON.
    const auto answer = testing::run_python("config_keys_check.py", host_path, "");
    ASSERT_EQ(answer.exit_status, 0) << c.path << ":\n" << result;
    EXPECT_EQ(answer.output, c.want_value + "\n") << c.path << ":\n" << result;

    // The same contribution again, now over the provider's own bytes, is a
    // fixed point.
    auto again = write_owned_config_file(c.path, *written, document,
                                         contribution_for(std::string(*parser_id_for_path(c.path)),
                                                          digest_bytes(written->bytes)),
                                         recorded, true);
    ASSERT_TRUE(again) << c.path;
    EXPECT_EQ(again->bytes, written->bytes) << c.path;
  }
}

}  // namespace
}  // namespace vss
