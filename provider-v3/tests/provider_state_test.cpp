/*
 * Tests the provider state record and its file. This covers the durable path and backup reference
 * checks, the JSON object built from a ProviderState in declared member order, and its canonical
 * encoding. It also covers reading bytes back into a Present or OtherSchema outcome or an error,
 * and writing and loading the file in a temporary directory. Reading looks at state_schema first;
 * only schema 4 is then matched member by member. After that, written paths, ownership entries and
 * the backup reference pass the same checks that are tested on their own here.
 */
#include "provider_v3/state/provider_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "support/temp_dir.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/writer.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;

// The path that read_provider_state_bytes puts into its messages. These tests pass the file's
// bytes directly.
constexpr std::string_view kPath = "/t/KELVO-VEXLOR-PROVIDER.json";

// Sets only the members that have no optional form. The rest keep their defaults, which encode as
// null, an empty list or "clean".
ProviderState minimal_state() {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = "sha256:build";
  state.harness_id = "vexlor-code";
  state.canonical_target = "/home/u/.vexlor";
  state.target_identity_digest = "sha256:after";
  state.operation_id = "op-1";
  state.target_precondition_digest = "sha256:before";
  return state;
}

// Sets every optional member and a drift_state other than clean, so a round trip exercises every
// field.
ProviderState full_state() {
  ProviderState state = minimal_state();
  state.provider_release_digest = "sha256:release";
  state.setup_stable_id = "kit";
  state.setup_version = "1.2.3";
  state.setup_version_passport_digest = "sha256:passport";
  state.setup_definition_digest = "sha256:definition";
  state.component_refs = {"skill:a", "agent:b"};
  state.bundle_format = "zotrel-bundle/2";
  state.bundle_digest = "sha256:bundle";
  state.artifact_digest = "sha256:artifact";
  state.projection_profile_digest = "sha256:profile";
  state.provider_plan_digest = "sha256:plan";
  state.native_ownership = {"VEXLOR.md", "skills", ".hidden"};
  state.written_paths = {"VEXLOR.md", "skills/a/SKILL.md"};
  state.backup_ref = "slot-000000000042";
  state.previous_verified_identity = "sha256:previous";
  state.drift_state = DriftState::local_drift;
  return state;
}

// The canonical text of full_state() with one member replaced (or removed
// when value is nullopt) and optionally an extra member.
std::string state_text_with(std::string_view key, std::optional<json::Value> value) {
  // Starting from a valid object means each case fails only because of the member it changes. The
  // canonical encoding sorts the keys, so an added key such as "zz_extra" lands last.
  json::Object object = build_provider_state(full_state()).value();
  if (value) {
    object.insert(std::string(key), std::move(*value));
  } else {
    object.erase(key);
  }
  auto text = json::canonical_json(json::Value(std::move(object)));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// A durable path is made of non-empty components separated by single slashes. The whole path
// cannot be empty, absolute or end in a slash. The components "." and ".." are refused, as are
// backslashes and control bytes below 0x20 or equal to 0x7f. Dots inside a name, as in "a..b" or
// "...", are allowed, and so are non-ASCII UTF-8 names. A refusal is an integrity_mismatch error
// with no source.
TEST(DurablePath, AcceptsOnlyPlainRelativePaths) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"VEXLOR.md", true},       {"skills/a/SKILL.md", true}, {".hidden", true},  {"a..b/c.", true},
      {"...", true},             {"", false},                 {"/abs", false},    {"trailing/", false},
      {"a//b", false},           {".", false},                {"..", false},      {"a/./b", false},
      {"a/../b", false},         {"../a", false},             {"a\\b", false},    {"\\", false},
      {"/", false},              {"a\x01b", false},           {"a/b\x1f", false}, {"a\x7f", false},
      {"caf\u00e9", true},
  };
  for (const Case& c : cases) {
    const Status result = check_durable_path(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << '"' << c.text << '"';
    if (!result) {
      EXPECT_EQ(result.error().kind, RuntimeErrorKind::integrity_mismatch);
      EXPECT_FALSE(result.error().source.has_value());
    }
  }
  // The path is quoted with escapes in the message: a tab shows as \t and a backslash is doubled.
  EXPECT_EQ(check_durable_path("a/../b").error().message, "invalid relative path in a durable record: \"a/../b\"");
  EXPECT_EQ(check_durable_path("a\tb\\").error().message, "invalid relative path in a durable record: \"a\\tb\\\\\"");
  // Passing the explicit length 13 keeps the zero byte inside the string. It shows as \0 in the
  // message, so a path cut at a zero byte cannot pass for its prefix.
  EXPECT_EQ(check_durable_path(std::string("skills/x.md\0y", 13)).error().message,
            "invalid relative path in a durable record: \"skills/x.md\\0y\"");
}

