/*
 * Tests the provider info document, the build digest and the projection profiles. Digests are
 * checked against a check script that is fed the kit identity text and prints one digest per line:
 * the build digest, the global profile digest, then the scoped profile digest. Other tests copy
 * the descriptor and replace its kit text, scoped profiles or limits to reach error paths and to
 * show how profiles are chosen for each scope.
 */
#include "provider_v3/info/provider_identity.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "provider_v3/info/projection_profile.hpp"
#include "support/plan_fixtures.hpp"
#include "support/python_check.hpp"

namespace vss {
namespace {

using testing::keys_of;
using Keys = std::vector<std::string>;

// getline drops each newline and yields no empty last line, so "a\nb\n" gives two lines, not
// three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(ProviderIdentity, DigestsMatchAnIndependentComputation) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto answer = testing::run_python_check("provider_identity_check.py", descriptor.kit_identity_json);
  ASSERT_EQ(answer.exit_status, 0) << answer.output;
  std::vector<std::string> expected = lines_of(answer.output);
  // The script must print exactly three lines, in the order build digest, global profile digest,
  // scoped profile digest.
  ASSERT_EQ(expected.size(), 3u);

  auto info = describe_provider_info(descriptor);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->get("provider_build_digest")->as_string(), expected[0]);
  EXPECT_EQ(info->get("projection_profile")->get("digest")->as_string(), expected[1]);
  // The shipped descriptor has exactly one scoped profile.
  const json::Array& scoped = info->get("scoped_projection_profiles")->as_array();
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0].get("digest")->as_string(), expected[2]);

  // The direct build-digest function must agree with the value placed in the info document.
  auto build = compute_provider_build_digest(descriptor);
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(*build, expected[0]);
}

// Only the aggregate digest of the kit document counts: layout does not,
// and a document without one (or not an object) digests with null.
TEST(ProviderIdentity, BuildDigestReadsOnlyTheKitAggregateDigest) {
  // A copy, so changing kit_identity_json does not touch the shared descriptor that other tests
  // read.
  ProviderDescriptor descriptor = provider_descriptor();
  auto original = compute_provider_build_digest(descriptor);
  ASSERT_TRUE(original.has_value());

  // This compact text has a different schema and layout but the same aggregate_digest value, and
  // it gives the same build digest. So whitespace, member order and other members do not enter the
  // digest.
  const std::string compact =
      R"({"schema":"other","aggregate_digest":"sha256:808c4ec7ef8d2a8e76a1aa9cfc05f55d2d45e8a97bbc8ff709f0fe4784246f1e"})";
  descriptor.kit_identity_json = compact;
  auto reformatted = compute_provider_build_digest(descriptor);
  ASSERT_TRUE(reformatted.has_value());
  EXPECT_EQ(*reformatted, *original);

  // An empty object, an array and a null aggregate_digest all succeed. Each gives a digest that
  // differs from the real one and matches the script's first line for the same text.
  for (std::string kit : {std::string("{}"), std::string("[1, 2]"), std::string(R"({"aggregate_digest": null})")}) {
    SCOPED_TRACE(kit);
    descriptor.kit_identity_json = kit;
    auto digest = compute_provider_build_digest(descriptor);
    ASSERT_TRUE(digest.has_value());
    EXPECT_NE(*digest, *original);
    auto answer = testing::run_python_check("provider_identity_check.py", kit);
    ASSERT_EQ(answer.exit_status, 0);
    EXPECT_EQ(*digest, lines_of(answer.output).at(0));
  }

  descriptor.kit_identity_json = "{\n  \"aggregate_digest\": \n";
  auto unreadable = compute_provider_build_digest(descriptor);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is_declaration());
  EXPECT_TRUE(unreadable.error().message.starts_with("the vendored kit identity is unreadable: "))
      << unreadable.error().message;
  EXPECT_NE(unreadable.error().message.find(" at line 3 column "), std::string::npos) << unreadable.error().message;
}

