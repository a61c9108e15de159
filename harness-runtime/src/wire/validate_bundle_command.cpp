// validate-bundle: whether a bundle is acceptable. The verdict is the reply:
// a refused bundle is still a successful command, so this never fails.
#include "provider_v3/bundle/verification.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_validate_bundle(ValidateBundleRequest request) {
  const BundleReference& claim = request.bundle;
  json::Object reply;
  insert_bundle_fields(reply, claim.bundle_format, claim.bundle_digest, claim.artifact_digest, claim.bundle_size);
  // The request's target is required on the command line and read by no step.
  auto verified = bundle::open_bundle(provider_descriptor(), claim, std::nullopt);
  if (verified) {
    reply.append_unique("valid", json::Value(true));
    return json::Value(std::move(reply));
  }
  const ProviderError& error = verified.error();
  const std::string_view reason =
      error.code ? display_error_code(*error.code) : display_error_code(ProviderErrorCode::unsupported_bundle_format);
  reply.append_unique("rejected", json::Value(true));
  reply.append_unique("reason", json::Value(reason));
  reply.append_unique("detail", json::Value(error.message));
  return json::Value(std::move(reply));
}

}  // namespace vss::wire
