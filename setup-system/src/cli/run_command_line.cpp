/*
 * Routes a command line to help, the version line, a maintenance command or a protocol command,
 * and turns the outcome into the process exit status. A failure to read the line, or a failed
 * maintenance command, is delivered as an error answer carrying the provider id. A protocol
 * command's own outcome, success or failure, is delivered as a protocol answer instead.
 */
#include "setup_system/cli/run_command_line.hpp"

#include <algorithm>

#include "cli/help_text.hpp"
#include "cli/maintenance_command_line.hpp"
#include "cli/output.hpp"
#include "cli/protocol_command_line.hpp"
#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"

namespace vss::cli {
namespace {

// Every usage failure and every maintenance failure takes this path, so the exit status is
// whatever deliver returns for the error answer.
std::uint8_t fail(const ProviderDescriptor& d, const ProviderError& error) {
  return deliver(error_answer(d.provider_id, error));
}

std::uint8_t run_protocol(const ProviderDescriptor& d, std::vector<std::string> arguments) {
  auto line = read_protocol_command_line(std::move(arguments));
  if (!line) return fail(d, line.error());
  // The reader reports help as its own alternative; it is printed to standard output, nothing
  // runs, and the status is success.
  if (const auto* help = std::get_if<HelpRequested>(&*line)) {
    write_stdout(command_help(help->command));
    return exit_success;
  }
  // Only a failure to read the line goes through fail; whatever the protocol command itself yields
  // is wrapped in one protocol answer.
  return deliver(protocol_answer(d.provider_id,
                                 wire::execute_protocol_command(std::move(std::get<ProtocolRequest>(*line)))));
}

std::uint8_t run_maintenance(const ProviderDescriptor& d, std::vector<std::string> arguments) {
  auto command = read_maintenance_command_line(std::move(arguments));
  if (!command) return fail(d, command.error());
  auto done = maintenance::execute_maintenance_command(std::move(*command));
  if (!done) return fail(d, done.error());
  return exit_success;
}

}  // namespace

std::uint8_t run_command_line(std::vector<std::string> arguments) {
  const ProviderDescriptor& d = provider_descriptor();
  // These early returns also keep arguments non-empty, which the protocol reader requires because
  // it takes arguments[0] as the command word.
  if (arguments.empty() || arguments.front() == "--help") {
    write_stdout(general_help(d));
    return exit_success;
  }
  if (arguments.front() == "--version") {
    write_stdout(version_line(d));
    return exit_success;
  }
  const std::string& word = arguments.front();
  // For example, "status --target x" goes to maintenance, while "status --target x --json" falls
  // through to the protocol reader.
  if (is_maintenance_word(word)) return run_maintenance(d, std::move(arguments));
  // "status" is the protocol's when "--json" stands anywhere on the line.
  if (word == "status" && std::ranges::find(arguments, "--json") == arguments.end())
    return run_maintenance(d, std::move(arguments));
  return run_protocol(d, std::move(arguments));
}

}  // namespace vss::cli
