// Replacing a file so that a crash leaves either the old or the new content,
// and removals whose directory entry is made durable.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/fs/known_digests.hpp"
#include "setup_core/os/result.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss {

// The staging name of a destination file name: ".{}.staging".
[[nodiscard]] std::string staging_file_name(std::string_view name);

// Replaces the destination's content atomically: writes ".{name}.staging"
// beside it (created afresh beneath the parent's handle, mode 0600, never
// through a link), syncs it, gives it its final mode (the destination's
// permission bits when it exists, else 0666 less the umask) and renames it
// over the destination; then syncs the parent. Missing parents are created.
// On failure the destination is untouched and the staging file removed.
[[nodiscard]] Status write_staged(const std::string& destination, std::string_view bytes);

// Directories whose entries a batch of staged writes changed, each synced
// once when the batch is done rather than once per renamed file.
class PendingDirectorySyncs {
 public:
  void add(const std::string& directory);
  // Makes every directory added since the last call durable; best effort,
  // like fsync_directory. A few are synced one by one; past that, each file
  // system they lie on is committed once.
  void sync_all();

 private:
  std::set<std::string> directories_;
};

class StagedWriteBatch;

// What a destination must hold for a change to write over or remove it: a
// file whose content digest (digest_bytes) is one of `digests` (the bytes
// the change captured there or last wrote there; a recovery knows those of
// every slot it holds), or nothing at all where `absent` allows it.
struct ExpectedContent {
  std::vector<std::string> digests;
  bool absent = false;

  [[nodiscard]] static ExpectedContent file(std::string digest) { return ExpectedContent{{std::move(digest)}, false}; }
  [[nodiscard]] static ExpectedContent nothing() { return ExpectedContent{{}, true}; }
  friend bool operator==(const ExpectedContent&, const ExpectedContent&) = default;
};

// How a path differs from what a change expected there, in words for a
// refusal ("its bytes changed", "it was removed", "a directory stands there"),
// none when it holds what was expected. Reads beneath dirfd, never through a
// link.
[[nodiscard]] std::optional<std::string> differs_from_expected(int dirfd, const std::string& name,
                                                               const ExpectedContent& expected);

// The name a write over (or removal of) a file whose content it expects
// stages its file under, and under which what stood there is compared:
// ".{name}.{s}-{e}.staging", s the first hex digits of staged_digest (empty
// for a removal), e those of expected's first digest (empty when it has
// none). A run stopped before that compare ends leaves there either its own
// bytes or what came out of name; the tags let recovery tell which.
[[nodiscard]] std::string set_aside_file_name(std::string_view name, std::string_view staged_digest,
                                              const ExpectedContent& expected);

// The files a stopped write over (or removal of) name left beneath dirfd
// under set-aside names: each goes when its bytes are that write's own or
// what it expected there (its tags say which) or among accounted's digests;
// any other is someone's, moved beside name as "{name}.kept" (or "-N").
// Answers the kept paths as messages name them, shown being name's. Links,
// directories and other names are left as they stand.
[[nodiscard]] Result<std::vector<std::string>> settle_set_aside_files(int dirfd, const std::string& name,
                                                                      const ExpectedContent& accounted,
                                                                      const std::string& shown);

struct StagedWriteOptions {
  // The destination's final permission bits, given to the staging file
  // before its sync and rename; without one, as write_staged.
  std::optional<mode_t> mode;
  // When set, the parent is added here rather than synced after the rename;
  // the caller syncs it before anything relies on the new entry.
  PendingDirectorySyncs* deferred_parent_sync = nullptr;
  // When set, the write is staged into this batch: its sync and rename wait
  // for the batch's commit, and deferred_parent_sync is not used.
  StagedWriteBatch* batch = nullptr;
  // The content digest of the bytes, when the caller knows it; a batch then
  // knows the file by it once renamed.
  std::string_view digest;
  // When set, the destination must hold this for the write to stand. The
  // staged file is exchanged with the live one (renameat2 RENAME_EXCHANGE),
  // and what came out is compared: the same, it is removed; different, it is
  // exchanged back, the staged file goes, and the write fails naming the
  // destination and how it differs (RuntimeErrorKind::stale). Bytes written
  // between a look and a rename are then never lost. An expected absence
  // renames without replacing. Where the file system cannot exchange
  // (EINVAL, ENOSYS), the live file is compared first and renamed over.
  std::optional<ExpectedContent> expected;
};

