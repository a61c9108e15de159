#include "setup_core/fs/link_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "setup_core/fs/entry_in_the_way.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr auto kUnlistable = RuntimeErrorKind::state_unavailable;

// Opens a directory of a walk (never through a link) and lists it, with the
// two messages a walk gives.
Result<std::vector<os::DirectoryEntry>> list_for_walk(const std::string& directory, os::UniqueFd& handle,
                                                      os::Follow follow = os::Follow::no) {
  auto opened = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable, follow);
  if (!opened) return os::fail_with_os_error(kUnlistable, "cannot list " + lossy_utf8(directory), opened.error());
  handle = std::move(*opened);
  auto entries = os::list_directory(handle.get());
  if (!entries) {
    return os::fail_with_os_error(kUnlistable, "cannot read an entry of " + lossy_utf8(directory), entries.error());
  }
  return std::move(*entries);
}

// Copies one regular file beneath the two directory handles.
os::OsStatus copy_file_between(int source_dir, int destination_dir, const std::string& name) {
  auto source = os::open_at(source_dir, name, O_RDONLY | O_NONBLOCK);
  if (!source) return os::os_failure(source.error());
  auto source_stat = os::stat_fd(source->get());
  if (!source_stat) return os::os_failure(source_stat.error());
  if (!S_ISREG(source_stat->st_mode)) return os::os_failure(EINVAL);
  // Private until the copy is whole; the source's bits are given at the end.
  auto destination = os::open_at(destination_dir, name, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!destination) return os::os_failure(destination.error());
  auto destination_stat = os::stat_fd(destination->get());
  if (!destination_stat) return os::os_failure(destination_stat.error());
  if (!S_ISREG(destination_stat->st_mode)) return os::os_failure(EINVAL);
  if (auto truncated = os::truncate_fd(destination->get(), 0); !truncated) return truncated;
  constexpr std::size_t kChunk = 65536;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto got = os::read_some(source->get(), buffer.get(), kChunk);
    if (!got) return os::os_failure(got.error());
    if (*got == 0) break;
    if (auto put = os::write_all(destination->get(), std::string_view(buffer.get(), *got)); !put) return put;
  }
  return os::change_mode_fd(destination->get(), source_stat->st_mode & 07777);
}

// The links below the directory behind dir (path and relative_name name it),
// each child looked at beneath its parent's handle and never followed.
Status scan_directory_links(int dir, const std::string& path, const std::string& relative_name,
                            std::vector<std::string>& links, std::vector<std::string>* specials) {
  auto entries = os::list_directory(dir);
  if (!entries) {
    return os::fail_with_os_error(kUnlistable, "cannot read an entry of " + lossy_utf8(path), entries.error());
  }
  for (const os::DirectoryEntry& entry : *entries) {
    const std::string child = join_path(path, entry.name);
    const std::string child_relative = relative_name + "/" + lossy_utf8(entry.name);
    // No tree is scanned deeper than a path the kernel could name: that
    // bounds the recursion and the handles held open down it.
    if (child.size() >= PATH_MAX) {
      return os::fail_with_os_error(kUnlistable, "cannot stat " + lossy_utf8(child), ENAMETOOLONG);
    }
    auto st = os::stat_at(dir, entry.name, os::Follow::no);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return os::fail_with_os_error(kUnlistable, "cannot stat " + lossy_utf8(child), st.error());
    }
    if (S_ISLNK(st->st_mode)) {
      links.push_back(child_relative);
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      if (specials != nullptr && !S_ISREG(st->st_mode)) specials->push_back(child_relative);
      continue;
    }
    auto child_dir = os::open_at(dir, entry.name, O_PATH | O_DIRECTORY);
    if (!child_dir) {
      return os::fail_with_os_error(kUnlistable, "cannot list " + lossy_utf8(child), child_dir.error());
    }
    if (auto scanned = scan_directory_links(child_dir->get(), child, child_relative, links, specials); !scanned) {
      return scanned;
    }
  }
  return {};
}

// The first component of relative_name that is a link, looked at from the
// folder path holds relative_name beneath, never through a link; relative_name
// itself when the way cannot be looked at or path does not end with it.
std::string first_link_on_the_way(const std::string& path, const std::string& relative_name) {
  if (relative_name.empty() || !path.ends_with("/" + relative_name)) return relative_name;
  const std::string base = path.substr(0, path.size() - relative_name.size());
  auto base_dir = os::open_directory(os::kWorkingDirectory, base, os::DirectoryHandle::path_only, os::Follow::no);
  if (!base_dir) return relative_name;
  auto found = entry_in_the_way(base_dir->get(), relative_name);
  if (!found || !*found || (*found)->change != PathChange::link) return relative_name;
  return (*found)->path;
}

}  // namespace

