/*
 * Checks that the raw manifest hashes to its declared identity, and reads the setup passport
 * member leniently.
 */
#include "provider_v3/bundle/verification.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/reader.hpp"

namespace vss::bundle {

ProviderError identity_mismatch_error() {
  return ProviderError::refusal(ProviderErrorCode::digest_mismatch,
                                "the manifest's identity is not the one the caller named");
}

ProviderResult<void> verify_manifest_identity(std::string_view manifest_bytes, std::string_view declared_digest) {
  auto parsed = json::parse_json(manifest_bytes);
  if (!parsed)
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   "bundle.json does not parse: " + parsed.error().display());
  if (!parsed->is_object()) return refusal(ProviderErrorCode::unsupported_bundle_format, "bundle.json is not an object");
  // A digest cannot cover itself, so bundle_digest is removed from the parsed object before the
  // tagged digest is taken over the rest.
  parsed->as_object().erase("bundle_digest");
  auto identity = digest_tagged_json(bundle_identity_tag, *parsed);
  if (!identity) return std::unexpected(to_provider_error(std::move(identity.error())));
  // Only self-consistency is checked here. open_bundle separately compares the declared digest
  // with the one its caller named.
  if (*identity != declared_digest)
    return refusal(ProviderErrorCode::digest_mismatch, "the manifest does not hash to the identity it declares");
  return {};
}

std::optional<SetupPassport> read_setup_passport(std::string_view bytes) {
  static constexpr json::Field fields[] = {{"stable_id", false}, {"version", false}};
  static constexpr json::Record record{"struct SetupPassport", fields};
  json::Cursor cursor(bytes);
  SetupPassport passport;
  // Field 0 fills stable_id and any other index fills version, both read as strings.
  json::ReadStatus read = json::read_record(cursor, record, [&](std::size_t field) -> json::ReadStatus {
    auto text = cursor.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    (field == 0 ? passport.stable_id : passport.version) = std::move(*text);
    return {};
  });
  if (read) read = cursor.finish();
  // Any read or finish failure gives nullopt rather than an error, and open_bundle then uses an
  // empty passport.
  if (!read) return std::nullopt;
  return passport;
}

}  // namespace vss::bundle
