/*
 * Reads a provider protocol v3 command line into a request, a help request or a usage refusal.
 * read_protocol_command_line splits off everything after a bare "--", lets "--help" win before any
 * other check, tokenizes the rest into flags and valued options, and checks the command's required
 * names from the help tables. build_request then takes the options it uses from the parsed set,
 * and reject_leftover_arguments runs on what it leaves. The order matters: build_request relies on
 * the required check having passed.
 */
#include "cli/protocol_command_line.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cli/help_text.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::cli {
namespace {

std::unexpected<ProviderError> protocol_usage_error(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

bool is_flag(std::string_view argument) {
  // Only these three take no value; any other argument starting with "--" takes the one after it.
  return argument == "--json" || argument == "--cancel" || argument == "--prepare";
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An option name followed by "--" and a letter has no value: that is the
// next option. "--" followed by a digit or another "-" is a value.
bool looks_like_option(std::string_view argument) {
  // "--plan" counts as an option name, while "--5", "---x" and "--" (too short) count as values,
  // so a value such as "--1" can still follow an option.
  return argument.size() >= 3 && argument.starts_with("--") && is_ascii_letter(argument[2]);
}

// "{0} is missing {}; run `{0} --help` for what it takes", or success.
ProviderResult<void> check_required_options(ProviderCommand command, const ParsedArguments& arguments) {
  // Missing names are joined in table order; plan-operation given only --target and --json reports
  // "plan-operation is missing --operation, --provider-release-digest, --operation-id,
  // --expires-at".
  std::string missing;
  for (std::string_view name : command_option_table(command).required) {
    if (has_option(arguments, name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return {};
  const std::string word(display_provider_command(command));
  return protocol_usage_error(word + " is missing " + missing + "; run `" + word + " --help` for what it takes");
}

ProviderResult<ProtocolRequest> build_request(ProviderCommand command, ParsedArguments& arguments,
                                              std::vector<std::string> trailing) {
  // Both are known present: the required check ran first.
  auto target = take_required_option(arguments, "--target");
  if (!target) return std::unexpected(std::move(target.error()));
  (void)take_flag(arguments, "--json");

  switch (command) {
    case ProviderCommand::provider_info:
      return ProtocolRequest{ProviderInfoRequest{}};
    case ProviderCommand::validate_bundle: {
      auto bundle = parse_bundle_reference(arguments);
      if (!bundle) return std::unexpected(std::move(bundle.error()));
      // All five are required, so a reference is always there.
      return ProtocolRequest{ValidateBundleRequest{std::move(*target), std::move(**bundle)}};
    }
    case ProviderCommand::plan_operation: {
      auto request = parse_plan_request(arguments, std::move(*target));
      if (!request) return std::unexpected(std::move(request.error()));
      return ProtocolRequest{std::move(*request)};
    }
    case ProviderCommand::apply_operation: {
      ApplyOperationRequest request;
      request.target = std::move(*target);
      if (auto taken = take_required_options(arguments, {{"--plan", &request.plan_path},
                                                          {"--plan-digest", &request.plan_digest},
                                                          {"--provider-release-digest", &request.provider_release_digest}});
          !taken) {
        return std::unexpected(std::move(taken.error()));
      }
      request.cancel = take_flag(arguments, "--cancel");
      request.prepare = take_flag(arguments, "--prepare");
      if (auto taken = take_bundle_and_prefix(arguments, request.bundle, request.prefix); !taken) {
        return std::unexpected(std::move(taken.error()));
      }
      // --software-artifact alone may repeat, and its values keep the order they were given in,
      // which the help says must be the plan's order; absent, the list is empty.
      request.software_artifacts = take_option_values(arguments, "--software-artifact").value_or(std::vector<std::string>{});
      return ProtocolRequest{std::move(request)};
    }
    case ProviderCommand::recover_operation:
      return ProtocolRequest{RecoverOperationRequest{std::move(*target)}};
    case ProviderCommand::status: {
      auto scope = parse_target_scope_option(arguments);
      if (!scope) return std::unexpected(std::move(scope.error()));
      return ProtocolRequest{StatusRequest{std::move(*target), *scope}};
    }
    case ProviderCommand::launch: {
      auto prefix = take_prefix_option(arguments);
      if (!prefix) return std::unexpected(std::move(prefix.error()));
      return ProtocolRequest{LaunchRequest{std::move(*target), std::move(*prefix), std::move(trailing)}};
    }
  }
  // Every case above returns, so this is reached only by a value outside the enumeration.
  std::unreachable();
}

}  // namespace

ProviderResult<ParsedArguments> tokenize_protocol_arguments(std::vector<std::string> arguments) {
  ParsedArguments parsed;
  // Counting starts at 0 because the caller passes the arguments without the command word.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string& argument = arguments[i];
    if (is_flag(argument)) {
      // Each flag may appear once; the search is linear over the few flags seen so far.
      if (std::ranges::find(parsed.flags, argument) != parsed.flags.end())
        return protocol_usage_error(argument + " was given twice");
      parsed.flags.push_back(std::move(argument));
    } else if (argument.starts_with("--")) {
      if (i + 1 == arguments.size() || looks_like_option(arguments[i + 1]))
        return protocol_usage_error(argument + " has no value");
      std::string value = std::move(arguments[++i]);
      // try_emplace groups values under their option name; a second value for an existing name is
      // refused unless that name is --software-artifact.
      auto [it, inserted] = parsed.options.try_emplace(std::move(argument));
      if (!inserted && it->first != "--software-artifact") return protocol_usage_error(it->first + " was given twice");
      it->second.push_back(std::move(value));
    } else {
      // A bare word before "--" is refused and quoted in the message.
      return protocol_usage_error(text::quote_text(argument) + " is not a flag");
    }
  }
  return parsed;
}

ProviderResult<ProtocolCommandLine> read_protocol_command_line(std::vector<std::string> arguments) {
  const std::optional<ProviderCommand> command = parse_protocol_command(arguments.front());
  if (!command) return protocol_usage_error(text::quote_text(arguments.front()) + " is not a provider protocol v3 command");
  const std::string word(display_provider_command(*command));

  const auto rest_begin = std::next(arguments.begin());
  // "--help" is looked for only before the split, so "launch ... -- --help" forwards it to the
  // product. It also wins over every other error: "status --bogus --help" prints help.
  const auto split = std::find(rest_begin, arguments.end(), "--");
  if (std::find(rest_begin, split, "--help") != split) return ProtocolCommandLine{HelpRequested{*command}};

  if (*command == ProviderCommand::provider_info) {
    // Any argument at all is refused here, a bare "--" included.
    if (arguments.size() > 1) return protocol_usage_error(word + " takes no arguments");
    return ProtocolCommandLine{ProtocolRequest{ProviderInfoRequest{}}};
  }

  std::vector<std::string> trailing;
  // The "--" itself is left out of trailing.
  if (split != arguments.end()) trailing.assign(std::make_move_iterator(std::next(split)),
                                                std::make_move_iterator(arguments.end()));
  // A bare "--" with nothing after it leaves trailing empty and is accepted by every command.
  if (*command != ProviderCommand::launch && !trailing.empty())
    return protocol_usage_error(word + " takes no arguments after --; only launch forwards them to the product it starts");

  auto parsed = tokenize_protocol_arguments(
      std::vector<std::string>(std::make_move_iterator(rest_begin), std::make_move_iterator(split)));
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  if (auto required = check_required_options(*command, *parsed); !required)
    return std::unexpected(std::move(required.error()));

  auto request = build_request(*command, *parsed, std::move(trailing));
  if (!request) return std::unexpected(std::move(request.error()));

  if (auto leftover = reject_leftover_arguments(*parsed); !leftover)
    return std::unexpected(std::move(leftover.error()));

  // This test runs last, so any earlier usage error is the one reported.
  if (const auto* apply = std::get_if<ApplyOperationRequest>(&*request); apply && apply->prepare && apply->cancel)
    return protocol_usage_error("--prepare and --cancel are mutually exclusive");

  return ProtocolCommandLine{std::move(*request)};
}

}  // namespace vss::cli
