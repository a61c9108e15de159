// The plain-text reports as a reader knows them, before anything this program
// adds under them: where that report ends in a command's output.
#pragma once

#include <cstddef>
#include <string_view>

namespace vss::testing_support {

inline constexpr std::size_t kNoKnownReport = std::string_view::npos;

namespace known_report_detail {

// The end of the first line that holds `text` (its last byte when that is a
// line end); kNoKnownReport without it.
inline std::size_t end_of_line_with(std::string_view out, std::string_view text) {
  const std::size_t at = out.find(text);
  if (at == std::string_view::npos) return kNoKnownReport;
  const std::size_t end = out.find('\n', at + text.size() - (text.ends_with('\n') ? 1 : 0));
  return end == std::string_view::npos ? kNoKnownReport : end + 1;
}

}  // namespace known_report_detail

// Where the report of `command` ("status", "diff", "backups") ends in `out`,
// when `out` opens with it: one of the report's known first lines, and its
// known last line after that. kNoKnownReport when `out` does not open so.
inline std::size_t known_report_end(std::string_view command, std::string_view out) {
  using known_report_detail::end_of_line_with;
  if (command == "status") {
    if (!out.starts_with("Target   ")) return kNoKnownReport;
    return end_of_line_with(out, "\nBackups  ");
  }
  if (command == "diff") {
    for (const std::string_view whole : {"Nothing to compare: vexlor-setup-system has applied no setup here.\n",
                                         "The target matches the setup recorded in it.\n"}) {
      if (out.starts_with(whole)) return whole.size();
    }
    if (!out.starts_with("The target has changed since ")) return kNoKnownReport;
    return end_of_line_with(out, "\n`reinstall` puts the recorded setup back. Everything else is left alone.\n");
  }
  if (command == "backups") {
    constexpr std::string_view kNone = "No backups. One is captured before every change.\n";
    if (out.starts_with(kNone)) return kNone.size();
    if (!out.starts_with("Backups of ")) return kNoKnownReport;
    return end_of_line_with(out, "\n\nRestore a specific one with:  restore --backup <ref> --target <dir>\n");
  }
  return kNoKnownReport;
}

}  // namespace vss::testing_support
