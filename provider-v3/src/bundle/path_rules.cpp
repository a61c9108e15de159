/*
 * Decides whether a path declared inside a bundle may be used, returning an empty success or a
 * refusal that quotes the path. check_bundle_path first tests the whole string for length, a
 * leading root or home marker and a drive letter. It then splits the path on '/' and hands each
 * segment to check_segment, which refuses names that Windows would reject or misread. Only after
 * every segment passes does it scan for control characters and backslashes, and it tests the last
 * segment alone against credential-like names. The first rule that fails decides the error code
 * and the message.
 */
#include "provider_v3/bundle/path_rules.hpp"

#include <array>
#include <string>

#include "setup_core/text/quoted.hpp"
#include "bundle/unicode_case.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::bundle {
namespace {

constexpr std::size_t max_path_bytes = 1024;
constexpr std::size_t max_segment_bytes = 255;

// These are compared against the segment's full Unicode lower-casing, so the superscript-digit
// entries catch a name such as "COM¹" as well as the ASCII forms.
constexpr std::array<std::string_view, 28> reserved_devices = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "com¹", "com²", "com³", "lpt1", "lpt2", "lpt3", "lpt4",
    "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "lpt¹", "lpt²", "lpt³"};

constexpr std::string_view reserved_characters = "\"*<>?|";

// These are matched byte for byte against the last segment only, so "ID_RSA" is not refused by
// name.
constexpr std::array<std::string_view, 7> credential_names = {".env",    ".netrc",     ".npmrc",     "id_rsa",
                                                               ".pgpass", "id_ed25519", "credentials"};
constexpr std::array<std::string_view, 5> credential_suffixes = {".pem", ".key", ".p12", ".pfx", ".keystore"};

std::unexpected<ProviderError> refuse(ProviderErrorCode code, std::string message) {
  return refusal(code, std::move(message));
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_character(std::string_view path) {
  // Walks code point by code point so that a multi-byte character is judged as one value; for
  // valid sequences the C0 controls, DEL and the C1 range all count.
  for (std::size_t pos = 0; pos < path.size();) {
    const text::Utf8Step step = text::decode_utf8_step(path.substr(pos));
    // A byte outside any UTF-8 sequence is judged as the byte it is.
    const char32_t cp = step.valid ? step.code_point : static_cast<std::uint8_t>(path[pos]);
    if (step.valid ? is_control(cp) : (cp < 0x20 || cp == 0x7F)) return true;
    pos += step.length;
  }
  return false;
}

bool is_credential_like(std::string_view name) {
  for (std::string_view exact : credential_names)
    if (name == exact) return true;
  // Any dotenv variant such as ".env.local" is refused along with the exact ".env".
  if (name.starts_with(".env.")) return true;
  for (std::string_view suffix : credential_suffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

ProviderResult<void> check_segment(std::string_view path, std::string_view segment) {
  // ".." is tested before the empty and bare-dot rule so that it gets its own escape code rather
  // than the generic not-relative one.
  if (segment == "..") return refuse(ProviderErrorCode::path_escapes_target, text::quote_text(path) + " climbs out of the target");
  // An empty segment comes from a leading, doubled or trailing slash, as in "a//b" or "a/".
  // Refusing it here also means segment.back() below is never read from an empty view.
  if (segment.empty() || segment == ".")
    return refuse(ProviderErrorCode::path_not_relative, text::quote_text(path) + " has an empty or bare-dot segment");
  if (segment.size() > max_segment_bytes)
    return refuse(ProviderErrorCode::limit_exceeded, text::quote_text(path) + " has a segment longer than 255 bytes");
  // The stem runs up to the first period, or covers the whole segment when there is none. For
  // example, "CON.txt" and "con.tar.gz" both give "con" and are refused.
  const std::string stem = lowercase_full(segment.substr(0, segment.find('.')));
  for (std::string_view device : reserved_devices) {
    if (stem == device)
      return refuse(ProviderErrorCode::path_not_relative,
                    text::quote_text(path) + " has the segment " + text::quote_text(segment) + ", which names the reserved device " +
                        std::string(device) + " on Windows -- with or without an extension, and in any case");
  }
  if (const std::size_t at = segment.find_first_of(reserved_characters); at != std::string_view::npos)
    return refuse(ProviderErrorCode::path_not_relative,
                  text::quote_text(path) + " has the segment " + text::quote_text(segment) + ", which carries '" + segment[at] +
                      "', one of the characters Windows reserves inside a name");
  if (segment.find(':') != std::string_view::npos)
    return refuse(ProviderErrorCode::path_not_relative,
                  text::quote_text(path) + " has the segment " + text::quote_text(segment) +
                      ", which carries a colon; on Windows that opens an alternate data stream rather than naming a "
                      "file, wherever in the segment it appears");
  if (segment.back() == ' ' || segment.back() == '.')
    return refuse(ProviderErrorCode::path_not_relative,
                  text::quote_text(path) + " has the segment " + text::quote_text(segment) +
                      ", which ends in a space or a period; Windows does not give a file or directory such a name");
  return {};
}

}  // namespace

ProviderResult<void> check_bundle_path(std::string_view path) {
  if (path.empty()) return refuse(ProviderErrorCode::path_not_relative, "a bundle path is not empty");
  if (path.size() > max_path_bytes)
    return refuse(ProviderErrorCode::limit_exceeded, text::quote_text(path) + " is longer than 1024 bytes");
  // A leading backslash is refused here even though backslashes are rejected later, so that a
  // rooted Windows path is reported as not relative.
  if (path.front() == '/' || path.front() == '\\' || path.front() == '~')
    return refuse(ProviderErrorCode::path_not_relative, text::quote_text(path) + " is not relative");
  // A colon in the second position, as in "C:foo", is reported as a drive letter before the
  // segment loop would see it only as a colon.
  if (path.size() >= 2 && path[1] == ':')
    return refuse(ProviderErrorCode::path_not_relative, text::quote_text(path) + " carries a drive letter");
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // When no slash remains, the rest of the path is the final segment, and last keeps it for the
    // credential test after the loop.
    last = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto checked = check_segment(path, last); !checked) return checked;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (has_control_character(path))
    return refuse(ProviderErrorCode::path_not_relative, text::quote_text(path) + " contains a control character");
  // Splitting uses '/' alone, so the segment loop saw no ".." segment in "a\..\b"; the whole path
  // is refused here instead.
  if (path.find('\\') != std::string_view::npos)
    return refuse(ProviderErrorCode::path_not_relative, text::quote_text(path) + " uses a backslash separator");
  if (is_credential_like(last))
    return refuse(ProviderErrorCode::special_file_not_allowed,
                  text::quote_text(path) + " is named like a credential and is refused by name");
  return {};
}

}  // namespace vss::bundle
