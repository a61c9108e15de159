// What an earlier run recorded about directories, held against what is on
// disk now. A checkout, a sync tool or a restore from a copy re-creates a
// directory with the same path and contents but a new inode; between runs such
// a directory is the same one. Within one run every identity is compared as
// it was first seen, so a directory swapped in while we work is still a
// change.
#pragma once

#include <optional>

#include "setup_core/error.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/observation.hpp"

namespace vss::forward {

// The recorded parents, each one given the identity this run holds for it:
// the one it recorded or first saw in this run, or else, for a parent that is
// now a real directory beneath the target (reached without a link, on the
// target's own device, so not a mount point), the one it has now. A parent
// that is missing, a link or another file type keeps its recorded identity,
// so the later comparison refuses it.
[[nodiscard]] Result<ParentMap> rebind_recorded_parents(ForwardJournal& journal, const ParentMap& recorded);

// Holds the parents this run records for the rest of the run.
void hold_recorded_parents(ForwardJournal& journal, const ParentMap& recorded);

// The recorded stage as this run holds it: the one it recorded or first saw,
// or else the identity of `transaction` in the state directory when that is a
// real directory on the target's device.
[[nodiscard]] Result<std::optional<IdentityPair>> rebind_recorded_stage(ForwardJournal& journal,
                                                                        std::optional<IdentityPair> recorded);

}  // namespace vss::forward
