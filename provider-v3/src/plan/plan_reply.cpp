// The plan digest and the reply of plan-operation, built from one artifact.
#include <utility>

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/digest/content_digest.hpp"

namespace vss {

// Digests the JSON that write_plan_artifact produces, tagged with plan_digest_tag, so the digest
// covers the same encoding that build_plan_reply embeds under "plan". A digest failure is
// converted into a ProviderError.
ProviderResult<std::string> digest_plan_artifact(const PlanArtifact& artifact) {
  auto digest = digest_tagged_json(plan_digest_tag, write_plan_artifact(artifact));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  return std::move(*digest);
}

ProviderError plan_encoding_error(std::string_view writer_message) {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                "the plan artifact cannot be encoded: " + std::string(writer_message));
}

// Members are appended in a fixed order: status, plan_digest, effects, expected_target_digest,
// then the bundle members and "valid" only when a bundle is present, and finally the full plan.
// The reserve of 10 is only a capacity hint.
ProviderResult<json::Value> build_plan_reply(PlanArtifact artifact) {
  auto digest = digest_plan_artifact(artifact);
  // A digest failure ends the call before any reply member is built.
  if (!digest) return std::unexpected(std::move(digest.error()));

  json::Object reply;
  reply.reserve(10);
  reply.append_unique("status", json::Value("planned"));
  reply.append_unique("plan_digest", json::Value(std::move(*digest)));
  reply.append_unique("effects", make_json_text_array(artifact.effects));
  reply.append_unique("expected_target_digest", json::Value(artifact.expected_target_digest));
  if (artifact.bundle) {
    const PlanBundle& bundle = *artifact.bundle;
    insert_bundle_fields(reply, bundle.bundle_format, bundle.bundle_digest, bundle.artifact_digest,
                         bundle.bundle_size);
    reply.append_unique("valid", json::Value(true));
  }
  // The whole artifact goes in last, after the summary members a caller reads first.
  reply.append_unique("plan", write_plan_artifact(artifact));
  return json::Value(std::move(reply));
}

}  // namespace vss
