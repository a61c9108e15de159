// Helpers for tests of held-directory stores: holding a directory by path,
// connecting to it, and reading a database file with SQLite's own default
// file layer as an independent witness.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/os/unique_fd.hpp"
#include "setup_core/store/connection.hpp"
#include "setup_core/store/held_store.hpp"

namespace vss::testing {

// A path-only handle of a directory; fails the test when it cannot open.
[[nodiscard]] os::UniqueFd open_dir(const std::string& path);

// Opens the child `name` of `parent_path` as the store's users do (a
// directory, no link followed) and holds it.
[[nodiscard]] Result<store::HeldStoreRef> hold(const std::string& parent_path, const std::string& name, bool writable);

// A held store with a configured connection to its database.
struct OpenStore {
  store::HeldStoreRef store;
  store::StoreConnection connection;
};
[[nodiscard]] std::optional<OpenStore> open_store(const std::string& parent_path, const std::string& name,
                                                  bool writable);

// Runs SQL on a connection and returns every row's columns as text ("NULL"
// for null); an SQLite failure gives nullopt.
[[nodiscard]] std::optional<std::vector<std::vector<std::string>>> query(sqlite3* db, const std::string& sql);

// The same through SQLite's default file layer on a real path, read-only;
// nullopt when SQLite fails.
[[nodiscard]] std::optional<std::vector<std::vector<std::string>>> query_file(const std::string& path,
                                                                             const std::string& sql);
// Runs SQL on a real path through the default file layer, creating the file.
void build_file(const std::string& path, const std::string& sql);

// The registered records VFS (some store must have been opened before).
[[nodiscard]] sqlite3_vfs* records_vfs();

// Sets a file's size, sparse where it grows.
void resize_file(const std::string& path, std::uint64_t size);

}  // namespace vss::testing
