// The provider state file KELVO-VEXLOR-PROVIDER.json at a target's root: what
// this provider last established there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The record schema this build writes and reads.
inline constexpr std::uint32_t kProviderStateSchema = 4;

enum class DriftState : std::uint8_t { clean = 0, local_drift = 1, unknown = 2 };

[[nodiscard]] std::string_view display_drift_state(DriftState state);

// The 26 members in their declared order.
struct ProviderState {
  std::uint32_t state_schema = kProviderStateSchema;
  std::uint32_t protocol_version = 3;
  std::string provider_id;
  std::string provider_version;
  std::string provider_build_digest;
  std::optional<std::string> provider_release_digest;
  std::string harness_id;
  std::string canonical_target;
  std::string target_identity_digest;
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_version_passport_digest;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> component_refs;
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
  std::optional<std::string> projection_profile_digest;
  std::optional<std::string> provider_plan_digest;
  std::string operation_id;
  std::string target_precondition_digest;
  std::vector<std::string> native_ownership;
  std::vector<std::string> written_paths;
  std::optional<std::string> backup_ref;  // a BackupRef once checked
  std::optional<std::string> previous_verified_identity;
  DriftState drift_state = DriftState::clean;

  friend bool operator==(const ProviderState&, const ProviderState&) = default;
};

// The outcome of a successful read: no file, a state, or a file that
// declares another schema (callers decide what that means for them).
struct ProviderStateLoad {
  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };
  struct Present {
    ProviderState state;
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct OtherSchema {
    std::uint64_t state_schema = 0;
    friend bool operator==(const OtherSchema&, const OtherSchema&) = default;
  };
  std::variant<Absent, Present, OtherSchema> outcome;

  friend bool operator==(const ProviderStateLoad&, const ProviderStateLoad&) = default;
};

// Reads directory/file_name. The file is opened without following a link and
// without blocking, must be a regular file, and is read up to a bound.
// No file: Absent. A file of another schema: OtherSchema, the rest unread.
[[nodiscard]] Result<ProviderStateLoad> load_provider_state(const std::string& directory, std::string_view file_name);

// What the refusal of a provider state no command can act on adds (a
// recorded path that is no relative path, or lies outside the surface).
inline constexpr std::string_view kForeignStateRemedy =
    "; no command acts on that record: set the state file aside if vexlor-setup-system did not write it";

// The part of load_provider_state after the bytes are read; path is the
// text its messages show. A recorded path that is no relative path refuses
// the file whole, naming it, with kForeignStateRemedy.
[[nodiscard]] Result<ProviderStateLoad> read_provider_state_bytes(std::string_view path, std::string_view bytes);

// Reads a state nested in another record at the cursor, by the member rules
// alone: required and optional members, unknown members passed over, a
// member given twice refused. Neither the schema number nor the paths are
// checked.
[[nodiscard]] json::ReadResult<ProviderState> read_provider_state_record(json::Cursor& cursor);

// Every written path, then every native ownership entry, must be a durable
// relative path; a present backup_ref must have its form.
[[nodiscard]] Status check_provider_state_paths(const ProviderState& state);

// The 26-member object, members in declared order, absent optionals as null.
// A text that is not UTF-8 has no JSON form: "cannot encode the provider
// state", so nothing is written that the reader would refuse.
[[nodiscard]] Result<json::Object> build_provider_state(const ProviderState& state);

// The canonical JSON bytes of the state: the file's exact content.
[[nodiscard]] Result<std::string> encode_provider_state(const ProviderState& state);

// Writes the state file into directory with a staged write; on failure the
// previous file stays in place.
[[nodiscard]] Status write_provider_state(const ProviderState& state, const std::string& directory);

}  // namespace vss
