#include "setup_core/forward/change_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "forward/journal_failure.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {
namespace {

constexpr std::uint32_t kLowestMode = 0400;
constexpr std::uint32_t kHighestMode = 0777;

std::string last_piece(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


// Observes the path again just before the rename or unlink: the file must be
// the one compared with the before state, and the parents those just walked.
Status recheck_before_swap(int base, const ForwardChange& change, const std::optional<Stamp>& compared,
                           const ParentMap& walked) {
  auto again = observe_path(base, change.path);
  if (!again) return std::unexpected(again.error());
  if (!same_file_state(again->observation.file, compared)) {
    return std::unexpected(forward_path_changed_error(change.path));
  }
  if (again->observation.parents != walked) return detail::check_failure("parent directories changed before the swap");
  return {};
}

Status swap_into_place(int staging_directory, const std::string& staging_name, int parent, const std::string& name,
                       const ForwardChange& change) {
  auto swapped = change.after ? os::rename_at(staging_directory, staging_name, parent, name)
                              : os::unlink_at(parent, name);
  if (!swapped) return detail::io_failure(swapped.error());
  if (auto synced = sync_journal_directory(parent); !synced) return synced;
  return sync_journal_directory(staging_directory);
}

Status verify_after_state(int base, const ForwardChange& change, const ParentMap& walked) {
  auto done = observe_path(base, change.path);
  if (!done) return std::unexpected(done.error());
  if (done->observation.parents != walked) return detail::check_failure("parent directories changed during the swap");
  if (!matches_after_state(done->observation.file, change.after)) {
    return detail::check_failure("path is not in its after state after the swap");
  }
  return {};
}

}  // namespace

// A staging file found at the name must be the beginning of an interrupted
// write of these very bytes; it is removed so that the write starts afresh
// with a file of our own (its mode may already be read-only for us), or so
// that the staging directory it was cut short in can go.
Status clear_staging_remains(int staging_directory, const std::string& staging_name, const FileContent& content) {
  auto found = observe_file(staging_directory, staging_name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const std::string& remains = (*found)->bytes;
  if (remains.size() > content.bytes.size() || content.bytes.compare(0, remains.size(), remains) != 0) {
    return detail::check_failure("staging file holds other bytes than the change's content");
  }
  if (auto removed = os::unlink_at(staging_directory, staging_name); !removed) {
    return detail::io_failure(removed.error());
  }
  return {};
}

Result<FileContent> new_file_content(std::string bytes, std::uint32_t mode) {
  if (bytes.size() > kMaxFileContentBytes) return detail::check_failure("content exceeds 32 MiB");
  if (mode < kLowestMode || mode > kHighestMode) return detail::check_failure("content mode outside 0o400..0o777");
  return FileContent{std::move(bytes), mode};
}

bool matches_after_state(const std::optional<Stamp>& stamp, const std::optional<FileContent>& content) {
  if (!stamp || !content) return !stamp && !content;
  return stamp->length == content->bytes.size() && stamp->mode == content->mode &&
         stamp->digest == digest_bytes(content->bytes);
}

bool holds_foreign_bytes(const std::optional<Stamp>& stamp, const ForwardChange& change) {
  return stamp && !same_file_state(stamp, change.before.file) && !matches_after_state(stamp, change.after);
}

Status stage_new_content(int staging_directory, const std::string& staging_name, const FileContent& content) {
  if (auto cleared = clear_staging_remains(staging_directory, staging_name, content); !cleared) return cleared;
  auto fd = os::open_at(staging_directory, staging_name, O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL, 0600);
  if (!fd) return detail::io_failure(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st) return detail::io_failure(st.error());
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return detail::check_failure("staging file is not a plain file");
  if (auto written = os::write_all(fd->get(), content.bytes); !written) return detail::io_failure(written.error());
  if (auto moded = os::change_mode_fd(fd->get(), content.mode); !moded) return detail::io_failure(moded.error());
  if (auto synced = os::sync_fd(fd->get()); !synced) return detail::io_failure(synced.error());
  return sync_journal_directory(staging_directory);
}

Status apply_change(int base, int staging_directory, const std::string& staging_name, const ForwardChange& change) {
  auto observed = observe_path(base, change.path);
  if (!observed) return std::unexpected(observed.error());
  if (auto parents = check_recorded_parents(change.before.parents, observed->observation.parents); !parents) {
    return parents;
  }
  if (matches_after_state(observed->observation.file, change.after)) return {};
  if (holds_foreign_bytes(observed->observation.file, change)) {
    return std::unexpected(forward_path_changed_error(change.path));
  }
  auto chain = open_parent_chain(base, change.path, change.after.has_value());
  if (!chain) return std::unexpected(chain.error());
  if (!chain->parent) return detail::check_failure("parent directory vanished before the removal");
  const std::string name = last_piece(change.path);
  if (change.after) {
    if (auto staged = stage_new_content(staging_directory, staging_name, *change.after); !staged) return staged;
  }
  if (auto rechecked = recheck_before_swap(base, change, observed->observation.file, chain->parents); !rechecked) {
    return rechecked;
  }
  if (auto swapped = swap_into_place(staging_directory, staging_name, chain->parent.get(), name, change); !swapped) {
    return swapped;
  }
  return verify_after_state(base, change, chain->parents);
}

}  // namespace vss::forward