// A backup reference is "slot-" followed by exactly twelve ASCII digits. Eleven or thirteen
// digits, a letter, a sign, a trailing space, an uppercase S or an underscore all fail. A valid
// reference gives back its text unchanged.
TEST(BackupReference, AcceptsSlotAndTwelveDigits) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"slot-000000000000", true},  {"slot-123456789012", true},  {"slot-00000000000", false},
      {"slot-0000000000000", false}, {"slot-00000a000000", false}, {"Slot-000000000000", false},
      {"slot_000000000000", false}, {"", false},                  {"slot-", false},
      {"slot-+00000000000", false}, {"slot-00000000000 ", false},
  };
  for (const Case& c : cases) {
    const auto result = check_backup_reference(c.text);
    ASSERT_EQ(result.has_value(), c.valid) << '"' << c.text << '"';
    if (result) {
      EXPECT_EQ(result->text(), c.text);
    } else {
      EXPECT_EQ(result.error().kind, RuntimeErrorKind::integrity_mismatch);
    }
  }
  EXPECT_EQ(check_backup_reference("Slot-1").error().message, "\"Slot-1\" is not a backup reference");
}

// The canonical text has its keys sorted bytewise and no spaces. Absent optionals are written as
// null and empty lists as []. protocol_version 3 and state_schema 4 appear even though
// ProviderState sets neither here.
TEST(ProviderStateFile, AllOptionalsAbsentIsTheCanonicalText) {
  const auto bytes = encode_provider_state(minimal_state());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\"artifact_digest\":null,\"backup_ref\":null,\"bundle_digest\":null,\"bundle_format\":null,"
            "\"canonical_target\":\"/home/u/.vexlor\",\"component_refs\":[],\"drift_state\":\"clean\","
            "\"harness_id\":\"vexlor-code\",\"native_ownership\":[],\"operation_id\":\"op-1\","
            "\"previous_verified_identity\":null,\"projection_profile_digest\":null,\"protocol_version\":3,"
            "\"provider_build_digest\":\"sha256:build\",\"provider_id\":\"vexlor-setup-system\","
            "\"provider_plan_digest\":null,\"provider_release_digest\":null,\"provider_version\":\"0.0.94\","
            "\"setup_definition_digest\":null,\"setup_stable_id\":null,\"setup_version\":null,"
            "\"setup_version_passport_digest\":null,\"state_schema\":4,\"target_identity_digest\":\"sha256:after\","
            "\"target_precondition_digest\":\"sha256:before\",\"written_paths\":[]}");
}

