#include "setup_core/forward/change_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "forward/journal_failure.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/logged_difference.hpp"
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


// A swap's last step, answered as no difference once it succeeds.
Result<std::optional<PathDifference>> no_difference(Status last) {
  if (!last) return std::unexpected(std::move(last.error()));
  return std::nullopt;
}

bool cannot_exchange(int error) { return error == EINVAL || error == ENOSYS || error == EXDEV; }

Status sync_both(int parent, int staging_directory) {
  if (auto synced = sync_journal_directory(parent); !synced) return synced;
  return sync_journal_directory(staging_directory);
}

// How what stands at the change's path differs from the state compared
// just before, when it differs: a folder, a link or another file.
Result<std::optional<PathDifference>> difference_at(int base, const ForwardChange& change,
                                                    const std::optional<Stamp>& compared) {
  auto entry = entry_standing_at(base, change.path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry) return entry;
  auto again = observe_path(base, change.path);
  if (!again) return std::unexpected(std::move(again.error()));
  if (same_file_state(again->observation.file, compared)) return std::optional<PathDifference>();
  if (auto difference = file_difference(again->observation.file, change, false)) return difference;
  return std::optional<PathDifference>(PathDifference{.path = change.path, .change = PathChange::bytes});
}

// Observes the path again just before the swap: the parents must be those
// just walked; a file that differs from the one compared is answered as the
// difference, and nothing is swapped.
Result<std::optional<PathDifference>> recheck_before_swap(int base, const ForwardChange& change,
                                                          const std::optional<Stamp>& compared,
                                                          const ParentMap& walked) {
  auto again = observe_path(base, change.path);
  if (!again) return std::unexpected(again.error());
  if (again->observation.parents != walked) return detail::check_failure("parent directories changed before the swap");
  if (same_file_state(again->observation.file, compared)) return std::optional<PathDifference>();
  return difference_at(base, change, compared);
}

// How the entry that came out of the change's path into the staging name
// differs from the state compared; none when it is that state.
Result<std::optional<PathDifference>> difference_of_what_came_out(int staging_directory,
                                                                  const std::string& staging_name,
                                                                  const ForwardChange& change,
                                                                  const std::optional<Stamp>& compared) {
  auto st = os::stat_at(staging_directory, staging_name, os::Follow::no);
  if (!st) return detail::io_failure(st.error());
  if (auto entry = entry_difference(change.path, st->st_mode)) return entry;
  // A failure to read it leaves it under the staging name, for the next
  // run to settle.
  auto came_out = observe_file(staging_directory, staging_name);
  if (!came_out) return std::unexpected(came_out.error());
  if (!*came_out) return detail::check_failure("what came out of the file is gone from the staging directory");
  if (same_file_state((*came_out)->stamp, compared)) return std::optional<PathDifference>();
  if (auto difference = file_difference((*came_out)->stamp, change, false)) return difference;
  return std::optional<PathDifference>(PathDifference{.path = change.path, .change = PathChange::bytes});
}

// Someone's bytes standing under the staging name go beside the change's
// file as "{name}.kept" (or "{name}.kept-N"), a name no step of the
// operation takes. Answers the kept path relative to base's change path.
Result<std::string> keep_beside(int staging_directory, const std::string& staging_name, int parent,
                                const ForwardChange& change) {
  const std::string name = last_piece(change.path);
  for (int n = 1; n <= 999; ++n) {
    const std::string suffix = ".kept" + (n == 1 ? std::string() : "-" + std::to_string(n));
    auto moved = os::rename_at_noreplace(staging_directory, staging_name, parent, name + suffix);
    if (moved) {
      if (auto synced = sync_both(parent, staging_directory); !synced) return std::unexpected(synced.error());
      return change.path + suffix;
    }
    if (moved.error() != EEXIST) return detail::io_failure(moved.error());
  }
  return detail::check_failure("every name beside the file to keep bytes under is taken");
}

std::unexpected<RuntimeError> kept_refusal(Result<std::string> kept, const ForwardChange& change) {
  if (!kept) return std::unexpected(std::move(kept.error()));
  return std::unexpected(forward_bytes_kept_error(change.path, *kept));
}

