/*
 * Derives the provider's build digest. It parses the vendored kit identity document from the
 * descriptor and takes only its aggregate_digest. It then digests a canonical JSON object made of
 * the provider id, provider version, protocol version, harness id and that aggregate. A change to
 * any of these five values changes the digest. An unreadable kit document or a failed
 * canonicalisation is returned as a declaration error.
 */
#include <utility>

#include "provider_v3/info/provider_identity.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"

namespace vss {

ProviderResult<std::string> compute_provider_build_digest(const ProviderDescriptor& descriptor) {
  auto kit = json::parse_json(descriptor.kit_identity_json, json::ParseOptions{.depth_limit = 128});
  if (!kit)
    return std::unexpected(
        ProviderError::declaration("the vendored kit identity is unreadable: " + kit.error().display()));

  json::Value aggregate;  // null unless the document is an object holding the member
  if (const json::Value* member = kit->get("aggregate_digest")) aggregate = *member;

  json::Object identity;
  identity.append_unique("provider_id", json::Value(descriptor.provider_id));
  identity.append_unique("provider_version", json::Value(descriptor.provider_version));
  identity.append_unique("protocol_version", json::Value::unsigned_integer(provider_protocol_version));
  identity.append_unique("harness_id", json::Value(descriptor.harness_id));
  // The identity always carries kit_aggregate_digest, even as JSON null, so a kit document without
  // the member still yields a digest rather than an error.
  identity.append_unique("kit_aggregate_digest", std::move(aggregate));

  // The digest is taken over canonical_json's text of the identity. A canonicalisation failure
  // keeps its message but is reported as a declaration error.
  auto canonical = json::canonical_json(json::Value(std::move(identity)));
  if (!canonical) return std::unexpected(ProviderError::declaration(std::move(canonical.error().message)));
  return digest_bytes(*canonical);
}

}  // namespace vss
