// Opening, inspecting, reading and writing files through descriptors. Every
// descriptor opened here carries O_CLOEXEC; every call retries EINTR. A path
// holding a zero byte fails with EINVAL before any system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/os/result.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::os {

enum class Follow : bool { no = false, yes = true };

// How a directory is held: path_only (O_PATH) serves only as a base for *_at
// calls and fstat; readable (O_RDONLY) can also be listed and synced.
enum class DirectoryHandle : bool { path_only = false, readable = true };

// Opens a directory (absolute path, or relative to dirfd). With Follow::no a
// symbolic link as the last component fails with ELOOP or ENOTDIR; earlier
// components resolve as the kernel resolves them.
[[nodiscard]] OsResult<UniqueFd> open_directory(int dirfd, const std::string& path, DirectoryHandle handle,
                                                Follow follow = Follow::yes);

// openat with O_NOFOLLOW|O_CLOEXEC always added: a symbolic link as the last
// component fails with ELOOP (with O_PATH the link itself is opened instead).
// Earlier components resolve as the kernel resolves them, so pass a single
// name beneath a trusted handle, or use open_beneath.
[[nodiscard]] OsResult<UniqueFd> open_at(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Opens relative_path beneath dirfd and never outside it: no symbolic link at
// any component, no absolute path, no escape by ".." (openat2 RESOLVE_BENEATH
// with RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS; where the kernel lacks
// openat2, a walk one O_NOFOLLOW component at a time, which refuses every
// ".."). A link fails with ELOOP, an escape with EXDEV. O_NOFOLLOW|O_CLOEXEC
// are always added.
[[nodiscard]] OsResult<UniqueFd> open_beneath(int dirfd, const std::string& relative_path, int flags,
                                              mode_t mode = 0);

// Test seam: forces open_beneath onto its per-component walk.
void force_open_beneath_fallback(bool on);

// The metadata of relative_path beneath dirfd, reached as open_beneath
// reaches it: a symbolic link as the last component is inspected as itself;
// a link at an earlier component fails with ELOOP, an escape with EXDEV.
[[nodiscard]] OsResult<struct stat> stat_beneath(int dirfd, const std::string& relative_path);

// Opens path (absolute, or relative to the working directory) with no
// symbolic link at any component and no escape by "..": open_beneath of "/"
// (or of the working directory). Paths built on a canonical target have no
// link above the target, so each file below it is reached as if beneath a
// handle to the target.
[[nodiscard]] OsResult<UniqueFd> open_without_links(const std::string& path, int flags, mode_t mode = 0);

// fstat of an open descriptor (O_PATH handles included).
[[nodiscard]] OsResult<struct stat> stat_fd(int fd);
// fstatat relative to dirfd; Follow::no inspects a link itself.
[[nodiscard]] OsResult<struct stat> stat_at(int dirfd, const std::string& path, Follow follow);
// statx relative to dirfd (mask: the STATX_* fields wanted); an empty path
// inspects dirfd itself.
[[nodiscard]] OsResult<struct statx> statx_at(int dirfd, const std::string& path, Follow follow,
                                              unsigned int mask);

// Reads up to size bytes; 0 means end of file. A non-blocking descriptor with
// nothing to read fails with EAGAIN rather than waiting.
[[nodiscard]] OsResult<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Asks the kernel to back a large buffer with huge pages, so that filling it
// takes a few page faults rather than one per 4 KiB. Best effort: a refusal
// changes nothing but speed.
void advise_huge_pages(void* buffer, std::size_t size);

// Reads a whole regular file from its current offset, at most max_bytes.
// Refuses without reading: a directory (EISDIR), any other non-regular file
// (EINVAL: FIFOs, sockets and devices never block or stream), a size above
// the bound (EFBIG). A file that grows past the bound while read fails with
// EFBIG after reading at most max_bytes + 1 bytes.
[[nodiscard]] OsResult<std::string> read_regular_file(int fd, std::size_t max_bytes);

// Opens path beneath dirfd with O_RDONLY|O_NONBLOCK|O_CLOEXEC (and O_NOFOLLOW
// unless follow is yes) and reads it with read_regular_file: for files a
// caller or a target can reach.
[[nodiscard]] OsResult<std::string> read_file_bounded(int dirfd, const std::string& path,
                                                      std::size_t max_bytes, Follow follow = Follow::no);

// Opens path with open_without_links (O_RDONLY|O_NONBLOCK) and reads it with
// read_regular_file: for the records and files of a target, reached by a
// path built on its canonical path. A link at any component fails with ELOOP.
[[nodiscard]] OsResult<std::string> read_file_without_links(const std::string& path, std::size_t max_bytes);

// Writes every byte (short writes continued).
[[nodiscard]] OsStatus write_all(int fd, std::string_view bytes);
// Syncs data and metadata.
[[nodiscard]] OsStatus sync_fd(int fd);
// syncfs: makes every file and directory of the filesystem that holds fd
// durable in one call, so a batch of thousands of new files costs one flush
// instead of one per file and directory. Fails with the first writeback
// error the filesystem recorded since fd was opened, but only where
// sync_filesystem_reports_errors() holds; elsewhere it succeeds whatever
// writeback failed.
[[nodiscard]] OsStatus sync_filesystem(int fd);
// Whether sync_filesystem reports writeback errors: Linux does so from 5.8
// on. Decided once per run from the kernel's release (uname); a release
// that cannot be read or parsed counts as not reporting them.
[[nodiscard]] bool sync_filesystem_reports_errors();
// Test seam: decides sync_filesystem_reports_errors() anew from this
// release text instead of the kernel's (nullopt: the kernel's again).
void override_kernel_release(std::optional<std::string> release);
[[nodiscard]] OsStatus change_mode_fd(int fd, mode_t mode);
[[nodiscard]] OsStatus truncate_fd(int fd, std::uint64_t length);
// lseek; returns the new offset.
[[nodiscard]] OsResult<std::uint64_t> seek_fd(int fd, std::int64_t offset, int whence);
// F_DUPFD_CLOEXEC: an independent owner of the same open file (shared offset),
// numbered lowest or above (3 keeps a copy off the standard streams).
[[nodiscard]] OsResult<UniqueFd> duplicate_fd(int fd, int lowest = 0);

}  // namespace vss::os
