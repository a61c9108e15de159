#include "setup_core/fs/staged_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {

namespace {

constexpr auto kUnavailable = RuntimeErrorKind::state_unavailable;

// The path messages name for the staging file of destination.
std::string staging_text_of(const std::string& destination, const std::string& staging_name) {
  const std::optional<std::string> parent = parent_path(destination);
  return lossy_utf8(parent ? join_path(*parent, staging_name) : staging_name);
}

// The staging file of name beneath dirfd, under staging_name, written with
// bytes and given its final mode, still open and not synced. On failure it
// is removed.
Result<os::UniqueFd> write_staging_file(int dirfd, const std::string& name, const std::string& staging_name,
                                        std::string_view bytes, std::optional<mode_t> mode,
                                        const std::string& destination) {
  const std::string staging_text = staging_text_of(destination, staging_name);
  // A leftover of an interrupted write, or anything planted at the staging
  // name, goes first: the staging file is always a new inode of our own.
  (void)os::unlink_at(dirfd, staging_name);
  auto staging = os::open_at(dirfd, staging_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!staging) return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, staging.error());

  const auto discard = [&] { (void)os::unlink_at(dirfd, staging_name); };
  if (auto written = os::write_all(staging->get(), bytes); !written) {
    discard();
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, written.error());
  }

  // The final mode is set before the rename, so the new content is never
  // visible under a wider mode than the one it ends with.
  if (mode) {
    if (auto given = os::change_mode_fd(staging->get(), *mode & 07777); !given) {
      discard();
      return os::fail_with_os_error(kUnavailable, "cannot set the mode of " + staging_text, given.error());
    }
  } else if (auto existing = os::stat_at(dirfd, name, os::Follow::yes)) {
    if (auto kept = os::change_mode_fd(staging->get(), existing->st_mode & 07777); !kept) {
      discard();
      return os::fail_with_os_error(kUnavailable, "cannot preserve the mode of " + lossy_utf8(destination),
                                    kept.error());
    }
  } else if (auto fresh = os::change_mode_fd(staging->get(), 0666 & ~os::current_umask()); !fresh) {
    discard();
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, fresh.error());
  }
  return std::move(*staging);
}

// The staging file's rename (from staging_name) over name beneath dirfd; on
// failure the staging file is removed.
Status promote_staging_file(int dirfd, const std::string& staging_name, const std::string& name,
                            const std::string& destination) {
  if (auto renamed = os::rename_at(dirfd, staging_name, dirfd, name); !renamed) {
    (void)os::unlink_at(dirfd, staging_name);
    return os::fail_with_os_error(kUnavailable,
                                  "cannot promote " + staging_text_of(destination, staging_name) + " to " +
                                      lossy_utf8(destination),
                                  renamed.error());
  }
  return {};
}

// A file larger than this was never captured whole, so it differs.
constexpr std::size_t kComparedByteLimit = std::size_t{64} << 20;

std::unexpected<RuntimeError> changed_while_running(const std::string& destination, const std::string& how,
                                                    std::string_view kept) {
  return std::unexpected(RuntimeError(RuntimeErrorKind::stale,
                                      lossy_utf8(destination) + " was written to while this change ran (" + how +
                                          "); " + std::string(kept)));
}

constexpr std::string_view kKeptInPlace = "what stands there was kept and nothing was written over it";

// How many hex digits of a content digest a set-aside name carries: enough
// that someone else's bytes never pass for the ones it names.
constexpr std::size_t kTagDigits = 8;
constexpr std::string_view kDigestPrefix = "sha256:";

std::string_view digest_tag(std::string_view digest) {
  if (!digest.starts_with(kDigestPrefix)) return {};
  return digest.substr(kDigestPrefix.size(), kTagDigits);
}

bool is_tag(std::string_view tag) {
  return tag.empty() || (tag.size() == kTagDigits && std::ranges::all_of(tag, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         }));
}

// The tags of a set-aside name of name (see set_aside_file_name): the
// staged bytes' and the expected bytes', either possibly empty.
struct SetAsideTags {
  std::string_view staged;
  std::string_view expected;
};

