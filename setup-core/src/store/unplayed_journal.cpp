/*
 * Deletes the store's records journal when its header magic is still all zero. Returns false when
 * there is no journal or the magic has a nonzero byte, and true after the unlink. Returns a change
 * fault whenever these differ: the entry stat'ed, the file opened, the file the VFS knows by that
 * name, and the entry still present just before unlinking. After the unlink it drops the name from
 * the store's identity map and syncs the directory.
 */
#include "setup_core/store/unplayed_journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "store/held_file.hpp"

namespace vss::store {
namespace {

// The bytes of a journal header's magic; zero while the header is unsynced.
constexpr std::size_t kMagicBytes = 8;

}  // namespace

StoreResult<bool> remove_unplayed_journal(HeldStore& store) {
  if (!store.writable()) return std::unexpected(store_change_fault());
  if (auto lock = check_records_lock(store); !lock) return std::unexpected(std::move(lock.error()));
  const std::string leaf(kRecordsJournal);
  auto entry = stat_held_entry(store.directory_fd(), leaf);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return false;
  // O_NOFOLLOW keeps a symlink from being opened in the journal's place, and the fstat below ties
  // the opened file to the entry stat'ed above.
  auto fd = os::open_at(store.directory_fd(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(os::os_cause(fd.error()));
  auto st = os::stat_fd(fd->get());
  if (!st) return std::unexpected(os::os_cause(st.error()));
  if (!is_held_file(*st) || identity_of(*st) != (*entry)->identity) return std::unexpected(store_change_fault());
  // Zero-filled first, so a file shorter than eight bytes reads as an all-zero header and is
  // removed; reading stops at end of file.
  std::array<unsigned char, kMagicBytes> head{};
  std::size_t read = 0;
  while (read < head.size()) {
    auto got = os::read_some(fd->get(), head.data() + read, head.size() - read);
    if (!got) return std::unexpected(os::os_cause(got.error()));
    if (*got == 0) break;
    read += *got;
  }
  if (std::ranges::any_of(head, [](unsigned char byte) { return byte != 0; })) return false;
  // The VFS knows the file it first met by its identity; another file there
  // is no journal of this store's.
  auto known = store.with_file_identities([&](auto& files) {
    auto it = files.find(leaf);
    return it == files.end() || it->second == (*entry)->identity;
  });
  if (!known) return std::unexpected(store_change_fault());
  // A final stat just before unlinking: the entry must still exist and be the same file.
  if (auto again = stat_held_entry(store.directory_fd(), leaf);
      !again || !*again || (*again)->identity != (*entry)->identity) {
    return std::unexpected(store_change_fault());
  }
  if (auto removed = os::unlink_at(store.directory_fd(), leaf); !removed) {
    return std::unexpected(os::os_cause(removed.error()));
  }
  store.with_file_identities([&](auto& files) { files.erase(leaf); });
  // A failed directory sync reports its own cause, or a change fault when it carries none.
  if (auto synced = sync_held_directory(store.directory_fd()); !synced) return std::unexpected(synced.error().source.value_or(store_change_fault()));
  return true;
}

}  // namespace vss::store
