// Which scope a target is managed under, and the admission that keeps a plan
// from measuring a managed target with another scope's inventory.
#include <algorithm>

#include "harness_runtime/config/configuration_planning.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"

namespace vss {
namespace {

// The profile matches when both lists are the same size and each profile namespace is found among
// the recorded ownership; order does not matter.
bool profile_matches(const ScopedProjectionProfile& profile, const std::vector<std::string>& ownership) {
  if (profile.native_namespaces.size() != ownership.size()) return false;
  return std::ranges::all_of(profile.native_namespaces, [&](std::string_view name) {
    return std::ranges::find(ownership, name) != ownership.end();
  });
}

// An unscoped plan reads as "the global profile" in the refusal text.
std::string_view scope_word(TargetScope scope) {
  return scope == TargetScope::none ? std::string_view("the global profile") : display_target_scope(scope);
}

}  // namespace

// An absent or other-schema state reads as unmanaged. A present state takes the scope of the first
// scoped profile whose namespaces match its recorded ownership, and anything else, including a
// state recording the global namespaces, reads as none.
ProviderResult<TargetScope> read_managed_scope(const ProviderDescriptor& descriptor, const std::string& target) {
  auto loaded = load_provider_state(target, descriptor.state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  const auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr) return TargetScope::none;
  const std::vector<std::string>& ownership = present->state.native_ownership;
  for (const ScopedProjectionProfile& profile : descriptor.scoped_profiles) {
    if (profile_matches(profile, ownership)) return profile.scope;
  }
  return TargetScope::none;
}

// Passes for an unmanaged target and for a plan naming the same scope. A target managed under a
// scope refuses a plan under any other scope, including none, since that plan would measure
// another inventory.
ProviderResult<void> check_managed_scope(const ProviderDescriptor& descriptor, const std::string& target,
                                         TargetScope plan_scope) {
  auto managed = read_managed_scope(descriptor, target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (*managed == TargetScope::none || *managed == plan_scope) return {};
  return refusal(ProviderErrorCode::unsupported_operation,
                 lossy_utf8(target) + " is managed under target_scope " + std::string(display_target_scope(*managed)) +
                     ", and this plan names " + std::string(scope_word(plan_scope)) +
                     "; a plan under another scope would measure another inventory, so name the scope the target "
                     "is managed under");
}

}  // namespace vss
