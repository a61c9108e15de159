// The fixed texts the command line prints on request, and the per-command
// option tables whose required lists also drive the missing-options check.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "provider_v3/argv/vocabulary.hpp"

namespace vss::cli {

struct OptionalEntry {
  std::string_view name;
  std::string_view description;
};

struct CommandOptionTable {
  std::string_view word;
  std::string_view summary;
  std::span<const std::string_view> required;  // in the order missing names are reported
  std::span<const OptionalEntry> optional;     // documentation only
};

// The provider facts the general help shows.
struct HelpFacts {
  std::string_view provider_id;
  std::string_view provider_version;
  std::string_view harness_name;
  std::string_view harness_vendor;
  std::string_view config_home;
  std::string_view config_home_env;
  std::string_view legacy_stamp_name;
};

[[nodiscard]] const CommandOptionTable& command_option_table(ProviderCommand command);
[[nodiscard]] std::string general_help(const HelpFacts& facts);
[[nodiscard]] std::string command_help(ProviderCommand command);

}  // namespace vss::cli