// The built object keeps declared order, unlike the sorted canonical text, and drift_state is
// stored as its name.
TEST(ProviderStateFile, BuildsMembersInDeclaredOrder) {
  const json::Object object = build_provider_state(full_state()).value();
  const char* declared[] = {
      "state_schema", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
      "provider_release_digest", "harness_id", "canonical_target", "target_identity_digest", "setup_stable_id",
      "setup_version", "setup_version_passport_digest", "setup_definition_digest", "component_refs",
      "bundle_format", "bundle_digest", "artifact_digest", "projection_profile_digest", "provider_plan_digest",
      "operation_id", "target_precondition_digest", "native_ownership", "written_paths", "backup_ref",
      "previous_verified_identity", "drift_state",
  };
  ASSERT_EQ(object.size(), std::size(declared));
  for (std::size_t i = 0; i < object.size(); ++i) EXPECT_EQ(object.members()[i].key, declared[i]) << i;
  EXPECT_EQ(*object.find("drift_state"), json::Value("local_drift"));
  EXPECT_EQ(*object.find("backup_ref"), json::Value("slot-000000000042"));
}

// Both the canonical file form and the compact form in declared order (as
// the forward commit writes it) read back to the same record.
TEST(ProviderStateFile, ReadsBackWhatItWrites) {
  // Each state is read back from both the canonical bytes and the compact declared-order form.
  // ASSERT_NE makes sure the two forms really differ, so the second read is a separate case.
  for (const ProviderState& state : {minimal_state(), full_state()}) {
    const auto canonical = encode_provider_state(state);
    ASSERT_TRUE(canonical.has_value());
    const std::string compact = json::to_compact_json(json::Value(build_provider_state(state).value()));
    ASSERT_NE(compact, *canonical);
    for (const std::string& bytes : {*canonical, compact}) {
      const auto load = read_provider_state_bytes(kPath, bytes);
      ASSERT_TRUE(load.has_value()) << load.error().message;
      ASSERT_TRUE(std::holds_alternative<ProviderStateLoad::Present>(load->outcome));
      EXPECT_EQ(std::get<ProviderStateLoad::Present>(load->outcome).state, state);
    }
  }
}

