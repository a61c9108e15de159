// What `launch --json` reports for a software scratch target.
#pragma once

#include <string>

#include "software_fixture.hpp"

namespace vss::software_testing {

// The report of launching the target's software from the scratch prefix.
inline std::string launched(const SoftwareScratch& scratch) {
  return run_test_pins({"launch", "--target", scratch.target(), "--json", "--prefix", scratch.prefix(), "--"}).out;
}

}  // namespace vss::software_testing