std::optional<SetAsideTags> set_aside_tags(std::string_view entry, std::string_view name) {
  constexpr std::string_view kSuffix = ".staging";
  if (entry.size() < name.size() + 2 + kSuffix.size() || !entry.starts_with('.') || !entry.ends_with(kSuffix) ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return std::nullopt;
  }
  const std::string_view tags = entry.substr(name.size() + 2, entry.size() - name.size() - 2 - kSuffix.size());
  const std::size_t dash = tags.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  SetAsideTags found{tags.substr(0, dash), tags.substr(dash + 1)};
  if (!is_tag(found.staged) || !is_tag(found.expected)) return std::nullopt;
  return found;
}

// True when the file at entry holds the bytes its tags name (a write's own,
// or what it expected to find) or bytes among accounted's digests.
bool set_aside_is_accounted(int dirfd, const std::string& entry, const SetAsideTags& tags,
                            const ExpectedContent& accounted) {
  auto bytes = os::read_file_bounded(dirfd, entry, kComparedByteLimit, os::Follow::no);
  if (!bytes) return false;
  const std::string digest = digest_bytes(*bytes);
  const std::string_view tag = digest_tag(digest);
  if ((!tags.staged.empty() && tag == tags.staged) || (!tags.expected.empty() && tag == tags.expected)) return true;
  return std::ranges::find(accounted.digests, digest) != accounted.digests.end();
}

bool cannot_exchange(int error) { return error == EINVAL || error == ENOSYS; }

// Someone's bytes that stand at from beside name and cannot go back to name
// (something new stands there): moved to a name of their own beside it,
// "{name}.kept" (or "{name}.kept-N"), which no later staged write or tidying
// of staging leftovers takes. Answers the path messages name; from's own
// when every such name is taken.
std::string keep_beside(int dirfd, const std::string& from, const std::string& name, const std::string& destination) {
  for (int n = 1; n <= 16; ++n) {
    const std::string kept = name + ".kept" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (auto moved = os::rename_at_noreplace(dirfd, from, dirfd, kept); moved) {
      (void)os::sync_fd(dirfd);
      return staging_text_of(destination, kept);
    } else if (moved.error() != EEXIST) {
      break;
    }
  }
  (void)os::sync_fd(dirfd);
  return staging_text_of(destination, from);
}

// The live file compared first, then the staging file renamed over it: where
// the file system cannot exchange, a write landing between the two is the
// one window left.
Status look_then_promote(int dirfd, const std::string& name, const std::string& staging_name,
                         const std::string& destination, const ExpectedContent& expected) {
  if (auto how = differs_from_expected(dirfd, name, expected)) {
    (void)os::unlink_at(dirfd, staging_name);
    return changed_while_running(destination, *how, kKeptInPlace);
  }
  return promote_staging_file(dirfd, staging_name, name, destination);
}

// Renames from to the set-aside name aside of name, never over a file: one
// that a stopped run left there and nothing settled since is settled first
// (its bytes go when they are accounted for, else they are kept beside
// name), and the rename is tried once more.
os::OsStatus take_set_aside_name(int dirfd, const std::string& from, const std::string& name,
                                 const std::string& aside, const ExpectedContent& expected,
                                 const std::string& destination) {
  auto moved = os::rename_at_noreplace(dirfd, from, dirfd, aside);
  if (moved || moved.error() != EEXIST) return moved;
  if (auto settled = settle_set_aside_files(dirfd, name, expected, destination); !settled) return moved;
  return os::rename_at_noreplace(dirfd, from, dirfd, aside);
}

