// Paths read back from a target's own records. Everything in a target may
// have been written by someone else, its state directory included: the
// provider state, a slot's record, payload and saved state, the
// written-fields ledger. A command acts on a path taken from one of them
// only once the path names something this provider may write in the scope
// in force; a record naming anything else is refused whole, before anything
// changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harness_runtime/backups/slot_record.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Which surface a record's paths keep to. owned: the scope's owned
// namespaces, what a provider state and the ledger may name. captured: those
// and the scope's native surface (less what it spares), which a restore of a
// complete native capture writes, so a later capture's payload and write set
// may name it too.
enum class RecordedSurface : std::uint8_t { owned, captured };

// Whether path is relative, of non-empty components none of which is "." or
// "..", lies in (or is) a name of the surface, and is neither the state
// directory nor the provider state file nor beneath either.
[[nodiscard]] bool is_recorded_path_inside(std::string_view path, TargetScope scope,
                                           RecordedSurface surface = RecordedSurface::owned);

// The first of paths, in their order, that is not inside; none when all are.
[[nodiscard]] std::optional<std::string> first_recorded_path_outside(
    std::span<const std::string> paths, TargetScope scope, RecordedSurface surface = RecordedSurface::owned);

// "{record} records \"{path}\", which is outside the surface {provider id}
// owns", with code. Callers add what lets the user out.
[[nodiscard]] ProviderError recorded_path_outside(std::string_view record, std::string_view path,
                                                  ProviderErrorCode code);

// kForeignStateRemedy (provider_state.hpp) is what the refusal of a
// provider state naming a path outside the surface adds.

// Refuses (code, the message above) when any path is not inside.
[[nodiscard]] ProviderResult<void> check_recorded_paths(std::string_view record, std::span<const std::string> paths,
                                                        TargetScope scope, ProviderErrorCode code,
                                                        RecordedSurface surface = RecordedSurface::owned);

// Everything a restore or a recovery would take from a completed slot: the
// previous written paths, the saved provider state's written paths and the
// keys of the saved ledger must be owned, the write set captured, and, for a
// plain slot, every payload entry inside payload_surface (owned for a
// restore, whose payload becomes the recorded paths; captured for a
// recovery, which puts back what the capture took). The payload is walked
// beneath its own handle without following a link at any component; an
// entry that is a link, a FIFO, a socket or a device is refused ("backup {}
// holds {}, which is not a regular file or a directory"). The first finding
// refuses with code. Reads only.
[[nodiscard]] ProviderResult<void> check_slot_paths(const LoadedSlot& slot, TargetScope scope, ProviderErrorCode code,
                                                    RecordedSurface payload_surface);

}  // namespace vss
