// Recovery of a committed journal: confirms that the provider state at the
// target is the record of the journaled operation before the journal goes.
// The change is done once the journal says committed: what a person wrote
// into the target since is drift after it, kept where it stands, so only a
// provider state that is not this operation's record stops the recovery.
#include <algorithm>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/plan_executor.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss {
namespace {

// The refusal for a provider state that is not the journaled operation's
// record, as a caller knows it; then what differs, and the line that sets
// the journal aside (the change it names may be someone else's, and
// nothing here can tell whose the target's content is).
ProviderError committed_result_differs(const ValidatedTarget& target, const std::string& difference) {
  const std::string journal = join_path(join_path(target.path, target.state_dir_name), std::string(kJournalFileName));
  return ProviderError::refusal(
      ProviderErrorCode::recovery_required,
      "the committed configuration result differs from its recorded operation; the journal was preserved and "
      "nothing was changed: " +
          difference +
          ". If that provider state is not the record of this change, set the journal aside and go on: mv -- " +
          text::shell_word(lossy_utf8(journal)) + " " + text::shell_word(lossy_utf8(journal) + ".aside"));
}

std::string scope_text(TargetScope scope) {
  const auto name = target_scope_name(scope);
  return name ? std::string(*name) : std::string("the configuration home");
}

std::string optional_text(const std::optional<std::string>& text) { return text ? text::quote_text(*text) : "none"; }

// The first fact in which the provider state is not the journaled
// operation's record, said as "records {what} {recorded}, not {expected}"; none when
// it is that record. The target's digest is no such fact.
std::optional<std::string> record_difference(const ProviderDescriptor& descriptor, const ProviderState& state,
                                             const ValidatedTarget& target, const Journal& journal,
                                             TargetScope journal_scope) {
  const auto differs = [](std::string_view what, const std::string& recorded, const std::string& expected) {
    return std::string(what) + " " + recorded + ", not " + expected;
  };
  if (state.protocol_version != provider_protocol_version) {
    return differs("records protocol version", std::to_string(state.protocol_version),
                   std::to_string(provider_protocol_version));
  }
  if (state.provider_id != descriptor.provider_id) {
    return differs("records provider", text::quote_text(state.provider_id), text::quote_text(descriptor.provider_id));
  }
  if (state.harness_id != descriptor.harness_id) {
    return differs("records harness", text::quote_text(state.harness_id), text::quote_text(descriptor.harness_id));
  }
  if (state.canonical_target != lossy_utf8(target.path)) {
    return differs("records target", text::quote_text(state.canonical_target),
                   text::quote_text(lossy_utf8(target.path)));
  }
  if (state.operation_id != journal.operation_id) {
    return differs("records operation", text::quote_text(state.operation_id),
                   "the journal's " + text::quote_text(journal.operation_id));
  }
  if (state.provider_plan_digest != journal.plan_digest) {
    return differs("records plan digest", optional_text(state.provider_plan_digest),
                   "the journal's " + text::quote_text(journal.plan_digest));
  }
  if (state.target_precondition_digest != journal.target_precondition_digest) {
    return differs("records precondition digest", text::quote_text(state.target_precondition_digest),
                   "the journal's " + text::quote_text(journal.target_precondition_digest));
  }
  if (state.backup_ref != journal.backup_ref) {
    return differs("records backup", optional_text(state.backup_ref), "the journal's " + optional_text(journal.backup_ref));
  }
  if (!std::ranges::equal(state.native_ownership, owned_surface_names(descriptor, journal_scope))) {
    return "records the ownership of another scope than the journal's (" + scope_text(journal_scope) + ")";
  }
  return std::nullopt;
}

}  // namespace

ProviderResult<CommittedResult> check_committed_result(const ValidatedTarget& target, const Journal& journal,
                                                       TargetScope journal_scope,
                                                       const std::vector<std::string>& owned_names) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  const std::string state_path = lossy_utf8(join_path(target.path, std::string(descriptor.state_file_name)));
  auto loaded = load_provider_state(target.path, descriptor.state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  if (std::holds_alternative<ProviderStateLoad::Absent>(loaded->outcome)) {
    return std::unexpected(committed_result_differs(target, "there is no provider state at " + state_path));
  }
  if (const auto* other = std::get_if<ProviderStateLoad::OtherSchema>(&loaded->outcome)) {
    return std::unexpected(committed_result_differs(
        target, "the provider state at " + state_path + " declares schema " + std::to_string(other->state_schema)));
  }
  const ProviderState& state = std::get<ProviderStateLoad::Present>(loaded->outcome).state;
  if (auto difference = record_difference(descriptor, state, target, journal, journal_scope)) {
    return std::unexpected(committed_result_differs(target, "the provider state at " + state_path + " " + *difference));
  }
  auto managed = read_managed_scope(descriptor, target.path);
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (*managed != journal_scope) {
    return std::unexpected(committed_result_differs(
        target, "the target is managed as " + scope_text(*managed) + ", not as the journal's " +
                    scope_text(journal_scope)));
  }
  auto measured = build_target_manifest(target, owned_names, preserved_entry_names(descriptor));
  if (!measured) return std::unexpected(to_provider_error(std::move(measured.error())));
  return CommittedResult{.recorded_identity = state.target_identity_digest, .measured = std::move(*measured)};
}

}  // namespace vss
