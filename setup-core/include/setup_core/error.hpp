// The two error layers of the system: RuntimeError below the protocol,
// ProviderError at it. Both are plain values; nothing is thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vss {

enum class RuntimeErrorKind : std::uint8_t {
  unsupported_operation = 0,
  unsupported_component_kind = 1,
  unsupported_native_surface = 2,
  unsupported_bundle_format = 3,
  unsupported_protocol_version = 4,
  projection_profile_mismatch = 5,
  unsupported_permission_profile = 6,
  unsupported_platform = 7,
  unsupported_architecture = 8,
  recovery_required = 9,
  stale = 10,
  invalid_target = 11,
  lock_unavailable = 12,
  state_unavailable = 13,
  integrity_mismatch = 14,
};

enum class ProviderErrorCode : std::uint8_t {
  adaptation_binding_missing = 0,
  adaptation_binding_mismatch = 1,
  digest_mismatch = 2,
  limit_exceeded = 3,
  link_not_allowed = 4,
  path_duplicate = 5,
  path_escapes_target = 6,
  path_not_relative = 7,
  special_file_not_allowed = 8,
  unsupported_bundle_format = 9,
  unsupported_component_kind = 10,
  unsupported_native_surface = 11,
  unsupported_protocol_version = 12,
  unsupported_operation = 13,
  projection_profile_mismatch = 14,
  unsupported_permission_profile = 15,
  unsupported_platform = 16,
  unsupported_architecture = 17,
  recovery_required = 18,
  stale = 19,
  provider_unavailable = 20,
};

// The lower-layer cause of a RuntimeError. Kept for diagnostics only: no
// display, reply or record ever shows it.
struct ErrorCause {
  int os_error = 0;          // errno of a failed system call, 0 when none
  std::string description;   // the lower layer's own words
};

struct RuntimeError {
  std::string message;
  std::optional<ErrorCause> source;
  RuntimeErrorKind kind = RuntimeErrorKind::state_unavailable;

  RuntimeError() = default;
  RuntimeError(RuntimeErrorKind k, std::string m) : message(std::move(m)), kind(k) {}
  RuntimeError(RuntimeErrorKind k, std::string m, ErrorCause cause)
      : message(std::move(m)), source(std::move(cause)), kind(k) {}
};

template <typename T>
using Result = std::expected<T, RuntimeError>;
using Status = std::expected<void, RuntimeError>;

// A refusal carries a code; a declaration error (a fault of the provider's
// own constant description) carries none.
struct ProviderError {
  std::string message;
  std::optional<ProviderErrorCode> code;

  static ProviderError refusal(ProviderErrorCode c, std::string m) {
    return ProviderError{std::move(m), c};
  }
  static ProviderError declaration(std::string m) { return ProviderError{std::move(m), std::nullopt}; }
  bool is_declaration() const { return !code.has_value(); }
};

template <typename T>
using ProviderResult = std::expected<T, ProviderError>;

[[nodiscard]] inline std::unexpected<RuntimeError> runtime_error(RuntimeErrorKind kind, std::string message) {
  return std::unexpected(RuntimeError(kind, std::move(message)));
}
[[nodiscard]] inline std::unexpected<ProviderError> refusal(ProviderErrorCode code, std::string message) {
  return std::unexpected(ProviderError::refusal(code, std::move(message)));
}

[[nodiscard]] ProviderErrorCode reason_code_for(RuntimeErrorKind kind);
[[nodiscard]] ProviderError to_provider_error(RuntimeError error);

// A runtime result in the protocol's terms: the value as it is, a failure
// through to_provider_error.
template <typename T>
[[nodiscard]] ProviderResult<T> to_provider_result(Result<T> result) {
  if (!result) return std::unexpected(to_provider_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

[[nodiscard]] std::string_view display_runtime_error_kind(RuntimeErrorKind kind);
[[nodiscard]] std::string display_runtime_error(const RuntimeError& error);
[[nodiscard]] std::string_view display_error_code(ProviderErrorCode code);
[[nodiscard]] std::string display_provider_error(const ProviderError& error);

// The refusal of a command whose subsystem this build does not carry yet:
// "{} is not available in this build" (the command word), provider_unavailable.
[[nodiscard]] ProviderError not_available_in_this_build(std::string_view command_word);

// "{} (os error {})": how a system error reads inside a message.
[[nodiscard]] std::string describe_os_error(int os_error);

}  // namespace vss
