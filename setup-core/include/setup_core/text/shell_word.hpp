// A text as a person types it in a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace vss::text {

// The text as it is when every byte is one a shell takes literally, else in
// single quotes (a single quote inside written '\'').
[[nodiscard]] std::string shell_word(std::string_view text);

}  // namespace vss::text
