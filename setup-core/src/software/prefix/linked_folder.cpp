/*
 * Finds a symbolic link standing where the prefix keeps a folder of its own, and refuses with a
 * shell line for recovery. standing_mode reports what stands at a name without following links,
 * and gives empty when nothing is there. refuse_linked_folders walks the names in order and stops
 * at the first link. It reads that link's text and builds the refusal: when the text names a real
 * folder beside it, the line removes the link and moves that folder back. Otherwise the line keeps
 * the link aside.
 */
#include "setup_core/software/prefix/linked_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::software {

Result<std::optional<mode_t>> standing_mode(int prefix, const std::string& name) {
  auto standing = os::stat_at(prefix, name, os::Follow::no);
  // A missing entry is not an error here, only an empty result; any other failure is reported with
  // the name.
  if (!standing && standing.error() == ENOENT) return std::optional<mode_t>();
  if (!standing) return std::unexpected(software_store_error_from_os(standing.error(), name));
  return std::optional<mode_t>(standing->st_mode);
}

// For a link /p/a and a folder /p/b, this removes /p/a, then moves /p/b to /p/a. The && stops the
// move if the removal fails.
std::string put_folder_back_line(const std::string& link_path, const std::string& folder_path) {
  return "rm -- " + text::shell_word(link_path) + " && mv -- " + text::shell_word(folder_path) + " " +
         text::shell_word(link_path);
}

namespace {

// The refusal of the link at `name`, whose text is `target`.
Status linked_folder_error(int prefix, const std::string& prefix_path, std::string_view command,
                           const std::string& name, const std::string& target) {
  const std::string path = prefix_path + "/" + name;
  std::string message = path + " is a symbolic link to " + text::shell_word(target) +
                        " where this prefix holds a folder of its own, and a link there is not followed; nothing "
                        "was written. ";
  // Only a single-component target other than the link's own name can be a sibling folder. It
  // counts only when a real directory, not a link, stands there.
  bool folder_beside = is_single_component_name(target) && target != name;
  if (folder_beside) {
    auto standing = os::stat_at(prefix, target, os::Follow::no);
    folder_beside = standing && S_ISDIR(standing->st_mode);
  }
  if (folder_beside) {
    message += "Put the folder back in its place, after which the same command goes on: " +
               put_folder_back_line(path, prefix_path + "/" + target);
  } else {
    // A target elsewhere, dangling, or not a folder leaves nothing to put back, so the link itself
    // is kept aside.
    auto line = keep_aside_line(prefix_path, command, {path});
    if (!line) return std::unexpected(std::move(line.error()));
    message += "Move the link aside (it stays in the prefix), after which the same command goes on: " + *line;
  }
  return runtime_error(RuntimeErrorKind::recovery_required, std::move(message));
}

}  // namespace

Status refuse_linked_folders(int prefix, const std::string& prefix_path, std::string_view command,
                             const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto standing = standing_mode(prefix, name);
    if (!standing) return std::unexpected(std::move(standing.error()));
    // Absent names and non-links pass; the first link found ends the walk with its refusal.
    if (!*standing || !S_ISLNK(**standing)) continue;
    auto target = os::read_link_at(prefix, name);
    if (!target) return std::unexpected(software_store_error_from_os(target.error(), name));
    return linked_folder_error(prefix, prefix_path, command, name, *target);
  }
  return {};
}

}  // namespace vss::software
