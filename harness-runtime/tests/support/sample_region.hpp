// An instruction region as this program writes it into a person's
// instruction file, with one line of its own between the markers.
#pragma once

#include <string_view>

namespace vss::testing {

inline constexpr std::string_view kRegion = ":::begin-zotrel\nmine\n:::end-zotrel\n";

}  // namespace vss::testing
