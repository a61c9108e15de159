/*
 * Reads and writes the provider's state record as JSON with a fixed set of members. The kMembers
 * table maps each member name to a pointer to a ProviderState field. read_member and
 * build_provider_state visit that pointer's type to convert in each direction, so a new member
 * needs only a table entry and a field of one of the five supported types. load_provider_state
 * bounds the file size and treats a missing file as Absent. A different state_schema comes back as
 * OtherSchema; otherwise the members are read, required ones enforced and stored paths vetted
 * before Present is returned. write_provider_state encodes canonically and writes through
 * write_staged.
 */
#include "provider_v3/state/provider_state.hpp"

#include <array>
#include <bitset>
#include <cerrno>
#include <limits>

#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Far above any state this provider writes (8192 written paths of a few
// hundred bytes each), and low enough that a planted huge file is refused
// instead of read.
constexpr std::size_t kProviderStateByteLimit = 64u << 20;

// The index of each name is its DriftState value: reading casts the index to DriftState and
// display_drift_state indexes by the enum, so this order must match the enum.
constexpr std::array<std::string_view, 3> kDriftStateNames = {"clean", "local_drift", "unknown"};

using Field = std::variant<std::uint32_t ProviderState::*, std::string ProviderState::*,
                           std::optional<std::string> ProviderState::*, std::vector<std::string> ProviderState::*,
                           DriftState ProviderState::*>;

// optional() is true only for std::optional<std::string> fields. Those may be absent when read and
// are written as null when empty.
struct MemberSpec {
  std::string_view name;
  Field field;
  [[nodiscard]] bool optional() const {
    return std::holds_alternative<std::optional<std::string> ProviderState::*>(field);
  }
};

// The members in declared order: the writer inserts them so, and the reader
// reports the first missing one in this order.
const std::array<MemberSpec, 26> kMembers = {{
    {"state_schema", &ProviderState::state_schema},
    {"protocol_version", &ProviderState::protocol_version},
    {"provider_id", &ProviderState::provider_id},
    {"provider_version", &ProviderState::provider_version},
    {"provider_build_digest", &ProviderState::provider_build_digest},
    {"provider_release_digest", &ProviderState::provider_release_digest},
    {"harness_id", &ProviderState::harness_id},
    {"canonical_target", &ProviderState::canonical_target},
    {"target_identity_digest", &ProviderState::target_identity_digest},
    {"setup_stable_id", &ProviderState::setup_stable_id},
    {"setup_version", &ProviderState::setup_version},
    {"setup_version_passport_digest", &ProviderState::setup_version_passport_digest},
    {"setup_definition_digest", &ProviderState::setup_definition_digest},
    {"component_refs", &ProviderState::component_refs},
    {"bundle_format", &ProviderState::bundle_format},
    {"bundle_digest", &ProviderState::bundle_digest},
    {"artifact_digest", &ProviderState::artifact_digest},
    {"projection_profile_digest", &ProviderState::projection_profile_digest},
    {"provider_plan_digest", &ProviderState::provider_plan_digest},
    {"operation_id", &ProviderState::operation_id},
    {"target_precondition_digest", &ProviderState::target_precondition_digest},
    {"native_ownership", &ProviderState::native_ownership},
    {"written_paths", &ProviderState::written_paths},
    {"backup_ref", &ProviderState::backup_ref},
    {"previous_verified_identity", &ProviderState::previous_verified_identity},
    {"drift_state", &ProviderState::drift_state},
}};

