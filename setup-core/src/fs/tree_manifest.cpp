#include "setup_core/fs/tree_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr auto kUnreadable = RuntimeErrorKind::state_unavailable;
constexpr int kRetryAttempts = 8;

// The pause before attempt number `attempt` (0-based) of a tree entry: none,
// then a yield, then 1 ms sleeps.
void pause_before_attempt(int attempt) {
  if (attempt == 1) {
    os::yield_processor();
  } else if (attempt > 1) {
    os::sleep_milliseconds(1);
  }
}

// An entry of a walk: a name beneath an open directory, and its texts.
struct EntryRef {
  int dirfd;
  const std::string& name;
  const std::string& display;  // the full path for messages
};

// stat_with_retry: the entry's metadata, nullopt when it is gone.
Result<std::optional<struct stat>> stat_with_retry(const EntryRef& entry) {
  int last_error = 0;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    pause_before_attempt(attempt);
    auto st = os::stat_at(entry.dirfd, entry.name, os::Follow::no);
    if (st) return std::optional<struct stat>(*st);
    if (st.error() == ENOENT) return std::optional<struct stat>();
    last_error = st.error();
  }
  return os::fail_with_os_error(kUnreadable, "cannot stat " + lossy_utf8(entry.display), last_error);
}

// Every file is read through a buffer of this size; a walk keeps one for
// all its files.
constexpr std::size_t kReadChunk = 65536;

std::unique_ptr<char[]> read_buffer() { return std::make_unique_for_overwrite<char[]>(kReadChunk); }

// The digest of the regular file open at fd, whose size was bound when it
// was opened. More bytes than that means the file is growing; the read stops
// there instead of following it.
Result<std::string> digest_regular_file(int fd, std::uint64_t bound, const std::string& display, char* buffer) {
  Sha256 hasher;
  std::uint64_t total = 0;
  for (;;) {
    auto got = os::read_some(fd, buffer, kReadChunk);
    if (!got) return os::fail_with_os_error(kUnreadable, "cannot read " + lossy_utf8(display), got.error());
    if (*got == 0) break;
    total += *got;
    if (total > bound) return os::fail_with_os_error(kUnreadable, "cannot read " + lossy_utf8(display), EFBIG);
    hasher.update(buffer, *got);
  }
  return format_content_digest(hasher.finish());
}

