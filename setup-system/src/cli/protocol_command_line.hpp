// Reading a protocol command line into a ProtocolRequest: the command word,
// the help scan, the split at the bare "--", tokenizing, the required-option
// check, the typed parsers and the leftover check, in that order.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"

namespace vss::cli {

// The line asked for this command's help instead of running it.
struct HelpRequested {
  ProviderCommand command;
};

using ProtocolCommandLine = std::variant<HelpRequested, ProtocolRequest>;

// REQUIRES: !arguments.empty(); arguments[0] is the command word.
// A failure is a usage error: nothing has run.
[[nodiscard]] ProviderResult<ProtocolCommandLine> read_protocol_command_line(std::vector<std::string> arguments);

// Tokenizes the arguments before the bare "--" into flags and options.
[[nodiscard]] ProviderResult<ParsedArguments> tokenize_protocol_arguments(std::vector<std::string> arguments);

}  // namespace vss::cli
