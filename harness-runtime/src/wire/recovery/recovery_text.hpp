// The words of recovery's refusals and replies: each clause written once,
// asked for by the step that refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/path_difference.hpp"
#include "setup_core/json/value.hpp"

namespace vss::wire::recovery_steps {

// What a refusal of a record recovery cannot trust adds: the journal stays,
// and what lets recovery end.
inline constexpr std::string_view kUntrustedRecordRemedy =
    "; the journal was preserved and nothing was changed. If vexlor-setup-system did not write this record, set "
    "the state directory aside and run recover-operation again";

[[nodiscard]] ProviderError recovery_refusal(std::string message);

// A failure of the restore, with the system's cause when it has one: the
// refusal says what to mend before recovery runs again.
[[nodiscard]] ProviderError restore_failure(const RuntimeError& error);

template <typename T>
[[nodiscard]] ProviderResult<T> with_cause(Result<T> result) {
  if (!result) return std::unexpected(restore_failure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The reply's names of the captures that later runs took.
void insert_later_captures(json::Object& reply, const std::vector<std::string>& later);

// What a refusal or a reply adds for the captures later runs took.
[[nodiscard]] std::string later_captures_text(const std::vector<std::string>& later);

// A record that names a path outside the surface is no recovery's to act
// on, whoever finds it: refused as recovery_required.
[[nodiscard]] ProviderError untrusted_record(ProviderError error);

// What the reply says of bytes kept beside the files they came out of.
[[nodiscard]] std::optional<std::string> kept_beside_text(const std::vector<std::string>& kept);

// A refusal before recovery changed anything: what stopped it and the
// system's cause, then what lets the user out.
[[nodiscard]] ProviderError not_recovered(const RuntimeError& error);

// What a refusal of recovery that changed part of the target adds: where
// its earlier content is kept, and that the journal waits for a rerun.
[[nodiscard]] std::string partly_restored(const ManagedTarget& managed, const RecoveryCapture& captured);

// The refusal of an entry in the way of path (relative to target): the
// reason and lead of a target file that cannot be read, then what stands
// there and how it differs, and the two lines that get the person out, each
// on a line of its own: the one that moves the entry in the way (the first
// component of path that is not a folder) out of the names recovery
// captures and restores (move_out_of_owned_names_line: an entry beside
// itself inside a folder the restore walks would be met again), then the
// same recovery.
[[nodiscard]] ProviderError entry_in_the_way(const std::string& target, const std::string& path,
                                             const PathDifference& difference);

}  // namespace vss::wire::recovery_steps