// Where the file system cannot exchange: the look just made stands, and the
// rename (or unlink) follows it.
Status look_then_swap(int staging_directory, const std::string& staging_name, int parent, const std::string& name,
                      const ForwardChange& change) {
  auto swapped = change.after ? os::rename_at(staging_directory, staging_name, parent, name)
                              : os::unlink_at(parent, name);
  if (!swapped) return detail::io_failure(swapped.error());
  return sync_both(parent, staging_directory);
}

// The staged file put in place of the change's path only while the path
// holds the state compared: exchanged with what stands there, so that
// every byte written into it before the exchange comes out and is compared.
// What differs is exchanged back and answered, the staged file discarded;
// a kill in between leaves what came out under the staging name, which the
// next run settles (settle_staging_remains).
Result<std::optional<PathDifference>> exchange_into_place(int base, int staging_directory,
                                                          const std::string& staging_name, int parent,
                                                          const std::string& name, const ForwardChange& change,
                                                          const std::optional<Stamp>& compared) {
  const auto discard_staged = [&]() -> Status {
    if (auto removed = os::unlink_at(staging_directory, staging_name); !removed) {
      return detail::io_failure(removed.error());
    }
    return sync_journal_directory(staging_directory);
  };
  if (!compared) {
    // Nothing stood there: the staged file goes in only where nothing has
    // been put since.
    auto placed = os::rename_at_noreplace(staging_directory, staging_name, parent, name);
    if (placed) return no_difference(sync_both(parent, staging_directory));
    if (cannot_exchange(placed.error())) {
      return no_difference(look_then_swap(staging_directory, staging_name, parent, name, change));
    }
    if (placed.error() != EEXIST) return detail::io_failure(placed.error());
    auto difference = difference_at(base, change, compared);
    if (!difference) return difference;
    if (auto discarded = discard_staged(); !discarded) return std::unexpected(discarded.error());
    if (*difference) return difference;
    return std::optional<PathDifference>(PathDifference{.path = change.path, .change = PathChange::added});
  }
  auto exchanged = os::exchange_at(staging_directory, staging_name, parent, name);
  if (!exchanged) {
    if (cannot_exchange(exchanged.error())) {
      return no_difference(look_then_swap(staging_directory, staging_name, parent, name, change));
    }
    if (exchanged.error() != ENOENT || os::stat_at(parent, name, os::Follow::no)) {
      return detail::io_failure(exchanged.error());
    }
    // The file went after the look: met as a deleted one, nothing put there.
    if (auto discarded = discard_staged(); !discarded) return std::unexpected(discarded.error());
    return std::optional<PathDifference>(PathDifference{.path = change.path, .change = PathChange::deleted});
  }
  auto difference = difference_of_what_came_out(staging_directory, staging_name, change, compared);
  if (!difference) return difference;
  if (!*difference) {
    if (auto discarded = discard_staged(); !discarded) return std::unexpected(discarded.error());
    return no_difference(sync_journal_directory(parent));
  }
  if (auto back = os::exchange_at(staging_directory, staging_name, parent, name); !back) {
    return kept_refusal(keep_beside(staging_directory, staging_name, parent, change), change);
  }
  // What came back is the staged file, unless someone wrote into it in the
  // moment it stood in place: then that is kept beside, named.
  auto came_back = observe_file(staging_directory, staging_name);
  if (!came_back) return std::unexpected(came_back.error());
  if (!*came_back || !matches_after_state((*came_back)->stamp, change.after)) {
    return kept_refusal(keep_beside(staging_directory, staging_name, parent, change), change);
  }
  if (auto discarded = discard_staged(); !discarded) return std::unexpected(discarded.error());
  if (auto synced = sync_journal_directory(parent); !synced) return std::unexpected(synced.error());
  return difference;
}

