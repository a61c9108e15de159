// Before the installed program is started, the chain that leads to it must
// be out of reach of other users: nobody but the effective user or root may
// own, and no group or other user may write, `bin`, the version file, the
// manifest, the executable, nor a regular-file command in `bin`.
#pragma once

#include <sys/types.h>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"

namespace vss::software {

// REQUIRES: `installed` was observed beneath `bin` (inspect_installed_command).
// The sidecar files are looked at again by name and must still be the
// stamped objects. Every refusal is the software store error.
[[nodiscard]] Status check_launch_ownership(int bin, const InstalledCommand& installed, uid_t effective_user);

}  // namespace vss::software
