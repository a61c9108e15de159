/*
 * Checks the catalog embedded in the provider descriptor against the data directory in the source
 * tree: the same set of files, in a fixed unpack order, with identical bytes. Further tests pin
 * which setups share bytes. They also pin the exact members, in order, of each settings.json once
 * its $schema line is removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;

// VSS_SOURCE_DIR comes from the build, so the test reads the source tree at run time rather than
// anything installed.
const std::string kDataDir = std::string(VSS_SOURCE_DIR) + "/provider-v3/catalog-data/vexlor-code";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(EmbeddedCatalog, HoldsEveryDataFileByteForByteInUnpackOrder) {
  const std::span<const EmbeddedFile> files = provider_descriptor().embedded_catalog();
  // The unpack order is not alphabetical. Setups run baseline, full-auto, minimal, kelvo-builder,
  // and zotrel-lifecycle.md precedes the authoring references. Each setup ends with its
  // setup.json.
  const std::vector<std::string_view> order{
      "baseline/home/VEXLOR.md",
      "baseline/home/settings.json",
      "baseline/setup.json",
      "full-auto/home/VEXLOR.md",
      "full-auto/home/settings.json",
      "full-auto/setup.json",
      "minimal/home/VEXLOR.md",
      "minimal/home/settings.json",
      "minimal/setup.json",
      "kelvo-builder/home/VEXLOR.md",
      "kelvo-builder/home/agents/kelvo-builder.md",
      "kelvo-builder/home/commands/kelvo-setup.md",
      "kelvo-builder/home/commands/kelvo-surfaces.md",
      "kelvo-builder/home/commands/kelvo-validate.md",
      "kelvo-builder/home/settings.json",
      "kelvo-builder/home/skills/kelvo-builder/SKILL.md",
      "kelvo-builder/home/skills/kelvo-builder/references/zotrel-lifecycle.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-agents.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-commands.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-instructions.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-plugins.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-settings.md",
      "kelvo-builder/home/skills/kelvo-builder/references/authoring-skills.md",
      "kelvo-builder/home/skills/kelvo-builder/references/lifecycle.md",
      "kelvo-builder/home/skills/kelvo-builder/references/second-target.md",
      "kelvo-builder/home/skills/kelvo-builder/references/surfaces.md",
      "kelvo-builder/home/skills/kelvo-builder/references/validation.md",
      "kelvo-builder/setup.json",
  };
  ASSERT_EQ(files.size(), order.size());
  std::set<std::string> on_disk;
  // Only regular files count, keyed by their path relative to the data directory, so directories
  // add nothing.
  for (const auto& entry : fs::recursive_directory_iterator(kDataDir)) {
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), kDataDir).string());
  }
  EXPECT_EQ(on_disk.size(), files.size()) << "every data file is embedded, and nothing else";
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, order[i]) << i;
    EXPECT_TRUE(on_disk.contains(std::string(files[i].path))) << files[i].path;
    EXPECT_EQ(files[i].content, read_file(fs::path(kDataDir) / files[i].path)) << files[i].path;
    // Every embedded file must end with a newline.
    EXPECT_TRUE(files[i].content.ends_with('\n')) << files[i].path;
  }
}

TEST(EmbeddedCatalog, SharedFilesAreTheSameBytes) {
  const std::span<const EmbeddedFile> files = provider_descriptor().embedded_catalog();
  // Indices follow the unpack order above: 9 and 14 are kelvo-builder's VEXLOR.md and
  // settings.json, 3 and 4 are full-auto's, 0 is baseline's VEXLOR.md.
  ASSERT_EQ(files.size(), 28u);
  EXPECT_EQ(files[9].content, files[3].content);    // kelvo-builder's instructions are full-auto's
  EXPECT_EQ(files[14].content, files[4].content);   // and so are its settings
  // Baseline's instructions differ from full-auto's, so the equalities above do not hold merely
  // because all files match.
  EXPECT_NE(files[0].content, files[3].content);
}

// What a setup's settings install is decided by these members and their
// order; only the schema address is free (it must stay under .example).
TEST(EmbeddedCatalog, SettingsHoldTheirMembersInOrder) {
  // Every settings file ends with sandbox disabled. Index 1 (baseline) adds a deny list for .env
  // files, 4 and 14 enable all project MCP servers, and 7 (minimal) has only the autonomous part.
  constexpr std::string_view kShared = R"("sandbox":{"enabled":false})";
  const std::string autonomous = R"({"permissions":{"defaultMode":"bypassPermissions"},)" + std::string(kShared);
  const struct {
    std::size_t index;
    std::string after_schema;
  } cases[] = {
      {1, R"j({"permissions":{"defaultMode":"bypassPermissions","deny":["Read(./.env)","Read(./.env.*)"]},)j" +
              std::string(kShared) + "}"},
      {4, autonomous + R"(,"enableAllProjectMcpServers":true})"},
      {7, autonomous + "}"},
      {14, autonomous + R"(,"enableAllProjectMcpServers":true})"},
  };
  const std::span<const EmbeddedFile> files = provider_descriptor().embedded_catalog();
  ASSERT_EQ(files.size(), 28u);
  for (const auto& c : cases) {
    const EmbeddedFile& file = files[c.index];
    EXPECT_TRUE(file.path.ends_with("/home/settings.json")) << file.path;
    // The raw text must open with a brace, a newline and two spaces before "$schema", so the
    // schema is the first member in pretty form.
    EXPECT_TRUE(file.content.starts_with("{\n  \"$schema\": \"https://")) << file.path << ": two-space indent";
    auto parsed = json::parse_json(file.content);
    ASSERT_TRUE(parsed && parsed->is_object()) << file.path;
    json::Object settings = parsed->as_object();
    ASSERT_FALSE(settings.members().empty());
    const json::Member& schema = settings.members().front();
    EXPECT_EQ(schema.key, "$schema") << file.path;
    ASSERT_TRUE(schema.value.is_string()) << file.path;
    EXPECT_NE(schema.value.as_string().find(".example/"), std::string::npos) << file.path;
    // With $schema erased, the rest is compared as compact text, so a reordered member or an added
    // key fails the case.
    settings.erase("$schema");
    EXPECT_EQ(json::to_compact_json(json::Value(std::move(settings))), c.after_schema) << file.path;
  }
}

}  // namespace
}  // namespace vss
