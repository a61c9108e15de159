/*
 * Translates the protocol's command words and operation names to and from their enums by position.
 * A value's integer is its index into a fixed array, and parsing is a linear search whose matching
 * index is cast back to the enum. Target scopes use two literal words instead, with none standing
 * for any other word.
 */
#include "provider_v3/argv/vocabulary.hpp"

#include <array>
#include <cstddef>

namespace vss {
namespace {

// Position i must hold the word for the ProviderCommand whose integer value is i, because both
// display and parse rely on that order.
constexpr std::array<std::string_view, 7> command_words = {
    "provider-info", "validate-bundle", "plan-operation", "apply-operation",
    "recover-operation", "status", "launch",
};

constexpr std::array<std::string_view, 12> operation_names = {
    "install",          "replace",         "backup",          "restore",
    "remove",           "reset",           "software_install", "software_update",
    "software_remove",  "launch",          "patch_instruction_region",
    "detach_instruction_region",
};

// Returns the index of the first exactly equal word, cast to Enum, or nullopt. The comparison is
// case-sensitive.
template <typename Enum, std::size_t N>
std::optional<Enum> find_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<Enum>(i);
  return std::nullopt;
}

}  // namespace

std::string_view display_provider_command(ProviderCommand command) {
  return command_words[static_cast<std::size_t>(command)];
}

std::string_view display_operation_kind(OperationKind kind) {
  return operation_names[static_cast<std::size_t>(kind)];
}

std::string_view display_target_scope(TargetScope scope) {
  return scope == TargetScope::project ? "project" : "user_root";
}

std::span<const std::string_view> provider_command_words() { return command_words; }
std::span<const std::string_view> operation_kind_names() { return operation_names; }

std::optional<ProviderCommand> parse_protocol_command(std::string_view word) {
  return find_word<ProviderCommand>(command_words, word);
}

std::optional<OperationKind> parse_operation_kind(std::string_view name) {
  return find_word<OperationKind>(operation_names, name);
}

TargetScope parse_target_scope(std::string_view word) {
  if (word == "project") return TargetScope::project;
  if (word == "user_root") return TargetScope::user_root;
  return TargetScope::none;
}

}  // namespace vss
