/*
 * Stamps directory entries by identity, size, mode and content, and reads payload files in a way
 * that notices change during the read. observe_exposure walks a relative path one directory at a
 * time without links, opens the file, hashes it within a size and time budget, and confirms by a
 * second stat and a fresh open by name that the same unchanged file was read. file_stamp uses it
 * for regular files, reads link targets, and marks directories and special files without reading
 * them; same_stamp compares two stamps. Failed checks use one distinct exposure error that
 * is_exposure_error recognizes.
 */
#include "setup_core/software/exposure/file_stamp.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

// One buffer, reused for the whole file: memory stays flat whatever its size,
// and blocks this large keep the system calls off the hashing's path.
constexpr std::size_t kReadBlock = 128 * 1024;

std::unexpected<IoError> exposure_failure() { return std::unexpected(exposure_error()); }

// The directory components and the file name of a payload path, or nothing
// when the path is not a relative path of normal names.
struct SplitPath {
  std::vector<std::string> directories;
  std::string name;
};

// Empty components and "." after the first name are dropped; a leading "." or any ".." refuses the
// path: "a//b/./c" splits into directories a, b and name c, "a/" into name a, "./a" into nothing.
std::optional<SplitPath> split_payload_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (component == "..") return std::nullopt;
    components.emplace_back(component);
  }
  if (components.empty()) return std::nullopt;
  SplitPath split;
  split.name = std::move(components.back());
  components.pop_back();
  split.directories = std::move(components);
  return split;
}

bool same_file_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads the open file to its end within the budget, never past its first
// size; the content digest of what was read.
IoResult<std::string> digest_stable_file(int file, const struct stat& first) {
  // The first stat's size is the only length accepted: reading past it or ending short of it
  // fails, as does exceeding kExposureReadBudgetNanoseconds, checked before each read.
  const auto size = static_cast<std::uint64_t>(first.st_size);
  std::unique_ptr<char[]> buffer(new char[kReadBlock]);
  Sha256 hash;
  std::uint64_t total = 0;
  const std::int64_t started = os::monotonic_nanoseconds();
  for (;;) {
    if (os::monotonic_nanoseconds() - started > kExposureReadBudgetNanoseconds) return exposure_failure();
    auto got = os::read_some(file, buffer.get(), kReadBlock);
    if (!got) return std::unexpected(io_error_from_os(got.error()));
    if (*got == 0) break;
    total += *got;
    if (total > size) return exposure_failure();
    hash.update(buffer.get(), *got);
  }
  if (total != size) return exposure_failure();
  return format_content_digest(hash.finish());
}

}  // namespace

IoError exposure_error() { return IoError{IoErrorKind::invalid_data, 0, std::string(kExposureErrorText)}; }

bool is_exposure_error(const IoError& error) {
  return error.kind == IoErrorKind::invalid_data && error.os_error == 0 && error.text == kExposureErrorText;
}

bool same_modification_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Opens a directory component as an O_PATH handle beneath directory, with no link anywhere on the
// way.
os::OsResult<os::UniqueFd> open_read_at(int directory, const std::string& name) {
  return os::open_beneath(directory, name, O_PATH | O_DIRECTORY);
}

IoResult<ObservedPayload> observe_exposure(int directory, std::string_view relative_path) {
  // Working on a copy leaves the caller's descriptor alone; with lowest 3 the copy never takes
  // descriptor 0, 1 or 2.
  auto current = os::duplicate_fd(directory, 3);
  if (!current) return std::unexpected(io_error_from_os(current.error()));
  const std::optional<SplitPath> split = split_payload_path(relative_path);
  if (!split) return exposure_failure();
  for (const std::string& component : split->directories) {
    auto next = open_read_at(current->get(), component);
    if (!next) return std::unexpected(io_error_from_os(next.error()));
    *current = std::move(*next);
    auto status = os::stat_fd(current->get());
    if (!status) return std::unexpected(io_error_from_os(status.error()));
    if (!S_ISDIR(status->st_mode)) return exposure_failure();
  }
  // Non-blocking, so a FIFO in the payload's place opens at once and is then
  // refused as not regular.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  auto file = os::open_beneath(current->get(), split->name, kFlags);
  if (!file) return std::unexpected(io_error_from_os(file.error()));
  auto first = os::stat_fd(file->get());
  if (!first) return std::unexpected(io_error_from_os(first.error()));
  // A size above kExposurePayloadLimit fails before any byte is hashed.
  if (!S_ISREG(first->st_mode) || static_cast<std::uint64_t>(first->st_size) > kExposurePayloadLimit) {
    return exposure_failure();
  }
  auto digest = digest_stable_file(file->get(), *first);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto second = os::stat_fd(file->get());
  if (!second) return std::unexpected(io_error_from_os(second.error()));
  // Reopening the name shows whether it still leads to the hashed file; the new descriptor serves
  // only its stat and is closed at once.
  auto again = os::open_beneath(current->get(), split->name, kFlags);
  if (!again) return std::unexpected(io_error_from_os(again.error()));
  auto third = os::stat_fd(again->get());
  if (!third) return std::unexpected(io_error_from_os(third.error()));
  again->reset();
  // The open file must keep its size and modification time through hashing, and the name must
  // still reach the same device and inode with that size and time.
  if (second->st_size != first->st_size || !same_modification_time(*first, *second)) return exposure_failure();
  if (!same_file_object(*first, *third) || third->st_size != first->st_size ||
      !same_modification_time(*first, *third)) {
    return exposure_failure();
  }
  // The caller gets the directory holding the payload, the open payload and its digest.
  return ObservedPayload{std::move(*current), std::move(*file), std::move(*digest)};
}

