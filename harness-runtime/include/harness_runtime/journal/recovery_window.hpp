// What a recovery run again may find at a path its restore writes over or
// removes, when nobody touched the target since recovery first captured it:
// what a capture of this recovery holds there, what the restore puts there
// (the journal's slot), nothing, or a staging file of the program's own.
// Anything else was written by someone after the first run began.
#pragma once

#include <string>
#include <vector>

#include "harness_runtime/backups/slot_record.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The paths among `reach` (target-relative names, walked beneath the target
// without following links; for a native slot, its whole native surface)
// whose entry is a file none of `known` holds with those bytes at that path,
// or a link, sorted. `known` are complete slots: the journal's first, then
// the captures. Reads only; what cannot be read fails.
[[nodiscard]] Result<std::vector<std::string>> find_content_written_since(const std::string& target,
                                                                          TargetScope scope,
                                                                          const std::vector<std::string>& reach,
                                                                          const std::vector<LoadedSlot>& known);

}  // namespace vss
