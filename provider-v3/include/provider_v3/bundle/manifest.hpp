// The bundle manifest, bundle.json: the records it is made of and the one
// structural parse that reads them. The parse enforces JSON types, integer
// widths and presence; it tests no value (bundle verification does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::bundle {

struct ProjectionProfileBinding {
  std::string profile_id;
  std::string profile_digest;
  std::string target_scope;  // "global", "project" or "user_root" for a sound bundle
};

struct ProjectionArtifactBinding {
  std::string digest;
  std::uint64_t size_bytes = 0;
};

struct ComponentAdaptationBinding {
  std::string stable_id;
  std::string version;
  std::string passport_digest;
  std::string adaptation_id;
  ProjectionArtifactBinding projection_artifact;
  std::string provider_component_kind;
  std::string projection_kind;
  std::vector<std::string> member_paths;
};

struct ConversionEntry {
  std::string stable_id;
  std::string component_type;
  std::string native_surface;
};

struct ConversionReport {
  bool complete = false;
  std::vector<ConversionEntry> entries;
};

// Any kind string the parse does not know reads as `other`.
enum class BundleFileKind : std::uint8_t { file, symlink, hardlink, special, other };

struct Contribution {
  std::string parser_id;
  std::string ownership_key;
  json::Value host_digest;  // null when the host file did not exist
};

struct BundleFile {
  std::string path;
  std::string digest;
  std::uint64_t byte_length = 0;
  std::uint32_t mode = 0;
  std::string owner;
  BundleFileKind kind = BundleFileKind::file;
  std::optional<Contribution> contribution;
};

struct Limits {
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<std::uint64_t> max_bundle_bytes;
};

struct BundleManifest {
  std::uint32_t schema_version = 0;
  std::string bundle_format;
  std::uint32_t protocol_version = 0;
  std::string harness_id;
  std::optional<std::string> target_scope;
  std::optional<ProjectionProfileBinding> projection_profile;
  std::vector<ComponentAdaptationBinding> component_adaptations;
  std::string builder_version;
  std::string bundle_digest;
  std::string input_digest;
  ConversionReport conversion_report;
  std::vector<std::string> managed_paths;
  std::vector<BundleFile> files;
  Limits limits;
};

// Reads the bytes of bundle.json (only read; the manifest holds no reference
// into them). Every fault is the refusal "bundle.json does not parse: {}"
// with the reader's message and position, code unsupported_bundle_format.
[[nodiscard]] ProviderResult<BundleManifest> parse_manifest(std::string_view bytes);

}  // namespace vss::bundle
