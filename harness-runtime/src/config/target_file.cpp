#include "harness_runtime/config/target_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "setup_core/fs/entry_in_the_way.hpp"
#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/fs/path_difference.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss {
namespace {

// What an entry of this mode is, empty for a regular file.
std::string describe_entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISLNK(mode)) return "is a symbolic link";
  const std::string_view special = special_entry_kind(mode);
  return special.empty() ? std::string() : "is " + std::string(special);
}

// Whether os_error says the file is there but may not be read.
bool is_permission_error(int os_error) { return os_error == EACCES || os_error == EPERM; }

// path relative to target, when it lies beneath it.
std::optional<std::string> beneath_target(const std::string& target, const std::string& path) {
  if (target.empty() || !path.starts_with(target) || path.size() <= target.size() + 1) return std::nullopt;
  if (path[target.size()] != '/' && !target.ends_with('/')) return std::nullopt;
  return path.substr(target.ends_with('/') ? target.size() : target.size() + 1);
}

// The entry that stands where a folder on the way to relative (beneath
// target) should be, looked at from the target down without following a
// link; none when every component but the last is a folder.
std::optional<PathDifference> entry_on_the_way(const std::string& target, const std::string& relative) {
  auto base = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only, os::Follow::no);
  if (!base) return std::nullopt;
  auto found = entry_in_the_way(base->get(), relative);
  if (!found || !*found || (*found)->path == relative) return std::nullopt;
  return *found;
}

// The line that moves the entry at path (absolute, beneath target) out of
// the owned names; one not beneath target is set aside beside itself.
std::string out_of_owned_names_line(const std::string& target, const std::string& path) {
  if (const std::optional<std::string> relative = beneath_target(target, path)) {
    return move_out_of_owned_names_line(target, {*relative});
  }
  return set_aside_line(path);
}

}  // namespace

std::string way_on_with_line(std::string_view lead, std::string_view line) {
  return std::string(lead) + ":\n  " + std::string(line) + "\n" + std::string(kRunTheSameCommandAgain);
}

std::string kept_path_beside(const std::string& path) {
  std::string aside = path + ".kept";
  for (int n = 2; n < 1000; ++n) {
    auto found = os::stat_at(os::kWorkingDirectory, aside, os::Follow::no);
    if (!found && found.error() == ENOENT) break;
    aside = path + ".kept-" + std::to_string(n);
  }
  return aside;
}

std::string set_aside_line(const std::string& path) {
  return "mv -- " + text::shell_word(lossy_utf8(path)) + " " + text::shell_word(lossy_utf8(kept_path_beside(path)));
}

std::string move_out_of_owned_names_line(const std::string& target, const std::vector<std::string>& paths) {
  std::map<std::string, std::string, std::less<>> kept_roots;
  std::vector<std::string> folders;
  std::string moves;
  for (const std::string& entry : paths) {
    const std::size_t slash = entry.find('/');
    const std::string top = entry.substr(0, slash);
    auto [root, fresh] = kept_roots.try_emplace(top);
    if (fresh) root->second = kept_path_beside(join_path(target, top));
    std::string destination = root->second;
    if (slash != std::string::npos) {
      destination = join_path(root->second, entry.substr(slash + 1));
      if (const std::optional<std::string> parent = parent_path(destination)) folders.push_back(*parent);
    }
    if (!moves.empty()) moves += " && ";
    moves += "mv -- " + text::shell_word(lossy_utf8(join_path(target, entry))) + " " +
             text::shell_word(lossy_utf8(destination));
  }
  std::ranges::sort(folders);
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  if (folders.empty()) return moves;
  std::string line = "mkdir -p";
  for (const std::string& folder : folders) line += " " + text::shell_word(lossy_utf8(folder));
  return line + " && " + moves;
}

