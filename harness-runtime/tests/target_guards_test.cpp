/*
 * Tests the guard that refuses a target which looks like another product's configuration home.
 * With a descriptor given two markers, a target holding marker entries but none of this program's
 * own files is refused. The message lists the present markers in list order and names the first
 * one's product and home. A global namespace (under no scope), the project scope's VEXLOR.md, or a
 * provider state, even one of another schema, lets the target pass. The build's own descriptor
 * lists no markers, and an unparseable state file fails with some other code.
 */
#include "harness_runtime/config/target_guards.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "provider_v3/state/provider_state.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;

// Two products' homes, listed in this order.
constexpr ConfigurationHomeMarker kMarkers[] = {
    {.relative_path = "quillon.toml", .product_name = "Quillon", .configuration_home = "~/.quillon"},
    {.relative_path = "history.log", .product_name = "Tarvik", .configuration_home = "~/.config/tarvik"},
};

// Copies the build's descriptor and points its markers at the static array, which outlives every
// use.
ProviderDescriptor with_markers() {
  ProviderDescriptor descriptor = provider_descriptor();
  descriptor.configuration_home_markers = kMarkers;
  return descriptor;
}

// Produces the full expected refusal text; entries is given exactly as the guard joins it, for
// example "quillon.toml and history.log".
std::string configuration_home_refusal(const std::string& target, const std::string& entries,
                                       const std::string& product, const std::string& home) {
  return target + " holds " + entries + " and none of Vexlor Code's own files, which is what " + product +
         "'s configuration home looks like. " + product + " keeps its configuration in " + home +
         "; this program configures Vexlor Code in ~/.vexlor. Nothing has been changed. Name the target you meant.";
}

// Writes a minimal provider state naming target as its canonical target; ASSERT here returns only
// from this helper.
void write_state(const std::string& target) {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.harness_id = "vexlor-code";
  state.canonical_target = target;
  ASSERT_TRUE(write_provider_state(state, target));
}

TEST(ConfigurationHomeRefusal, ADescriptionWithMarkers) {
  struct Case {
    const char* name;
    TargetScope scope;
    std::function<void(const std::string&)> seed;
    // Empty: the target passes. Otherwise {entries, product, home} of the refusal.
    std::vector<std::string> refused;
  };
  // Markers are matched by name whatever the entry is: a directory or a dangling link counts, and
  // the link is not followed. skills counts as an own file only outside the project scope.
  const Case cases[] = {
      {"nothing in the target", TargetScope::none, [](const std::string&) {}, {}},
      {"an unrelated file", TargetScope::none, [](const std::string& t) { testing::write_file(t + "/notes.txt", ""); },
       {}},
      {"both markers: named in list order, the first one's product",
       TargetScope::none,
       [](const std::string& t) {
         testing::write_file(t + "/history.log", "");
         testing::write_file(t + "/quillon.toml", "");
       },
       {"quillon.toml and history.log", "Quillon", "~/.quillon"}},
      {"only the second marker", TargetScope::none, [](const std::string& t) { testing::make_dir(t + "/history.log"); },
       {"history.log", "Tarvik", "~/.config/tarvik"}},
      {"a marker that is a dangling link counts as itself", TargetScope::none,
       [](const std::string& t) { testing::make_link("nowhere", t + "/quillon.toml"); },
       {"quillon.toml", "Quillon", "~/.quillon"}},
      {"a global namespace beside the marker", TargetScope::none,
       [](const std::string& t) {
         testing::write_file(t + "/quillon.toml", "");
         testing::make_dir(t + "/skills");
       },
       {}},
      {"a global namespace is none of the project scope's", TargetScope::project,
       [](const std::string& t) {
         testing::write_file(t + "/quillon.toml", "");
         testing::make_dir(t + "/skills");
       },
       {"quillon.toml", "Quillon", "~/.quillon"}},
      {"the project scope's namespace beside the marker", TargetScope::project,
       [](const std::string& t) {
         testing::write_file(t + "/quillon.toml", "");
         testing::write_file(t + "/VEXLOR.md", "");
       },
       {}},
      {"a provider state beside the marker", TargetScope::none,
       [](const std::string& t) {
         testing::write_file(t + "/quillon.toml", "");
         write_state(t);
       },
       {}},
      {"a provider state of another schema beside the marker", TargetScope::none,
       [](const std::string& t) {
         testing::write_file(t + "/quillon.toml", "");
         testing::write_file(t + "/KELVO-VEXLOR-PROVIDER.json", R"({"state_schema":1})");
       },
       {}},
  };
  const ProviderDescriptor descriptor = with_markers();
  for (const Case& c : cases) {
    TempDir dir;
    const std::string target = dir.path();
    c.seed(target);
    // Each case gets a fresh empty directory, so only what seed wrote is present.
    auto guarded = refuse_configuration_home_target(descriptor, target, c.scope);
    if (c.refused.empty()) {
      EXPECT_TRUE(guarded) << c.name << ": " << guarded.error().message;
      continue;
    }
    ASSERT_FALSE(guarded) << c.name;
    EXPECT_EQ(guarded.error().code, ProviderErrorCode::unsupported_native_surface) << c.name;
    EXPECT_EQ(guarded.error().message, configuration_home_refusal(target, c.refused[0], c.refused[1], c.refused[2]))
        << c.name;
  }
}

// The same target passes with the build's empty marker list and is refused once markers are given.
TEST(ConfigurationHomeRefusal, ThisBuildListsNoMarkers) {
  TempDir dir;
  testing::write_file(dir / "quillon.toml", "");
  EXPECT_TRUE(refuse_configuration_home_target(provider_descriptor(), dir.path(), TargetScope::none));
  EXPECT_FALSE(refuse_configuration_home_target(with_markers(), dir.path(), TargetScope::none));
}

TEST(ConfigurationHomeRefusal, AnUnreadableStateFileIsAnError) {
  TempDir dir;
  testing::write_file(dir / "quillon.toml", "");
  testing::write_file(dir / "KELVO-VEXLOR-PROVIDER.json", "not json");
  auto guarded = refuse_configuration_home_target(with_markers(), dir.path(), TargetScope::none);
  ASSERT_FALSE(guarded);
  // The state file cannot be parsed, so the guard fails on the state itself rather than with the
  // configuration-home refusal.
  EXPECT_NE(guarded.error().code, ProviderErrorCode::unsupported_native_surface);
}

}  // namespace
}  // namespace vss
