/*
 * Tests parse_manifest on bundle.json text built from the five required members plus whatever a
 * case appends. A record may be written as an object or as a positional array, and members the
 * reader does not list are passed over. A null stands for absent only where the field is optional.
 * Refusals compare the whole message, whose position the loop derives from the last place the
 * case's stop text appears, so a change in where the reader stops shows up as a wrong column.
 */
#include "provider_v3/bundle/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::bundle {
namespace {

// Begins and ends without a comma, so appended text supplies its own leading comma, as
// manifest_with_file does.
const std::string required_members =
    R"("schema_version":1,"bundle_format":"zotrel-bundle/2","protocol_version":1,"harness_id":"vexlor-code",)"
    R"("bundle_digest":"d")";

std::string manifest_with(const std::string& more) { return "{" + required_members + more + "}"; }

// The record may be an object or a positional array; it becomes the only entry of files.
std::string manifest_with_file(const std::string& file) { return manifest_with(R"(,"files":[)" + file + "]"); }

// Everything optional is absent: no scope or profile, empty strings and lists, an incomplete
// conversion report and no limit set.
TEST(BundleManifest, OnlyTheRequiredMembers) {
  auto manifest = parse_manifest(manifest_with(""));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->schema_version, 1u);
  EXPECT_EQ(manifest->bundle_format, "zotrel-bundle/2");
  EXPECT_EQ(manifest->protocol_version, 1u);
  EXPECT_EQ(manifest->harness_id, "vexlor-code");
  EXPECT_EQ(manifest->bundle_digest, "d");
  EXPECT_FALSE(manifest->target_scope);
  EXPECT_FALSE(manifest->projection_profile);
  EXPECT_TRUE(manifest->component_adaptations.empty());
  EXPECT_EQ(manifest->builder_version, "");
  EXPECT_EQ(manifest->input_digest, "");
  EXPECT_FALSE(manifest->conversion_report.complete);
  EXPECT_TRUE(manifest->conversion_report.entries.empty());
  EXPECT_TRUE(manifest->managed_paths.empty());
  EXPECT_TRUE(manifest->files.empty());
  EXPECT_FALSE(manifest->limits.max_files || manifest->limits.max_file_bytes || manifest->limits.max_bundle_bytes);
}

