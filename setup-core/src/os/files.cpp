/*
 * Wraps the Linux file calls the rest of the code uses: opening, stat, reading, writing, syncing,
 * truncating, seeking and duplicating descriptors. Each wrapper that makes a system call first
 * passes detail::fault_point, so an armed fault can fail it with a chosen errno before anything
 * happens, and most retry on EINTR. Opens return a UniqueFd that owns the descriptor; open_beneath
 * prefers openat2 with resolve limits and falls back to open_beneath_walk, which opens one
 * component at a time with O_NOFOLLOW. Whole-file reads go through read_regular_file, which bounds
 * the size and notices a file that grows while read. The kernel release is parsed once and cached
 * under a mutex to tell whether syncfs reports writeback errors.
 */
#include "setup_core/os/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "os/fault_point.hpp"

namespace vss::os {
namespace {

// When set, open_beneath skips openat2 and always takes the per-component walk; it changes only
// through force_open_beneath_fallback.
std::atomic<bool> g_force_fallback{false};

// O_CLOEXEC is added to every open so the descriptor is not inherited by a replaced process image,
// and the call is repeated while interrupted; any other failure returns its errno. The fault point
// counts the open as changing a name only when flags hold O_CREAT or O_TMPFILE.
OsResult<UniqueFd> raw_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if (int e = detail::fault_point(Call::open, detail::open_changes_name(flags))) return os_failure(e);
  for (;;) {
    const int fd = ::openat(dirfd, path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_failure(errno);
  }
}

// The per-component walk of open_beneath.
OsResult<UniqueFd> open_beneath_walk(int dirfd, const std::string& relative_path, int flags, mode_t mode) {
  // An empty path names nothing; an absolute one would leave dirfd, so it is refused as a
  // cross-device error, as is any ".." component below.
  if (relative_path.empty()) return os_failure(ENOENT);
  if (relative_path.front() == '/') return os_failure(EXDEV);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every slash and drops empty and "." components: "a//./b/c" yields a, b, c, and a
  // trailing slash as in "a/" leaves just a.
  while (start <= relative_path.size()) {
    std::size_t slash = relative_path.find('/', start);
    if (slash == std::string::npos) slash = relative_path.size();
    std::string part = relative_path.substr(start, slash - start);
    if (part == "..") return os_failure(EXDEV);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  // A path made only of "." and empty components, such as "./.", opens dirfd itself.
  if (parts.empty()) return raw_openat(dirfd, ".", flags | O_NOFOLLOW, mode);
  UniqueFd current;
  int base = dirfd;
  // Every component but the last is opened as an O_PATH directory without following links; current
  // owns the newest one, so the previous descriptor closes as it is replaced, while the caller's
  // dirfd serves only as the first base and is never closed.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = raw_openat(base, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!next) {
      // O_PATH|O_NOFOLLOW stops on a link and reports ENOTDIR; say what it was.
      struct stat st{};
      // Only an ENOTDIR whose entry lstat shows to be a symbolic link becomes ELOOP; if fstatat
      // fails the original error is kept.
      if (next.error() == ENOTDIR && ::fstatat(base, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return os_failure(ELOOP);
      }
      return os_failure(next.error());
    }
    current = std::move(*next);
    base = current.get();
  }
  // The last component gets the caller's flags plus O_NOFOLLOW, so a link there is not followed:
  // the open fails, or with O_PATH the link itself is held.
  return raw_openat(base, parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

void force_open_beneath_fallback(bool on) { g_force_fallback.store(on); }

OsResult<UniqueFd> open_directory(int dirfd, const std::string& path, DirectoryHandle handle, Follow follow) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  // path_only gives an O_PATH handle, usable as a base for later *at calls but not for reading
  // entries; otherwise the directory is opened read-only.
  int flags = O_DIRECTORY | (handle == DirectoryHandle::path_only ? O_PATH : O_RDONLY);
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return raw_openat(dirfd, path.c_str(), flags, 0);
}

// O_NOFOLLOW covers only the last component; links in earlier components are still followed.
OsResult<UniqueFd> open_at(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  return raw_openat(dirfd, path.c_str(), flags | O_NOFOLLOW, mode);
}

OsResult<UniqueFd> open_beneath(int dirfd, const std::string& relative_path, int flags, mode_t mode) {
  if (int e = detail::refuse_nul({relative_path})) return os_failure(e);
  // Added before the branch so the openat2 call and the walk both see the same flags.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (!g_force_fallback.load(std::memory_order_relaxed)) {
    if (int e = detail::fault_point(Call::open, detail::open_changes_name(flags))) return os_failure(e);
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 rejects a nonzero mode unless the open may create, so mode is passed only with
    // O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // The kernel refuses any resolution that leaves dirfd, whether by an absolute path or a ".."
    // climbing out, any symbolic link anywhere on the path, and any magic link such as those under
    // /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, relative_path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
      if (errno != ENOSYS && errno != EPERM) return os_failure(errno);
      break;  // no openat2 here (or a filter forbids it): walk instead
    }
  }
  // Reached when openat2 is forced off, missing or forbidden; the walk passes the fault point
  // again on each open it makes.
  return open_beneath_walk(dirfd, relative_path, flags, mode);
}

OsResult<struct stat> stat_beneath(int dirfd, const std::string& relative_path) {
  if (int e = detail::refuse_nul({relative_path})) return os_failure(e);
  // O_PATH with the O_NOFOLLOW that open_beneath adds holds a last-component
  // link itself, so fstat sees what lstat would.
  auto entry = open_beneath(dirfd, relative_path, O_PATH);
  if (!entry) return os_failure(entry.error());
  // The status describes the entry found, a last-component link included; the O_PATH descriptor
  // closes when entry leaves scope.
  return stat_fd(entry->get());
}

OsResult<UniqueFd> open_without_links(const std::string& path, int flags, mode_t mode) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  // Relative paths, the empty one too, resolve beneath the working directory; an empty path then
  // fails with ENOENT.
  if (path.empty() || path.front() != '/') return open_beneath(AT_FDCWD, path, flags, mode);
  auto root = raw_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
  if (!root) return os_failure(root.error());
  // Leading slashes are stripped so the rest is relative to the opened root: "//etc/x" becomes
  // "etc/x" beneath "/", and "/" alone becomes ".", opening the root itself.
  const std::size_t first = path.find_first_not_of('/');
  return open_beneath(root->get(), first == std::string::npos ? std::string(".") : path.substr(first), flags, mode);
}

