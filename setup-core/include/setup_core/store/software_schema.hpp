// The schema of a prefix's software store: its exact statement texts, the
// header marks, and the owner row that binds the database to its prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/store/connection.hpp"

namespace vss::store {

// "ZOTR".
inline constexpr std::int64_t kSoftwareStoreApplicationId = 0x5A4F5452;
inline constexpr int kSoftwareStoreSchemaVersion = 2;

// The schema version found or made; nullopt when a read-only open met an
// empty database (there is no store yet).
using SoftwareSchema = std::optional<int>;

// Recognises version 1 or 2 and proves by the owner row that the database
// belongs to the prefix behind `prefix`. Writing, it creates version 2 in an
// empty database or migrates version 1 to 2, each in one transaction; a
// failure leaves that transaction uncommitted (closing the connection rolls
// it back). Reading, it changes nothing. Every failure is the software store
// error, an SQLite failure its cause.
[[nodiscard]] Result<SoftwareSchema> check_store_schema(StoreConnection& connection, int prefix, bool writable);

// Rollback journal removed at commit, full syncs, at most 65536 pages.
[[nodiscard]] Status set_store_pragmas(StoreConnection& connection);

// The owner row's root text.
[[nodiscard]] StoreResult<std::string> read_owner_root(StoreConnection& connection);

}  // namespace vss::store
