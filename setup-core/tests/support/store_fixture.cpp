/*
 * Opens held stores for tests and reads or builds SQLite files outside the store's own file layer.
 * hold opens the parent and then the child by handle and gives both to open_held_store. open_store
 * adds a configured connection on top of that. query_file and build_file work on plain paths
 * through SQLite's default VFS, as an independent check on what the store wrote.
 */
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "setup_core/os/files.hpp"
#include "setup_core/store/records_vfs.hpp"

namespace vss::testing {

os::UniqueFd open_dir(const std::string& path) {
  auto fd = os::open_directory(os::kWorkingDirectory, path, os::DirectoryHandle::path_only);
  // The ternary reads the error only from a failed result.
  EXPECT_TRUE(fd) << path << ": " << std::strerror(fd ? 0 : fd.error());
  // On failure an empty handle comes back, so the test carries on after the recorded failure.
  return fd ? std::move(*fd) : os::UniqueFd();
}

Result<store::HeldStoreRef> hold(const std::string& parent_path, const std::string& name, bool writable) {
  // Quiet about its own failures: fault tests call it with faults armed.
  auto parent_fd = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent_fd) return runtime_error(RuntimeErrorKind::state_unavailable, "test cannot open " + parent_path);
  os::UniqueFd parent = std::move(*parent_fd);
  // Follow::no refuses a link as the last component, as the store's users open it.
  auto child = os::open_directory(parent.get(), name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!child) return runtime_error(RuntimeErrorKind::state_unavailable, "test cannot open " + name);
  return store::open_held_store(parent.get(), name, std::move(*child), writable);
}

std::optional<OpenStore> open_store(const std::string& parent_path, const std::string& name, bool writable) {
  auto held = hold(parent_path, name, writable);
  EXPECT_TRUE(held) << (held ? "" : held.error().message);
  if (!held) return std::nullopt;
  auto connection = store::open_configured_connection(**held, store::StoreUser::software_store, writable);
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().description);
  if (!connection) return std::nullopt;
  return OpenStore{std::move(*held), std::move(*connection)};
}

std::optional<std::vector<std::vector<std::string>>> query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  // Appends each result row as strings, writing NULL for an SQL null; returning 0 lets
  // sqlite3_exec go on to the next row.
  auto collect = [](void* out, int columns, char** values, char**) {
    auto& table = *static_cast<std::vector<std::vector<std::string>>*>(out);
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
    table.push_back(std::move(row));
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, nullptr) != SQLITE_OK) return std::nullopt;
  return rows;
}

std::optional<std::vector<std::vector<std::string>>> query_file(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::vector<std::vector<std::string>>> rows;
  // sqlite3_close runs even when the open fails, because SQLite can return a handle that still
  // needs closing, and closing a null handle does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) rows = query(db, sql);
  sqlite3_close(db);
  return rows;
}

void build_file(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  // sqlite3_free of a null message does nothing, so it is called either way.
  sqlite3_free(error);
  sqlite3_close(db);
}

sqlite3_vfs* records_vfs() { return sqlite3_vfs_find(store::kRecordsVfsName); }

void resize_file(const std::string& path, std::uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

}  // namespace vss::testing