// Positional arrays stand in for projection_profile, projection_artifact, one conversion entry and
// the first file, and objects for the rest. The unlisted extra member, its deep array and the
// Files member (a different case from files) are all skipped without error.
TEST(BundleManifest, EveryRecordReadsInBothForms) {
  const std::string text = manifest_with(
      R"(,"target_scope":"project","projection_profile":["p","sha256:x","project"],)"
      R"("component_adaptations":[{"stable_id":"s","version":"1","passport_digest":"pd","adaptation_id":"a",)"
      R"("projection_artifact":["ad",18446744073709551615],"provider_component_kind":"skill",)"
      R"("projection_kind":"native_files","member_paths":["x","y"],"extra":{"deep":[[[]]]}}],)"
      R"("conversion_report":{"complete":true,"entries":[["s","skill","skills"],{}]},)"
      R"("managed_paths":["m"],"Files":7,)"
      R"("files":[["a.md","da",9223372036854775808,420],)"
      R"({"path":"b","digest":"db","byte_length":0,"mode":493,"owner":"s","kind":{"symlink":null},)"
      R"("contribution":{"parser_id":"json/1","ownership_key":"k","host_digest":{"nested":[1,"two",null]}}},)"
      R"({"path":"c","digest":"dc","byte_length":1,"mode":420,"kind":"directory","contribution":null}],)"
      R"("limits":{"max_files":5,"max_bundle_bytes":null})");
  auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->target_scope, "project");
  ASSERT_TRUE(manifest->projection_profile);
  EXPECT_EQ(manifest->projection_profile->profile_id, "p");
  EXPECT_EQ(manifest->projection_profile->target_scope, "project");
  ASSERT_EQ(manifest->component_adaptations.size(), 1u);
  const auto& adaptation = manifest->component_adaptations[0];
  // 18446744073709551615 is the largest unsigned 64-bit value, so size_bytes keeps its full range.
  EXPECT_EQ(adaptation.projection_artifact.size_bytes, 18446744073709551615u);
  EXPECT_EQ(adaptation.member_paths, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(manifest->conversion_report.complete);
  ASSERT_EQ(manifest->conversion_report.entries.size(), 2u);
  EXPECT_EQ(manifest->conversion_report.entries[0].native_surface, "skills");
  // An empty object as a conversion entry leaves each of its fields empty rather than failing.
  EXPECT_EQ(manifest->conversion_report.entries[1].component_type, "");
  ASSERT_EQ(manifest->files.size(), 3u);
  // 9223372036854775808 is one past the largest signed 64-bit value, so byte_length is not read
  // through a signed type.
  EXPECT_EQ(manifest->files[0].byte_length, 9223372036854775808u);
  // The four-element positional file leaves owner, kind and contribution at their defaults: empty,
  // file and absent.
  EXPECT_EQ(manifest->files[0].owner, "");
  EXPECT_EQ(manifest->files[0].kind, BundleFileKind::file);
  EXPECT_FALSE(manifest->files[0].contribution);
  EXPECT_EQ(manifest->files[1].kind, BundleFileKind::symlink);
  ASSERT_TRUE(manifest->files[1].contribution);
  EXPECT_EQ(manifest->files[1].contribution->parser_id, "json/1");
  EXPECT_TRUE(manifest->files[1].contribution->host_digest.is_object());
  // The string directory reads as other, and an explicit null contribution reads as absent.
  EXPECT_EQ(manifest->files[2].kind, BundleFileKind::other);
  EXPECT_FALSE(manifest->files[2].contribution);
  EXPECT_EQ(manifest->limits.max_files, 5u);
  // A null inside limits leaves that one limit unset, while limits itself set to null is refused
  // in Refusals.
  EXPECT_FALSE(manifest->limits.max_bundle_bytes);
}

