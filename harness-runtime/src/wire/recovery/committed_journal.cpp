// A committed journal: confirmed as its operation's record and cleared.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/recovery/recovery_text.hpp"

namespace vss::wire::recovery_steps {

// A committed change is done: the journal goes whatever was written into
// the target since, and that stays where it is. The provider state keeps the
// identity the change recorded, so status reports those bytes as drift and
// the next change takes the target as it finds it.
ProviderResult<json::Value> recover_committed(const ManagedTarget& managed, const Journal& journal, TargetScope scope,
                                              const std::vector<std::string>& recorded) {
  // Nothing is read past an entry a person put in the way of a recorded path.
  if (auto clear = refuse_entries_in_the_way(managed, recorded); !clear) return std::unexpected(std::move(clear.error()));
  auto result = check_committed_result(managed.target, journal, scope, recorded);
  if (!result) return std::unexpected(std::move(result.error()));
  ResolvedTarget resolved{.digest = result->measured, .identity = result->recorded_identity, .detail = std::nullopt};
  if (result->measured != result->recorded_identity) {
    resolved.detail = "operation " + journal.operation_id +
                      " had committed; what was written into the target after it is kept where it stands, as "
                      "drift from that change";
  }
  return clear_resolved_journal(managed, journal, std::nullopt, resolved);
}

}  // namespace vss::wire::recovery_steps
