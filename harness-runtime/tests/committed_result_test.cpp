// Recovery confirms a committed journal only when the provider state at the
// target is that operation's result, measured now.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "harness_runtime/config/configuration_planning.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

const std::vector<std::string> kGlobal = {"VEXLOR.md", "settings.json", "skills", "agents", "commands",
                                          "rules", "workflows", "output-styles", "routines", "themes"};

TEST(CommittedResult, ConfirmsOnlyTheJournaledResult) {
  struct Case {
    std::string name;
    std::function<void(ProviderState&, Journal&)> change;  // applied before the state is written
    bool write_state = true;
    bool confirmed = false;
  };
  const Case cases[] = {
      {"the journaled result", [](ProviderState&, Journal&) {}, true, true},
      {"no provider state file", [](ProviderState&, Journal&) {}, false, false},
      {"another operation id", [](ProviderState& s, Journal&) { s.operation_id = "operation_other"; }},
      {"no plan digest recorded", [](ProviderState& s, Journal&) { s.provider_plan_digest.reset(); }},
      {"a backup reference the journal lacks",
       [](ProviderState&, Journal& j) { j.backup_ref.reset(); }},
      {"another precondition digest",
       [](ProviderState& s, Journal&) { s.target_precondition_digest = "sha256:" + std::string(64, '9'); }},
      {"the project ownership under the global scope",
       [](ProviderState& s, Journal&) { s.native_ownership = {"VEXLOR.md"}; }},
      {"another target", [](ProviderState& s, Journal&) { s.canonical_target = "/elsewhere"; }},
      {"a target digest that no longer holds",
       [](ProviderState& s, Journal&) { s.target_identity_digest = "sha256:" + std::string(64, '8'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    const std::string root = std::filesystem::canonical(scratch.path()).string();
    testing::write_file(root + "/settings.json", "{\"a\":1}");
    const ValidatedTarget target{root, ".vexlor-setup-system"};
    const std::vector<std::string> owned = {"settings.json"};
    auto measured = build_target_manifest(target, owned, {"KELVO-VEXLOR-PROVIDER.json"});
    ASSERT_TRUE(measured.has_value());
    ProviderState state;
    state.provider_id = "vexlor-setup-system";
    state.provider_version = "0.0.94";
    state.provider_build_digest = "sha256:" + std::string(64, 'b');
    state.harness_id = "vexlor-code";
    state.canonical_target = root;
    state.target_identity_digest = *measured;
    state.provider_plan_digest = "sha256:" + std::string(64, '1');
    state.operation_id = "operation_000000000000000000000001";
    state.target_precondition_digest = "sha256:" + std::string(64, '2');
    state.native_ownership = kGlobal;
    state.written_paths = owned;
    state.backup_ref = "slot-000000000001";
    Journal journal;
    journal.phase = JournalPhase::committed;
    journal.operation_id = state.operation_id;
    journal.operation = "install";
    journal.plan_digest = *state.provider_plan_digest;
    journal.target_precondition_digest = state.target_precondition_digest;
    journal.backup_ref = state.backup_ref;
    c.change(state, journal);
    if (c.write_state) {
      ASSERT_TRUE(write_provider_state(state, root).has_value());
    }
    auto checked = check_committed_result(target, journal, TargetScope::none, owned);
    if (c.confirmed) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      EXPECT_EQ(*checked, *measured);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(display_provider_error(checked.error()),
                "recovery_required: the committed configuration result differs from its recorded operation; the "
                "journal was preserved");
    }
  }
}

}  // namespace
}  // namespace vss