OsResult<struct stat> stat_fd(int fd) {
  if (int e = detail::fault_point(Call::stat)) return os_failure(e);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  return st;
}

OsResult<struct stat> stat_at(int dirfd, const std::string& path, Follow follow) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::stat)) return os_failure(e);
  struct stat st{};
  // Follow::no describes a link itself rather than its target.
  if (::fstatat(dirfd, path.c_str(), &st, follow == Follow::no ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return os_failure(errno);
  }
  return st;
}

OsResult<struct statx> statx_at(int dirfd, const std::string& path, Follow follow, unsigned int mask) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::stat)) return os_failure(e);
  struct statx stx{};
  int flags = AT_STATX_SYNC_AS_STAT;
  if (follow == Follow::no) flags |= AT_SYMLINK_NOFOLLOW;
  // An empty path with AT_EMPTY_PATH makes statx describe dirfd itself; AT_STATX_SYNC_AS_STAT
  // keeps plain stat's syncing behaviour.
  if (path.empty()) flags |= AT_EMPTY_PATH;
  if (::statx(dirfd, path.c_str(), flags, mask, &stx) != 0) return os_failure(errno);
  return stx;
}

OsResult<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  if (int e = detail::fault_point(Call::read)) return os_failure(e);
  // The result may be fewer bytes than size, and 0 means end of file; the fault point is passed
  // once, not on each EINTR retry.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_failure(errno);
  }
}

void advise_huge_pages(void* buffer, std::size_t size) {
  // Only whole 2 MiB-aligned spans inside the buffer are advised: a buffer at 0x1000 of 5 MiB
  // gives begin 0x200000 and end 0x400000, one span; a buffer too small for any span gives end not
  // above begin and nothing is advised. A failing madvise is ignored.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(huge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

OsResult<std::string> read_regular_file(int fd, std::size_t max_bytes) {
  auto st = stat_fd(fd);
  if (!st) return os_failure(st.error());
  // Directories give EISDIR, other non-regular files such as FIFOs or devices give EINVAL, and a
  // stated size above max_bytes gives EFBIG before anything is read.
  if (S_ISDIR(st->st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st->st_mode)) return os_failure(EINVAL);
  if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > max_bytes) return os_failure(EFBIG);
  const auto stated = static_cast<std::size_t>(st->st_size);
  std::string bytes;
  bytes.reserve(stated + 1);
  constexpr std::size_t kChunk = 65536;
  std::size_t chunk = 0;
  for (;;) {
    // One byte past the bound proves a file that grew. Up to its stated
    // size and one byte more the file is read into what was reserved; only
    // a file that grew meanwhile is read on in chunks.
    const std::size_t room = max_bytes - bytes.size() + 1;
    // With stated 10 and max_bytes 100, the first pass asks for 11 bytes; a file still 10 long
    // returns 10, the next pass asks for 1 and gets 0, ending the read. Past the stated size, 64
    // KiB chunks follow, each capped by room, so at most max_bytes + 1 bytes are ever held.
    chunk = std::min(bytes.size() <= stated ? stated + 1 - bytes.size() : kChunk, room);
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + chunk);
    auto got = read_some(fd, bytes.data() + old_size, chunk);
    if (!got) return os_failure(got.error());
    // Shrinks back to what arrived, so unfilled room never shows as zero bytes.
    bytes.resize(old_size + *got);
    if (*got == 0) return bytes;
    // Holding max_bytes + 1 bytes proves the file exceeds the bound, even if it was smaller when
    // stated.
    if (bytes.size() > max_bytes) return os_failure(EFBIG);
  }
}

