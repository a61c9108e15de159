// How the bundle reader shows a name or path inside a message.
#pragma once

#include <string>
#include <string_view>

namespace vss::bundle {

[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace vss::bundle
