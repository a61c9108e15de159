// The protocol's small vocabularies: command words, operation names and
// target scopes. Each is one byte; its name is its display text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vss {

enum class ProviderCommand : std::uint8_t {
  provider_info = 0,
  validate_bundle = 1,
  plan_operation = 2,
  apply_operation = 3,
  recover_operation = 4,
  status = 5,
  launch = 6,
};

enum class OperationKind : std::uint8_t {
  install = 0,
  replace = 1,
  backup = 2,
  restore = 3,
  remove = 4,
  reset = 5,
  software_install = 6,
  software_update = 7,
  software_remove = 8,
  launch = 9,
  patch_instruction_region = 10,
  detach_instruction_region = 11,
};

// `none` means no scope was named, which selects the global profile.
enum class TargetScope : std::uint8_t {
  project = 0,
  user_root = 1,
  none = 2,
};

[[nodiscard]] std::string_view display_provider_command(ProviderCommand command);
[[nodiscard]] std::string_view display_operation_kind(OperationKind kind);
// REQUIRES: scope is project or user_root; none has no display.
[[nodiscard]] std::string_view display_target_scope(TargetScope scope);

// Every command word, in ProviderCommand order.
[[nodiscard]] std::span<const std::string_view> provider_command_words();
// Every operation name, in OperationKind order.
[[nodiscard]] std::span<const std::string_view> operation_kind_names();

// Exact byte comparison: no case folding, no trimming.
[[nodiscard]] std::optional<ProviderCommand> parse_protocol_command(std::string_view word);
[[nodiscard]] std::optional<OperationKind> parse_operation_kind(std::string_view name);
// Never fails: anything but "project" or "user_root" is none.
[[nodiscard]] TargetScope parse_target_scope(std::string_view word);

}  // namespace vss