// The staging file put in place of name only while name holds expected; see
// StagedWriteOptions::expected. staged_digest is the staging file's own.
Status promote_expected(int dirfd, const std::string& name, const std::string& destination,
                        const ExpectedContent& expected, const std::string& staged_digest) {
  // Whole and synced, the staged file takes its set-aside name first: from
  // there on, a stopped run leaves under it either these very bytes or what
  // came out of name, which recovery tells apart by the name's tags, while a
  // file still at the plain staging name is only ever ours.
  const std::string staging_name = set_aside_file_name(name, staged_digest, expected);
  if (auto named = take_set_aside_name(dirfd, staging_file_name(name), name, staging_name, expected, destination);
      !named) {
    if (cannot_exchange(named.error())) {
      return look_then_promote(dirfd, name, staging_file_name(name), destination, expected);
    }
    (void)os::unlink_at(dirfd, staging_file_name(name));
    return os::fail_with_os_error(kUnavailable,
                                  "cannot promote " + staging_text_of(destination, staging_file_name(name)) +
                                      " to " + lossy_utf8(destination),
                                  named.error());
  }
  const auto discard = [&] { (void)os::unlink_at(dirfd, staging_name); };
  const auto not_promoted = [&](int error) {
    discard();
    return os::fail_with_os_error(kUnavailable,
                                  "cannot promote " + staging_text_of(destination, staging_name) + " to " +
                                      lossy_utf8(destination),
                                  error);
  };
  // Nothing stands there, or nothing may: the staged file goes in only
  // where nothing has been put since.
  const auto place_where_nothing_stands = [&]() -> Status {
    auto placed = os::rename_at_noreplace(dirfd, staging_name, dirfd, name);
    if (placed) return {};
    if (cannot_exchange(placed.error())) return look_then_promote(dirfd, name, staging_name, destination, expected);
    if (placed.error() != EEXIST) return not_promoted(placed.error());
    discard();
    return changed_while_running(destination,
                                 differs_from_expected(dirfd, name, expected).value_or("something was put there"),
                                 kKeptInPlace);
  };
  if (expected.digests.empty()) return place_where_nothing_stands();
  auto exchanged = os::exchange_at(dirfd, staging_name, dirfd, name);
  if (!exchanged) {
    if (cannot_exchange(exchanged.error())) return look_then_promote(dirfd, name, staging_name, destination, expected);
    if (exchanged.error() == ENOENT && !os::stat_at(dirfd, name, os::Follow::no)) {
      if (expected.absent) return place_where_nothing_stands();
      discard();
      return changed_while_running(destination, "it was removed", "nothing was put in its place");
    }
    return not_promoted(exchanged.error());
  }
  // What stood at name now stands at the staging name, and every byte
  // written into it before the exchange is in hand. A run stopped from here
  // until it is gone leaves it there, for recovery to tell from our own.
  const std::optional<std::string> how = differs_from_expected(dirfd, staging_name, expected);
  if (!how) {
    discard();
    return {};
  }
  if (auto back = os::exchange_at(dirfd, staging_name, dirfd, name); !back) {
    return changed_while_running(destination, *how,
                                 "what stood there could not be put back (" + describe_os_error(back.error()) +
                                     ") and was kept at " + keep_beside(dirfd, staging_name, name, destination));
  }
  // What came back is the staged file, unless someone wrote into it in the
  // moment it stood in place: then it stays where it is, named.
  if (differs_from_expected(dirfd, staging_name, ExpectedContent::file(staged_digest))) {
    return changed_while_running(destination, *how,
                                 "what stands there was kept, and what was written into this change's file "
                                 "meanwhile was kept at " +
                                     keep_beside(dirfd, staging_name, name, destination));
  }
  discard();
  (void)os::sync_fd(dirfd);
  return changed_while_running(destination, *how, kKeptInPlace);
}

// The staging file written, synced and renamed over name beneath dirfd; the
// directory itself is not synced. destination is the path messages name.
Status stage_and_rename(int dirfd, const std::string& name, std::string_view bytes, std::optional<mode_t> mode,
                        const std::string& destination,
                        const std::optional<ExpectedContent>& expected = std::nullopt) {
  const std::string staging_name = staging_file_name(name);
  auto staging = write_staging_file(dirfd, name, staging_name, bytes, mode, destination);
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto synced = os::sync_fd(staging->get()); !synced) {
    (void)os::unlink_at(dirfd, staging_name);
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text_of(destination, staging_name),
                                  synced.error());
  }
  staging->reset();
  if (expected) return promote_expected(dirfd, name, destination, *expected, digest_bytes(bytes));
  return promote_staging_file(dirfd, staging_file_name(name), name, destination);
}

// The destination's parent and file name, checked as write_staged checks
// them, the parent created when missing.
struct DestinationParts {
  std::string parent;
  std::string name;
};

Result<DestinationParts> prepare_destination(const std::string& destination) {
  const auto parent = parent_path(destination);
  if (!parent) return runtime_error(kUnavailable, lossy_utf8(destination) + " has no parent directory");
  const auto name = file_name(destination);
  if (!name || !text::is_valid_utf8(*name)) {
    return runtime_error(kUnavailable, lossy_utf8(destination) + " has no usable file name");
  }
  if (auto made = os::make_directory_chain(*parent, 0777); !made) {
    return os::fail_with_os_error(kUnavailable, "cannot create " + lossy_utf8(*parent), made.error());
  }
  return DestinationParts{*parent, *name};
}