OsResult<std::string> read_file_bounded(int dirfd, const std::string& path, std::size_t max_bytes,
                                        Follow follow) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  // Follow::yes opens through a final link, Follow::no uses open_at, which refuses one. O_NONBLOCK
  // keeps a FIFO from blocking the open; read_regular_file then refuses it as not regular.
  auto fd = follow == Follow::yes ? raw_openat(dirfd, path.c_str(), O_RDONLY | O_NONBLOCK, 0)
                                  : open_at(dirfd, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return os_failure(fd.error());
  return read_regular_file(fd->get(), max_bytes);
}

OsResult<std::string> read_file_without_links(const std::string& path, std::size_t max_bytes) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  // Any link anywhere on the path is refused, absolute paths included.
  auto fd = open_without_links(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return os_failure(fd.error());
  return read_regular_file(fd->get(), max_bytes);
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The fault point is passed before each write attempt, retries after EINTR and after a short
    // write included.
    if (int e = detail::fault_point(Call::write)) return os_failure(e);
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A write that takes nothing would loop forever, so it is reported as EIO.
    if (put == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

OsStatus sync_fd(int fd) {
  if (int e = detail::fault_point(Call::fsync)) return os_failure(e);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

// syncfs flushes the whole file system holding fd; whether its result reflects writeback errors
// depends on the kernel, see sync_filesystem_reports_errors.
OsStatus sync_filesystem(int fd) {
  if (int e = detail::fault_point(Call::fsync)) return os_failure(e);
  while (::syncfs(fd) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

namespace {

// Guards both values below; g_sync_reports caches the answer and is empty until the first query or
// after an override.
std::mutex g_release_mutex;
std::optional<std::string> g_release_override;
std::optional<bool> g_sync_reports;

// syncfs has returned the file system's writeback errors since Linux 5.8;
// before that it returned 0 whatever happened. A release reads
// "MAJOR.MINOR" followed by anything.
bool syncfs_reports_errors_from(std::string_view release) {
  const char* const end = release.data() + release.size();
  unsigned major = 0;
  unsigned minor = 0;
  const auto first = std::from_chars(release.data(), end, major);
  // A release with no dot after the major number, such as "6", or with unparsable numbers, counts
  // as not reporting; "5.8.0" and "5.10" give true, "5.4.0" and "4.19" false.
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != '.') return false;
  const auto second = std::from_chars(first.ptr + 1, end, minor);
  if (second.ec != std::errc()) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

}  // namespace

bool sync_filesystem_reports_errors() {
  std::lock_guard guard(g_release_mutex);
  // The release is read once per override; a failing uname leaves release empty, so false is
  // cached.
  if (!g_sync_reports) {
    std::optional<std::string> release = g_release_override;
    if (!release) {
      struct utsname names{};
      if (::uname(&names) == 0) release = std::string(names.release);
    }
    g_sync_reports = release && syncfs_reports_errors_from(*release);
  }
  return *g_sync_reports;
}

// Clearing the cache makes the next query use the new release, or uname again when release is
// empty.
void override_kernel_release(std::optional<std::string> release) {
  std::lock_guard guard(g_release_mutex);
  g_release_override = std::move(release);
  g_sync_reports.reset();
}

OsStatus change_mode_fd(int fd, mode_t mode) {
  if (int e = detail::fault_point(Call::fchmod)) return os_failure(e);
  if (::fchmod(fd, mode) != 0) return os_failure(errno);
  return {};
}

OsStatus truncate_fd(int fd, std::uint64_t length) {
  if (int e = detail::fault_point(Call::ftruncate)) return os_failure(e);
  // Retried on EINTR; the fault point is passed once.
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

OsResult<std::uint64_t> seek_fd(int fd, std::int64_t offset, int whence) {
  if (int e = detail::fault_point(Call::seek)) return os_failure(e);
  // The result is the new offset measured from the start of the file.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (at < 0) return os_failure(errno);
  return static_cast<std::uint64_t>(at);
}

OsResult<UniqueFd> duplicate_fd(int fd, int lowest) {
  if (int e = detail::fault_point(Call::dup)) return os_failure(e);
  // The copy takes the lowest free descriptor number not below lowest and is closed on exec.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return os_failure(errno);
  return UniqueFd(copy);
}

}  // namespace vss::os
