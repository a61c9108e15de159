/*
 * Exercises collect_owned_paths, which returns the paths an operation owns in a target directory.
 * The answer comes from one of three sources: the recorded paths the caller passes, a provider
 * state file in the target, or an inventory listing chosen by target scope. The table test gives
 * each case a fresh directory with no state file or one of three state-file shapes. It then checks
 * the returned list and how often the listing ran. The second test checks that a bad state file
 * and a failing listing each end in a refusal, not a list.
 */
#include "harness_runtime/config/owned_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "provider_v3/state/provider_state.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

// Name of the provider state file; tests join it to the temp directory so they can write or remove
// it directly.
constexpr std::string_view kStateFile = "KELVO-VEXLOR-PROVIDER.json";

// Builds a state whose canonical target is the given directory. The schema_four case expects an
// empty result even though native_ownership names VEXLOR.md, so that field does not become an
// owned path here.
ProviderState schema_four_state(const std::string& target) {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = "sha256:" + std::string(64, '1');
  state.harness_id = "vexlor-code";
  state.canonical_target = target;
  state.target_identity_digest = "sha256:" + std::string(64, '2');
  state.operation_id = "operation_000000000000000000000000";
  state.target_precondition_digest = "sha256:" + std::string(64, '3');
  state.native_ownership = {"VEXLOR.md"};
  return state;
}

// Records which inventory was asked for and answers with a marker of it.
struct SurfaceProbe {
  // Compared with Case::listings to show whether the inventory was consulted at all.
  int calls = 0;
  std::optional<bool> global;
  // The lambda captures this, so the probe must outlive every call made through it. A global
  // request answers settings.json and a project request answers VEXLOR.md, so the returned list
  // shows which inventory was chosen.
  OwnedSurfaceListing listing() {
    return [this](const std::string&, bool asked_global) -> ProviderResult<std::vector<std::string>> {
      ++calls;
      global = asked_global;
      return std::vector<std::string>{asked_global ? "settings.json" : "VEXLOR.md"};
    };
  }
};

TEST(CollectOwnedPaths, WhichListAnswers) {
  enum class StateFile { none, schema_four, schema_seven, unparsable };
  struct Case {
    std::string name;
    OperationKind operation;
    TargetScope scope;
    std::vector<std::string> recorded;
    StateFile state_file;
    std::vector<std::string> owned;
    int listings;
  };
  // Unsorted (skills/b.md before VEXLOR.md), so a result equal to it shows that order is kept.
  const std::vector<std::string> recorded = {"skills/b.md", "VEXLOR.md"};
  // Recorded paths win even over an unparsable state file, and install with nothing recorded never
  // opens that file. With no recorded paths and no state file, scopes none and user_root get the
  // global inventory and project gets the project one. A state file of schema 4 or 7 yields an
  // empty list with no listing call.
  const std::vector<Case> cases = {
      {"backup with recorded paths keeps their order", OperationKind::backup, TargetScope::none, recorded,
       StateFile::none, recorded, 0},
      {"install with nothing recorded reads no state file", OperationKind::install, TargetScope::none, {},
       StateFile::unparsable, {}, 0},
      {"remove keeps its recorded paths", OperationKind::remove, TargetScope::project, recorded,
       StateFile::unparsable, recorded, 0},
      {"backup of a target without a state file: the global inventory", OperationKind::backup, TargetScope::none, {},
       StateFile::none, {"settings.json"}, 1},
      {"backup of a user_root target: the global inventory", OperationKind::backup, TargetScope::user_root, {},
       StateFile::none, {"settings.json"}, 1},
      {"backup of a project target: the project inventory", OperationKind::backup, TargetScope::project, {},
       StateFile::none, {"VEXLOR.md"}, 1},
      {"backup with a current state that records nothing", OperationKind::backup, TargetScope::none, {},
       StateFile::schema_four, {}, 0},
      {"backup with a state file of another schema", OperationKind::backup, TargetScope::none, {},
       StateFile::schema_seven, {}, 0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string state_path = dir.path() + "/" + std::string(kStateFile);
    switch (c.state_file) {
      case StateFile::none:
        break;
      case StateFile::schema_four:
        ASSERT_TRUE(write_provider_state(schema_four_state(dir.path()), dir.path()));
        break;
      case StateFile::schema_seven:
        // written_paths is a string, not a list, yet the case expects success, so this file is not
        // checked against schema 4's shape.
        testing::write_file(state_path, R"({"state_schema":7,"written_paths":"anything"})");
        break;
      case StateFile::unparsable:
        // A lone brace cannot parse, so cases using it pass only if the state file is never read.
        testing::write_file(state_path, "{");
        break;
    }
    SurfaceProbe probe;
    auto owned = collect_owned_paths(dir.path(), c.scope, c.recorded, c.operation, probe.listing());
    ASSERT_TRUE(owned) << c.name << ": " << owned.error().message;
    EXPECT_EQ(*owned, c.owned) << c.name;
    EXPECT_EQ(probe.calls, c.listings) << c.name;
  }
}

TEST(CollectOwnedPaths, UnreadableStateOrInventoryRefuses) {
  testing::TempDir dir;
  const std::string state_path = dir.path() + "/" + std::string(kStateFile);
  SurfaceProbe probe;

  testing::write_file(state_path, "not json");
  auto unparsable = collect_owned_paths(dir.path(), TargetScope::none, {}, OperationKind::backup, probe.listing());
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message, state_path + " does not parse as JSON");
  EXPECT_EQ(unparsable.error().code, ProviderErrorCode::provider_unavailable);

  // Valid JSON claiming schema 4 but lacking the fields schema_four_state writes. probe.calls is
  // still 0 after both refusals, so a present but bad state file never falls through to the
  // listing.
  testing::write_file(state_path, R"({"state_schema":4})");
  auto mismatched = collect_owned_paths(dir.path(), TargetScope::none, {}, OperationKind::backup, probe.listing());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, state_path + " is schema 4 but does not match it");
  EXPECT_EQ(probe.calls, 0);

  // With the state file gone, scope decides and the listing is called; unlink returns 0 on
  // success.
  ASSERT_EQ(::unlink(state_path.c_str()), 0);
  // The listing's refusal must come back with its message unchanged.
  const OwnedSurfaceListing failing = [](const std::string&, bool) -> ProviderResult<std::vector<std::string>> {
    return refusal(ProviderErrorCode::provider_unavailable, "cannot list /t/skills");
  };
  auto unlisted = collect_owned_paths(dir.path(), TargetScope::none, {}, OperationKind::backup, failing);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message, "cannot list /t/skills");
}

}  // namespace
}  // namespace vss
