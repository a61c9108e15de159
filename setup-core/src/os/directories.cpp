/*
 * Thin wrappers over Linux name and directory system calls, plus tree removal, directory listing
 * and path resolution built on them. Most wrappers refuse strings containing NUL and pass through
 * a fault point, so tests can inject an error number before the real call; failures carry the
 * errno value. Listing parses raw getdents64 records into a PartialListing, which keeps the names
 * gathered before an error. The other listing functions reduce that to plain success or failure.
 */
#include "setup_core/os/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "os/fault_point.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::os {

OsStatus make_directory_at(int dirfd, const std::string& path, mode_t mode) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::mkdir)) return os_failure(e);
  if (::mkdirat(dirfd, path.c_str(), mode) != 0) return os_failure(errno);
  return {};
}

// Works like mkdir -p: it tries the full path first and recurses on the parent only on ENOENT.
// Example: for "a/b/c/" trimmed to "a/b/c", where only a exists, mkdir of a/b/c fails with ENOENT,
// the recursion makes a/b, then a/b/c is made.
OsStatus make_directory_chain(const std::string& path, mode_t mode) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return os_failure(ENOENT);
  auto made = make_directory_at(kWorkingDirectory, trimmed, mode);
  if (made) return {};
  if (made.error() == EEXIST) {
    auto st = stat_at(kWorkingDirectory, trimmed, Follow::yes);
    // An existing directory counts as success, while an existing non-directory stays EEXIST.
    if (st && S_ISDIR(st->st_mode)) return {};
    return os_failure(EEXIST);
  }
  if (made.error() != ENOENT) return made;
  const std::size_t slash = trimmed.find_last_of('/');
  // A single relative name or a child of the root has no parent left to create, so the original
  // ENOENT is returned.
  if (slash == std::string::npos || slash == 0) return made;
  if (auto parent = make_directory_chain(trimmed.substr(0, slash), mode); !parent) return parent;
  made = make_directory_at(kWorkingDirectory, trimmed, mode);
  if (!made && made.error() == EEXIST) {
    // Another process made it in between.
    auto st = stat_at(kWorkingDirectory, trimmed, Follow::yes);
    if (st && S_ISDIR(st->st_mode)) return {};
  }
  return made;
}

OsStatus unlink_at(int dirfd, const std::string& path, bool remove_directory) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::unlink)) return os_failure(e);
  if (::unlinkat(dirfd, path.c_str(), remove_directory ? AT_REMOVEDIR : 0) != 0) return os_failure(errno);
  return {};
}

OsStatus rename_at(int from_dirfd, const std::string& from, int to_dirfd, const std::string& to) {
  if (int e = detail::refuse_nul({from, to})) return os_failure(e);
  if (int e = detail::fault_point(Call::rename)) return os_failure(e);
  if (::renameat(from_dirfd, from.c_str(), to_dirfd, to.c_str()) != 0) return os_failure(errno);
  return {};
}

OsStatus rename_at_noreplace(int from_dirfd, const std::string& from, int to_dirfd, const std::string& to) {
  if (int e = detail::refuse_nul({from, to})) return os_failure(e);
  if (int e = detail::fault_point(Call::rename)) return os_failure(e);
  // RENAME_NOREPLACE fails with EEXIST when the destination exists instead of replacing it.
  if (::renameat2(from_dirfd, from.c_str(), to_dirfd, to.c_str(), RENAME_NOREPLACE) != 0) {
    return os_failure(errno);
  }
  return {};
}

OsStatus exchange_at(int dirfd_a, const std::string& a, int dirfd_b, const std::string& b) {
  if (int e = detail::refuse_nul({a, b})) return os_failure(e);
  if (int e = detail::fault_point(Call::rename)) return os_failure(e);
  // RENAME_EXCHANGE swaps both names in one step, so both entries must already exist.
  if (::renameat2(dirfd_a, a.c_str(), dirfd_b, b.c_str(), RENAME_EXCHANGE) != 0) return os_failure(errno);
  return {};
}