// The file at the change's path removed only while it holds the state
// compared: moved under the staging name first, compared, then unlinked,
// or put back and answered.
Result<std::optional<PathDifference>> remove_from_place(int staging_directory, const std::string& staging_name,
                                                        int parent, const std::string& name,
                                                        const ForwardChange& change,
                                                        const std::optional<Stamp>& compared) {
  auto moved = os::rename_at_noreplace(parent, name, staging_directory, staging_name);
  if (!moved) {
    if (cannot_exchange(moved.error())) {
      return no_difference(look_then_swap(staging_directory, staging_name, parent, name, change));
    }
    // Gone since the look: the path is in its after state.
    if (moved.error() == ENOENT) return std::optional<PathDifference>();
    return detail::io_failure(moved.error());
  }
  if (auto synced = sync_both(parent, staging_directory); !synced) return std::unexpected(synced.error());
  auto difference = difference_of_what_came_out(staging_directory, staging_name, change, compared);
  if (!difference) return difference;
  if (!*difference) {
    if (auto removed = os::unlink_at(staging_directory, staging_name); !removed) {
      return detail::io_failure(removed.error());
    }
    return no_difference(sync_journal_directory(staging_directory));
  }
  if (auto back = os::rename_at_noreplace(staging_directory, staging_name, parent, name); !back) {
    if (back.error() != EEXIST) return detail::io_failure(back.error());
    return kept_refusal(keep_beside(staging_directory, staging_name, parent, change), change);
  }
  if (auto synced = sync_both(parent, staging_directory); !synced) return std::unexpected(synced.error());
  return difference;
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

Result<std::optional<std::string>> settle_staging_remains(int base, int staging_directory,
                                                          const std::string& staging_name,
                                                          const ForwardChange& change) {
  auto found = observe_file(staging_directory, staging_name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  const std::string& remains = (*found)->bytes;
  const bool own = change.after && remains.size() <= change.after->bytes.size() &&
                   change.after->bytes.compare(0, remains.size(), remains) == 0;
  if (own || same_file_state((*found)->stamp, change.before.file)) {
    if (auto removed = os::unlink_at(staging_directory, staging_name); !removed) {
      return detail::io_failure(removed.error());
    }
    if (auto synced = sync_journal_directory(staging_directory); !synced) return std::unexpected(synced.error());
    return std::optional<std::string>();
  }
  auto chain = open_parent_chain(base, change.path, true);
  if (!chain) return std::unexpected(chain.error());
  if (!chain->parent) return detail::check_failure("no directory to keep the staging file's bytes in");
  auto kept = keep_beside(staging_directory, staging_name, chain->parent.get(), change);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return std::optional<std::string>(std::move(*kept));
}

Result<std::optional<PathDifference>> apply_change_or_difference(int base, int staging_directory,
                                                                 const std::string& staging_name,
                                                                 const ForwardChange& change) {
  auto settled = settle_staging_remains(base, staging_directory, staging_name, change);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return std::unexpected(forward_bytes_kept_error(change.path, **settled));
  auto observed = observe_path(base, change.path);
  if (!observed) return std::unexpected(observed.error());
  if (auto parents = check_recorded_parents(change.before.parents, observed->observation.parents); !parents) {
    return std::unexpected(parents.error());
  }
  if (matches_after_state(observed->observation.file, change.after)) return std::optional<PathDifference>();
  if (holds_foreign_bytes(observed->observation.file, change)) {
    return std::unexpected(forward_path_changed_error(change.path));
  }
  auto chain = open_parent_chain(base, change.path, change.after.has_value());
  if (!chain) return std::unexpected(chain.error());
  if (!chain->parent) return detail::check_failure("parent directory vanished before the removal");
  const std::string name = last_piece(change.path);
  if (change.after) {
    if (auto staged = stage_new_content(staging_directory, staging_name, *change.after); !staged) {
      return std::unexpected(staged.error());
    }
  }
  const std::optional<Stamp>& compared = observed->observation.file;
  auto rechecked = recheck_before_swap(base, change, compared, chain->parents);
  if (!rechecked || *rechecked) {
    // The staged file stays for the next run, which clears it as its own.
    return rechecked;
  }
  auto swapped = change.after ? exchange_into_place(base, staging_directory, staging_name, chain->parent.get(), name,
                                                    change, compared)
                              : remove_from_place(staging_directory, staging_name, chain->parent.get(), name, change,
                                                  compared);
  if (!swapped || *swapped) return swapped;
  if (auto verified = verify_after_state(base, change, chain->parents); !verified) {
    return std::unexpected(verified.error());
  }
  return std::optional<PathDifference>();
}

Status apply_change(int base, int staging_directory, const std::string& staging_name, const ForwardChange& change) {
  auto applied = apply_change_or_difference(base, staging_directory, staging_name, change);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (*applied) return std::unexpected(forward_path_changed_error(**applied));
  return {};
}

}  // namespace vss::forward
