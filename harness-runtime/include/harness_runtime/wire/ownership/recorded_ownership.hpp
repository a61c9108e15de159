// What this provider owns in a target, read from its two records alone: the
// written paths of the provider state file and the written-fields ledger of
// the state directory. A path is owned whole, or only for the top-level keys
// the ledger lists when it is a shared JSON or TOML file. When the records
// do not say so unambiguously there is no answer at all, never a partial
// one. Nothing here writes, creates or repairs either record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/config/written_fields.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::size_t kMaxRecordedPaths = 8192;
inline constexpr std::size_t kMaxOwnedKeys = 2000;

// The structured format of a shared file, by the exact (case-sensitive)
// extension of its last component: "toml" -> "toml/1", "json" and "jsonc"
// -> "json/1"; none for any other extension, a component without '.' or
// whose only '.' is its first byte.
[[nodiscard]] std::optional<std::string_view> parser_id_for_path(std::string_view path);

// The extension of the path's last component by the same rule, or none.
[[nodiscard]] std::optional<std::string_view> path_extension(std::string_view path);

// A recorded path: at most 4096 bytes of UTF-8 without a code point below 32
// or in 127..159, without ':' or '\\', split at '/' into non-empty pieces of
// at most 255 bytes that are neither "." nor "..".
[[nodiscard]] bool check_recorded_path(std::string_view path);

// An owned key: 1 to 255 bytes of UTF-8 without a code point below 32 or in
// 127..159; ':', '\\', '.' and the rest are allowed.
[[nodiscard]] bool check_ownership_key(std::string_view key);

// One recorded path and what is owned there.
struct OwnershipEntry {
  std::string path;
  // none: the provider owns the whole file or directory; else the format of
  // a shared file whose ownership_keys alone are owned.
  std::optional<std::string> parser_id;
  std::vector<std::string> ownership_keys;  // ascending byte order; empty when whole

  [[nodiscard]] bool whole() const { return !parser_id.has_value(); }
  friend bool operator==(const OwnershipEntry&, const OwnershipEntry&) = default;
};

// Every written path, in ascending byte order of the path; none when the
// ownership is ambiguous.
using RecordedOwnership = std::optional<std::vector<OwnershipEntry>>;

// Reads the ledger bytes strictly: one JSON object (white space around it
// only) of at most 8192 members, no name twice, each value an array of
// strings. A duplicate or the 8193rd member is refused with "ambiguous
// recorded configuration ownership"; other faults in the reader's words.
[[nodiscard]] json::ReadResult<WrittenFields> read_ownership_ledger(std::string_view bytes);

// The ownership of the target (its canonical path as the caller holds it,
// compared byte for byte with the state's canonical_target) from state, the
// caller's reading of the provider state file, and the ledger observed
// beneath the target. Never fails: whatever cannot be decided is none.
[[nodiscard]] RecordedOwnership read_recorded_ownership(const ProviderDescriptor& descriptor,
                                                        std::string_view target, const ProviderStateLoad& state);

// The same decision from the ledger's bytes (none: no ledger file).
[[nodiscard]] RecordedOwnership decide_recorded_ownership(const ProviderDescriptor& descriptor,
                                                          std::string_view target, const ProviderStateLoad& state,
                                                          const std::optional<std::string>& ledger_bytes);

// [{"path":..,"ownership":"whole"|"contribution","parser_id":..,
// "ownership_keys":[..]},...], members in this order; null when none.
[[nodiscard]] json::Value ownership_list_to_json(const RecordedOwnership& ownership);

// read_recorded_ownership in its JSON form, as the status report shows it.
[[nodiscard]] json::Value build_ownership_list(const ProviderDescriptor& descriptor, std::string_view target,
                                               const ProviderStateLoad& state);

}  // namespace vss
