// A target as configuration planning and the plan executor name it: the
// validated target, its state directory and its backup pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"

namespace vss {

// The staging directory of a forward operation, inside the state directory.
inline constexpr std::string_view kTransactionDirectoryName = "transaction";

struct ManagedTarget {
  ValidatedTarget target;       // canonical path and the state directory name
  std::string state_directory;  // the target joined with the state directory name
  BackupPool pool;              // "backups" inside the state directory, keep 10
};

// Validates the --target text and names its state directory and pool.
// Creates, opens and looks at nothing below the target, so planning can
// locate a target that has never been configured.
[[nodiscard]] ProviderResult<ManagedTarget> locate_target_state(std::string_view target_text);

// The names no measurement, capture or restore of a target includes: the
// provider state file, then the harness-private names, in that order.
[[nodiscard]] std::vector<std::string> preserved_entry_names(const ProviderDescriptor& descriptor);

}  // namespace vss