Result<std::optional<PrefixStamp>> file_stamp(int directory, const std::string& name, std::uint64_t cap) {
  // The metadata calls take the name as a path; one that is not a single
  // name could reach outside the directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return store_error();
  }
  // An absent name gives an empty stamp, not an error.
  auto first = os::stat_at(directory, name, os::Follow::no);
  if (!first) {
    if (first.error() == ENOENT) return std::optional<PrefixStamp>();
    return std::unexpected(software_store_error_from_os(first.error()));
  }
  const bool is_directory = S_ISDIR(first->st_mode);
  const bool link = S_ISLNK(first->st_mode);
  const bool special = !is_directory && !link && !S_ISREG(first->st_mode);
  const bool unread = is_directory || special;
  // Only files and links are bounded by cap; a link's size is the length of its target.
  if (!unread && static_cast<std::uint64_t>(first->st_size) > cap) return store_error();
  std::string content;
  if (is_directory) {
    content = std::string(kDirectoryStampContent);
  } else if (special) {
    content = std::string(kSpecialStampContent);
  } else if (link) {
    auto target = os::read_link_at(directory, name);
    if (!target) return std::unexpected(software_store_error_from_os(target.error()));
    // A link target must be valid UTF-8 to become stamp content.
    if (!text::is_valid_utf8(*target)) return store_error();
    content = std::move(*target);
  } else {
    // A regular file is hashed through observe_exposure, with name as a one-component path.
    auto observed = observe_exposure(directory, name);
    if (!observed) return std::unexpected(exposure_to_store_error(observed.error()));
    content = std::move(observed->digest);
  }
  auto second = os::stat_at(directory, name, os::Follow::no);
  if (!second) return std::unexpected(software_store_error_from_os(second.error()));
  // A second lstat must match the first in identity, size, mode and time, else the entry changed
  // while stamped.
  if (second->st_size != first->st_size || !same_file_object(*first, *second) ||
      second->st_mode != first->st_mode || !same_modification_time(*first, *second)) {
    return store_error();
  }
  // Directories and special files get length 0; mode keeps only permission, set-id and sticky
  // bits.
  return PrefixStamp{static_cast<std::uint64_t>(first->st_dev),
                     static_cast<std::uint64_t>(first->st_ino),
                     unread ? 0 : static_cast<std::uint64_t>(first->st_size),
                     static_cast<std::uint32_t>(first->st_mode & 07777),
                     link,
                     std::move(content)};
}

bool same_stamp(const PrefixStamp& a, const PrefixStamp& b) {
  if (a.link != b.link || a.mode != b.mode || a.length != b.length || a.content != b.content) return false;
  // A directory or special entry is stamped without being read: only its
  // identity tells one from another.
  const bool unread = !a.link && (a.content == kDirectoryStampContent || a.content == kSpecialStampContent);
  return !unread || (a.device == b.device && a.inode == b.inode);
}

// Stops at the first failing name; names absent from bin keep an empty stamp.
Result<std::vector<SnapshotEntry>> stamp_bin_entries(int bin, const std::vector<std::string>& names) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    auto stamp = file_stamp(bin, name, kExposurePayloadLimit);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    entries.emplace_back(name, std::move(*stamp));
  }
  return entries;
}

// Carries the OS error and text of an exposure failure into the store error.
RuntimeError exposure_to_store_error(const IoError& error) {
  return store::software_store_error(ErrorCause{error.os_error, error.text});
}

}  // namespace vss::software