// The info document has these 14 keys in this order. Each profile has 8 keys, and a scoped profile
// appends target_scope as a ninth. The supported command at index 6 is "launch".
TEST(ProviderIdentity, ProviderInfoHasItsKeysInOrder) {
  auto info = describe_provider_info(provider_descriptor());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(keys_of(*info),
            (Keys{"protocol_version", "provider_id", "harness_id", "provider_version",
                  "provider_build_digest", "supported_commands", "supported_operations", "supported_os",
                  "supported_arch", "permission_profiles", "projection_profile",
                  "scoped_projection_profiles", "status_request_fields", "plan_request_fields"}));
  const Keys profile_keys{"profile_id", "digest", "component_kinds", "projection_kinds",
                          "native_namespaces", "bundle_formats", "max_files", "max_bytes"};
  EXPECT_EQ(keys_of(*info->get("projection_profile")), profile_keys);
  Keys scoped_keys = profile_keys;
  scoped_keys.push_back("target_scope");
  EXPECT_EQ(keys_of(info->get("scoped_projection_profiles")->as_array().at(0)), scoped_keys);
  EXPECT_EQ(info->get("supported_operations")->as_array().size(), 12u);
  EXPECT_EQ(info->get("supported_commands")->as_array().at(6).as_string(), "launch");

  // With no scoped profiles the key is left out entirely, giving 13 keys, rather than written as
  // an empty array.
  ProviderDescriptor unscoped = provider_descriptor();
  unscoped.scoped_profiles = {};
  auto reduced = describe_provider_info(unscoped);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->as_object().size(), 13u);
  EXPECT_FALSE(reduced->as_object().contains("scoped_projection_profiles"));
}

// describe_provider_info refuses two scoped profiles that claim the same scope, and it names that
// scope in the error. It also refuses a scoped profile whose scope is none.
TEST(ProviderIdentity, ScopedProfilesMustClaimDistinctScopes) {
  const std::array<ComponentKind, 1> components{ComponentKind::instruction};
  const std::array<ProjectionKind, 1> projections{ProjectionKind::native_files};
  const std::array<std::string_view, 1> names{"VEXLOR.md"};
  const std::array<ScopedProjectionProfile, 2> duplicated{{
      {"a/1", components, projections, names, TargetScope::user_root},
      {"b/1", components, projections, names, TargetScope::user_root},
  }};
  const std::array<ScopedProjectionProfile, 1> unscoped{{
      {"a/1", components, projections, names, TargetScope::none},
  }};
  ProviderDescriptor descriptor = provider_descriptor();

  descriptor.scoped_profiles = duplicated;
  auto info = describe_provider_info(descriptor);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is_declaration());
  EXPECT_EQ(info.error().message, "two projection profiles claim the user_root scope");

  descriptor.scoped_profiles = unscoped;
  info = describe_provider_info(descriptor);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message,
            "a scoped projection profile must name the target it owns; the global scope is declared by "
            "projection_profile");
}

// The declaration checks run in a fixed order: component kinds, projection kinds, namespaces,
// identity, then limits. The first case lacks both kinds and an id, and it reports the kinds, so
// the id is checked after the lists. A zero file limit and a zero byte limit give the same
// message.
TEST(ProjectionProfile, DeclarationErrorsInTheirOrder) {
  const std::array<ComponentKind, 1> components{ComponentKind::skill};
  const std::array<ProjectionKind, 1> projections{ProjectionKind::plugin};
  const std::array<std::string_view, 1> names{"skills"};
  struct Case {
    const char* name;
    std::string_view id;
    std::span<const ComponentKind> components;
    std::span<const ProjectionKind> projections;
    std::span<const std::string_view> names;
    std::uint64_t max_files;
    std::uint64_t max_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"no kinds and no id", "", {}, projections, names, 1, 1,
       "a projection profile must declare at least one component_kinds"},
      {"no projection kinds", "p", components, {}, names, 1, 1,
       "a projection profile must declare at least one projection_kinds"},
      {"no namespaces", "p", components, projections, {}, 1, 1,
       "a projection profile must declare at least one native_namespaces"},
      {"no id", "", components, projections, names, 1, 1, "a projection profile must have an identity"},
      {"no files", "p", components, projections, names, 0, 1, "a projection profile limit cannot be zero"},
      {"no bytes", "p", components, projections, names, 1, 0, "a projection profile limit cannot be zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = describe_projection_profile(c.id, c.components, c.projections, c.names, c.max_files,
                                               c.max_bytes, TargetScope::none);
    ASSERT_FALSE(profile.has_value());
    EXPECT_TRUE(profile.error().is_declaration());
    EXPECT_EQ(profile.error().message, c.message);
  }
}

