// The one-time registration of the records VFS.
#pragma once

namespace vss::store {

// Registers the records VFS beside SQLite's default one the first time it is
// asked (needs SQLite 3.37.2 or later); later calls give the remembered
// outcome without trying again.
[[nodiscard]] bool records_vfs_available();

}  // namespace vss::store
