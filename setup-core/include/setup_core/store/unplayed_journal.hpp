// A rollback journal that SQLite never plays back, left by a writer that
// stopped before it had synced that journal's header.
#pragma once

#include "setup_core/store/held_store.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::store {

// Removes records.sqlite3-journal when it is empty or its header is still
// zero: with synchronous writes SQLite writes its magic only once the
// journal's pages are synced, and changes the database only after that, so
// such a journal holds no write and the database is its last commit. SQLite
// leaves it standing until the next write, which keeps a reader from
// telling it from a write cut short. A journal that holds a write is played
// back and removed by the writer's first read, so the caller reads first.
// True when one was removed. REQUIRES: `store` is held writable.
[[nodiscard]] StoreResult<bool> remove_unplayed_journal(HeldStore& store);

}  // namespace vss::store