// The digest of a file opened (or failed to open) by the caller.
Result<std::string> digest_opened_file(os::OsResult<os::UniqueFd> file, const std::string& display, char* buffer) {
  if (!file) return os::fail_with_os_error(kUnreadable, "cannot open " + lossy_utf8(display), file.error());
  auto st = os::stat_fd(file->get());
  if (!st) return os::fail_with_os_error(kUnreadable, "cannot read " + lossy_utf8(display), st.error());
  // A FIFO, socket or device is refused before any read, so nothing blocks
  // or streams without end.
  if (!S_ISREG(st->st_mode)) {
    return os::fail_with_os_error(kUnreadable, "cannot read " + lossy_utf8(display),
                                  S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
  }
  return digest_regular_file(file->get(), static_cast<std::uint64_t>(st->st_size), display, buffer);
}

Result<std::string> digest_file_at(int dirfd, const std::string& name, const std::string& display, char* buffer) {
  return digest_opened_file(os::open_at(dirfd, name, O_RDONLY | O_NONBLOCK), display, buffer);
}

// A directory waiting to be walked, reached from the walk's base handle.
struct PendingDirectory {
  std::string beneath;   // its path below the base handle, as bytes ("." for the base itself)
  std::string display;   // its full path, for messages
  std::string relative;  // its manifest path ("" for the root of a whole-tree digest)
};

// relative_manifest_path: a child's manifest path from its parent's.
std::string relative_manifest_path(const std::string& parent_relative, std::string_view name) {
  return parent_relative.empty() ? lossy_utf8(name) : parent_relative + "/" + lossy_utf8(name);
}

std::string path_beneath(const std::string& parent_beneath, const std::string& name) {
  return parent_beneath == "." ? name : parent_beneath + "/" + name;
}

// SHA-256 over each entry's path, kind and detail, each followed by one zero
// byte. REQUIRES: entries sorted by path.
template <typename Entries>
std::string digest_entries(const Entries& entries) {
  Sha256 hasher;
  const char zero = '\0';
  for (const ManifestEntry& entry : entries) {
    hasher.update(entry.path);
    hasher.update(&zero, 1);
    hasher.update(entry.kind);
    hasher.update(&zero, 1);
    hasher.update(entry.detail);
    hasher.update(&zero, 1);
  }
  return format_content_digest(hasher.finish());
}

class ManifestWalk {
 public:
  explicit ManifestWalk(const KnownDigests* known = nullptr) : known_(known) {}

  // record_manifest_entry: adds the entry unless it vanished; true when it
  // is a directory to walk.
  Result<bool> record_manifest_entry(const EntryRef& entry, const std::string& relative, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      entries_.push_back({relative, "dir", ""});
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      int last_error = 0;
      for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
        pause_before_attempt(attempt);
        auto target = os::read_link_at(entry.dirfd, entry.name);
        if (target) {
          entries_.push_back({relative, "link", lossy_utf8(*target)});
          return false;
        }
        if (target.error() == ENOENT) return false;
        last_error = target.error();
      }
      return os::fail_with_os_error(kUnreadable, "cannot read link " + lossy_utf8(entry.display), last_error);
    }
    // A FIFO, socket or device is refused before it is even opened: opening
    // some devices does something, and none of them is content.
    if (!S_ISREG(st.st_mode)) {
      return os::fail_with_os_error(kUnreadable, "cannot read " + lossy_utf8(entry.display), EINVAL);
    }
    const std::string kind = (st.st_mode & 0111) != 0 ? "file:x" : "file:-";
    // A file its writer just left here, still with the stamp it had then,
    // holds the bytes the writer hashed: it is not read again.
    if (const std::string* known = known_digest(relative, st)) {
      entries_.push_back({relative, kind, *known});
      return false;
    }
    RuntimeError last;
    for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
      pause_before_attempt(attempt);
      auto digest = digest_file_at(entry.dirfd, entry.name, entry.display, buffer_.get());
      if (digest) {
        entries_.push_back({relative, kind, std::move(*digest)});
        return false;
      }
      const bool not_found = digest.error().source && digest.error().source->os_error == ENOENT;
      if (not_found || !os::stat_at(entry.dirfd, entry.name, os::Follow::no)) return false;
      last = std::move(digest.error());
    }
    return std::unexpected(std::move(last));
  }

  // Looks one entry up and records it; a recorded directory waits in the
  // queue of walk_manifest_directory.
  Status visit(int dirfd, const std::string& name, PendingDirectory where) {
    const EntryRef entry{dirfd, name, where.display};
    auto st = stat_with_retry(entry);
    if (!st) return std::unexpected(std::move(st.error()));
    if (!st->has_value()) return {};
    auto recorded = record_manifest_entry(entry, where.relative, **st);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded) pending_.push_back(std::move(where));
    return {};
  }

  enum class ListedFile { recorded, gone, look_again };

  // A name the listing gives as a regular file is opened at once: the
  // descriptor's own status says what was opened, so the look-up by name
  // that visit starts with would only repeat it. Anything else (a link or
  // another kind put in its place since the listing, a failed read) goes
  // the long way of visit, which looks again and retries; a file gone
  // meanwhile is absent either way.
  ListedFile record_listed_file(int dirfd, const std::string& name, const std::string& relative) {
    auto file = os::open_at(dirfd, name, O_RDONLY | O_NONBLOCK);
    if (!file) return file.error() == ENOENT ? ListedFile::gone : ListedFile::look_again;
    auto st = os::stat_fd(file->get());
    if (!st || !S_ISREG(st->st_mode)) return ListedFile::look_again;
    const char* kind = (st->st_mode & 0111) != 0 ? "file:x" : "file:-";
    if (const std::string* known = known_digest(relative, *st)) {
      entries_.push_back({relative, kind, *known});
      return ListedFile::recorded;
    }
    // A failure's message is never shown: visit looks again and reports.
    auto digest = digest_regular_file(file->get(), static_cast<std::uint64_t>(st->st_size), name, buffer_.get());
    if (!digest) {
      const bool not_found = digest.error().source && digest.error().source->os_error == ENOENT;
      return not_found ? ListedFile::gone : ListedFile::look_again;
    }
    entries_.push_back({relative, kind, std::move(*digest)});
    return ListedFile::recorded;
  }

  // Queues a directory whose own entry is not recorded (the root of a
  // whole-tree digest).
  void queue(PendingDirectory where) { pending_.push_back(std::move(where)); }

  // walk_manifest_directory: every queued directory and everything below
  // it, each directory opened beneath base without following a link. A loop
  // over a queue, not recursion, so no tree is deep enough to exhaust the
  // stack; the kernel's bound on a path's length bounds the depth.
  Status walk_manifest_directory(int base) {
    while (!pending_.empty()) {
      const PendingDirectory directory = std::move(pending_.back());
      pending_.pop_back();
      auto handle = os::open_beneath(base, directory.beneath, O_RDONLY | O_DIRECTORY);
      if (!handle) {
        if (handle.error() == ENOENT) continue;  // gone since it was recorded
        return os::fail_with_os_error(kUnreadable, "cannot list " + lossy_utf8(directory.display), handle.error());
      }
      auto listed = os::list_directory(handle->get());
      if (!listed) {
        return os::fail_with_os_error(kUnreadable, "cannot read an entry of " + lossy_utf8(directory.display),
                                      listed.error());
      }
      for (const os::DirectoryEntry& child : *listed) {
        if (is_staging_file_name(child.name)) continue;
        std::string relative = relative_manifest_path(directory.relative, child.name);
        if (child.type == DT_REG && record_listed_file(handle->get(), child.name, relative) != ListedFile::look_again) {
          continue;
        }
        PendingDirectory where{path_beneath(directory.beneath, child.name), join_path(directory.display, child.name),
                               std::move(relative)};
        if (auto visited = visit(handle->get(), child.name, std::move(where)); !visited) return visited;
      }
    }
    return {};
  }

  std::vector<ManifestEntry> take_sorted() {
    sort_entries();
    return {std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end())};
  }

  std::string digest_sorted() {
    sort_entries();
    return digest_entries(entries_);
  }

 private:
  void sort_entries() {
    std::sort(entries_.begin(), entries_.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  }

  // The digest of a file its writer just left here, while it still has the
  // stamp it had then: those are the bytes the writer hashed.
  const std::string* known_digest(const std::string& relative, const struct stat& st) const {
    if (known_ == nullptr) return nullptr;
    const auto found = known_->find(relative);
    if (found == known_->end() || found->second.stamp != FileStamp::of(st)) return nullptr;
    return &found->second.digest;
  }

  const KnownDigests* known_;
  // A deque, not a vector: a walk of many entries grows it without moving
  // (and touching again) the entries already recorded.
  std::deque<ManifestEntry> entries_;
  std::vector<PendingDirectory> pending_;
  std::unique_ptr<char[]> buffer_ = read_buffer();
};