// Reads one known member into state; the error is the record reader's own
// diagnostic, which only ever travels as a cause.
std::expected<void, std::string> read_member(const MemberSpec& spec, const json::Value& value, ProviderState& state) {
  const auto mismatch = [&](std::string_view expected) {
    return std::unexpected("invalid type for `" + std::string(spec.name) + "`, expected " + std::string(expected));
  };
  return std::visit(
      [&](auto field) -> std::expected<void, std::string> {
        using T = std::remove_reference_t<decltype(state.*field)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) {
          // A value above 4294967295 is refused, not truncated.
          if (!value.is_unsigned() || value.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
            return mismatch("an unsigned 32-bit integer");
          }
          state.*field = static_cast<std::uint32_t>(value.as_unsigned());
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return mismatch("a string");
          state.*field = value.as_string();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // JSON null maps to nullopt, so a field present as null and one left absent read the
          // same.
          if (value.is_null()) {
            state.*field = std::nullopt;
          } else if (value.is_string()) {
            state.*field = value.as_string();
          } else {
            return mismatch("a string or null");
          }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!value.is_array()) return mismatch("an array of strings");
          // The strings are built in a local vector, so a bad element returns before the field is
          // touched and the field keeps its prior value.
          std::vector<std::string> texts;
          texts.reserve(value.as_array().size());
          for (const json::Value& element : value.as_array()) {
            if (!element.is_string()) return mismatch("an array of strings");
            texts.push_back(element.as_string());
          }
          state.*field = std::move(texts);
        } else {
          // Fails to compile if Field gains an alternative that this visitor does not handle.
          static_assert(std::is_same_v<T, DriftState>);
          if (value.is_string()) {
            // A linear search; the matching index becomes the enum value, for example
            // "local_drift" gives 1.
            for (std::size_t i = 0; i < kDriftStateNames.size(); ++i) {
              if (value.as_string() == kDriftStateNames[i]) {
                state.*field = static_cast<DriftState>(i);
                return {};
              }
            }
          }
          return mismatch("one of `clean`, `local_drift`, `unknown`");
        }
        return {};
      },
      spec.field);
}

// Keys not in kMembers are ignored. A repeated key is read again and the later value wins. The
// first member with a wrong type ends the read at once. When several required members are missing,
// the one reported is the first in kMembers order.
std::expected<ProviderState, std::string> read_provider_state_object(const json::Object& object) {
  ProviderState state;
  std::bitset<kMembers.size()> seen;
  for (const json::Member& member : object) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i].name != member.key) continue;
      if (auto read = read_member(kMembers[i], member.value, state); !read) return std::unexpected(read.error());
      seen.set(i);
      break;
    }
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (!seen.test(i) && !kMembers[i].optional()) {
      return std::unexpected("missing field `" + std::string(kMembers[i].name) + "`");
    }
  }
  return state;
}

// The record reader's view of kMembers.
const std::array<json::Field, kMembers.size()> kFields = [] {
  std::array<json::Field, kMembers.size()> fields{};
  for (std::size_t i = 0; i < kMembers.size(); ++i) fields[i] = json::Field{kMembers[i].name, !kMembers[i].optional()};
  return fields;
}();

}  // namespace

json::ReadResult<ProviderState> read_provider_state_record(json::Cursor& cursor) {
  ProviderState state;
  // read_record hands over the index of a recognized field. A type mismatch is passed through
  // cursor.fail so the error carries the cursor's context.
  auto read = json::read_record(cursor, {"struct ProviderState", kFields}, [&](std::size_t field) -> json::ReadStatus {
    auto value = cursor.read_value();
    if (!value) return std::unexpected(value.error());
    if (auto member = read_member(kMembers[field], *value, state); !member) {
      return std::unexpected(cursor.fail(std::move(member.error())));
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return state;
}

std::string_view display_drift_state(DriftState state) { return kDriftStateNames[static_cast<std::size_t>(state)]; }

Result<ProviderStateLoad> load_provider_state(const std::string& directory, std::string_view file_name) {
  const std::string path = join_path(directory, file_name);
  // The read is bounded by kProviderStateByteLimit, so an oversized file is refused instead of
  // read whole.
  auto bytes = os::read_file_bounded(os::kWorkingDirectory, path, kProviderStateByteLimit);
  if (!bytes) {
    // Only ENOENT means absent; any other errno, such as EACCES, becomes a state_unavailable
    // error.
    if (bytes.error() == ENOENT) return ProviderStateLoad{ProviderStateLoad::Absent{}};
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(path),
                                  bytes.error());
  }
  return read_provider_state_bytes(lossy_utf8(path), *bytes);
}

Result<ProviderStateLoad> read_provider_state_bytes(std::string_view path, std::string_view bytes) {
  // The depth limit of 128 caps nesting while parsing.
  auto parsed = json::parse_json(bytes, json::ParseOptions{.depth_limit = 128});
  if (!parsed) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable,
                                        std::string(path) + " does not parse as JSON",
                                        ErrorCause{0, parsed.error().display()}));
  }
  const json::Value* schema = parsed->get("state_schema");
  if (schema == nullptr || !schema->is_unsigned()) {
    return runtime_error(RuntimeErrorKind::state_unavailable, std::string(path) + " declares no state_schema");
  }
  // A schema other than kProviderStateSchema is reported, not rejected, so the caller decides what
  // to do with it; its members are never read.
  if (schema->as_unsigned() != kProviderStateSchema) {
    return ProviderStateLoad{ProviderStateLoad::OtherSchema{schema->as_unsigned()}};
  }

  auto state = read_provider_state_object(parsed->as_object());
  if (!state) {
    return std::unexpected(RuntimeError(
        RuntimeErrorKind::state_unavailable,
        std::string(path) + " is schema " + std::to_string(kProviderStateSchema) + " but does not match it",
        ErrorCause{0, std::move(state.error())}));
  }
  if (auto checked = check_provider_state_paths(*state); !checked) {
    // The path-check error is kept and extended with the file path and kForeignStateRemedy.
    checked.error().message += " in " + std::string(path) + std::string(kForeignStateRemedy);
    return std::unexpected(std::move(checked.error()));
  }
  return ProviderStateLoad{ProviderStateLoad::Present{std::move(*state)}};
}

