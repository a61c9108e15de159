// Recovery of a committed journal: confirms that the provider state at the
// target is the result of the journaled operation before the journal goes.
#include <algorithm>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"

namespace vss {
namespace {

ProviderError committed_result_differs() {
  return ProviderError::refusal(
      ProviderErrorCode::recovery_required,
      "the committed configuration result differs from its recorded operation; the journal was preserved");
}

bool same_names(const std::vector<std::string>& recorded, std::span<const std::string_view> expected) {
  return std::ranges::equal(recorded, expected);
}

bool matches_journal(const ProviderDescriptor& descriptor, const ProviderState& state, const ValidatedTarget& target,
                     const Journal& journal, TargetScope journal_scope, const std::string& measured) {
  return state.protocol_version == provider_protocol_version && state.provider_id == descriptor.provider_id &&
         state.harness_id == descriptor.harness_id && state.canonical_target == lossy_utf8(target.path) &&
         state.operation_id == journal.operation_id && state.provider_plan_digest == journal.plan_digest &&
         state.target_precondition_digest == journal.target_precondition_digest &&
         state.backup_ref == journal.backup_ref && state.target_identity_digest == measured &&
         same_names(state.native_ownership, owned_surface_names(descriptor, journal_scope));
}

}  // namespace

ProviderResult<std::string> check_committed_result(const ValidatedTarget& target, const Journal& journal,
                                                   TargetScope journal_scope,
                                                   const std::vector<std::string>& owned_names) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto loaded = load_provider_state(target.path, descriptor.state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  const auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr) return std::unexpected(committed_result_differs());
  auto measured = build_target_manifest(target, owned_names, preserved_entry_names(descriptor));
  if (!measured) return std::unexpected(to_provider_error(std::move(measured.error())));
  if (!matches_journal(descriptor, present->state, target, journal, journal_scope, *measured)) {
    return std::unexpected(committed_result_differs());
  }
  auto managed = read_managed_scope(descriptor, target.path);
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (*managed != journal_scope) return std::unexpected(committed_result_differs());
  return std::move(*measured);
}

}  // namespace vss