// What reading gives for a file's content: a state (compared on one member),
// another schema, or an error message and kind.
TEST(ProviderStateFile, ReadingOutcomes) {
  // The messages begin with kPath. The kind defaults to state_unavailable, and the integrity cases
  // override it.
  const std::string path(kPath);
  const std::string no_schema = path + " declares no state_schema";
  const std::string mismatch = path + " is schema 4 but does not match it";
  const std::string not_json = path + " does not parse as JSON";
  const std::string full = state_text_with("drift_state", json::Value("clean"));
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: succeeds
    RuntimeErrorKind kind = RuntimeErrorKind::state_unavailable;
  };
  // state_schema must be a non-negative integer; a string, a fraction such as 4.0, a negative
  // value or null all read as "declares no state_schema". Trailing text or a second value fails
  // parsing, but trailing whitespace is allowed. protocol_version passes at 2^32-1 and fails at
  // 2^32. An unknown member is ignored. Bad paths and backup references are integrity_mismatch
  // errors, with the path and kForeignStateRemedy appended.
  const Case cases[] = {
      {"empty array", "[]", no_schema},
      {"empty object", "{}", no_schema},
      {"schema as string", R"({"state_schema":"4"})", no_schema},
      {"schema as fraction", R"({"state_schema":4.0})", no_schema},
      {"negative schema", R"({"state_schema":-4})", no_schema},
      {"null schema", R"({"state_schema":null})", no_schema},
      {"not JSON", "state_schema=4", not_json},
      {"empty file", "", not_json},
      {"trailing characters", full + "x", not_json},
      {"two values", full + full, not_json},
      {"trailing white space", full + " \t\r\n", ""},
      {"no drift_state", state_text_with("drift_state", std::nullopt), mismatch},
      {"no operation_id", state_text_with("operation_id", std::nullopt), mismatch},
      {"no component_refs", state_text_with("component_refs", std::nullopt), mismatch},
      {"protocol_version 2^32", state_text_with("protocol_version", json::Value::unsigned_integer(4294967296)),
       mismatch},
      {"protocol_version 2^32-1", state_text_with("protocol_version", json::Value::unsigned_integer(4294967295)),
       ""},
      {"negative protocol_version", state_text_with("protocol_version", json::Value::integer(-3)), mismatch},
      {"protocol_version as string", state_text_with("protocol_version", json::Value("3")), mismatch},
      {"required string null", state_text_with("provider_id", json::Value(nullptr)), mismatch},
      {"required string number", state_text_with("harness_id", json::Value::integer(1)), mismatch},
      {"optional as number", state_text_with("bundle_digest", json::Value::integer(1)), mismatch},
      {"list with a number", state_text_with("written_paths", json::Value(json::Array{json::Value::integer(1)})),
       mismatch},
      {"list as string", state_text_with("component_refs", json::Value("a")), mismatch},
      {"unknown drift state", state_text_with("drift_state", json::Value("dirty")), mismatch},
      {"extra member", state_text_with("zz_extra", json::Value(json::Array{json::Value(true), json::Value(nullptr)})), ""},
      {"bad written path", state_text_with("written_paths", json::Value(json::Array{json::Value("a//b")})),
       "invalid relative path in a durable record: \"a//b\" in " + std::string(kPath) + std::string(kForeignStateRemedy),
       RuntimeErrorKind::integrity_mismatch},
      {"written path cut at a zero byte",
       state_text_with("written_paths", json::Value(json::Array{json::Value(std::string("skills/x.md\0y", 13))})),
       "invalid relative path in a durable record: \"skills/x.md\\0y\" in " + std::string(kPath) +
           std::string(kForeignStateRemedy),
       RuntimeErrorKind::integrity_mismatch},
      {"bad ownership entry", state_text_with("native_ownership", json::Value(json::Array{json::Value("../x")})),
       "invalid relative path in a durable record: \"../x\" in " + std::string(kPath) + std::string(kForeignStateRemedy),
       RuntimeErrorKind::integrity_mismatch},
      {"bad backup_ref", state_text_with("backup_ref", json::Value("slot-12345678901")),
       "\"slot-12345678901\" is not a backup reference in " + std::string(kPath) + std::string(kForeignStateRemedy),
       RuntimeErrorKind::integrity_mismatch},
  };
  for (const Case& c : cases) {
    const auto load = read_provider_state_bytes(kPath, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(load.has_value()) << c.name << ": " << load.error().message;
      EXPECT_TRUE(std::holds_alternative<ProviderStateLoad::Present>(load->outcome)) << c.name;
    } else {
      ASSERT_FALSE(load.has_value()) << c.name;
      EXPECT_EQ(load.error().message, c.error) << c.name;
      EXPECT_EQ(load.error().kind, c.kind) << c.name;
    }
  }
}

