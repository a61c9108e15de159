// The name of a target's nth backup slot.
#pragma once

#include <cstdio>
#include <string>

namespace vss::testing_support {

inline std::string slot_name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "slot-%012d", n);
  return name;
}

}  // namespace vss::testing_support
