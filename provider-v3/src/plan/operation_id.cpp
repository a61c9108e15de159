/*
 * Derives an operation id from the provider id, the expected target digest and a Unix second. The
 * same three inputs always produce the same id.
 */
#include "provider_v3/plan/operation_id.hpp"

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/clock.hpp"

namespace vss {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kIdDigits = 24;

}  // namespace

std::string operation_id_at(std::string_view provider_id, std::string_view expected_target_digest,
                            std::int64_t seconds) {
  std::string material;
  material.reserve(provider_id.size() + expected_target_digest.size() + 24);
  material.append(provider_id).append(":").append(expected_target_digest).append(":");
  // Negative seconds are clamped to 0 before hashing, so every pre-epoch time gives the same id.
  material += std::to_string(seconds < 0 ? 0 : seconds);
  const std::string digest = digest_bytes(material);
  std::string_view digest_text = digest;
  while (digest_text.starts_with(kDigestPrefix)) digest_text.remove_prefix(kDigestPrefix.size());
  // A digest text shorter than 24 characters yields the fixed "operation_unknown" rather than a
  // shorter id.
  if (digest_text.size() < kIdDigits) return "operation_unknown";
  return "operation_" + std::string(digest_text.substr(0, kIdDigits));
}

std::string new_operation_id(std::string_view expected_target_digest) {
  // Two calls within the same second for the same target digest return the same id.
  return operation_id_at(provider_descriptor().provider_id, expected_target_digest, current_unix_seconds());
}

}  // namespace vss
