// Recovery confirms a committed journal when the provider state at the
// target is that operation's record, whatever was written into it since.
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

// Ten owned names of the global scope, stored as the state's native_ownership. The case that swaps
// in {"VEXLOR.md"} must be read as another scope's ownership.
const std::vector<std::string> kGlobal = {"VEXLOR.md", "settings.json", "skills", "agents", "commands",
                                          "rules", "workflows", "output-styles", "routines", "themes"};

// Each refusal names the fact that differs and ends with a line that sets
// the journal aside; a target written into since the commit is no refusal.
TEST(CommittedResult, ConfirmsTheJournaledRecordAndNamesWhatDiffers) {
  // Used to change only the target identity digest. A target written into since the commit still
  // confirms.
  const std::string other_digest = "sha256:" + std::string(64, '8');
  struct Case {
    std::string name;
    std::function<void(ProviderState&, Journal&)> change;  // applied before the state is written
    std::string difference;                                 // empty: confirmed
    bool write_state = true;
  };
  const Case cases[] = {
      {"the journaled result", [](ProviderState&, Journal&) {}, ""},
      {"a target written into since the commit",
       [&](ProviderState& s, Journal&) { s.target_identity_digest = other_digest; }, ""},
      {"no provider state file", [](ProviderState&, Journal&) {}, "there is no provider state at {T}/KELVO-VEXLOR-PROVIDER.json", false},
      {"another operation id", [](ProviderState& s, Journal&) { s.operation_id = "operation_other"; },
       "the provider state at {T}/KELVO-VEXLOR-PROVIDER.json records operation \"operation_other\", not the "
       "journal's \"operation_000000000000000000000001\""},
      {"no plan digest recorded", [](ProviderState& s, Journal&) { s.provider_plan_digest.reset(); },
       "records plan digest none, not the journal's \"sha256:1111"},
      {"a backup reference the journal lacks", [](ProviderState&, Journal& j) { j.backup_ref.reset(); },
       "records backup \"slot-000000000001\", not the journal's none"},
      {"another precondition digest",
       [](ProviderState& s, Journal&) { s.target_precondition_digest = "sha256:" + std::string(64, '9'); },
       "records precondition digest \"sha256:9999"},
      {"the project ownership under the global scope",
       [](ProviderState& s, Journal&) { s.native_ownership = {"VEXLOR.md"}; },
       "records the ownership of another scope than the journal's (the configuration home)"},
      {"another target", [](ProviderState& s, Journal&) { s.canonical_target = "/elsewhere"; },
       "records target \"/elsewhere\", not \"{T}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    // Canonical, so that the {T} placeholders expand to the same path the state records and the
    // messages print.
    const std::string root = std::filesystem::canonical(scratch.path()).string();
    // Replaces each {T} with the root. The search resumes after the inserted text, so a root that
    // itself contained "{T}" is not rescanned. For example, "{T}/a {T}/b" becomes "<root>/a
    // <root>/b".
    const auto expand = [&root](std::string text) {
      for (std::size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at + root.size())) {
        text.replace(at, 3, root);
      }
      return text;
    };
    testing::write_file(root + "/settings.json", "{\"a\":1}");
    const ValidatedTarget target{root, ".vexlor-setup-system"};
    const std::vector<std::string> owned = {"settings.json"};
    // The result is the measured identity. It is recorded as target_identity_digest, and the
    // confirmed case expects it back as checked->measured.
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
    // The journal copies the state's operation id, plan digest, precondition digest and backup
    // reference, so the unchanged case confirms. Each other case breaks exactly one of these.
    Journal journal;
    journal.phase = JournalPhase::committed;
    journal.operation_id = state.operation_id;
    journal.operation = "install";
    journal.plan_digest = *state.provider_plan_digest;
    journal.target_precondition_digest = state.target_precondition_digest;
    journal.backup_ref = state.backup_ref;
    // Applied before writing, so a change to the state is what lands on disk. A change to the
    // journal makes the journal differ instead.
    c.change(state, journal);
    // Only the "no provider state file" case skips this.
    if (c.write_state) {
      ASSERT_TRUE(write_provider_state(state, root).has_value());
    }
    // The check compares the journal with the state file and the scope's ownership. The target
    // identity digest is reported back, not compared.
    auto checked = check_committed_result(target, journal, TargetScope::none, owned);
    if (c.difference.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      EXPECT_EQ(checked->measured, *measured);
      EXPECT_EQ(checked->recorded_identity, state.target_identity_digest);
    } else {
      ASSERT_FALSE(checked.has_value());
      const std::string text = display_provider_error(checked.error());
      // The known refusal leads whole; what differs and the way on follow.
      const std::string lead = "recovery_required: the committed configuration result differs from its recorded "
                               "operation; the journal was preserved";
      EXPECT_TRUE(text.starts_with(lead + " and nothing was changed: ")) << text;
      // The search starts after the lead, so the difference must appear in the detail rather than
      // in the fixed lead.
      EXPECT_NE(text.find(expand(c.difference), lead.size()), std::string::npos) << text;
      // Every refusal ends with an mv line that moves journal.json to journal.json.aside inside
      // the state directory.
      EXPECT_TRUE(text.ends_with(". If that provider state is "
                                 "not the record of this change, set the journal aside and go on: mv -- " +
                                 expand("{T}/.vexlor-setup-system/journal.json {T}/.vexlor-setup-system/"
                                        "journal.json.aside")))
          << text;
    }
  }
}

}  // namespace
}  // namespace vss