Result<os::UniqueFd> open_root(const std::string& root) {
  auto st = os::stat_at(os::kWorkingDirectory, root, os::Follow::yes);
  if (!st || !S_ISDIR(st->st_mode)) {
    return runtime_error(RuntimeErrorKind::invalid_target, lossy_utf8(root) + " is not a directory");
  }
  auto handle = os::open_directory(os::kWorkingDirectory, root, os::DirectoryHandle::path_only);
  if (!handle) return os::fail_with_os_error(kUnreadable, "cannot list " + lossy_utf8(root), handle.error());
  return std::move(*handle);
}

// The directory that holds a selected name, opened beneath the root with no
// link followed at any component: nothing outside the root is ever measured
// on the strength of a name. None when the name is absent, and also when a
// symbolic link stands on the way, since below the root nothing is there:
// the link itself is content of the name that holds it, not a way through.
Result<std::optional<os::UniqueFd>> open_name_parent(int root, const std::string& parent_beneath,
                                                     const std::string& path) {
  auto handle = os::open_beneath(root, parent_beneath, O_PATH | O_DIRECTORY);
  if (handle) return std::optional<os::UniqueFd>(std::move(*handle));
  if (handle.error() == ENOENT || handle.error() == ELOOP) return std::optional<os::UniqueFd>();
  if (handle.error() == ENOTDIR) {
    // A held link as the parent's last component reads as "not a
    // directory"; a regular file there is the lookup failure it always was.
    auto st = os::stat_beneath(root, parent_beneath);
    if (!st && (st.error() == ENOENT || st.error() == ELOOP)) return std::optional<os::UniqueFd>();
    if (st && S_ISLNK(st->st_mode)) return std::optional<os::UniqueFd>();
  }
  return os::fail_with_os_error(kUnreadable, "cannot stat " + lossy_utf8(path), handle.error());
}

}  // namespace