Result<os::UniqueFd> open_parent(const DestinationParts& parts) {
  auto directory = os::open_directory(os::kWorkingDirectory, parts.parent, os::DirectoryHandle::readable);
  if (!directory) {
    const std::string staging_path = join_path(parts.parent, staging_file_name(parts.name));
    return os::fail_with_os_error(kUnavailable, "cannot stage " + lossy_utf8(staging_path), directory.error());
  }
  return std::move(*directory);
}

}  // namespace

std::string staging_file_name(std::string_view name) {
  std::string staged = ".";
  staged.append(name);
  staged.append(".staging");
  return staged;
}

std::string set_aside_file_name(std::string_view name, std::string_view staged_digest,
                                const ExpectedContent& expected) {
  std::string aside = ".";
  aside.append(name);
  aside.push_back('.');
  aside.append(digest_tag(staged_digest));
  aside.push_back('-');
  if (!expected.digests.empty()) aside.append(digest_tag(expected.digests.front()));
  aside.append(".staging");
  return aside;
}

Result<std::vector<std::string>> settle_set_aside_files(int dirfd, const std::string& name,
                                                        const ExpectedContent& accounted, const std::string& shown) {
  auto entries = os::list_directory(dirfd);
  if (!entries) {
    return os::fail_with_os_error(kUnavailable, "cannot list the directory of " + lossy_utf8(shown), entries.error());
  }
  std::vector<std::string> kept;
  bool changed = false;
  for (const os::DirectoryEntry& entry : *entries) {
    const std::optional<SetAsideTags> tags = set_aside_tags(entry.name, name);
    if (!tags) continue;
    auto st = os::stat_at(dirfd, entry.name, os::Follow::no);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return os::fail_with_os_error(kUnavailable, "cannot examine " + staging_text_of(shown, entry.name),
                                    st.error());
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (set_aside_is_accounted(dirfd, entry.name, *tags, accounted)) {
      if (auto removed = os::unlink_at(dirfd, entry.name); !removed && removed.error() != ENOENT) {
        return os::fail_with_os_error(kUnavailable, "cannot remove " + staging_text_of(shown, entry.name),
                                      removed.error());
      }
      changed = true;
      continue;
    }
    std::string at = keep_beside(dirfd, entry.name, name, shown);
    if (at == staging_text_of(shown, entry.name)) {
      return runtime_error(kUnavailable, "cannot keep " + at + " beside " + lossy_utf8(shown) +
                                             ": every name it could be kept under is taken");
    }
    kept.push_back(std::move(at));
  }
  if (changed) (void)os::sync_fd(dirfd);
  return kept;
}

Status write_staged(const std::string& destination, std::string_view bytes) {
  return write_staged(destination, bytes, StagedWriteOptions{});
}

Status write_staged(const std::string& destination, std::string_view bytes, const StagedWriteOptions& options) {
  if (options.batch != nullptr) {
    return options.batch->stage(destination, bytes, options.mode, std::string(options.digest), options.expected);
  }
  auto parts = prepare_destination(destination);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto directory = open_parent(*parts);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto staged = stage_and_rename(directory->get(), parts->name, bytes, options.mode, destination, options.expected);
  if (!staged) {
    // A refusal over a changed destination may have put bytes back.
    if (options.expected) (void)os::sync_fd(directory->get());
    return staged;
  }
  if (options.deferred_parent_sync != nullptr) {
    options.deferred_parent_sync->add(parts->parent);
  } else {
    (void)os::sync_fd(directory->get());
  }
  return {};
}

StagedWriteBatch::~StagedWriteBatch() { discard_from(0); }

