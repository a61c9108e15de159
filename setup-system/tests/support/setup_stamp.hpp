// The file a target's installed setup is stamped in.
#pragma once

#include <string>

namespace vss::testing_support {

inline const std::string kStampName = "KELVO-VEXLOR-SETUP.json";

}  // namespace vss::testing_support
