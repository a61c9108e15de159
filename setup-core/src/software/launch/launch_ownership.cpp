/*
 * Checks, before a launch, that the bin directory, each non-link entry of the installed set and
 * the executable are owned by the effective user or by root and are writable by neither group nor
 * others. Each stamped entry is found again by name, without following links, and must still carry
 * the recorded device and inode. The checks run in the order directory, entries, executable, and
 * the first failure is returned as the store error.
 */
#include "setup_core/software/launch/launch_ownership.hpp"

#include <sys/stat.h>

#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

// Only the group and other write bits are refused; the owner may write.
constexpr std::uint32_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Mode 0755 owned by the caller or by root passes; 0775 or 0757 fails whoever owns it.
bool owned_safely(uid_t owner, std::uint32_t mode, uid_t effective_user) {
  return (owner == effective_user || owner == 0) && (mode & kWritableByOthers) == 0;
}

Status check_stamped_entry(int bin, const NamedStamp& entry, uid_t effective_user) {
  auto found = os::stat_at(bin, entry.name, os::Follow::no);
  if (!found) return std::unexpected(software_store_error_from_os(found.error()));
  // A different device or inode means another file now stands at that name, so the set no longer
  // matches what was installed.
  if (static_cast<std::uint64_t>(found->st_dev) != entry.stamp.device ||
      static_cast<std::uint64_t>(found->st_ino) != entry.stamp.inode) {
    return store_error();
  }
  // The 07777 mask drops the file type bits, leaving permission, setuid, setgid and sticky bits
  // for the test.
  if (!owned_safely(found->st_uid, static_cast<std::uint32_t>(found->st_mode & 07777), effective_user)) {
    return store_error();
  }
  return {};
}

}  // namespace

Status check_launch_ownership(int bin, const InstalledCommand& installed, uid_t effective_user) {
  auto directory = os::stat_fd(bin);
  if (!directory) return std::unexpected(software_store_error_from_os(directory.error()));
  if (!owned_safely(directory->st_uid, static_cast<std::uint32_t>(directory->st_mode & 07777), effective_user)) {
    return store_error();
  }
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const NamedStamp& entry = installed.entries[index];
    // A link is the switch's own pointer; what it leads to is the executable.
    if (entry.stamp.link) continue;
    if (auto checked = check_stamped_entry(bin, entry, effective_user); !checked) return checked;
  }
  // The executable's owner and mode come from the installed record, not from a status taken here.
  if (!owned_safely(installed.executable.owner, installed.executable.mode, effective_user)) {
    return store_error();
  }
  return {};
}

}  // namespace vss::software
