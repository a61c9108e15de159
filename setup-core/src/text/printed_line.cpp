/*
 * Joins extra clauses onto messages without breaking a printed command. If the message's last line
 * shows a command, the clause goes on a new line; otherwise it continues the sentence.
 */
#include "setup_core/text/printed_line.hpp"

#include <array>

namespace vss::text {
namespace {

// The first words of the commands refusals print. A command begins a line or
// follows ": ".
constexpr std::array<std::string_view, 8> kCommandStarts = {
    "mkdir ", "mv ", "rm ", "ln ", "rollback ", "plan-operation ", "apply-operation ", "vexlor-setup-system ",
};

bool opens_command(std::string_view text) {
  for (const std::string_view start : kCommandStarts) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

// Only the text after the last newline counts. A command is found when that line begins with one
// of the starts, or one follows any ": " in it, as in "failed: rm -r x".
bool last_line_prints_command(std::string_view message) {
  const std::size_t newline = message.rfind('\n');
  const std::string_view line = newline == std::string_view::npos ? message : message.substr(newline + 1);
  if (opens_command(line)) return true;
  for (std::size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
    if (opens_command(line.substr(at + 2))) return true;
  }
  return false;
}

void append_clause(std::string& message, std::string_view clause) {
  // For example, "disk full." with "retry" becomes "disk full; retry". A message ending in "run:
  // mkdir d" gets "\nretry" instead, so the command line is left untouched.
  if (last_line_prints_command(message)) {
    message += '\n';
  } else {
    if (message.ends_with('.')) message.pop_back();
    message += "; ";
  }
  message += clause;
}

}  // namespace vss::text
