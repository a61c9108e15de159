/*
 * Joins texts with ", " between them; an empty span gives an empty string.
 */
#include "harness_runtime/maintenance/join_with_comma.hpp"

namespace vss {

std::string join_with_comma(std::span<const std::string> texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += texts[i];
  }
  return joined;
}

}  // namespace vss