std::string describe_unreadable_target_file(const std::string& path, int os_error) {
  const std::string shown = lossy_utf8(path);
  // The read refuses anything but a regular file with these, once it has
  // opened path without a link on the way: what is there is looked at again.
  if (os_error == EISDIR || os_error == EINVAL) {
    if (auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no)) {
      if (const std::string kind = describe_entry_kind(st->st_mode); !kind.empty()) {
        return shown + " " + kind;
      }
    }
  }
  if (os_error == ELOOP) return shown + " is a symbolic link";
  if (is_permission_error(os_error)) return shown + " cannot be read: permission denied";
  if (os_error == EFBIG) {
    return shown + " cannot be read: it holds more than the " + std::to_string(kTargetFileByteLimit) +
           " bytes a target file may";
  }
  return shown + " cannot be read: " + describe_os_error(os_error);
}

ProviderError entry_in_the_way_refusal(const std::string& target, const PathDifference& difference) {
  return ProviderError::refusal(
      ProviderErrorCode::provider_unavailable,
      lossy_utf8(join_path(target, difference.path)) + " " + how_it_differs(difference) + "; no effect was made: " +
          way_on_with_line("move it aside", move_out_of_owned_names_line(target, {difference.path})));
}

ProviderResult<void> check_ways_to_target_files(const std::string& target, const std::vector<std::string>& paths) {
  // What stands on the way to a path is the same for every path of one
  // folder: each folder is looked at once.
  std::set<std::string, std::less<>> looked_at;
  for (const std::string& path : paths) {
    const std::string folder = parent_path(path).value_or(std::string());
    if (!looked_at.insert(folder).second) continue;
    const std::optional<PathDifference> in_the_way = entry_on_the_way(target, path);
    if (!in_the_way || in_the_way->change == PathChange::link) continue;
    return std::unexpected(entry_in_the_way_refusal(target, *in_the_way));
  }
  return {};
}

ProviderError unreadable_target_file(const std::string& target, const std::string& path, int os_error) {
  // A file where a folder on the way was is what a person moves aside, not
  // the path beneath it that no command can reach.
  if (os_error == ENOTDIR) {
    if (const std::optional<std::string> relative = beneath_target(target, path)) {
      if (auto in_the_way = entry_on_the_way(target, *relative)) return entry_in_the_way_refusal(target, *in_the_way);
    }
  }
  const std::string way_out = is_permission_error(os_error) ? "make it readable or move it aside" : "move it aside";
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                describe_unreadable_target_file(path, os_error) + "; no effect was made: " +
                                    way_on_with_line(way_out, out_of_owned_names_line(target, path)));
}

ProviderResult<void> check_target_file_readable(const std::string& target, const std::string& path) {
  // A FIFO or a device is refused from its mode, never opened: opening some
  // devices does something.
  if (auto looked = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
      looked && !S_ISREG(looked->st_mode) && !S_ISLNK(looked->st_mode)) {
    return std::unexpected(unreadable_target_file(target, path, S_ISDIR(looked->st_mode) ? EISDIR : EINVAL));
  }
  auto opened = os::open_without_links(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == ENOENT || opened.error() == ELOOP) return {};
    return std::unexpected(unreadable_target_file(target, path, opened.error()));
  }
  auto st = os::stat_fd(opened->get());
  if (!st) return std::unexpected(unreadable_target_file(target, path, st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(unreadable_target_file(target, path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL));
  }
  return {};
}

ProviderResult<void> check_owned_files_readable(const std::string& target, const std::vector<std::string>& owned) {
  for (const std::string& relative : owned) {
    const std::string path = join_path(target, relative);
    auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
    if (st && S_ISDIR(st->st_mode)) continue;
    if (auto readable = check_target_file_readable(target, path); !readable) return readable;
  }
  return {};
}

ProviderError name_the_same_command(ProviderError error, std::string_view command) {
  if (error.message.ends_with(kRunTheSameCommandAgain)) {
    error.message += ":\n  ";
    error.message += command;
  }
  return error;
}

}  // namespace vss
