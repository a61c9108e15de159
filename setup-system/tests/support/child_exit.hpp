// How a child that runs a command under an armed fault ends: the crash and
// resume tests tell a fault from a finished command by these statuses.
#pragma once

namespace vss::testing_support {

inline constexpr int kFaultExit = 86;  // the fault ended the child
inline constexpr int kCompleted = 87;  // the command finished first

}  // namespace vss::testing_support
