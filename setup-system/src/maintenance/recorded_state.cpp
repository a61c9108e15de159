/*
 * Reads what the provider recorded at a target before reinstall or remove changes anything, and
 * checks for an unfinished operation. read_recorded_state validates the target, loads the state
 * file, and leaves state empty when there is no file. require_nothing_pending asks for the
 * target's pending operation and turns one into a recovery_required refusal.
 */
#include "maintenance/recorded_state.hpp"

#include <utility>

#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "provider_v3/info/provider_descriptor.hpp"

namespace vss::maintenance {

ProviderResult<RecordedState> read_recorded_state(const std::string& target) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto validated = validate_target(target, descriptor.state_dir_name);
  if (!validated) return std::unexpected(to_provider_error(std::move(validated.error())));
  auto loaded = load_provider_state(validated->path, descriptor.state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  if (std::holds_alternative<ProviderStateLoad::OtherSchema>(loaded->outcome)) {
    // A state file no command of this build reads: the same refusal every
    // other command gives, with the command that sets it aside, rather than
    // an answer as if nothing were recorded.
    auto refused = load_recorded_ownership(descriptor, validated->path, TargetScope::none);
    // Only a failure of load_recorded_ownership is used here. If it succeeds, control falls
    // through with state left empty.
    if (!refused) return std::unexpected(std::move(refused.error()));
  }
  RecordedState recorded{.target = std::move(*validated), .state = std::nullopt};
  // Only a Present outcome fills state. Every other outcome leaves it nullopt.
  if (auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome)) {
    recorded.state = std::move(present->state);
  }
  return recorded;
}

std::string unfinished_operation_said(std::string_view pending) {
  return "An unfinished operation holds this target: " + std::string(pending);
}

ProviderResult<void> require_nothing_pending(const std::string& target) {
  auto managed = locate_target_state(target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  auto pending = pending_operation(*managed);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // With no operation pending, the call succeeds. Otherwise the pending text becomes the message
  // of the refusal.
  if (!*pending) return {};
  return std::unexpected(to_provider_error(RuntimeError(RuntimeErrorKind::recovery_required, std::move(**pending))));
}

}  // namespace vss::maintenance