// The scope and the order of the kinds are part of what a profile digest binds.
TEST(ProjectionProfile, DigestBindsScopeAndKindOrder) {
  const std::array<ComponentKind, 1> components{ComponentKind::instruction};
  const std::array<ProjectionKind, 3> declared{ProjectionKind::native_files, ProjectionKind::marketplace,
                                               ProjectionKind::plugin};
  const std::array<ProjectionKind, 3> reordered{ProjectionKind::native_files, ProjectionKind::plugin,
                                                ProjectionKind::marketplace};
  const std::array<std::string_view, 1> names{"VEXLOR.md"};
  // Every profile here has the limits 8192 files and 67108864 bytes. value_or returns an empty
  // profile on failure, so the comparisons below still run after the EXPECT has reported the
  // failure.
  auto describe = [&](std::span<const ProjectionKind> kinds, TargetScope scope) {
    auto profile = describe_projection_profile("p/1", components, kinds, names, 8192, 67108864, scope);
    EXPECT_TRUE(profile.has_value());
    return profile.value_or(ProjectionProfile{});
  };
  ProjectionProfile global = describe(declared, TargetScope::none);
  ProjectionProfile project = describe(declared, TargetScope::project);
  ProjectionProfile user_root = describe(declared, TargetScope::user_root);
  ProjectionProfile other_order = describe(reordered, TargetScope::none);
  // A global profile has no target_scope, while a scoped profile carries its scope's name as text.
  EXPECT_FALSE(global.target_scope.has_value());
  EXPECT_EQ(user_root.target_scope, "user_root");
  // The digests differ across all three scopes and when the projection kinds are reordered. So the
  // kinds are bound in declared order, not sorted.
  EXPECT_NE(global.digest, project.digest);
  EXPECT_NE(project.digest, user_root.digest);
  EXPECT_NE(global.digest, other_order.digest);
  // The declared kind order is kept in the profile, and bundle_formats holds one format that was
  // not passed in.
  EXPECT_EQ(global.projection_kinds, (Keys{"native_files", "marketplace", "plugin"}));
  EXPECT_EQ(global.bundle_formats, Keys{"zotrel-bundle/2"});
}

// In the shipped descriptor, project has its own scoped profile. user_root has none, so it falls
// back to the global profile, as none does. Fallback results carry no target_scope and share the
// global digest, while the scoped result's digest differs. All three use the descriptor's limits.
TEST(ProjectionProfile, ProfileForScope) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  struct Case {
    TargetScope scope;
    const char* profile_id;
    std::optional<std::string> target_scope;
  };
  const Case cases[] = {
      {TargetScope::project, "vexlor/native-files/project/1", "project"},
      {TargetScope::user_root, "vexlor/native-and-marketplace/1", std::nullopt},
      {TargetScope::none, "vexlor/native-and-marketplace/1", std::nullopt},
  };
  auto global = describe_global_profile(descriptor);
  ASSERT_TRUE(global.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile_id);
    auto profile = projection_profile_for_scope(descriptor, c.scope);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->profile_id, c.profile_id);
    EXPECT_EQ(profile->target_scope, c.target_scope);
    EXPECT_EQ(profile->max_files, 8192u);
    EXPECT_EQ(profile->max_bytes, 67108864u);
    EXPECT_EQ(profile->digest == global->digest, !c.target_scope.has_value());
  }
}

// The first scoped profile that declares the scope governs it; none always
// takes the global profile, even when a (malformed) scoped profile says none.
TEST(ProjectionProfile, FirstScopedProfileOfTheScopeGoverns) {
  const std::array<ComponentKind, 1> components{ComponentKind::instruction};
  const std::array<ProjectionKind, 1> projections{ProjectionKind::native_files};
  const std::array<std::string_view, 1> names{"VEXLOR.md"};
  // One malformed entry claims none, and two entries claim user_root, so both the tie-break and
  // the none rule are visible.
  const std::array<ScopedProjectionProfile, 4> scoped{{
      {"stray/1", components, projections, names, TargetScope::none},
      {"user-first/1", components, projections, names, TargetScope::user_root},
      {"project/1", components, projections, names, TargetScope::project},
      {"user-second/1", components, projections, names, TargetScope::user_root},
  }};
  ProviderDescriptor descriptor = provider_descriptor();
  descriptor.scoped_profiles = scoped;
  // The limits 7 and 9 differ from the shipped ones, which shows that every result, scoped or
  // global, takes its limits from the descriptor.
  descriptor.max_files = 7;
  descriptor.max_bytes = 9;
  struct Case {
    TargetScope scope;
    const char* profile_id;
  };
  const Case cases[] = {
      {TargetScope::user_root, "user-first/1"},
      {TargetScope::project, "project/1"},
      {TargetScope::none, "vexlor/native-and-marketplace/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile_id);
    auto profile = projection_profile_for_scope(descriptor, c.scope);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->profile_id, c.profile_id);
    EXPECT_EQ(profile->max_files, 7u);
    EXPECT_EQ(profile->max_bytes, 9u);
    // Only scoped results carry a target_scope. none resolves to the global profile and never to
    // "stray/1".
    EXPECT_EQ(profile->target_scope.has_value(), c.scope != TargetScope::none);
  }
}

}  // namespace
}  // namespace vss
