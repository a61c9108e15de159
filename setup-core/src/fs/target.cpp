#include "setup_core/fs/target.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"

namespace vss {
namespace {

// An absolute path with "." components and repeated separators dropped and
// ".." kept; nothing is resolved.
std::string lexically_absolute(std::string_view path) {
  std::string result;
  for (const std::string_view part : path_components(path)) {
    result.push_back('/');
    result.append(part);
  }
  return result.empty() ? std::string("/") : result;
}

}  // namespace

Result<ValidatedTarget> validate_target(std::string_view path, std::string_view state_dir_name) {
  constexpr auto kInvalid = RuntimeErrorKind::invalid_target;
  const std::string shown = lossy_utf8(path);
  if (path.empty() || path.front() != '/') return runtime_error(kInvalid, "target must be absolute, got " + shown);
  const std::string path_text(path);
  auto st = os::stat_at(os::kWorkingDirectory, path_text, os::Follow::no);
  if (!st) {
    return os::fail_with_os_error(
        kInvalid, "target " + shown + " cannot be inspected: " + describe_os_error(st.error()), st.error());
  }
  if (S_ISLNK(st->st_mode)) return runtime_error(kInvalid, "target " + shown + " is a symbolic link");
  if (!S_ISDIR(st->st_mode)) return runtime_error(kInvalid, "target " + shown + " is not a directory");
  // The path is absolute here, so the lexical form always exists; the
  // message for a path that can be made neither canonical nor absolute
  // cannot arise.
  auto canonical = os::canonicalize(path_text);
  return ValidatedTarget{canonical ? std::move(*canonical) : lexically_absolute(path), std::string(state_dir_name)};
}

Result<std::string> ensure_private_dir(const std::string& directory) {
  constexpr auto kTargetUnavailable = RuntimeErrorKind::state_unavailable;
  const auto not_plain = [&directory] {
    return runtime_error(RuntimeErrorKind::invalid_target,
                         lossy_utf8(directory) + " exists but is not a plain directory");
  };
  auto st = os::stat_at(os::kWorkingDirectory, directory, os::Follow::no);
  if (st && !S_ISDIR(st->st_mode)) return not_plain();
  if (!st) {
    if (auto made = os::make_directory_chain(directory, 0777); !made) {
      return os::fail_with_os_error(kTargetUnavailable, "cannot create " + lossy_utf8(directory), made.error());
    }
  }
  // Checked and restricted through one handle that cannot follow a link, so
  // what is checked is what is restricted.
  auto handle = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable, os::Follow::no);
  if (!handle) {
    if (handle.error() == ELOOP || handle.error() == ENOTDIR) return not_plain();
    return os::fail_with_os_error(kTargetUnavailable, "cannot restrict " + lossy_utf8(directory), handle.error());
  }
  auto held = os::stat_fd(handle->get());
  if (!held) return os::fail_with_os_error(kTargetUnavailable, "cannot restrict " + lossy_utf8(directory), held.error());
  // Whoever owns the directory could swap what it holds under this process.
  if (held->st_uid != os::effective_user_id()) {
    return runtime_error(RuntimeErrorKind::invalid_target, lossy_utf8(directory) + " is not owned by this user");
  }
  if ((held->st_mode & 07777) != 0700) {
    if (auto restricted = os::change_mode_fd(handle->get(), 0700); !restricted) {
      return os::fail_with_os_error(kTargetUnavailable, "cannot restrict " + lossy_utf8(directory), restricted.error());
    }
  }
  return directory;
}

Result<std::string> ensure_private_dir(const ValidatedTarget& target) {
  return ensure_private_dir(join_path(target.path, target.state_dir_name));
}

}  // namespace vss
