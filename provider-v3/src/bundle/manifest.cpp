/*
 * Reads bundle.json into a BundleManifest with a streaming JSON cursor. Each struct has a constant
 * field table and a record descriptor. json::read_record calls a callback with the index of each
 * field it meets, and the callback's switch stores that field into the matching member through
 * into, read_optional or read_list. Nested structs recurse through their own readers, and the
 * first error at any level is passed up unchanged until parse_manifest turns it into a refusal.
 */
#include "provider_v3/bundle/manifest.hpp"

#include "setup_core/json/cursor.hpp"

namespace vss::bundle {
namespace {

using json::Cursor;
using json::Field;
using json::ReadResult;
using json::ReadStatus;
using json::Record;

// Stores a successfully read value into its member.
template <typename T>
ReadStatus into(ReadResult<T> read, T& member) {
  // On failure the member keeps its earlier value, and the reader's error is moved into the
  // result.
  if (!read) return std::unexpected(std::move(read.error()));
  member = std::move(*read);
  return {};
}

// Works like into, but stores the read value into an optional, which then becomes engaged.
template <typename T>
ReadStatus into_optional(ReadResult<T> read, std::optional<T>& member) {
  if (!read) return std::unexpected(std::move(read.error()));
  member = std::move(*read);
  return {};
}

// Optional members: absence and null both mean none.
template <typename ReadFn, typename T>
ReadStatus read_optional(Cursor& cursor, std::optional<T>& member, ReadFn read) {
  // The null test comes first: a null literal empties the member and read is never called.
  // Anything else is left for read to consume.
  auto null = cursor.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    member.reset();
    return {};
  }
  return read(member);
}

// A list whose items are read by read_item into a fresh element.
template <typename T, typename ReadFn>
ReadStatus read_list(Cursor& cursor, std::vector<T>& out, ReadFn read_item) {
  // The vector is cleared only after the array opens, so earlier items are discarded. Each item is
  // default-constructed, filled by read_item and appended only if that read succeeds. An item
  // error returns with the items read so far still in out.
  if (auto begun = cursor.begin_array("a sequence"); !begun) return begun;
  out.clear();
  while (true) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    T item{};
    if (auto read = read_item(item); !read) return read;
    out.push_back(std::move(item));
  }
}

// Replaces out with the whole string list on success and leaves it unchanged on failure.
ReadStatus read_text_list(Cursor& cursor, std::vector<std::string>& out) {
  return into(json::read_string_list(cursor), out);
}

// The field positions are the indexes read_binding switches on, so reordering this table means
// reordering its cases.
constexpr Field binding_fields[] = {{"profile_id", true}, {"profile_digest", true}, {"target_scope", true}};
constexpr Record binding_record{"struct ProjectionProfileBinding", binding_fields, false,
                                "struct ProjectionProfileBinding with 3 elements"};

ReadStatus read_binding(Cursor& cursor, ProjectionProfileBinding& out) {
  return json::read_record(cursor, binding_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_string(), out.profile_id);
      case 1: return into(cursor.read_string(), out.profile_digest);
      // Reads index 2, target_scope, as a plain string with no null form, unlike the manifest's
      // own optional target_scope.
      default: return into(cursor.read_string(), out.target_scope);
    }
  });
}

constexpr Field artifact_fields[] = {{"digest", true}, {"size_bytes", true}};
constexpr Record artifact_record{"struct ProjectionArtifactBinding", artifact_fields, false,
                                 "struct ProjectionArtifactBinding with 2 elements"};

ReadStatus read_artifact(Cursor& cursor, ProjectionArtifactBinding& out) {
  return json::read_record(cursor, artifact_record, [&](std::size_t field) -> ReadStatus {
    if (field == 0) return into(cursor.read_string(), out.digest);
    // Any index other than 0 is size_bytes, read as an unsigned 64-bit value.
    return into(cursor.read_u64(), out.size_bytes);
  });
}

constexpr Field adaptation_fields[] = {
    {"stable_id", true},       {"version", true},
    {"passport_digest", true}, {"adaptation_id", true},
    {"projection_artifact", true}, {"provider_component_kind", true},
    {"projection_kind", true}, {"member_paths", false}};
