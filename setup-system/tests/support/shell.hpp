// Runs a command line through /bin/sh, as a person would type it.
#pragma once

#include <cstdlib>
#include <string>

namespace vss::testing_support {

// The wait status std::system reports for the command.
inline int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace vss::testing_support
