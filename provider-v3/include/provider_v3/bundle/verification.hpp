// Bundle verification: the only way into a bundle. open_bundle turns a
// caller's claim (path, format, size, artifact digest, bundle digest) into a
// VerifiedBundle or refuses it with the first failing check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/bundle/manifest.hpp"
#include "provider_v3/bundle/zip_reader.hpp"
#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"

namespace vss::bundle {

inline constexpr std::uint32_t bundle_protocol_version = 1;
inline constexpr std::string_view bundle_identity_tag = "zotrel:bundle:v1";
inline constexpr std::string_view payload_prefix = "files/";
inline constexpr std::uint64_t file_count_cap = 2000;
inline constexpr std::uint64_t bundle_byte_cap = 67108864;
inline constexpr std::uint64_t file_byte_cap = 4194304;

struct SetupPassport {
  std::string stable_id;
  std::string version;
};

// A declared file's bytes (checked against the declared length and digest)
// and its declared mode (0644 or 0755). The bytes are a view into the
// artifact that the VerifiedBundle holds. digest is the declared content
// digest the bytes were found to have (empty where none was checked).
struct VerifiedFile {
  std::string_view bytes;
  std::uint32_t mode = 0;
  std::string digest;
};

// Keyed by declared path (without "files/"), ordered by bytes.
using VerifiedFiles = std::map<std::string, VerifiedFile, std::less<>>;

// A verified bundle, alive for one command. It keeps the artifact whole, once,
// and its files refer into it; copies share the artifact.
struct VerifiedBundle {
  BundleManifest manifest;
  SetupPassport passport;
  VerifiedFiles files;
  std::shared_ptr<const std::string> artifact;
};

// Reads the named file and runs every check in order; the first failure is
// the refusal. Reads only: writes nothing, takes no lock.
[[nodiscard]] ProviderResult<VerifiedBundle> open_bundle(const ProviderDescriptor& descriptor,
                                                         const BundleReference& reference,
                                                         std::optional<TargetScope> requested_scope);

// The same verification over bytes already in memory (steps after reading
// the file); the claim's path is used only in messages.
[[nodiscard]] ProviderResult<VerifiedBundle> open_bundle_bytes(const ProviderDescriptor& descriptor,
                                                               const BundleReference& reference,
                                                               std::optional<TargetScope> requested_scope,
                                                               std::shared_ptr<const std::string> artifact);

// The bundle v2 rules: profile binding, component adaptations, closure of the
// declared files over the adaptations.
[[nodiscard]] ProviderResult<void> check_bundle_v2(const BundleManifest& manifest);

// Limits, per-file rules and archive against manifest. The returned views
// point where the members' data points (into the artifact).
[[nodiscard]] ProviderResult<VerifiedFiles> check_declared_files(const BundleManifest& manifest,
                                                                 const std::vector<BundleMember>& members,
                                                                 std::uint64_t artifact_length);

// Recomputes the identity of bundle.json (the object less "bundle_digest",
// under the identity tag) and compares it with the declared digest.
[[nodiscard]] ProviderResult<void> verify_manifest_identity(std::string_view manifest_bytes,
                                                            std::string_view declared_digest);

[[nodiscard]] ProviderError identity_mismatch_error();

// "the manifest declares {}" with the manifest's format: refused both against
// the caller's claim and against the one supported format.
[[nodiscard]] ProviderError manifest_format_error(std::string_view manifest_format);

// Empty when the passport does not read; the caller then uses two empty texts.
[[nodiscard]] std::optional<SetupPassport> read_setup_passport(std::string_view bytes);

[[nodiscard]] ProviderResult<void> check_profile_against_provider(const VerifiedBundle& bundle,
                                                                  const ProjectionProfile& profile);

[[nodiscard]] bool is_sha256_digest(std::string_view text);
[[nodiscard]] bool is_adaptation_id(std::string_view text);

}  // namespace vss::bundle
