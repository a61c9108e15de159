/*
 * Consuming lookups over parsed command-line arguments: each take_ function removes what it
 * returns from the ParsedArguments, so once a command has taken everything it accepts,
 * reject_leftover_arguments reports whatever remains. "--json" is looked up among flags, every
 * other name among options.
 */
#include "provider_v3/argv/parsed_arguments.hpp"

#include <algorithm>

namespace vss {

bool has_option(const ParsedArguments& arguments, std::string_view name) {
  if (name == "--json") return std::ranges::find(arguments.flags, name) != arguments.flags.end();
  return arguments.options.contains(name);
}

// Removes only the first matching flag; a repeated flag leaves its other copies for the leftover
// check.
bool take_flag(ParsedArguments& arguments, std::string_view flag) {
  auto it = std::ranges::find(arguments.flags, flag);
  if (it == arguments.flags.end()) return false;
  arguments.flags.erase(it);
  return true;
}

// The entry is erased, so taking the same name again returns nullopt.
std::optional<std::vector<std::string>> take_option_values(ParsedArguments& arguments, std::string_view name) {
  auto it = arguments.options.find(name);
  if (it == arguments.options.end()) return std::nullopt;
  std::vector<std::string> values = std::move(it->second);
  arguments.options.erase(it);
  return values;
}

ProviderResult<std::string> take_required_option(ParsedArguments& arguments, std::string_view name) {
  std::optional<std::string> value = take_optional_option(arguments, name);
  if (!value) return refusal(ProviderErrorCode::provider_unavailable, std::string(name) + " is required");
  return std::move(*value);
}

// Stops at the first missing name: earlier fields are already assigned, later ones stay untouched
// and their options unconsumed.
ProviderResult<void> take_required_options(
    ParsedArguments& arguments, std::initializer_list<std::pair<std::string_view, std::string*>> options) {
  for (auto [name, field] : options) {
    auto value = take_required_option(arguments, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  return {};
}

std::optional<std::string> take_optional_option(ParsedArguments& arguments, std::string_view name) {
  std::optional<std::vector<std::string>> values = take_option_values(arguments, name);
  // An option stored with no values counts as absent, though its entry is still erased; only the
  // first value is kept.
  if (!values || values->empty()) return std::nullopt;
  return std::move(values->front());
}

ProviderResult<void> reject_leftover_arguments(const ParsedArguments& arguments) {
  const std::string* left = nullptr;
  // Options are reported before flags; among options, the first in the map's iteration order.
  if (!arguments.options.empty()) {
    left = &arguments.options.begin()->first;
  } else if (!arguments.flags.empty()) {
    left = &arguments.flags.front();
  } else {
    return {};
  }
  return refusal(ProviderErrorCode::provider_unavailable, *left + " is not an argument of this command");
}

}  // namespace vss