constexpr Record adaptation_record{"struct ComponentAdaptationBinding", adaptation_fields, false,
                                   "struct ComponentAdaptationBinding with 8 elements"};

ReadStatus read_adaptation(Cursor& cursor, ComponentAdaptationBinding& out) {
  return json::read_record(cursor, adaptation_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_string(), out.stable_id);
      case 1: return into(cursor.read_string(), out.version);
      case 2: return into(cursor.read_string(), out.passport_digest);
      case 3: return into(cursor.read_string(), out.adaptation_id);
      case 4: return read_artifact(cursor, out.projection_artifact);
      case 5: return into(cursor.read_string(), out.provider_component_kind);
      case 6: return into(cursor.read_string(), out.projection_kind);
      // Index 7, member_paths, is the only list in an adaptation and is read whole as a list of
      // strings.
      default: return read_text_list(cursor, out.member_paths);
    }
  });
}

constexpr Field entry_fields[] = {{"stable_id", false}, {"component_type", false}, {"native_surface", false}};
constexpr Record entry_record{"struct ConversionEntry", entry_fields};

ReadStatus read_entry(Cursor& cursor, ConversionEntry& out) {
  return json::read_record(cursor, entry_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_string(), out.stable_id);
      case 1: return into(cursor.read_string(), out.component_type);
      default: return into(cursor.read_string(), out.native_surface);
    }
  });
}

constexpr Field report_fields[] = {{"complete", false}, {"entries", false}};
constexpr Record report_record{"struct ConversionReport", report_fields};

ReadStatus read_report(Cursor& cursor, ConversionReport& out) {
  return json::read_record(cursor, report_record, [&](std::size_t field) -> ReadStatus {
    if (field == 0) return into(cursor.read_bool(), out.complete);
    // The entries list replaces whatever out.entries held, with one ConversionEntry per array
    // element.
    return read_list(cursor, out.entries, [&](ConversionEntry& e) { return read_entry(cursor, e); });
  });
}

// Any name not listed becomes other, which the declared-file rules refuse along with special.
BundleFileKind kind_from_name(std::string_view name) {
  if (name == "file") return BundleFileKind::file;
  if (name == "symlink") return BundleFileKind::symlink;
  if (name == "hardlink") return BundleFileKind::hardlink;
  if (name == "special") return BundleFileKind::special;
  return BundleFileKind::other;
}

constexpr Field contribution_fields[] = {{"parser_id", true}, {"ownership_key", true}, {"host_digest", true}};
constexpr Record contribution_record{"struct Contribution", contribution_fields, false,
                                     "struct Contribution with 3 elements"};

ReadStatus read_contribution(Cursor& cursor, Contribution& out) {
  return json::read_record(cursor, contribution_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_string(), out.parser_id);
      case 1: return into(cursor.read_string(), out.ownership_key);
      // host_digest is taken as whatever JSON value appears there, not only a string.
      default: return into(cursor.read_value(), out.host_digest);
    }
  });
}

constexpr Field file_fields[] = {{"path", true},   {"digest", true}, {"byte_length", true},  {"mode", true},
                                 {"owner", false}, {"kind", false},  {"contribution", false}};
constexpr Record file_record{"struct BundleFile", file_fields, false, "struct BundleFile with 7 elements"};

ReadStatus read_file(Cursor& cursor, BundleFile& out) {
  return json::read_record(cursor, file_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_string(), out.path);
      case 1: return into(cursor.read_string(), out.digest);
      case 2: return into(cursor.read_u64(), out.byte_length);
      case 3: return into(cursor.read_u32(), out.mode);
      case 4: return into(cursor.read_string(), out.owner);
      case 5: {
        // Only the variant name reaches out.kind, mapped through kind_from_name.
        auto name = json::read_variant_name(cursor, "string or map");
        if (!name) return std::unexpected(std::move(name.error()));
        out.kind = kind_from_name(*name);
        return {};
      }
      default:
        // A null contribution leaves the member empty. Otherwise a Contribution is read into a
        // local and moved in only on success.
        return read_optional(cursor, out.contribution, [&](std::optional<Contribution>& member) -> ReadStatus {
          Contribution contribution;
          if (auto read = read_contribution(cursor, contribution); !read) return read;
          member = std::move(contribution);
          return {};
        });
    }
  });
}

