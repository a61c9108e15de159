// provider-info: what this provider is and accepts. Reads nothing but the
// constant description; its only failures are declaration errors.
#include "provider_v3/info/provider_identity.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_provider_info(ProviderInfoRequest) {
  return describe_provider_info(provider_descriptor());
}

}  // namespace vss::wire
