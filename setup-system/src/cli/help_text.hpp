// The fixed texts the command line prints on request, and the per-command
// option tables whose required lists also drive the missing-options check.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_descriptor.hpp"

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

[[nodiscard]] const CommandOptionTable& command_option_table(ProviderCommand command);
// Filled from the provider id, version, harness name and vendor, the
// configuration home and its variable, and the legacy stamp name.
[[nodiscard]] std::string general_help(const ProviderDescriptor& descriptor);
// "{provider id} {provider version}" and a line feed; also the general
// help's first line.
[[nodiscard]] std::string version_line(const ProviderDescriptor& descriptor);
[[nodiscard]] std::string command_help(ProviderCommand command);

}  // namespace vss::cli
