// The prefix writer lock: `target.lock` in the prefix's `.kelvo-software`,
// held for the whole of every change to a prefix. Taken without waiting;
// the prefix and metadata directories it was taken on are remembered by
// device and inode so that every later step can check they did not move.
#pragma once

#include <string>

#include "setup_core/error.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

struct PrefixWriterLock {
  std::string prefix;
  TargetLock lock;
  Identity prefix_identity;
  Identity metadata_identity;
};

// Creates `.kelvo-software` in the existing prefix when missing (mode 0755
// whatever the umask, the prefix synced after it), refuses one holding
// anything but the store's files, and takes its target.lock; a lock held by
// another process is refused at once. After the lock is taken both
// directories must still be the ones first opened. Every failure after the
// lock was taken releases it; no handle stays open.
[[nodiscard]] Result<PrefixWriterLock> open_software_metadata_dir(const std::string& prefix_path);

// Unlocks (a failure is ignored: closing releases it anyway), deregisters
// and closes. Never fails.
void release_prefix_writer_lock(PrefixWriterLock lock);

// The prefix path and its `.kelvo-software` (never through a link) are
// still the directories the lock was taken on, the metadata directory holds
// only the store's files, and target.lock is still the held file.
[[nodiscard]] Status recheck_locked_prefix(const PrefixWriterLock& lock);

}  // namespace vss::software