Status StagedWriteBatch::stage(const std::string& destination, std::string_view bytes, std::optional<mode_t> mode,
                               std::string digest, std::optional<ExpectedContent> expected) {
  auto parts = prepare_destination(destination);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto directory = open_parent(*parts);
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::string staged_digest = expected ? digest_bytes(bytes) : std::string();
  std::string staging_name = staging_file_name(parts->name);
  auto directory_status = os::stat_fd(directory->get());
  if (!directory_status) {
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text_of(destination, staging_name),
                                  directory_status.error());
  }
  // Where the kernel's syncfs reports no writeback error, one sync of the
  // file system could not show a failed write: each file is synced on its
  // own as it is staged, so still before any rename.
  const bool sync_each = !os::sync_filesystem_reports_errors();
  // The file system's sync handle is opened before its first file is
  // written: its sync then reports a writeback failure of any of them.
  if (!sync_each && !file_systems_.contains(directory_status->st_dev)) {
    auto handle = open_parent(*parts);
    if (!handle) return std::unexpected(std::move(handle.error()));
    file_systems_.emplace(directory_status->st_dev, std::move(*handle));
  }
  auto staging = write_staging_file(directory->get(), parts->name, staging_name, bytes, mode, destination);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const auto refuse = [&](const auto& error) {
    (void)os::unlink_at(directory->get(), staging_name);
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text_of(destination, staging_name), error);
  };
  if (sync_each) {
    if (auto synced = os::sync_fd(staging->get()); !synced) return refuse(synced.error());
  }
  auto staged = os::stat_fd(staging->get());
  if (!staged) return refuse(staged.error());
  staged_.push_back(Staged{std::move(parts->parent), std::move(parts->name), std::move(staging_name), destination,
                           FileStamp::of(*directory_status), FileStamp::of(*staged), std::move(digest),
                           std::move(expected), std::move(staged_digest)});
  return {};
}

Status StagedWriteBatch::commit() {
  if (staged_.empty()) {
    file_systems_.clear();
    return {};
  }
  for (const auto& [device, handle] : file_systems_) {
    if (auto synced = os::sync_filesystem(handle.get()); !synced) {
      const Staged& first = staged_.front();
      const std::string shown = staging_text_of(first.destination, first.staging_name);
      discard_from(0);
      return os::fail_with_os_error(kUnavailable, "cannot stage " + shown, synced.error());
    }
  }
  file_systems_.clear();
  PendingDirectorySyncs directories;
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const Staged& file = staged_[i];
    // Renamed beneath the directory it was staged in, or not at all.
    auto directory = open_staged_directory(file);
    if (!directory) {
      discard_from(i);
      directories.sync_all();
      return std::unexpected(std::move(directory.error()));
    }
    auto promoted = file.expected ? promote_expected(directory->get(), file.name, file.destination, *file.expected,
                                                     file.staged_digest)
                                  : promote_staging_file(directory->get(), file.staging_name, file.name, file.destination);
    if (!promoted) {
      directories.add(file.directory);
      discard_from(i + 1);
      directories.sync_all();
      return promoted;
    }
    directories.add(file.directory);
    if (file.digest.empty()) continue;
    // Known by its digest only while it is still the inode staged, unchanged
    // since its last write.
    auto placed = os::stat_at(directory->get(), file.name, os::Follow::no);
    if (!placed) continue;
    const FileStamp stamp = FileStamp::of(*placed);
    if (S_ISREG(placed->st_mode) && stamp.device == file.staged.device && stamp.inode == file.staged.inode &&
        stamp.size == file.staged.size && stamp.mtime_sec == file.staged.mtime_sec &&
        stamp.mtime_nsec == file.staged.mtime_nsec) {
      written_.insert_or_assign(file.destination, KnownFile{stamp, file.digest});
    }
  }
  staged_.clear();
  directories.sync_all();
  return {};
}

Result<os::UniqueFd> StagedWriteBatch::open_staged_directory(const Staged& file) {
  auto directory = open_parent(DestinationParts{file.directory, file.name});
  if (!directory) return directory;
  auto now = os::stat_fd(directory->get());
  if (!now || now->st_dev != file.directory_stamp.device || now->st_ino != file.directory_stamp.inode) {
    const std::string shown = staging_text_of(file.destination, file.staging_name);
    return os::fail_with_os_error(kUnavailable, "cannot promote " + shown + " to " + lossy_utf8(file.destination),
                                  now ? ESTALE : now.error());
  }
  return directory;
}

void StagedWriteBatch::discard_from(std::size_t first) {
  // Only beneath the directory each file was staged in: a staging name in a
  // directory put in its place is not ours.
  for (std::size_t i = first; i < staged_.size(); ++i) {
    if (auto directory = open_staged_directory(staged_[i])) {
      (void)os::unlink_at(directory->get(), staged_[i].staging_name);
    }
  }
  staged_.clear();
  file_systems_.clear();
}

Status write_staged_at(int dirfd, const std::string& name, std::string_view bytes, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !text::is_valid_utf8(name)) {
    return runtime_error(RuntimeErrorKind::state_unavailable, lossy_utf8(shown) + " has no usable file name");
  }
  if (auto staged = stage_and_rename(dirfd, name, bytes, std::nullopt, shown); !staged) return staged;
  (void)os::sync_fd(dirfd);
  return {};
}

