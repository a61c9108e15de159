/*
 * Clears a `transaction` entry from a target's state directory once nothing owns it.
 * clear_transaction_leftover first checks for the entry without a lock. It then takes the target's
 * lock, either by opening the forward journal when a forward store exists (refusing unless
 * count_active_operations answers idle) or by acquiring the lock directly, and checks again under
 * it. remove_leftover then opens the state directory, has check_only_staged_files confirm that
 * every entry is a regular file with a staged name, removes the tree and syncs the directory. The
 * journal or lock lives in a local optional, so it is let go on every return path.
 */
#include "wire/transaction_leftover.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "harness_runtime/journal/journal.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::wire {
namespace {

// Gives each refusal here the recovery_required code; only a failed removal uses another code.
std::unexpected<ProviderError> recovery(std::string message) {
  return refusal(ProviderErrorCode::recovery_required, std::move(message));
}

// The emptiness test is needed because all_of holds on an empty range. So "0042" and the guard
// name pass, while "" and "12a" do not.
bool staged_name(std::string_view name) {
  return name == forward::kJournalGuardName ||
         (!name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }));
}

// Whether anything is to be cleared: an entry named transaction, and no
// journal that recovery resolves first.
bool leftover_present(const ManagedTarget& managed, const std::string& path) {
  // Follow::no means a link named transaction counts as present. A failed stat, absence included,
  // answers false.
  if (!os::stat_at(os::kWorkingDirectory, path, os::Follow::no)) return false;
  // Present only when the journal read succeeds and yields nothing. A failed read also answers
  // false, leaving the entry to recovery.
  auto journal = read_journal(managed.state_directory);
  return journal && !*journal;
}

// Refuses unless the entry is a directory of staged files only; names the
// first thing that is not.
ProviderResult<void> check_only_staged_files(int state_directory, const std::string& path) {
  // Appended to every refusal about content that a forward transaction would not leave.
  const std::string remedy = "; it is not what a forward transaction leaves, so it was left as it is: move it out of "
                             "the state directory, then run recover-operation again";
  // Opens the entry through the state directory handle rather than by path, so the check reads the
  // same directory that the removal will act on.
  auto handle = os::open_beneath(state_directory, std::string(forward::kTransactionDirectory), O_RDONLY | O_DIRECTORY);
  if (!handle) {
    // Both errors are reported as the entry not being a directory, with the remedy. Any other
    // error is reported as the entry being unreadable.
    if (handle.error() == ELOOP || handle.error() == ENOTDIR) {
      return recovery(lossy_utf8(path) + " is not a directory" + remedy);
    }
    return recovery("cannot read " + lossy_utf8(path) + ": " + describe_os_error(handle.error()));
  }
  // The list is sorted and the loop stops at the first bad entry, so the entry a refusal names is
  // the first in sorted order.
  auto entries = os::list_directory_sorted(handle->get());
  if (!entries) return recovery("cannot read " + lossy_utf8(path) + ": " + describe_os_error(entries.error()));
  for (const os::DirectoryEntry& entry : *entries) {
    // Not following links means a symlink, a subdirectory, or an entry gone since the listing
    // fails the test just like a wrongly named file. An empty directory passes.
    auto st = os::stat_at(handle->get(), entry.name, os::Follow::no);
    if (!st || !S_ISREG(st->st_mode) || !staged_name(entry.name)) {
      return recovery(lossy_utf8(path) + " holds " + text::quote_text(lossy_utf8(entry.name)) + remedy);
    }
  }
  return {};
}

ProviderResult<void> remove_leftover(const ManagedTarget& managed, const std::string& path) {
  // Opened without following links. The check and the removal both go through this one handle.
  auto state = os::open_directory(os::kWorkingDirectory, managed.state_directory, os::DirectoryHandle::readable,
                                  os::Follow::no);
  if (!state) return recovery("cannot read " + lossy_utf8(managed.state_directory) + ": " +
                              describe_os_error(state.error()));
  // Nothing is removed unless every entry passed.
  if (auto checked = check_only_staged_files(state->get(), path); !checked) return checked;
  // A removal failure is refused as provider_unavailable, not as recovery_required.
  if (auto removed = os::remove_tree_at(state->get(), std::string(forward::kTransactionDirectory)); !removed) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "cannot remove " + lossy_utf8(path) + ": " + describe_os_error(removed.error()));
  }
  // Syncs the state directory so that the removal is written through.
  fsync_directory(managed.state_directory);
  return {};
}

}  // namespace

ProviderResult<bool> clear_transaction_leftover(const ManagedTarget& managed) {
  // Used for the unlocked stat below and in every message.
  const std::string path = join_path(managed.state_directory, kTransactionDirectoryName);
  // An entry that is absent before locking answers false without taking any lock.
  if (!leftover_present(managed, path)) return false;
  // The forward journal, when the target has one, decides whether an
  // operation still owns the directory; it holds the target's lock while it
  // is open, and the lock is taken directly otherwise.
  std::optional<forward::ForwardJournal> journal;
  std::optional<TargetLock> lock;
  // The forward store's presence decides which of the two locking routes is taken.
  const std::string store = join_path(managed.state_directory, forward::kForwardStoreDirectory);
  if (os::stat_at(os::kWorkingDirectory, store, os::Follow::no)) {
    // Opening the journal holds the target's lock for as long as `journal` lives.
    auto opened = to_provider_result(forward::open_forward_journal(managed.target, managed.target.state_dir_name));
    if (!opened) return std::unexpected(std::move(opened.error()));
    journal.emplace(std::move(*opened));
    // Any answer other than idle refuses, and the entry stays where it is.
    if (auto idle = forward::count_active_operations(*journal); !idle) {
      return recovery("a transaction directory remains at " + lossy_utf8(path) +
                      " for a forward operation that is not finished; " + forward_way_out(managed.target.path));
    }
  } else {
    // With no forward store, the lock is taken directly and kept in `lock` until return.
    auto taken = to_provider_result(acquire_target_lock(managed.state_directory));
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }
  // Looked at again under the lock: another run may have resolved it.
  if (!leftover_present(managed, path)) return false;
  // Removal runs while the journal or the lock is still held; both are released when the function
  // returns.
  if (auto removed = remove_leftover(managed, path); !removed) return std::unexpected(std::move(removed.error()));
  return true;
}

}  // namespace vss::wire
