#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"

namespace vss {

Result<std::string> digest_tagged_json(std::string_view tag, const json::Value& value) {
  // Encoding comes first so that a failure returns before anything is hashed.
  std::string canonical;
  if (auto encoded = json::encode_canonical_json(value, canonical); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  Sha256 hasher;
  hasher.update(tag);
  const std::uint8_t separator = 0;
  hasher.update(&separator, 1);
  hasher.update(canonical);
  return format_content_digest(hasher.finish());
}

}  // namespace vss
