/*
 * Formats SHA-256 digests as "sha256:" followed by 64 lowercase hex digits, and checks text for
 * exactly that form.
 */
#include "setup_core/digest/content_digest.hpp"

namespace vss {
namespace {
constexpr std::string_view kDigestPrefix = "sha256:";
}  // namespace

std::string format_content_digest(const Sha256Digest& digest) {
  std::string text(kDigestPrefix);
  text += hex_lower(digest);
  return text;
}

std::string digest_bytes(std::string_view bytes) { return format_content_digest(sha256(bytes)); }

bool is_content_digest(std::string_view text) {
  // The length must be 7 + 64 = 71, and uppercase hex digits are rejected.
  if (text.size() != kDigestPrefix.size() + 64 || !text.starts_with(kDigestPrefix)) return false;
  for (const char c : text.substr(kDigestPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vss
