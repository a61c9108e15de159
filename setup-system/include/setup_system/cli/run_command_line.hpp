// The top of the program: turns the arguments into exactly one command, runs
// it, prints what it produced and returns the exit status. It reads no
// environment variable, opens no file and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vss::cli {

// REQUIRES: every argument is UTF-8 (main checks). Returns 0 or 1.
[[nodiscard]] std::uint8_t run_command_line(std::vector<std::string> arguments);

}  // namespace vss::cli
