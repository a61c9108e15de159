// The target.lock of a target's state directory or a prefix's control
// directory: an exclusive whole-file lock, refused at once when held.
#pragma once

#include <cstdint>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss {

// A held lock. The lock lasts exactly as long as this object: destroying it
// (or handing it to release_target_lock) unlocks, deregisters and closes.
class TargetLock {
 public:
  TargetLock(TargetLock&&) noexcept = default;
  TargetLock& operator=(TargetLock&& other) noexcept;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock() { release(); }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::uint64_t device() const { return device_; }
  [[nodiscard]] std::uint64_t inode() const { return inode_; }
  // The open lock file (read and write); a holder may write into it.
  [[nodiscard]] int file() const { return file_.get(); }

 private:
  // Only an acquisition makes one, so every TargetLock stands for a held,
  // registered lock (and releasing it deregisters nothing else).
  friend Result<TargetLock> acquire_target_lock(const std::string& control_directory);
  TargetLock(std::string path, std::uint64_t device, std::uint64_t inode, os::UniqueFd file)
      : path_(std::move(path)), device_(device), inode_(inode), file_(std::move(file)) {}
  void release();

  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  os::UniqueFd file_;
};

// Takes control_directory/target.lock: registered in this process first
// ("this process already holds {}"), opened without following a link at the
// control directory or the lock file, required to be a single-link regular
// file, then locked exclusively without waiting ("another process holds {}").
// A refusal leaves the registry as it was and holds nothing.
[[nodiscard]] Result<TargetLock> acquire_target_lock(const std::string& control_directory);

// Success while the directory entry target.lock still names the locked file.
[[nodiscard]] Status verify_prefix_writer_lock(const TargetLock& lock);

// Whether this process holds a TargetLock on the lock file with this device
// and inode, whatever path now leads to it.
[[nodiscard]] bool holds_target_lock_file(std::uint64_t device, std::uint64_t inode);

// Removes a path from the held-lock registry; an unknown path is ignored.
void release_held_lock(const std::string& lock_path);

// Unlocks (a failure is ignored), deregisters and closes. Never fails.
void release_target_lock(TargetLock lock);

}  // namespace vss
