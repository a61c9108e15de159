/*
 * Turns a maintenance command line into one MaintenanceCommand in three passes. tokenize sorts the
 * arguments into positionals and five named value options; check_options_taken refuses an option
 * the word does not accept; build_command checks what the word needs and builds the matching
 * command. Every failure is a refusal with code provider_unavailable and a message naming the
 * argument or the word, returned before any later pass runs.
 */
#include "cli/maintenance_command_line.hpp"

#include <array>
#include <optional>
#include <utility>

namespace vss::cli {
namespace {

using namespace vss::maintenance;

constexpr std::array<std::string_view, 13> maintenance_words = {
    "list", "diff", "hold", "adopt", "select", "remove", "install",
    "backups", "restore", "release", "software", "rollback", "reinstall",
};

std::unexpected<ProviderError> usage_error(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

struct MaintenanceArguments {
  std::vector<std::string> positionals;
  std::optional<std::string> target;
  std::optional<std::string> backup;
  std::optional<std::string> prefix;
  std::optional<std::string> to;
  std::optional<std::string> reason;

  // Returns the member itself so that tokenize fills it in place; for any other name, "--json"
  // included, it returns nullptr and tokenize then refuses the name.
  std::optional<std::string>* slot(std::string_view name) {
    if (name == "--target") return &target;
    if (name == "--backup") return &backup;
    if (name == "--prefix") return &prefix;
    if (name == "--to") return &to;
    if (name == "--reason") return &reason;
    return nullptr;
  }
};

// Counting starts at 1 because arguments[0] is the word. Values are moved out of arguments, which
// the caller owns and no longer reads.
ProviderResult<MaintenanceArguments> tokenize(const std::string& word, std::vector<std::string>& arguments) {
  MaintenanceArguments parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string& argument = arguments[i];
    if (std::optional<std::string>* slot = parsed.slot(argument)) {
      // A following argument that starts with "--" counts as a missing value, so no value can
      // begin with "--". Because this test comes before the duplicate test, "--target a --target"
      // reports "--target has no value", not "given twice".
      if (i + 1 == arguments.size() || arguments[i + 1].starts_with("--"))
        return usage_error(argument + " has no value");
      if (slot->has_value()) return usage_error(argument + " was given twice");
      *slot = std::move(arguments[++i]);
    } else if (argument.starts_with("--")) {
      return usage_error(argument + " is not an argument of " + word);
    } else {
      parsed.positionals.push_back(std::move(argument));
    }
  }
  return parsed;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (w == word) return true;
  return false;
}

// Options the command does not take, in this order: backup, prefix, to, reason.
ProviderResult<void> check_options_taken(const std::string& word, const MaintenanceArguments& a) {
  // The checks run in a fixed order, so when several options are misplaced only the first in that
  // order is reported; --target is not checked here.
  if (a.backup && !one_of(word, {"hold", "restore", "release"}))
    return usage_error("--backup is not an argument of " + word);
  if (a.prefix && !one_of(word, {"software", "rollback"})) return usage_error("--prefix is not an argument of " + word);
  if (a.to && word != "rollback") return usage_error("--to is not an argument of " + word);
  if (a.reason && word != "hold") return usage_error("--reason is not an argument of " + word);
  return {};
}

// "list" is tested before any --target check, and install or select check --target before the
// setup name, so a bare "install" reports the missing target first. Every word after the first two
// tests refuses positionals before its option checks run.
ProviderResult<MaintenanceCommand> build_command(const std::string& word, MaintenanceArguments a) {
  if (word == "list") {
    if (!a.positionals.empty()) return usage_error(word + " takes no setup name");
    return ListCommand{};
  }
  if (word == "install" || word == "select") {
    if (!a.target) return usage_error(word + " requires --target <absolute-directory>");
    if (a.positionals.empty()) return usage_error(word + " requires a setup name; run `list` to see them");
    if (a.positionals.size() > 1) return usage_error(word + " takes one setup name");
    if (word == "install") return InstallCommand{std::move(*a.target), std::move(a.positionals.front())};
    return SelectCommand{std::move(*a.target), std::move(a.positionals.front())};
  }
  if (!a.positionals.empty()) return usage_error(word + " takes no setup name");
  if (word == "software" || word == "rollback") {
    if (!a.prefix) return usage_error(word + " requires --prefix <absolute-directory>");
    if (word == "software") return SoftwareCommand{std::move(*a.prefix)};
    // --to may be absent; the command receives it as an empty optional.
    return RollbackCommand{std::move(*a.prefix), std::move(a.to)};
  }
  // Under the header's precondition, the one word left after every test below is "diff".
  if (!a.target) return usage_error(word + " requires --target <absolute-directory>");
  std::string target = std::move(*a.target);
  if (word == "status") return StatusCommand{std::move(target)};
  if (word == "hold") return HoldCommand{std::move(target), std::move(a.backup), std::move(a.reason)};
  if (word == "release") return ReleaseCommand{std::move(target), std::move(a.backup)};
  if (word == "reinstall") return ReinstallCommand{std::move(target)};
  if (word == "backups") return BackupsCommand{std::move(target)};
  if (word == "restore") return RestoreCommand{std::move(target), std::move(a.backup)};
  if (word == "adopt") return AdoptCommand{std::move(target)};
  if (word == "remove") return RemoveCommand{std::move(target)};
  return DiffCommand{std::move(target)};
}

}  // namespace

bool is_maintenance_word(std::string_view word) {
  for (std::string_view w : maintenance_words)
    if (w == word) return true;
  return false;
}

ProviderResult<MaintenanceCommand> read_maintenance_command_line(std::vector<std::string> arguments) {
  // The word is copied rather than referenced because tokenize moves strings out of the same
  // vector; it never moves element 0, since it starts at index 1.
  const std::string word = arguments.front();
  auto parsed = tokenize(word, arguments);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto taken = check_options_taken(word, *parsed); !taken) return std::unexpected(std::move(taken.error()));
  return build_command(word, std::move(*parsed));
}

}  // namespace vss::cli
