/*
 * Builds the stale refusals that forward writing returns. One is bare and carries
 * kForwardRefusalMessage alone. The other two extend that message with the quoted path, what is
 * wrong there, and the set-aside line to run before planning again.
 */
#include "harness_runtime/wire/forward/forward_refusal.hpp"

#include <string>

#include "setup_core/text/quoted.hpp"

namespace vss {

ProviderError forward_refusal() {
  return ProviderError::refusal(ProviderErrorCode::stale, std::string(kForwardRefusalMessage));
}

// Only the path is quoted; the format name and aside_line are appended as they are given.
ProviderError forward_host_unreadable(std::string_view path, std::string_view format, std::string_view aside_line) {
  return ProviderError::refusal(
      ProviderErrorCode::stale,
      std::string(kForwardRefusalMessage) + "; " + text::quote_text(path) + " no longer reads as " +
          std::string(format) +
          ", so the key this program wrote there cannot be taken out of it, and nothing was changed: correct "
          "the file, or keep it as it is by setting it aside, then plan again: " +
          std::string(aside_line));
}

ProviderError forward_entry_in_place(const PathDifference& difference, std::string_view aside_line) {
  return ProviderError::refusal(
      ProviderErrorCode::stale,
      std::string(kForwardRefusalMessage) + "; " + text::quote_text(difference.path) + " " +
          how_it_differs(difference) +
          ", which this program neither reads nor writes over, and nothing was changed: keep it by setting the " +
          std::string(what_stands_there(difference)) + " aside, then plan again: " + std::string(aside_line));
}

}  // namespace vss
