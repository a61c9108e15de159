// Content digests ("sha256:" and 64 lowercase hex digits) and domain-tagged
// digests of JSON values.
#pragma once

#include <string>
#include <string_view>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// "sha256:" followed by the hex of the digest.
[[nodiscard]] std::string format_content_digest(const Sha256Digest& digest);
[[nodiscard]] std::string digest_bytes(std::string_view bytes);
// SHA-256 over tag, one zero byte and the canonical JSON of value.
[[nodiscard]] Result<std::string> digest_tagged_json(std::string_view tag, const json::Value& value);
// True when text is "sha256:" and exactly 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_content_digest(std::string_view text);

}  // namespace vss