// Any other numeric state_schema, up to UINT64_MAX, yields OtherSchema with that value, and the
// rest is not checked. So the wrong-typed drift_state under schema 5 and the bad path under schema
// 3 pass.
TEST(ProviderStateFile, OtherSchemaIsReportedNotRefused) {
  struct Case {
    const char* text;
    std::uint64_t schema;
  };
  const Case cases[] = {
      {R"({"state_schema":5,"drift_state":17})", 5},
      {R"({"state_schema":0})", 0},
      {R"({"written_paths":["../x"],"state_schema":3})", 3},
      {R"({"state_schema":18446744073709551615})", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    const auto load = read_provider_state_bytes(kPath, c.text);
    ASSERT_TRUE(load.has_value()) << c.text << ": " << load.error().message;
    ASSERT_TRUE(std::holds_alternative<ProviderStateLoad::OtherSchema>(load->outcome)) << c.text;
    EXPECT_EQ(std::get<ProviderStateLoad::OtherSchema>(load->outcome).state_schema, c.schema) << c.text;
  }
}

// A missing backup_ref and a null one both read as nullopt.
TEST(ProviderStateFile, OptionalMembersAbsentOrNullReadAsAbsent) {
  for (const auto& text : {state_text_with("backup_ref", std::nullopt),
                           state_text_with("backup_ref", json::Value(nullptr))}) {
    const auto load = read_provider_state_bytes(kPath, text);
    ASSERT_TRUE(load.has_value()) << load.error().message;
    EXPECT_EQ(std::get<ProviderStateLoad::Present>(load->outcome).state.backup_ref, std::nullopt);
  }
}

// check_provider_state_paths stops at the first fault: written_paths first, then native_ownership,
// then backup_ref. Within a list, the first bad entry is named, so "/w" is reported and "ok" is
// passed over. These messages carry no file path.
TEST(ProviderStateFile, CheckOrderIsWrittenPathsThenOwnershipThenBackup) {
  ProviderState state = full_state();
  state.written_paths = {"ok", "/w"};
  state.native_ownership = {"/n"};
  state.backup_ref = "slot-1";
  EXPECT_EQ(check_provider_state_paths(state).error().message, "invalid relative path in a durable record: \"/w\"");
  state.written_paths = {"ok"};
  EXPECT_EQ(check_provider_state_paths(state).error().message, "invalid relative path in a durable record: \"/n\"");
  state.native_ownership = {};
  EXPECT_EQ(check_provider_state_paths(state).error().message, "\"slot-1\" is not a backup reference");
}

// Dropping the final '}' and appending a second operation_id makes the key appear twice, and the
// reader keeps the later value.
TEST(ProviderStateFile, RepeatedMemberKeepsTheLaterValue) {
  std::string text = state_text_with("operation_id", json::Value("first"));
  text.pop_back();
  text += R"(,"operation_id":"second"})";
  const auto load = read_provider_state_bytes(kPath, text);
  ASSERT_TRUE(load.has_value()) << load.error().message;
  EXPECT_EQ(std::get<ProviderStateLoad::Present>(load->outcome).state.operation_id, "second");
}

// Gives each test a fresh temporary directory. dir_ must be declared after scratch_, because
// members are initialised in declaration order and dir_ reads scratch_.path().
class ProviderStateOnDisk : public ::testing::Test {
 protected:
  [[nodiscard]] std::string file() const { return dir_ + "/KELVO-VEXLOR-PROVIDER.json"; }
  vss::testing::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(ProviderStateOnDisk, AbsentWrittenAndReadBack) {
  // A missing file is the Absent outcome, not an error.
  auto load = load_provider_state(dir_, "KELVO-VEXLOR-PROVIDER.json");
  ASSERT_TRUE(load.has_value()) << load.error().message;
  EXPECT_TRUE(std::holds_alternative<ProviderStateLoad::Absent>(load->outcome));

  // The second write replaces the first, and the bytes on disk equal the canonical encoding of the
  // later state.
  ASSERT_TRUE(write_provider_state(minimal_state(), dir_).has_value());
  ASSERT_TRUE(write_provider_state(full_state(), dir_).has_value());
  std::ifstream in(file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, encode_provider_state(full_state()).value());

  load = load_provider_state(dir_, "KELVO-VEXLOR-PROVIDER.json");
  ASSERT_TRUE(load.has_value()) << load.error().message;
  ASSERT_TRUE(std::holds_alternative<ProviderStateLoad::Present>(load->outcome));
  EXPECT_EQ(std::get<ProviderStateLoad::Present>(load->outcome).state, full_state());
}

// A directory, a link or a FIFO at the state file's name is refused at once:
// nothing is followed and nothing blocks.
TEST_F(ProviderStateOnDisk, WhatIsNotARegularFileCannotBeRead) {
  // The valid file is moved aside as real.json, so the link case points at a readable state. That
  // shows the refusal comes from the link itself.
  ASSERT_TRUE(write_provider_state(full_state(), dir_).has_value());
  fs::rename(file(), dir_ + "/real.json");
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
  };
  const Case cases[] = {
      {"directory", [](const std::string& path, const std::string&) { fs::create_directory(path); }},
      {"link to a valid state",
       [](const std::string& path, const std::string& dir) { fs::create_symlink(dir + "/real.json", path); }},
      {"fifo", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    // Each case puts one non-regular entry at the state file's name and removes it afterwards. The
    // directory is passed with a trailing slash, yet the message still shows a single slash, as
    // file() does.
    c.make(file(), dir_);
    const auto load = load_provider_state(dir_ + "/", "KELVO-VEXLOR-PROVIDER.json");
    ASSERT_FALSE(load.has_value()) << c.name;
    EXPECT_EQ(load.error().message, "cannot read " + file()) << c.name;
    EXPECT_EQ(load.error().kind, RuntimeErrorKind::state_unavailable) << c.name;
    // Unlike the content errors, these errors carry a source.
    EXPECT_TRUE(load.error().source.has_value()) << c.name;
    fs::remove(file());
  }
}

// A text that is not UTF-8 has no JSON form: writing refuses it and keeps the
// previous file, instead of leaving one that reading would refuse.
TEST_F(ProviderStateOnDisk, TextsThatAreNotUtf8AreNotWritten) {
  ASSERT_TRUE(write_provider_state(full_state(), dir_).has_value());
  struct Case {
    const char* member;
    void (*spoil)(ProviderState& state);
  };
  // \xff is never valid UTF-8, a lone \xc3 is a cut-off two-byte sequence, and \xed\xa0\x80
  // encodes a UTF-16 surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"canonical_target", [](ProviderState& s) { s.canonical_target = "/home/u/\xff"; }},
      {"setup_version", [](ProviderState& s) { s.setup_version = "1.\xc3"; }},
      {"written_paths", [](ProviderState& s) { s.written_paths.push_back("skills/\xed\xa0\x80"); }},
  };
  for (const Case& c : cases) {
    ProviderState state = minimal_state();
    c.spoil(state);
    const Status written = write_provider_state(state, dir_);
    ASSERT_FALSE(written.has_value()) << c.member;
    EXPECT_EQ(written.error().message, "cannot encode the provider state") << c.member;
    EXPECT_EQ(written.error().kind, RuntimeErrorKind::state_unavailable) << c.member;
    ASSERT_TRUE(written.error().source.has_value()) << c.member;
    // The source description names the member that could not be encoded.
    EXPECT_NE(written.error().source->description.find(c.member), std::string::npos) << c.member;
    const auto load = load_provider_state(dir_, "KELVO-VEXLOR-PROVIDER.json");
    ASSERT_TRUE(load.has_value()) << c.member << ": " << load.error().message;
    // Because each write was refused, the file still holds the full_state written first.
    EXPECT_EQ(std::get<ProviderStateLoad::Present>(load->outcome).state, full_state()) << c.member;
  }
}

// Paths in messages are text: bytes that are not UTF-8 show as U+FFFD.
TEST_F(ProviderStateOnDisk, MessagesShowThePathAsText) {
  // The directory name holds a byte that is not UTF-8. The expected message has EF BF BD in its
  // place, which is the UTF-8 encoding of U+FFFD.
  const std::string odd = dir_ + "/odd\xff";
  fs::create_directory(odd);
  fs::create_directory(odd + "/KELVO-VEXLOR-PROVIDER.json");
  const auto load = load_provider_state(odd, "KELVO-VEXLOR-PROVIDER.json");
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().message, "cannot read " + dir_ + "/odd\xEF\xBF\xBD/KELVO-VEXLOR-PROVIDER.json");
  fs::remove(odd + "/KELVO-VEXLOR-PROVIDER.json");
  // A file holding only "{" fails to parse, and that message uses the same replacement for the
  // path.
  std::ofstream(odd + "/KELVO-VEXLOR-PROVIDER.json") << "{";
  const auto broken = load_provider_state(odd, "KELVO-VEXLOR-PROVIDER.json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, dir_ + "/odd\xEF\xBF\xBD/KELVO-VEXLOR-PROVIDER.json does not parse as JSON");
}

}  // namespace
}  // namespace vss