OsStatus symlink_at(const std::string& link_target, int dirfd, const std::string& path) {
  if (int e = detail::refuse_nul({link_target, path})) return os_failure(e);
  if (int e = detail::fault_point(Call::symlink)) return os_failure(e);
  if (::symlinkat(link_target.c_str(), dirfd, path.c_str()) != 0) return os_failure(errno);
  return {};
}

OsResult<std::string> read_link_at(int dirfd, const std::string& path) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::readlink)) return os_failure(e);
  // readlinkat truncates silently, so the buffer starts at 256 bytes and doubles until the result
  // is shorter than it. Example: a 300-byte target fills 256, then reads as 300 from 512.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dirfd, path.c_str(), buffer.data(), buffer.size());
    if (got < 0) return os_failure(errno);
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    // Filled the buffer: the target may be longer.
    buffer.resize(buffer.size() * 2);
  }
}

OsStatus remove_tree_at(int dirfd, const std::string& name) {
  if (int e = detail::refuse_nul({name})) return os_failure(e);
  // Not following links means a symlink to a directory is unlinked itself, never descended into.
  auto st = stat_at(dirfd, name, Follow::no);
  // A name that is already gone counts as removed, at the top and at every level below.
  if (!st) return st.error() == ENOENT ? OsStatus{} : os_failure(st.error());
  if (!S_ISDIR(st->st_mode)) {
    auto removed = unlink_at(dirfd, name);
    if (!removed && removed.error() != ENOENT) return removed;
    return {};
  }
  auto dir = open_at(dirfd, name, O_RDONLY | O_DIRECTORY);
  if (!dir) return os_failure(dir.error());
  auto entries = list_directory(dir->get());
  if (!entries) return os_failure(entries.error());
  for (const DirectoryEntry& entry : *entries) {
    if (auto removed = remove_tree_at(dir->get(), entry.name); !removed) return removed;
  }
  // Children are removed first, so the now-empty directory can go with AT_REMOVEDIR.
  auto removed = unlink_at(dirfd, name, true);
  if (!removed && removed.error() != ENOENT) return removed;
  return {};
}

namespace {

// Lists until the end, a failure, or more than max_entries names (E2BIG).
PartialListing list_directory_limited(int dirfd, std::size_t max_entries) {
  // On failure the listing still holds the entries gathered before it, which
  // list_directory_partial passes on.
  PartialListing listing;
  // A handle of its own, so the caller's offset (and an O_PATH handle) do not matter.
  auto dir = open_at(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (!dir) {
    listing.error = dir.error();
    return listing;
  }
  constexpr std::size_t kBufferSize = 32768;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    if (int e = detail::fault_point(Call::list)) {
      listing.error = e;
      return listing;
    }
    const long got = ::syscall(SYS_getdents64, dir->get(), buffer.get(), kBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      listing.error = errno;
      return listing;
    }
    // A zero-byte read marks the end of the directory; until then each read refills the same 32
    // KiB buffer.
    if (got == 0) return listing;
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(got)) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      const char* record = buffer.get() + offset;
      std::uint16_t record_length = 0;
      std::memcpy(&record_length, record + 16, sizeof record_length);
      // A record must hold its header and stay inside what was read.
      if (record_length <= 19 || record_length > static_cast<std::size_t>(got) - offset) {
        listing.error = EIO;
        return listing;
      }
      const auto type = static_cast<unsigned char>(record[18]);
      const char* name = record + 19;
      // Names are NUL-padded inside the record, and strnlen bounds the search so a name without a
      // terminator stops at the record's end.
      const std::size_t name_length = ::strnlen(name, record_length - 19);
      std::string entry_name(name, name_length);
      // "." and ".." are skipped and never count toward max_entries.
      if (entry_name != "." && entry_name != "..") {
        // The limit is checked before adding, so exactly max_entries names succeed. Example: with
        // a limit of 2 and three names, two entries are kept and E2BIG follows.
        if (listing.entries.size() == max_entries) {
          listing.error = E2BIG;
          return listing;
        }
        listing.entries.push_back({std::move(entry_name), type});
      }
      offset += record_length;
    }
  }
}

}  // namespace

