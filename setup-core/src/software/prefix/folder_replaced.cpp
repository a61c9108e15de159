/*
 * Refuses an operation when a name the prefix keeps as its own folder holds something else. Links
 * are refused first, each with its own recovery line. Files and special entries are refused next,
 * with a line that keeps them aside. Absent names and real folders pass, and only the first
 * offending name is reported.
 */
#include "setup_core/software/prefix/folder_replaced.hpp"

#include <sys/stat.h>

#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/software/prefix/linked_folder.hpp"
#include "setup_core/software/store/directory_handles.hpp"

namespace vss::software {

// The kind named in the refusal: a regular file falls through to "a file", because
// special_entry_kind gives empty text for it.
std::string entry_kind_words(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (const std::string_view special = special_entry_kind(mode); !special.empty()) return std::string(special);
  return "a file";
}

Status refuse_entries_in_place_of_folders(int prefix, const std::string& prefix_path, std::string_view command,
                                          const std::vector<std::string>& names, std::string_view after) {
  for (const std::string& name : names) {
    auto standing = standing_mode(prefix, name);
    if (!standing) return std::unexpected(std::move(standing.error()));
    // Absent names and folders pass. Links are skipped here because refuse_replaced_folders has
    // already sent them through refuse_linked_folders.
    if (!*standing || S_ISDIR(**standing) || S_ISLNK(**standing)) continue;
    const std::string path = prefix_path + "/" + name;
    auto line = keep_aside_line(prefix_path, command, {path});
    if (!line) return std::unexpected(std::move(line.error()));
    // `after` finishes the sentence with what to do once the entry is moved aside.
    return runtime_error(RuntimeErrorKind::recovery_required,
                         path + " is " + entry_kind_words(**standing) +
                             " where this prefix holds a folder of its own; nothing was written. Move it aside (it "
                             "stays in the prefix), " +
                             std::string(after) + ": " + *line);
  }
  return {};
}

Status refuse_replaced_folders(int prefix, const std::string& prefix_path, std::string_view command,
                               const std::vector<std::string>& names, std::string_view after) {
  // Links go first so that a link gets its own message, which can offer to put a renamed folder
  // back.
  if (auto s = refuse_linked_folders(prefix, prefix_path, command, names); !s) return s;
  return refuse_entries_in_place_of_folders(prefix, prefix_path, command, names, after);
}

}  // namespace vss::software