// write_staged with the options above. The staging file's own bytes are
// always synced before its rename (in a batch: at its commit).
[[nodiscard]] Status write_staged(const std::string& destination, std::string_view bytes,
                                  const StagedWriteOptions& options);

// Staged writes of many files made durable together. stage() writes each
// file to its staging name beside its destination (as write_staged does,
// with its final mode) and closes it unsynced; commit() makes every staged
// byte durable with one sync of each file system they lie on, then renames
// each staging file over its destination in the order staged, then syncs
// the directories renamed into once each. Where that one sync would not
// report a failed write (os::sync_filesystem_reports_errors), stage() syncs
// each file instead and commit() only renames. Nothing is renamed before
// its bytes are on disk, and a file lands only in the directory it was
// staged in. A staging file that is not renamed (a failure, or a batch
// destroyed uncommitted) is removed.
class StagedWriteBatch {
 public:
  StagedWriteBatch() = default;
  StagedWriteBatch(const StagedWriteBatch&) = delete;
  StagedWriteBatch& operator=(const StagedWriteBatch&) = delete;
  ~StagedWriteBatch();

  // Stages bytes for destination; options.mode as for write_staged (the
  // deferred sync is the batch's own). With a digest, the file is known by
  // it once renamed (written()). On failure nothing of this file is left.
  [[nodiscard]] Status stage(const std::string& destination, std::string_view bytes, std::optional<mode_t> mode,
                             std::string digest = {}, std::optional<ExpectedContent> expected = std::nullopt);
  // Syncs, renames and syncs the directories, as above. On failure the files
  // renamed so far stay and the rest are removed; the batch is then empty.
  [[nodiscard]] Status commit();
  // The files renamed that were staged with a digest, by destination, each
  // with the stamp it had in place; a file whose stamp showed a change after
  // it was staged is left out.
  [[nodiscard]] const KnownDigests& written() const { return written_; }

 private:
  struct Staged {
    std::string directory;  // the destination's parent path
    std::string name;       // the destination's file name
    std::string staging_name;
    std::string destination;
    FileStamp directory_stamp;
    FileStamp staged;  // the staging file after its last write
    std::string digest;
    std::optional<ExpectedContent> expected;
    std::string staged_digest;  // of the bytes staged, when expected is set
  };
  // The directory a file was staged in, opened by its path and refused
  // (ESTALE) when another directory stands there now.
  static Result<os::UniqueFd> open_staged_directory(const Staged& file);
  void discard_from(std::size_t first);

  std::vector<Staged> staged_;
  // One handle per file system staged on, opened before its first file was
  // written, so that its sync reports any writeback failure since.
  std::map<dev_t, os::UniqueFd> file_systems_;
  KnownDigests written_;
};

// write_staged of the entry `name` (one component) beneath an open directory,
// which is synced after the rename: the file lands in that directory even if
// it is renamed meanwhile. REQUIRES: dirfd is readable (not a path-only
// handle), or its sync is skipped. shown is the path messages name.
[[nodiscard]] Status write_staged_at(int dirfd, const std::string& name, std::string_view bytes,
                                     const std::string& shown);

// Removes the file `name` beneath dirfd when it holds what expected names
// (its digest), so that nothing written into it since is lost: it is renamed
// to its set-aside name, compared there, then unlinked; when it differs it is
// renamed back and the removal fails naming shown and how it differs
// (RuntimeErrorKind::stale). Absent already: done. The directory is synced.
[[nodiscard]] Status remove_expected_at(int dirfd, const std::string& name, const ExpectedContent& expected,
                                        const std::string& shown);

// Syncs a directory's entries to disk; best effort, never fails.
void fsync_directory(const std::string& directory);

// Unlinks path, then syncs its parent (best effort). The unlink's errno is
// returned as is, for the caller to word.
[[nodiscard]] os::OsStatus remove_file_synced(const std::string& path);

}  // namespace vss
