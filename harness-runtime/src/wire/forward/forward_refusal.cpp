#include "harness_runtime/wire/forward/forward_refusal.hpp"

#include <string>

namespace vss {

ProviderError forward_refusal() {
  return ProviderError::refusal(ProviderErrorCode::stale, std::string(kForwardRefusalMessage));
}

}  // namespace vss
