// Refusal texts that carry a command for a person to type: the command ends
// its line, so a person can copy the whole line and nothing of the prose
// after it reaches the shell.
#pragma once

#include <string>
#include <string_view>

namespace vss::text {

// Whether the last line of `message` ends with a printed command: a clause
// "…: {command}" whose command opens with one of the words a refusal of this
// system prints (mkdir, mv, rm, rollback, plan-operation, …).
[[nodiscard]] bool last_line_prints_command(std::string_view message);

// `message` went on by `clause`: after "; " when its last line is prose, on a
// line of its own when that line ends with a printed command. A trailing
// full stop of prose gives way to the clause.
void append_clause(std::string& message, std::string_view clause);

}  // namespace vss::text
