/*
 * Checks that the provider descriptor compiled into the program keeps its declared shape: the kit
 * identity text, the scope surfaces, the namespace lists, the pinned release artifacts and the
 * display names. Two tests compare it with outside sources. One passes the kit identity text to a
 * check script through run_python_check. The other parses the pins JSON file named by
 * VSS_PINS_FILE with the project's JSON reader and compares it row by row.
 */
#include "provider_v3/info/provider_descriptor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "setup_core/json/reader.hpp"
#include "support/python_check.hpp"

namespace vss {
namespace {

TEST(ProviderDescriptor, KitIdentityIsThePrettyPrintedKitDocument) {
  const auto& descriptor = provider_descriptor();
  // The kit identity text has a fixed length of 334 bytes, and the check script must agree by
  // printing exactly "ok 334".
  EXPECT_EQ(descriptor.kit_identity_json.size(), 334u);
  auto answer = testing::run_python_check("kit_identity_check.py", descriptor.kit_identity_json);
  EXPECT_EQ(answer.exit_status, 0);
  EXPECT_EQ(answer.output, "ok 334\n");
}

// Every path a capture leaves out must lie under one of the entries it
// captures, or the exclusion silently does nothing.
TEST(ProviderDescriptor, ScopeSurfaceExclusionsLieUnderCapturedEntries) {
  const auto& descriptor = provider_descriptor();
  ASSERT_EQ(descriptor.scope_surfaces.size(), 2u);
  // An exclusion counts as covered when it equals a captured name or starts with that name plus
  // "/". So "skills/a" lies under "skills", but "skillset" does not.
  for (const ScopeSurface& surface : descriptor.scope_surfaces) {
    for (std::string_view excluded : surface.excluded) {
      bool covered = false;
      for (std::string_view name : surface.names)
        covered = covered || excluded == name || excluded.starts_with(std::string(name) + "/");
      // The harness's private entries are left out of a global capture even
      // though the capture does not name them.
      for (std::string_view name : descriptor.protected_names)
        covered = covered || excluded == name;
      EXPECT_TRUE(covered) << excluded;
    }
  }
  // The two surfaces come in a fixed order: the global one (none) first, then project.
  EXPECT_EQ(descriptor.scope_surfaces[0].scope, TargetScope::none);
  EXPECT_EQ(descriptor.scope_surfaces[1].scope, TargetScope::project);
}

// Each scoped profile owns a subset of the global namespaces, and the extra
// names are exactly the global namespaces after the first five.
TEST(ProviderDescriptor, ScopedNamesAreGlobalNamespaces) {
  const auto& descriptor = provider_descriptor();
  // Duplicates are detected by size: a repeated namespace makes the set smaller than the list.
  std::set<std::string_view> global(descriptor.native_namespaces.begin(),
                                    descriptor.native_namespaces.end());
  EXPECT_EQ(global.size(), descriptor.native_namespaces.size()) << "duplicate namespace";
  for (const ScopedProjectionProfile& scoped : descriptor.scoped_profiles)
    for (std::string_view name : scoped.native_namespaces) EXPECT_TRUE(global.contains(name)) << name;
  ASSERT_EQ(descriptor.scoped_extra_names.size(), 5u);
  // Extra name i must equal global namespace i+5 for i from 0 to 4, so extra name 0 is global
  // namespace 5.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(descriptor.scoped_extra_names[i], descriptor.native_namespaces[i + 5]);
  // Protected names must never be among the global namespaces.
  for (std::string_view name : descriptor.protected_names) EXPECT_FALSE(global.contains(name)) << name;
}

// What a pinned release is made of is fixed in the code, whatever pins file
// the build used.
TEST(ProviderDescriptor, PinsPublishSixRowsInPlatformOrder) {
  const SoftwarePin& pin = provider_descriptor().software_pins;
  ASSERT_EQ(pin.distribution.form, PinDistribution::Form::published);
  ASSERT_TRUE(pin.previous.has_value());
  EXPECT_EQ(pin.version, "2.1.296");
  EXPECT_EQ(pin.previous->version, "2.1.288");
  EXPECT_EQ(pin.program, "vexlor");

  // The expected platform and archive member for each of the six rows, in order; only the windows
  // members end in ".exe".
  const std::array<std::pair<std::string_view, std::string_view>, 6> rows{{
      {"linux/arm64", "package/vexlor"},
      {"linux/x86_64", "package/vexlor"},
      {"macos/arm64", "package/vexlor"},
      {"macos/x86_64", "package/vexlor"},
      {"windows/arm64", "package/vexlor.exe"},
      {"windows/x86_64", "package/vexlor.exe"},
  }};
  const std::regex digest_form("sha256:[0-9a-f]{64}");
  // The same row checks run for the current release and for the previous one.
  for (const auto& [version, artifacts] :
       {std::pair{pin.version, pin.distribution.artifacts}, std::pair{pin.previous->version, pin.previous->artifacts}}) {
    ASSERT_EQ(artifacts.size(), rows.size()) << version;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PinnedArtifact& row = artifacts[i];
      SCOPED_TRACE(std::string(version) + " " + std::string(row.platform));
      EXPECT_EQ(row.platform, rows[i].first);
      EXPECT_EQ(row.member, rows[i].second);
      EXPECT_EQ(row.kind, ArtifactKind::tar_gz);
      // A digest must be "sha256:" followed by exactly 64 lowercase hexadecimal digits.
      EXPECT_TRUE(std::regex_match(std::string(row.sha256), digest_form));
      EXPECT_GE(row.byte_length, 1u);
      EXPECT_FALSE(row.url.empty());
    }
  }
}

// The release data compiled in is exactly the pins file the build was
// configured with: every row, every field, in the file's order.
TEST(ProviderDescriptor, PinnedReleaseDataIsThePinsFileOfTheBuild) {
  // VSS_PINS_FILE names the pins file at build time. It is read whole as bytes before JSON
  // parsing.
  std::ifstream in(VSS_PINS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << VSS_PINS_FILE;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = json::parse_json(text);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  ASSERT_TRUE(file->is_object());
  // The file's top level has exactly two members, "current" and "previous", which the loop below
  // looks up.
  EXPECT_EQ(file->as_object().size(), 2u);

  const SoftwarePin& pin = provider_descriptor().software_pins;
  ASSERT_TRUE(pin.previous.has_value());
  for (const auto& [table, artifacts] :
       {std::pair{"current", pin.distribution.artifacts}, std::pair{"previous", pin.previous->artifacts}}) {
    const json::Value* rows = file->get(table);
    ASSERT_NE(rows, nullptr) << table;
    ASSERT_TRUE(rows->is_array()) << table;
    ASSERT_EQ(rows->as_array().size(), artifacts.size()) << table;
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const json::Value& row = rows->as_array()[i];
      const PinnedArtifact& compiled = artifacts[i];
      SCOPED_TRACE(std::string(table) + " row " + std::to_string(i + 1));
      ASSERT_TRUE(row.is_object());
      // Each row has exactly four members. The compiled row must match all four of them, and
      // byte_length must be an unsigned JSON number.
      EXPECT_EQ(row.as_object().size(), 4u);
      for (const char* key : {"platform", "url", "sha256"}) ASSERT_TRUE(row.get(key) && row.get(key)->is_string()) << key;
      ASSERT_TRUE(row.get("byte_length") && row.get("byte_length")->is_unsigned());
      EXPECT_EQ(compiled.platform, row.get("platform")->as_string());
      EXPECT_EQ(compiled.url, row.get("url")->as_string());
      EXPECT_EQ(compiled.sha256, row.get("sha256")->as_string());
      EXPECT_EQ(compiled.byte_length, row.get("byte_length")->as_unsigned());
    }
  }
}

// Each display name is the enumerator's own spelling.
TEST(ProviderDescriptor, KindNamesMatchTheirEnumerators) {
  EXPECT_EQ(display_component_kind(ComponentKind::instruction), "instruction");
  EXPECT_EQ(display_component_kind(ComponentKind::agent), "agent");
  EXPECT_EQ(display_component_kind(ComponentKind::setting), "setting");
  EXPECT_EQ(display_projection_kind(ProjectionKind::marketplace), "marketplace");
  EXPECT_EQ(display_projection_kind(ProjectionKind::native_files), "native_files");
}

}  // namespace
}  // namespace vss