Status scan_tree_entries(const std::string& path, const std::string& relative_name, std::vector<std::string>& links,
                         std::vector<std::string>* specials) {
  // A FIFO or a device is opened here only as a path (O_PATH), which reads
  // nothing and cannot block.
  auto entry = os::open_without_links(path, O_PATH);
  if (!entry) {
    if (entry.error() == ENOENT) return {};
    // A link on the way: what the name holds lies beyond it, so the link
    // itself is what is reported, never a name reached through it.
    if (entry.error() == ELOOP) {
      links.push_back(first_link_on_the_way(path, relative_name));
      return {};
    }
    return os::fail_with_os_error(kUnlistable, "cannot stat " + lossy_utf8(path), entry.error());
  }
  auto st = os::stat_fd(entry->get());
  if (!st) return os::fail_with_os_error(kUnlistable, "cannot stat " + lossy_utf8(path), st.error());
  if (S_ISLNK(st->st_mode)) {
    links.push_back(relative_name);
    return {};
  }
  if (!S_ISDIR(st->st_mode)) {
    if (specials != nullptr && !S_ISREG(st->st_mode)) specials->push_back(relative_name);
    return {};
  }
  return scan_directory_links(entry->get(), path, relative_name, links, specials);
}

Status scan_tree_links(const std::string& path, const std::string& relative_name, std::vector<std::string>& links) {
  return scan_tree_entries(path, relative_name, links, nullptr);
}

Status check_not_symlink(const std::string& path) {
  auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return os::fail_with_os_error(kUnlistable, "cannot read " + lossy_utf8(path), st.error());
  }
  if (S_ISLNK(st->st_mode)) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch,
                         lossy_utf8(path) + " is a symbolic link and is not written through");
  }
  return {};
}

namespace {

// The source is opened without following a link at its last component.
Status copy_tree(const std::string& source, const std::string& destination) {
  if (auto checked = check_not_symlink(destination); !checked) return checked;
  if (auto made = os::make_directory_chain(destination, 0777); !made) {
    return os::fail_with_os_error(kUnlistable, "cannot create " + lossy_utf8(destination), made.error());
  }
  // Files are written beneath this handle, so a link swapped in for the
  // destination after the check above is never written through.
  auto destination_handle =
      os::open_directory(os::kWorkingDirectory, destination, os::DirectoryHandle::path_only, os::Follow::no);
  if (!destination_handle) {
    return os::fail_with_os_error(kUnlistable, "cannot create " + lossy_utf8(destination), destination_handle.error());
  }
  os::UniqueFd source_handle;
  auto entries = list_for_walk(source, source_handle);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const os::DirectoryEntry& entry : *entries) {
    const std::string child = join_path(source, entry.name);
    const std::string child_destination = join_path(destination, entry.name);
    if (!text::is_valid_utf8(entry.name)) {
      return runtime_error(kUnlistable, lossy_utf8(child) + " has a name this kernel cannot represent");
    }
    auto st = os::stat_at(source_handle.get(), entry.name, os::Follow::no);
    if (!st) return os::fail_with_os_error(kUnlistable, "cannot stat " + lossy_utf8(child), st.error());
    if (S_ISLNK(st->st_mode)) {
      return runtime_error(RuntimeErrorKind::integrity_mismatch,
                           lossy_utf8(child) + " is a symbolic link and is not captured");
    }
    if (auto checked = check_not_symlink(child_destination); !checked) return checked;
    if (S_ISDIR(st->st_mode)) {
      if (auto copied = copy_tree(child, child_destination); !copied) return copied;
      continue;
    }
    // Only regular files are content; a FIFO or device is refused before it
    // is ever opened.
    os::OsStatus copied = S_ISREG(st->st_mode)
                              ? copy_file_between(source_handle.get(), destination_handle->get(), entry.name)
                              : os::os_failure(EINVAL);
    if (!copied) {
      return os::fail_with_os_error(
          kUnlistable, "cannot copy " + lossy_utf8(child) + " to " + lossy_utf8(child_destination), copied.error());
    }
  }
  return {};
}

}  // namespace

Status copy_tree_for_capture(const std::string& source, const std::string& destination) {
  return copy_tree(source, destination);
}

}  // namespace vss
