// The tokenized arguments of a protocol command and the operations that take
// values out of them. Each take removes what it returns, so whatever is left
// at the end can be reported as not belonging to the command.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_core/error.hpp"

namespace vss {

struct ParsedArguments {
  // "--json", "--cancel" and "--prepare" in the order given.
  std::vector<std::string> flags;
  // Option name (with its "--") to its values in the order given, ordered by
  // the bytes of the name. Every list is non-empty.
  std::map<std::string, std::vector<std::string>, std::less<>> options;
};

// "--json" is looked for among the flags, every other name among the options.
[[nodiscard]] bool has_option(const ParsedArguments& arguments, std::string_view name);
// Removes the first occurrence of the flag.
[[nodiscard]] bool take_flag(ParsedArguments& arguments, std::string_view flag);
[[nodiscard]] std::optional<std::vector<std::string>> take_option_values(ParsedArguments& arguments,
                                                                       std::string_view name);
// Fails with "{} is required" when absent.
[[nodiscard]] ProviderResult<std::string> take_required_option(ParsedArguments& arguments, std::string_view name);
// Takes each required option, in the order given, into its field; the first
// one missing refuses as take_required_option does.
[[nodiscard]] ProviderResult<void> take_required_options(
    ParsedArguments& arguments, std::initializer_list<std::pair<std::string_view, std::string*>> options);
[[nodiscard]] std::optional<std::string> take_optional_option(ParsedArguments& arguments, std::string_view name);
// Fails naming the smallest option left, or else the first flag left.
[[nodiscard]] ProviderResult<void> reject_leftover_arguments(const ParsedArguments& arguments);

}  // namespace vss