// Unlike a null contribution, which means absent, a null host_digest is kept as a JSON null; only
// leaving host_digest out is refused.
TEST(BundleManifest, NullHostDigestIsAValue) {
  auto manifest = parse_manifest(manifest_with_file(
      R"({"path":"a","digest":"d","byte_length":1,"mode":420,"contribution":{"parser_id":"p","ownership_key":"k","host_digest":null}})"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_TRUE(manifest->files[0].contribution);
  EXPECT_TRUE(manifest->files[0].contribution->host_digest.is_null());
}

TEST(BundleManifest, ValuesPassedOverMayNestAtAnyDepth) {
  // 100000 levels of nesting under an unlisted member parse, so the recursion limit that Refusals
  // shows for host_digest does not reach skipped values.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto manifest = parse_manifest(manifest_with(R"(,"unlisted":)" + deep));
  EXPECT_TRUE(manifest) << manifest.error().message;
}

TEST(BundleManifest, Refusals) {
  struct Case {
    const char* label;
    std::string text;
    std::string fault;  // the reader's fault text
    std::string stop;   // the text up to where reading stopped (the last match)
  };
  // Ends at the mode key, so each case supplies the mode value and the rest of the record.
  const std::string file_head = R"({"path":"a","digest":"d","byte_length":1,"mode":)";
  const std::string host_head = R"("ownership_key":"k","host_digest":)";
  // Levels: manifest, files, file, contribution, then these arrays; the
  // bracket that opens level 128 is the 124th.
  const std::string nested_host = std::string(130, '[') + std::string(130, ']');
  // The two missing-member cases show that the first absent member in declared order is named:
  // schema_version comes ahead of bundle_digest, and bundle_format ahead of harness_id. The
  // position is the end of the object, not the first gap. A listed member given twice is refused
  // even when both values agree.
  const Case cases[] = {
      {"not an object", "7", "invalid type: integer `7`, expected struct Manifest", "7"},
      {"first absent required member in declared order",
       R"({"schema_version":1,"protocol_version":1,"bundle_digest":"d"})", "missing field `bundle_format`", "\"d\"}"},
      {"schema_version before bundle_digest", R"({"bundle_format":"f","protocol_version":1,"harness_id":"h"})",
       "missing field `schema_version`", "\"h\"}"},
      {"listed member twice, even with equal values", manifest_with(R"(,"files":[],"files":[])"),
       "duplicate field `files`", "\"files\":"},
      {"limits null", manifest_with(R"(,"limits":null)"), "invalid type: null, expected struct Limits", "null"},
      {"files null", manifest_with(R"(,"files":null)"), "invalid type: null, expected a sequence", "null"},
      {"builder_version null", manifest_with(R"(,"builder_version":null)"), "invalid type: null, expected a string",
       "null"},
      {"kind null", manifest_with_file(file_head + R"(420,"kind":null})"),
       "invalid type: null, expected string or map", "null"},
      {"kind a number", manifest_with_file(file_head + R"(420,"kind":1})"),
       "invalid type: integer `1`, expected string or map", "\"kind\":1"},
      {"host_digest absent",
       manifest_with_file(file_head + R"(420,"contribution":{"parser_id":"p","ownership_key":"k"}})"),
       "missing field `host_digest`", "\"k\"}"},
      {"mode as a fraction", manifest_with_file(file_head + "420.0}"),
       "invalid type: floating point `420.0`, expected u32", "420.0"},
      {"mode beyond 32 bits", manifest_with_file(file_head + "4294967296}"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"byte_length negative", manifest_with_file(R"({"path":"a","digest":"d","byte_length":-1,"mode":420})"),
       "invalid value: integer `-1`, expected u64", "-1"},
      {"positional file too short", manifest_with_file(R"(["a","d",1])"),
       "invalid length 3, expected struct BundleFile with 7 elements", "1]"},
      {"positional file too long", manifest_with_file(R"(["a","d",1,420,"o","file",null,8])"), "trailing characters",
       "null,8"},
      {"positional manifest of five values", R"([1,"zotrel-bundle/2",1,"vexlor-code",null])",
       "invalid length 8, expected struct Manifest with 14 elements", "null]"},
      {"another value after the manifest", manifest_with("") + " {}", "trailing characters", "} {"},
      {"a comma after the manifest", manifest_with("") + ",", "trailing characters", "},"},
      {"host_digest nested to level 128",
       manifest_with_file(file_head + R"(420,"contribution":{"parser_id":"p",)" + host_head + nested_host + "}}"),
       "recursion limit exceeded", host_head + std::string(124, '[')},
  };
  for (const Case& c : cases) {
    auto manifest = parse_manifest(c.text);
    ASSERT_FALSE(manifest) << c.label;
    // The column counts bytes up to the end of the last occurrence of stop. For text 7 and stop 7,
    // rfind gives 0 and the column is 1, the byte where reading stopped.
    const std::size_t column = c.text.rfind(c.stop) + c.stop.size();
    // Every refusal in this list shares one code, so only the message tells the faults apart.
    EXPECT_EQ(manifest.error().code, ProviderErrorCode::unsupported_bundle_format) << c.label;
    EXPECT_EQ(manifest.error().message,
              "bundle.json does not parse: " + c.fault + " at line 1 column " + std::to_string(column))
        << c.label;
  }
}

TEST(BundleManifest, EmptyInputEndsAtItsLastByte) {
  for (const auto& [text, position] : {std::pair<std::string, std::string>{"", "line 1 column 0"},
                                       {" \n\t", "line 2 column 1"}}) {
    auto manifest = parse_manifest(text);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "bundle.json does not parse: EOF while parsing a value at " + position);
  }
}

// Only white space, carriage return included, may follow the object; any other byte is refused as
// trailing characters.
TEST(BundleManifest, WhiteSpaceAfterTheManifestIsAccepted) {
  EXPECT_TRUE(parse_manifest(" \n" + manifest_with("") + "\r\n\t \n"));
}

}  // namespace
}  // namespace vss::bundle
