/*
 * Turns runtime error kinds and provider error codes into display text, and converts a
 * RuntimeError into a provider refusal. Each table is indexed directly by an enum value cast to
 * size_t, so each table's order must follow its enum's declaration order, and any value passed in
 * must lie within the table.
 */
#include "setup_core/error.hpp"

#include <array>
#include <cstring>

namespace vss {
namespace {

constexpr std::array<std::string_view, 15> kind_names = {
    "unsupported_operation",     "unsupported_component_kind", "unsupported_native_surface",
    "unsupported_bundle_format", "unsupported_protocol_version", "projection_profile_mismatch",
    "unsupported_permission_profile", "unsupported_platform", "unsupported_architecture",
    "recovery_required",         "stale",                      "invalid_target",
    "lock_unavailable",          "state_unavailable",          "integrity_mismatch",
};

// Indexed by RuntimeErrorKind; each entry is the ProviderErrorCode value that kind is reported as.
// Several kinds share one entry, so the mapping cannot be reversed to recover the kind.
constexpr std::array<std::uint8_t, 15> kind_codes = {13, 10, 11, 9, 12, 14, 15, 16, 17, 18, 19, 20, 20, 20, 2};

constexpr std::array<std::string_view, 21> code_names = {
    "adaptation_binding_missing", "adaptation_binding_mismatch", "digest_mismatch",
    "limit_exceeded",             "link_not_allowed",            "path_duplicate",
    "path_escapes_target",        "path_not_relative",           "special_file_not_allowed",
    "unsupported_bundle_format",  "unsupported_component_kind",  "unsupported_native_surface",
    "unsupported_protocol_version", "unsupported_operation",     "projection_profile_mismatch",
    "unsupported_permission_profile", "unsupported_platform",    "unsupported_architecture",
    "recovery_required",          "stale",                       "provider_unavailable",
};

}  // namespace

ProviderErrorCode reason_code_for(RuntimeErrorKind kind) {
  return static_cast<ProviderErrorCode>(kind_codes[static_cast<std::size_t>(kind)]);
}

ProviderError to_provider_error(RuntimeError error) {
  // The error is taken by value, so its message can be moved into the refusal instead of being
  // copied.
  return ProviderError::refusal(reason_code_for(error.kind), std::move(error.message));
}

std::string_view display_runtime_error_kind(RuntimeErrorKind kind) {
  return kind_names[static_cast<std::size_t>(kind)];
}

std::string display_runtime_error(const RuntimeError& error) {
  std::string out(display_runtime_error_kind(error.kind));
  out += ": ";
  out += error.message;
  return out;
}

std::string_view display_error_code(ProviderErrorCode code) {
  return code_names[static_cast<std::size_t>(code)];
}

std::string display_provider_error(const ProviderError& error) {
  // Declaration errors get a fixed prefix and never reach the dereference of code below; every
  // other error is expected to carry a code.
  if (error.is_declaration()) return "provider declaration is invalid: " + error.message;
  std::string out(display_error_code(*error.code));
  out += ": ";
  out += error.message;
  return out;
}

ProviderError not_available_in_this_build(std::string_view command_word) {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                std::string(command_word) + " is not available in this build");
}

std::string describe_os_error(int os_error) {
  // The strerror text followed by the number, so an error of 2 ends with "(os error 2)".
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace vss
