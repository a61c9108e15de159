// Plan requests for tests: one with every optional member present and one
// with none.
#pragma once

#include <string>
#include <vector>

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/json/value.hpp"

namespace vss::testing {

PlanRequest minimal_plan_request();
PlanRequest complete_plan_request();

// The keys of an object in their stored order. REQUIRES: value is an object.
std::vector<std::string> keys_of(const json::Value& value);

}  // namespace vss::testing
