/*
 * Matches the manifest's file list against the archive's payload members under the payload prefix,
 * and builds the verified file map. Limits are checked first. Each declared file then passes path,
 * kind, mode and size rules, a case-folded duplicate check, and a length and digest match against
 * its member. Last, any payload member that no file declared is refused. The result maps each path
 * to its borrowed member data, mode and digest.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "setup_core/text/quoted.hpp"
#include "bundle/unicode_case.hpp"
#include "provider_v3/bundle/path_rules.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "setup_core/digest/content_digest.hpp"

namespace vss::bundle {
namespace {

// The manifest can only lower a built-in cap: a declared 5000 against a cap of 1000 gives 1000,
// and no declaration gives the cap itself.
std::uint64_t effective(const std::optional<std::uint64_t>& declared, std::uint64_t cap) {
  return declared ? std::min(*declared, cap) : cap;
}

std::string octal(std::uint32_t mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%o", static_cast<unsigned>(mode));
  return buffer;
}

// Links and every kind other than file are refused whatever their mode. Files must have mode 0644
// or 0755 and be no larger than the effective per-file limit.
ProviderResult<void> check_file_rules(const BundleFile& file, std::uint64_t file_limit) {
  if (auto checked = check_bundle_path(file.path); !checked) return checked;
  switch (file.kind) {
    case BundleFileKind::file: break;
    case BundleFileKind::symlink:
    case BundleFileKind::hardlink:
      return refusal(ProviderErrorCode::link_not_allowed, text::quote_text(file.path) + " is declared as a link, which is never materialized");
    case BundleFileKind::special:
    case BundleFileKind::other:
      return refusal(ProviderErrorCode::special_file_not_allowed, text::quote_text(file.path) + " is declared as neither a file nor a link");
  }
  if (file.mode != 0644 && file.mode != 0755)
    return refusal(ProviderErrorCode::unsupported_native_surface,
                   text::quote_text(file.path) + " declares mode " + octal(file.mode) + ", which is not allowed");
  if (file.byte_length > file_limit)
    return refusal(ProviderErrorCode::limit_exceeded, text::quote_text(file.path) + " is larger than the declared file limit");
  return {};
}

}  // namespace

ProviderResult<VerifiedFiles> check_declared_files(const BundleManifest& manifest,
                                                   const std::vector<BundleMember>& members,
                                                   std::uint64_t artifact_length) {
  const std::uint64_t file_count_limit = effective(manifest.limits.max_files, file_count_cap);
  const std::uint64_t bundle_limit = effective(manifest.limits.max_bundle_bytes, bundle_byte_cap);
  const std::uint64_t file_limit = effective(manifest.limits.max_file_bytes, file_byte_cap);
  if (manifest.files.size() > file_count_limit)
    return refusal(ProviderErrorCode::limit_exceeded, std::to_string(manifest.files.size()) +
                                                          " files declared against a limit of " +
                                                          std::to_string(file_count_limit));
  if (artifact_length > bundle_limit)
    return refusal(ProviderErrorCode::limit_exceeded, "the artifact is " + std::to_string(artifact_length) +
                                                          " bytes against a limit of " + std::to_string(bundle_limit));

  // Payload members by their path below "files/"; names and data borrowed.
  std::map<std::string_view, std::string_view> payload;
  for (const BundleMember& member : members) {
    const std::string_view name = member.name;
    // Requires at least one character after the prefix and skips directory entries ending in a
    // slash. When member names repeat, emplace keeps the first.
    if (name.size() >= payload_prefix.size() + 1 && name.starts_with(payload_prefix) && !name.ends_with('/'))
      payload.emplace(name.substr(payload_prefix.size()), member.data);
  }

  VerifiedFiles files;
  std::map<std::string, std::string_view> lowered;  // lower-cased path -> latest declared path
  for (const BundleFile& file : manifest.files) {
    if (auto checked = check_file_rules(file, file_limit); !checked) return std::unexpected(std::move(checked.error()));
    std::string lower = lowercase_full(file.path);
    // Two paths whose full lowercase forms match but whose spellings differ are refused. An exact
    // repeat passes here and is refused below as declared twice.
    if (auto earlier = lowered.find(lower); earlier != lowered.end() && earlier->second != file.path)
      return refusal(ProviderErrorCode::path_duplicate, text::quote_text(file.path) + " and " + text::quote_text(earlier->second) + " differ only in case");
    lowered.insert_or_assign(std::move(lower), file.path);
    // The lookup uses the exact declared path, so a member whose name differs only in case counts
    // as missing.
    const auto member = payload.find(file.path);
    if (member == payload.end())
      return refusal(ProviderErrorCode::digest_mismatch,
                     "the manifest declares " + text::quote_text(file.path) + ", which the archive does not carry");
    const std::string_view data = member->second;
    // Length is checked before hashing, so a member of the wrong size is refused without being
    // hashed.
    if (data.size() != file.byte_length)
      return refusal(ProviderErrorCode::digest_mismatch, text::quote_text(file.path) + " is " + std::to_string(data.size()) + " bytes, not " +
                                                             std::to_string(file.byte_length));
    if (digest_bytes(data) != file.digest)
      return refusal(ProviderErrorCode::digest_mismatch, text::quote_text(file.path) + " does not hash to the digest that declares it");
    if (!files.emplace(file.path, VerifiedFile{data, file.mode, file.digest}).second)
      return refusal(ProviderErrorCode::path_duplicate, text::quote_text(file.path) + " is declared twice");
  }
  // This is the reverse direction: every payload member must be declared, so the archive carries
  // no file outside the manifest.
  for (const auto& [path, data] : payload) {
    if (!files.contains(path))
      return refusal(ProviderErrorCode::unsupported_native_surface,
                     "the archive carries " + text::quote_text(path) + ", which the manifest does not declare");
  }
  return files;
}

}  // namespace vss::bundle