PartialListing list_directory_partial(int dirfd) {
  // With the size_t maximum as the limit, E2BIG cannot come from the count.
  return list_directory_limited(dirfd, std::numeric_limits<std::size_t>::max());
}

OsResult<std::vector<DirectoryEntry>> list_directory_at_most(int dirfd, std::size_t max_entries) {
  PartialListing listing = list_directory_limited(dirfd, max_entries);
  // Any error, E2BIG included, discards the entries gathered so far.
  if (listing.error != 0) return os_failure(listing.error);
  return std::move(listing.entries);
}

OsResult<std::vector<DirectoryEntry>> list_directory(int dirfd) {
  PartialListing listing = list_directory_partial(dirfd);
  if (listing.error != 0) return os_failure(listing.error);
  return std::move(listing.entries);
}

OsResult<std::vector<DirectoryEntry>> list_directory_sorted(int dirfd) {
  auto entries = list_directory(dirfd);
  if (!entries) return entries;
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

OsResult<std::string> canonicalize(const std::string& path) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::canonicalize)) return os_failure(e);
  // realpath with a null buffer allocates the result, which the unique_ptr frees with std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return os_failure(errno);
  return std::string(resolved.get());
}

namespace {

constexpr int kMaxLinksFollowed = 40;

// Pushes the components of `text` in front of `pending`, in order.
void push_front_components(std::deque<std::string>& pending, std::string_view text) {
  // Empty pieces from leading, trailing or repeated slashes are dropped. Example: "/x//y/" puts
  // "x" then "y" ahead of whatever was already pending.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

// Resolves like realpath but accepts a missing tail: after the first missing component, the
// remaining ones are appended as text, and ".." removes them. Example: for "/a/m/../b" with /a
// present and m absent, m sets missing to 1, ".." drops it back to 0, and b is looked up for real.
OsResult<std::string> resolve_path(const std::string& path) {
  if (int e = detail::refuse_nul({path})) return os_failure(e);
  if (int e = detail::fault_point(Call::canonicalize)) return os_failure(e);
  if (path.empty()) return os_failure(ENOENT);
  // `resolved` holds no link, so taking its last component back is going to
  // the parent; `missing` counts its final components that do not exist,
  // which are kept as written and never looked up.
  std::string resolved;
  std::size_t missing = 0;
  if (path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> working(::realpath(".", nullptr), &std::free);
    if (!working) return os_failure(errno);
    resolved = working.get();
    // An empty string stands for the root, so a component joins as "/name" rather than "//name".
    if (resolved == "/") resolved.clear();
  }
  std::deque<std::string> pending;
  push_front_components(pending, path);
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      // Example: "/a" loses everything from its last "/" at index 0 and becomes empty, the root;
      // ".." at the root stays there.
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      if (missing > 0) --missing;
      continue;
    }
    const std::string candidate = resolved + "/" + component;
    if (missing > 0) {
      resolved = candidate;
      ++missing;
      continue;
    }
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return os_failure(errno);
      resolved = candidate;
      missing = 1;
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      // A non-directory with components still pending cannot be walked through, so the result is
      // ENOTDIR.
      if (!S_ISDIR(status.st_mode) && !pending.empty()) return os_failure(ENOTDIR);
      resolved = candidate;
      continue;
    }
    // At most 40 links are followed across the whole walk, not per component.
    if (++links > kMaxLinksFollowed) return os_failure(ELOOP);
    // A link's text is shorter than PATH_MAX; a full buffer means it is not.
    std::string target(PATH_MAX, '\0');
    const ssize_t got = ::readlink(candidate.c_str(), target.data(), target.size());
    if (got < 0) return os_failure(errno);
    if (static_cast<std::size_t>(got) >= target.size()) return os_failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(got));
    // An absolute target restarts from the root. A relative one resolves against the link's
    // directory, since the link's own name was never added to resolved.
    if (target.starts_with('/')) resolved.clear();
    push_front_components(pending, target);
  }
  // Only the root leaves resolved empty, so it is returned as "/".
  if (resolved.empty()) return std::string("/");
  return resolved;
}

}  // namespace vss::os
