/*
 * Assembles the provider info reply. It covers identity and build digest, supported commands,
 * operations, platforms and permission profiles, the global projection profile and any scoped
 * ones, and the request fields accepted for status and plan. describe_provider_info computes the
 * build digest and every profile first and validates the scoped set, so any failure returns before
 * the reply is built. Members are then appended in a fixed order.
 */
#include <array>
#include <string_view>
#include <utility>

#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"

namespace vss {
namespace {

constexpr std::array<std::string_view, 3> supported_os{"linux", "macos", "windows"};
constexpr std::array<std::string_view, 2> supported_arch{"x86_64", "arm64"};
constexpr std::array<std::string_view, 1> status_request_fields{"target_scope"};
constexpr std::array<std::string_view, 5> plan_request_fields{
    "target_scope", "end_state", "capture_mode", "recovery_mode", "instruction_section",
};

// Accepts the fixed arrays here and any other sized range whose elements convert to
// std::string_view.
template <typename Texts>
json::Value text_array(const Texts& texts) {
  json::Array array;
  array.reserve(std::size(texts));
  for (std::string_view text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

// A scoped profile must name its scope, and no two may claim the same one.
ProviderResult<void> check_scoped_profiles(const std::vector<ProjectionProfile>& profiles) {
  // Each profile is compared with every earlier one, so a duplicate is reported under the scope of
  // the later profile in the list.
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // A scoped entry declared with TargetScope::none reaches this point without target_scope and
    // is rejected here.
    if (!profiles[i].target_scope)
      return std::unexpected(ProviderError::declaration(
          "a scoped projection profile must name the target it owns; the global scope is "
          "declared by projection_profile"));
    for (std::size_t j = 0; j < i; ++j) {
      if (profiles[j].target_scope == profiles[i].target_scope)
        return std::unexpected(ProviderError::declaration(
            "two projection profiles claim the " + *profiles[i].target_scope + " scope"));
    }
  }
  return {};
}

}  // namespace

ProviderResult<json::Value> describe_provider_info(const ProviderDescriptor& descriptor) {
  auto build_digest = compute_provider_build_digest(descriptor);
  if (!build_digest) return std::unexpected(std::move(build_digest.error()));
  auto global = describe_global_profile(descriptor);
  if (!global) return std::unexpected(std::move(global.error()));
  auto scoped = describe_scoped_profiles(descriptor);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  if (auto checked = check_scoped_profiles(*scoped); !checked)
    return std::unexpected(std::move(checked.error()));

  json::Object reply;
  // Fourteen is the member count when scoped profiles exist; without them the reply has thirteen.
  reply.reserve(14);
  reply.append_unique("protocol_version", json::Value::unsigned_integer(provider_protocol_version));
  reply.append_unique("provider_id", json::Value(descriptor.provider_id));
  reply.append_unique("harness_id", json::Value(descriptor.harness_id));
  reply.append_unique("provider_version", json::Value(descriptor.provider_version));
  reply.append_unique("provider_build_digest", json::Value(std::move(*build_digest)));
  reply.append_unique("supported_commands", text_array(provider_command_words()));
  reply.append_unique("supported_operations", text_array(operation_kind_names()));
  reply.append_unique("supported_os", text_array(supported_os));
  reply.append_unique("supported_arch", text_array(supported_arch));
  reply.append_unique("permission_profiles", text_array(descriptor.permission_profiles));
  reply.append_unique("projection_profile", write_projection_profile(*global));
  // When the descriptor declares no scoped profiles, scoped_projection_profiles is left out rather
  // than written as an empty list.
  if (!scoped->empty()) {
    json::Array profiles;
    profiles.reserve(scoped->size());
    for (const ProjectionProfile& profile : *scoped) profiles.push_back(write_projection_profile(profile));
    reply.append_unique("scoped_projection_profiles", json::Value(std::move(profiles)));
  }
  reply.append_unique("status_request_fields", text_array(status_request_fields));
  reply.append_unique("plan_request_fields", text_array(plan_request_fields));
  return json::Value(std::move(reply));
}

}  // namespace vss