bool is_staging_file_name(std::string_view name) {
  return name.size() >= 10 && name.starts_with('.') && name.ends_with(".staging") && text::is_valid_utf8(name);
}

Result<std::string> digest_file(const std::string& path) {
  return digest_opened_file(os::open_without_links(path, O_RDONLY | O_NONBLOCK), path, read_buffer().get());
}

std::string digest_manifest(const std::vector<ManifestEntry>& entries) { return digest_entries(entries); }

namespace {

// Walks the named top-level names of root into walk (see build_tree_manifest).
Status walk_named_paths(const std::string& root, const std::vector<std::string>& names,
                        const std::vector<std::string>& excluded, ManifestWalk& walk) {
  auto root_handle = open_root(root);
  if (!root_handle) return std::unexpected(std::move(root_handle.error()));

  std::vector<std::string> selected;
  for (const std::string& name : names) {
    if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) selected.push_back(name);
  }
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  // A name below another remaining name is already covered by its walk.
  std::vector<std::string> top_level;
  for (const std::string& name : selected) {
    const bool covered = std::any_of(selected.begin(), selected.end(), [&](const std::string& other) {
      return name.size() > other.size() && name.starts_with(other) && name[other.size()] == '/';
    });
    if (!covered) top_level.push_back(name);
  }

  for (const std::string& name : top_level) {
    const std::vector<std::string_view> parts = path_components(name);
    if (parts.empty()) continue;
    std::string path = root;
    std::string relative;
    std::string parent_beneath = ".";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      path = join_path(path, parts[i]);
      relative = relative_manifest_path(relative, parts[i]);
      if (i + 1 < parts.size()) parent_beneath = path_beneath(parent_beneath, std::string(parts[i]));
    }
    // A ".." would leave the root: refused, never measured.
    if (std::ranges::find(parts, std::string_view("..")) != parts.end()) {
      return os::fail_with_os_error(kUnreadable, "cannot stat " + lossy_utf8(path), EXDEV);
    }
    const std::string last(parts.back());
    auto parent_handle = open_name_parent(root_handle->get(), parent_beneath, path);
    if (!parent_handle) return std::unexpected(std::move(parent_handle.error()));
    if (!parent_handle->has_value()) continue;  // absent, or only reachable through a link
    const int parent = (*parent_handle)->get();
    if (auto visited = walk.visit(parent, last, {last, path, relative}); !visited) {
      return std::unexpected(std::move(visited.error()));
    }
    if (auto walked = walk.walk_manifest_directory(parent); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return {};
}

}  // namespace

Result<std::string> build_tree_manifest(const std::string& root, const std::vector<std::string>& names,
                                        const std::vector<std::string>& excluded, const KnownDigests* known) {
  ManifestWalk walk(known);
  if (auto walked = walk_named_paths(root, names, excluded, walk); !walked) return std::unexpected(walked.error());
  return walk.digest_sorted();
}

Result<std::vector<ManifestEntry>> list_tree_manifest(const std::string& root, const std::vector<std::string>& names,
                                                      const std::vector<std::string>& excluded) {
  ManifestWalk walk;
  if (auto walked = walk_named_paths(root, names, excluded, walk); !walked) return std::unexpected(walked.error());
  return walk.take_sorted();
}

Result<std::string> build_target_manifest(const ValidatedTarget& target, const std::vector<std::string>& names,
                                          const std::vector<std::string>& excluded, const KnownDigests* known) {
  std::vector<std::string> all_excluded;
  all_excluded.reserve(excluded.size() + 1);
  all_excluded.push_back(target.state_dir_name);
  all_excluded.insert(all_excluded.end(), excluded.begin(), excluded.end());
  return build_tree_manifest(target.path, names, all_excluded, known);
}

Result<std::vector<ManifestEntry>> list_directory_tree(const std::string& directory) {
  auto root_handle = open_root(directory);
  if (!root_handle) return std::unexpected(std::move(root_handle.error()));
  ManifestWalk walk;
  walk.queue({".", directory, ""});
  if (auto walked = walk.walk_manifest_directory(root_handle->get()); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return walk.take_sorted();
}

Result<std::string> digest_directory_tree(const std::string& directory) {
  auto entries = list_directory_tree(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return digest_manifest(*entries);
}

}  // namespace vss