constexpr Field limits_fields[] = {{"max_files", false}, {"max_file_bytes", false}, {"max_bundle_bytes", false}};
constexpr Record limits_record{"struct Limits", limits_fields};

ReadStatus read_limits(Cursor& cursor, Limits& out) {
  return json::read_record(cursor, limits_record, [&](std::size_t field) -> ReadStatus {
    // Picks the member by index (0 max_files, 1 max_file_bytes, anything else max_bundle_bytes),
    // then reads it as a nullable unsigned 64-bit value.
    std::optional<std::uint64_t>& member =
        field == 0 ? out.max_files : field == 1 ? out.max_file_bytes : out.max_bundle_bytes;
    return read_optional(cursor, member,
                         [&](std::optional<std::uint64_t>& m) { return into_optional(cursor.read_u64(), m); });
  });
}

// The positions of these fourteen fields are the case numbers in read_manifest. Index 13, limits,
// falls to the default case.
constexpr Field manifest_fields[] = {
    {"schema_version", true},  {"bundle_format", true},    {"protocol_version", true},
    {"harness_id", true},      {"target_scope", false},    {"projection_profile", false},
    {"component_adaptations", false}, {"builder_version", false}, {"bundle_digest", true},
    {"input_digest", false},   {"conversion_report", false}, {"managed_paths", false},
    {"files", false},          {"limits", false}};
constexpr Record manifest_record{"struct Manifest", manifest_fields, false, "struct Manifest with 14 elements"};

ReadStatus read_manifest(Cursor& cursor, BundleManifest& out) {
  return json::read_record(cursor, manifest_record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return into(cursor.read_u32(), out.schema_version);
      case 1: return into(cursor.read_string(), out.bundle_format);
      case 2: return into(cursor.read_u32(), out.protocol_version);
      case 3: return into(cursor.read_string(), out.harness_id);
      case 4:
        // An empty target_scope is what check_bundle_v2 treats as the global scope.
        return read_optional(cursor, out.target_scope,
                             [&](std::optional<std::string>& m) { return into_optional(cursor.read_string(), m); });
      case 5:
        return read_optional(cursor, out.projection_profile,
                             [&](std::optional<ProjectionProfileBinding>& m) -> ReadStatus {
                               ProjectionProfileBinding binding;
                               if (auto read = read_binding(cursor, binding); !read) return read;
                               m = std::move(binding);
                               return {};
                             });
      // Items are read in array order, and check_bundle_v2 later requires that order to be
      // strictly sorted by stable_id.
      case 6:
        return read_list(cursor, out.component_adaptations,
                         [&](ComponentAdaptationBinding& a) { return read_adaptation(cursor, a); });
      case 7: return into(cursor.read_string(), out.builder_version);
      // bundle_digest is read as text here. verify_manifest_identity later removes it from the raw
      // JSON before hashing.
      case 8: return into(cursor.read_string(), out.bundle_digest);
      case 9: return into(cursor.read_string(), out.input_digest);
      case 10: return read_report(cursor, out.conversion_report);
      case 11: return read_text_list(cursor, out.managed_paths);
      case 12: return read_list(cursor, out.files, [&](BundleFile& f) { return read_file(cursor, f); });
      // This is limits, index 13. Each of its members may be null.
      default: return read_limits(cursor, out.limits);
    }
  });
}

}  // namespace

// Runs the record read, then cursor.finish only if that succeeded. A failure at either step, at
// any depth, becomes one unsupported_bundle_format refusal carrying the reader's display text.
ProviderResult<BundleManifest> parse_manifest(std::string_view bytes) {
  Cursor cursor(bytes);
  BundleManifest manifest;
  ReadStatus read = read_manifest(cursor, manifest);
  if (read) read = cursor.finish();
  if (!read)
    return refusal(ProviderErrorCode::unsupported_bundle_format, "bundle.json does not parse: " + read.error().display());
  return manifest;
}

}  // namespace vss::bundle
