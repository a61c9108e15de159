// The status report: one JSON object that tells a consumer what this
// provider knows about a target, measured afresh. It only reads: no file or
// directory is created, no lock taken, nothing repaired or migrated.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The most of the instruction file the report reads; a larger file counts
// as empty text.
inline constexpr std::size_t kStatusInstructionReadLimit = 32u * 1024u * 1024u;

// An entry beside the target that would take precedence over the
// provider's configuration.
struct ShadowingCandidate {
  std::string_view name;    // joined to the target path
  std::string_view over;    // what it shadows
  std::string_view effect;  // what that does
};

// The rows the report walks; this provider has none.
[[nodiscard]] std::span<const ShadowingCandidate> shadowing_candidates();

// The rows not yet visited.
struct ShadowingCursor {
  std::span<const ShadowingCandidate> rows;
};

// The next row whose path stats (links followed) as {"name","over","effect"},
// or none at the end. Rows that do not stat are passed over; the cursor
// moves past every row looked at.
[[nodiscard]] std::optional<json::Value> report_shadowing(ShadowingCursor& cursor, const std::string& target);

// "clean", "local_drift" or "unknown".
[[nodiscard]] std::string_view drift_state_value(DriftState state);

// Sets "drift_state" of the object under construction.
void write_drift_state(json::Object& object, DriftState state);

// {"path":"VEXLOR.md","present","section_present","section_sha256"} of the
// instruction file beneath target. The file is read through a handle on the
// target, no link followed, without blocking, only when regular and at most
// kStatusInstructionReadLimit bytes; anything else reads as empty text.
[[nodiscard]] json::Value instruction_region_status(const std::string& target);

// The whole reply for the canonical target. backups: the target's backups
// directory; target_digest: the digest the caller measured over the
// recorded paths; scope: none or project. Fails only when the provider
// state cannot be read, the slots cannot be listed or a native snapshot
// cannot be digested; then nothing of the report is returned.
[[nodiscard]] ProviderResult<json::Value> status_report(const std::string& target, const std::string& backups,
                                                        std::string_view target_digest,
                                                        const std::optional<Journal>& journal, TargetScope scope);

}  // namespace vss