void PendingDirectorySyncs::add(const std::string& directory) {
  directories_.insert(directory);
}

void PendingDirectorySyncs::sync_all() {
  // Each directory sync is its own journal commit; a bundle that puts every
  // file in a directory of its own would pay one per file.
  constexpr std::size_t kSyncedOneByOne = 8;
  if (directories_.size() <= kSyncedOneByOne) {
    for (const std::string& directory : directories_) fsync_directory(directory);
    directories_.clear();
    return;
  }
  struct FileSystem {
    os::UniqueFd handle;
    std::vector<std::string> directories;
  };
  std::map<dev_t, FileSystem> file_systems;
  for (const std::string& directory : directories_) {
    auto handle = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable);
    if (!handle) continue;  // gone since its write: nothing of it to make durable
    auto status = os::stat_fd(handle->get());
    if (!status) {
      (void)os::sync_fd(handle->get());
      continue;
    }
    FileSystem& file_system = file_systems[status->st_dev];
    if (!file_system.handle) file_system.handle = std::move(*handle);
    file_system.directories.push_back(directory);
  }
  for (auto& [device, file_system] : file_systems) {
    if (os::sync_filesystem(file_system.handle.get())) continue;
    for (const std::string& directory : file_system.directories) fsync_directory(directory);
  }
  directories_.clear();
}

void fsync_directory(const std::string& directory) {
  auto handle = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable);
  if (!handle) return;
  (void)os::sync_fd(handle->get());
}

std::optional<std::string> differs_from_expected(int dirfd, const std::string& name, const ExpectedContent& expected) {
  auto st = os::stat_at(dirfd, name, os::Follow::no);
  if (!st) {
    if (st.error() != ENOENT) return "it cannot be examined: " + describe_os_error(st.error());
    if (expected.absent) return std::nullopt;
    return "it was removed";
  }
  if (expected.digests.empty()) return "something was put there";
  if (S_ISDIR(st->st_mode)) return "a directory stands there";
  if (S_ISLNK(st->st_mode)) return "a symbolic link stands there";
  if (!S_ISREG(st->st_mode)) return "a special file stands there";
  auto bytes = os::read_file_bounded(dirfd, name, kComparedByteLimit, os::Follow::no);
  if (!bytes) {
    if (bytes.error() == EFBIG) return "its bytes changed";
    return "it cannot be read: " + describe_os_error(bytes.error());
  }
  if (std::ranges::find(expected.digests, digest_bytes(*bytes)) == expected.digests.end()) return "its bytes changed";
  return std::nullopt;
}

Status remove_expected_at(int dirfd, const std::string& name, const ExpectedContent& expected,
                          const std::string& shown) {
  const std::string staging_name = set_aside_file_name(name, "", expected);
  // Aside first, so that whatever is written into it up to this rename is
  // in hand when it is compared; under a name that tells recovery nothing
  // there is this change's own.
  auto moved = take_set_aside_name(dirfd, name, name, staging_name, expected, shown);
  // Where names cannot be taken only when free, as before: renamed over.
  if (!moved && cannot_exchange(moved.error())) moved = os::rename_at(dirfd, name, dirfd, staging_name);
  if (!moved) {
    if (moved.error() == ENOENT) return {};
    return os::fail_with_os_error(kUnavailable, "cannot remove " + lossy_utf8(shown), moved.error());
  }
  if (auto how = differs_from_expected(dirfd, staging_name, expected)) {
    auto back = os::rename_at_noreplace(dirfd, staging_name, dirfd, name);
    if (!back) {
      return changed_while_running(shown, *how,
                                   "what stood there could not be put back (" + describe_os_error(back.error()) +
                                       ") and was kept at " + keep_beside(dirfd, staging_name, name, shown));
    }
    (void)os::sync_fd(dirfd);
    return changed_while_running(shown, *how, "it was kept as it stands");
  }
  if (auto removed = os::unlink_at(dirfd, staging_name); !removed) {
    return os::fail_with_os_error(kUnavailable, "cannot remove " + staging_text_of(shown, staging_name),
                                  removed.error());
  }
  (void)os::sync_fd(dirfd);
  return {};
}

os::OsStatus remove_file_synced(const std::string& path) {
  if (auto removed = os::unlink_at(os::kWorkingDirectory, path); !removed) return removed;
  if (auto parent = parent_path(path)) fsync_directory(*parent);
  return {};
}

}  // namespace vss
