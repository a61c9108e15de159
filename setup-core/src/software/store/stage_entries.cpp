/*
 * Decides which paths an artifact may place in its stage folder, and refuses to go on when the
 * stage holds anything else. artifact_stage_paths lists the archive's entries (zip or tar.gz,
 * within an inflate budget) and collects each file together with its parent folders; a bare
 * executable owns only the command name. refuse_foreign_stage_entry walks the stage in name order
 * through first_foreign. At the first entry that is not owned, it returns a recovery_required
 * error that tells the user how to move that entry aside.
 */
#include "setup_core/software/store/stage_entries.hpp"

#include <sys/stat.h>

#include <vector>

#include "setup_core/archive/tar_gz_extract.hpp"
#include "setup_core/archive/zip_extract.hpp"
#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/folder_replaced.hpp"
#include "setup_core/software/prefix/prefix_difference.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

// Every folder on the way to `path`, the stage's own ("") included.
void add_folders_above(StagePaths& paths, const std::string& path) {
  // For "a/b/c" this inserts "a" and "a/b"; a path with no slash adds nothing.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    paths.folders.insert(path.substr(0, slash));
  }
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  // Anything that is neither a directory nor a link, sockets and FIFOs included, is reported as a
  // file.
  return EntryKind::file;
}

struct Foreign {
  TreeEntry entry;
  // The human wording for the entry's kind, taken from entry_kind_words and quoted in the error
  // message.
  std::string what;
};

// The first entry beneath `directory` (at `relative`) that `own` does not
// hold as what stands there, in name order; none when every entry is own.
Result<std::optional<Foreign>> first_foreign(int directory, const std::string& relative, const StagePaths& own,
                                               std::size_t depth) {
  // Recursion is bounded by kStageMaxComponents; a deeper tree is a store error instead of an
  // unbounded walk.
  if (depth > kStageMaxComponents) return store_error();
  auto listed = os::list_directory_sorted(directory);
  if (!listed) return store_os_error(listed.error());
  for (const os::DirectoryEntry& entry : *listed) {
    const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
    auto status = os::stat_at(directory, entry.name, os::Follow::no);
    if (!status) return std::unexpected(software_store_error_from_os(status.error(), path));
    const mode_t mode = status->st_mode;
    // The walk descends only into real directories the artifact owns. A link or file standing
    // where an owned folder should be is foreign.
    if (S_ISDIR(mode) && own.folders.contains(path)) {
      auto child = open_child_directory(directory, entry.name);
      if (!child) return std::unexpected(std::move(child.error()));
      if (!*child) return store_error();
      auto found = first_foreign((*child)->get(), path, own, depth + 1);
      // Either an error or a found entry ends the whole walk; only a clean subtree lets the scan
      // continue with the next sibling.
      if (!found || *found) return found;
      continue;
    }
    if (S_ISREG(mode) && own.files.contains(path)) continue;
    return std::optional<Foreign>(
        Foreign{TreeEntry{path, kind_of(mode), static_cast<std::uint32_t>(mode & 07777), {}}, entry_kind_words(mode)});
  }
  return std::optional<Foreign>();
}

}  // namespace

Result<StagePaths> artifact_stage_paths(const ArtifactRow& row, VerifiedArtifact& artifact,
                                        const std::string& stage_path, const std::string& command) {
  StagePaths paths;
  if (row.kind == ArtifactKind::bare_executable) {
    paths.files.insert(command);
    return paths;
  }
  // The artifact is rewound both before and after listing, and the second rewind comes before the
  // error check, so it is back at its start even when listing fails.
  rewind_verified_artifact(artifact);
  const std::uint64_t budget = inflate_budget(row.byte_length);
  auto entries = row.kind == ArtifactKind::zip ? list_zip(artifact, stage_path, budget)
                                               : list_tar_gz(artifact, stage_path, budget);
  rewind_verified_artifact(artifact);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const ExtractedEntry& entry : *entries) {
    const std::string path = joined_components(entry.entry_path);
    // An entry whose joined path is empty (the archive's own root) owns nothing and is skipped.
    if (path.empty()) continue;
    add_folders_above(paths, path);
    if (entry.is_directory) {
      paths.folders.insert(path);
    } else {
      paths.files.insert(path);
    }
  }
  return paths;
}

Status refuse_foreign_stage_entry(const std::string& prefix_path, const std::string& command,
                                  const std::string& version, const std::string& stage_name, int stage,
                                  const StagePaths& own) {
  auto found = first_foreign(stage, "", own, 0);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  const TreePlace place{prefix_path, command, stage_name};
  // The foreign entry is reported as an added difference relative to the stage; nothing is
  // removed.
  const PrefixDifference difference{(*found)->entry.path, PrefixDifference::How::added, {}, (*found)->entry};
  auto line = move_aside_line(place, difference);
  if (!line) return std::unexpected(std::move(line.error()));
  return runtime_error(RuntimeErrorKind::recovery_required,
                       place.path() + "/" + difference.path + " was added (" + (*found)->what +
                           " this installation did not write) to the folder it unpacks " + version +
                           " into; nothing of it was deleted. Move it aside (it stays in the prefix), then apply "
                           "the same plan again: " + *line);
}

}  // namespace vss::software
