// The protocol's small vocabularies: one-byte enumerations with their words.
// Every word is written here once; parsers and replies take them from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

inline constexpr std::array<std::string_view, 7> provider_command_words{
    "provider-info", "validate-bundle", "plan-operation", "apply-operation",
    "recover-operation", "status", "launch",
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

inline constexpr std::array<std::string_view, 12> operation_kind_names{
    "install", "replace", "backup", "restore", "remove", "reset",
    "software_install", "software_update", "software_remove", "launch",
    "patch_instruction_region", "detach_instruction_region",
};

// project and user_root name a scoped target; none means no scope was named,
// which selects the global profile.
enum class TargetScope : std::uint8_t {
  project = 0,
  user_root = 1,
  none = 2,
};

[[nodiscard]] constexpr std::string_view display_provider_command(ProviderCommand command) {
  return provider_command_words[static_cast<std::size_t>(command)];
}

[[nodiscard]] constexpr std::string_view display_operation_kind(OperationKind kind) {
  return operation_kind_names[static_cast<std::size_t>(kind)];
}

// "project" or "user_root"; none has no word and is never displayed.
[[nodiscard]] constexpr std::optional<std::string_view> target_scope_name(TargetScope scope) {
  switch (scope) {
    case TargetScope::project: return "project";
    case TargetScope::user_root: return "user_root";
    case TargetScope::none: break;
  }
  return std::nullopt;
}

// Exact byte comparison: no case folding, no trimming.
[[nodiscard]] constexpr std::optional<ProviderCommand> parse_protocol_command(std::string_view word) {
  for (std::size_t i = 0; i < provider_command_words.size(); ++i)
    if (provider_command_words[i] == word) return static_cast<ProviderCommand>(i);
  return std::nullopt;
}

[[nodiscard]] constexpr std::optional<OperationKind> parse_operation_kind(std::string_view name) {
  for (std::size_t i = 0; i < operation_kind_names.size(); ++i)
    if (operation_kind_names[i] == name) return static_cast<OperationKind>(i);
  return std::nullopt;
}

// Never fails: any word other than the two scope words is none.
[[nodiscard]] constexpr TargetScope parse_target_scope(std::string_view word) {
  if (word == "project") return TargetScope::project;
  if (word == "user_root") return TargetScope::user_root;
  return TargetScope::none;
}

}  // namespace vss