// Checks written_paths, then native_ownership, then backup_ref when present, and returns the first
// failure.
Status check_provider_state_paths(const ProviderState& state) {
  for (const std::string& path : state.written_paths) {
    if (auto checked = check_durable_path(path); !checked) return checked;
  }
  for (const std::string& path : state.native_ownership) {
    if (auto checked = check_durable_path(path); !checked) return checked;
  }
  if (state.backup_ref) {
    if (auto checked = check_backup_reference(*state.backup_ref); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return {};
}

// Members are written in kMembers order. Any string, optional or list element that is not valid
// UTF-8 fails the whole encoding with a cause naming the member; an empty optional becomes null.
Result<json::Object> build_provider_state(const ProviderState& state) {
  json::Object object;
  object.reserve(kMembers.size());
  for (const MemberSpec& spec : kMembers) {
    std::optional<json::Value> value = std::visit(
        [&](auto field) -> std::optional<json::Value> {
          const auto& member = state.*field;
          using T = std::remove_cvref_t<decltype(member)>;
          if constexpr (std::is_same_v<T, std::uint32_t>) {
            return json::Value::unsigned_integer(member);
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!text::is_valid_utf8(member)) return std::nullopt;
            return json::Value(member);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (!member) return json::Value(nullptr);
            if (!text::is_valid_utf8(*member)) return std::nullopt;
            return json::Value(*member);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            json::Array texts;
            texts.reserve(member.size());
            for (const std::string& text : member) {
              if (!text::is_valid_utf8(text)) return std::nullopt;
              texts.emplace_back(text);
            }
            return json::Value(std::move(texts));
          } else {
            return json::Value(display_drift_state(member));
          }
        },
        spec.field);
    if (!value) {
      return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "cannot encode the provider state",
                                          os::text_cause("`" + std::string(spec.name) + "` is not valid UTF-8")));
    }
    object.append_unique(std::string(spec.name), std::move(*value));
  }
  return object;
}

Result<std::string> encode_provider_state(const ProviderState& state) {
  auto object = build_provider_state(state);
  if (!object) return std::unexpected(std::move(object.error()));
  // Canonical JSON gives the same state the same bytes.
  return json::canonical_json(json::Value(std::move(*object)));
}

Status write_provider_state(const ProviderState& state, const std::string& directory) {
  auto bytes = encode_provider_state(state);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The file name comes from provider_descriptor().state_file_name, while load_provider_state
  // takes its name from the caller.
  return write_staged(join_path(directory, provider_descriptor().state_file_name), *bytes);
}

}  // namespace vss
