/*
 * Checks relative change paths and walks their parent directories by handle, without following
 * links, recording each parent's identity. Files are read with stat checks before and after, so a
 * change during the read is refused. observe_path walks twice and requires the same parent map
 * both times. observe_directory_file also requires that the base directory was not replaced. The
 * comparison helpers at the end decide whether recorded and observed states agree.
 */
#include "setup_core/forward/observation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "forward/journal_failure.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::forward {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxPieces = 64;
constexpr mode_t kNewDirectoryMode = 0777;

// For example, "a/b/c" gives {"a","b","c"} and "a//b" gives an empty middle piece. The result is
// never empty: "" gives one empty piece.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view last_piece(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

IdentityPair identity_of(const struct stat& st) {
  return IdentityPair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// A leading or trailing "/" or a doubled "/" makes an empty piece, so absolute paths fail. So do
// pieces such as "x." or "x " and paths longer than 4096 bytes or with more than 64 pieces.
bool check_change_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (path.find_first_of(":\\") != std::string_view::npos || text::holds_control_character(path)) return false;
  const auto pieces = split_pieces(path);
  if (pieces.size() > kMaxPieces) return false;
  for (const std::string_view piece : pieces) {
    if (piece.empty() || piece.back() == '.' || piece.back() == ' ') return false;  // ".", ".." end in "."
  }
  return true;
}

// Walks every piece but the last from a duplicate of base, keyed by the path so far. For example,
// "a/b/f.txt" records "a" and "a/b" and leaves parent on "a/b". When a piece is missing and create
// is false, the answer has a reset parent and only the parents found so far.
Result<ParentChain> open_parent_chain(int base, std::string_view path, bool create) {
  if (!check_change_path(path)) return detail::check_failure("not a change path");
  auto duplicate = os::duplicate_fd(base, 3);
  if (!duplicate) return detail::io_failure(duplicate.error());
  ParentChain chain{std::move(*duplicate), {}};
  const auto pieces = split_pieces(path);
  std::string key;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string piece(pieces[i]);
    if (!key.empty()) key += '/';
    key += piece;
    auto next = os::open_directory(chain.parent.get(), piece, os::DirectoryHandle::path_only, os::Follow::no);
    if (!next && next.error() == ENOENT) {
      if (!create) {
        chain.parent.reset();
        return chain;
      }
      // A made directory is synced in its parent before it is opened, so its entry is durable
      // before anything is created under it.
      if (auto made = os::make_directory_at(chain.parent.get(), piece, kNewDirectoryMode); !made) {
        return detail::io_failure(made.error());
      }
      if (auto synced = sync_journal_directory(chain.parent.get()); !synced) return std::unexpected(synced.error());
      next = os::open_directory(chain.parent.get(), piece, os::DirectoryHandle::path_only, os::Follow::no);
    }
    // A link (ENOTDIR or ELOOP), a file in the place of a directory and a
    // permission error all end here.
    if (!next) return detail::io_failure(next.error());
    auto identity = read_journal_dir_identity(next->get());
    if (!identity) return std::unexpected(identity.error());
    chain.parents.emplace(key, *identity);
    chain.parent = std::move(*next);
  }
  return chain;
}

Result<std::optional<ObservedFile>> observe_file(int directory, const std::string& name) {
  // O_NONBLOCK: a FIFO opens at once and is then refused as not regular.
  auto fd = os::open_at(directory, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == ENOENT) return std::nullopt;
    return detail::io_failure(fd.error());
  }
  auto first = os::stat_fd(fd->get());
  if (!first) return detail::io_failure(first.error());
  if (!S_ISREG(first->st_mode)) return detail::check_failure("not a regular file");
  if (first->st_nlink != 1) return detail::check_failure("file has more than one link");
  // Only a single-link regular file within kMaxFileContentBytes passes.
  if (first->st_size < 0 || static_cast<std::uint64_t>(first->st_size) > kMaxFileContentBytes) {
    return detail::check_failure("file exceeds 32 MiB");
  }
  // Reads at most one byte past the bound, so a file that grew is noticed.
  auto bytes = os::read_regular_file(fd->get(), kMaxFileContentBytes);
  if (!bytes) return detail::io_failure(bytes.error());
  auto second = os::stat_fd(fd->get());
  if (!second) return detail::io_failure(second.error());
  // Stats the name itself, without following, to compare it with the open descriptor.
  auto named = os::stat_at(directory, name, os::Follow::no);
  if (!named) return detail::io_failure(named.error());
  // The size before, the size after and the number of bytes read must all agree, together with the
  // mtime, link count and permission bits.
  if (second->st_size != first->st_size || static_cast<std::uint64_t>(second->st_size) != bytes->size()) {
    return detail::check_failure("file size changed while it was read");
  }
  if (!same_mtime(*first, *second)) return detail::check_failure("file was modified while it was read");
  if (second->st_nlink != 1) return detail::check_failure("file gained a link while it was read");
  if ((second->st_mode & 0777) != (first->st_mode & 0777)) {
    return detail::check_failure("file mode changed while it was read");
  }
  // The name must still lead to the inode that was read and still have one link; a rename or
  // replace during the read fails here.
  if (identity_of(*named) != identity_of(*second) || named->st_nlink != 1) {
    return detail::check_failure("file name no longer leads to the file read");
  }
  ObservedFile observed;
  observed.stamp.identity = identity_of(*first);
  observed.stamp.digest = digest_bytes(*bytes);
  observed.stamp.length = bytes->size();
  observed.stamp.mode = static_cast<std::uint32_t>(first->st_mode & 0777);
  observed.bytes = std::move(*bytes);
  return observed;
}

// Walks the parents, reads the last piece if every parent exists, then walks again. Differing
// parent maps mean a directory was swapped during the read. A missing file or a missing parent
// gives an observation with no file.
Result<FileObservation> observe_path(int base, std::string_view path) {
  auto first = open_parent_chain(base, path, false);
  if (!first) return std::unexpected(first.error());
  FileObservation observed;
  if (first->parent) {
    auto file = observe_file(first->parent.get(), std::string(last_piece(path)));
    if (!file) return std::unexpected(file.error());
    first->parent.reset();
    if (*file) {
      observed.observation.file = std::move((*file)->stamp);
      observed.bytes = std::move((*file)->bytes);
    }
  }
  auto second = open_parent_chain(base, path, false);
  if (!second) return std::unexpected(second.error());
  if (second->parents != first->parents) return detail::check_failure("parent directories changed while observed");
  observed.observation.parents = std::move(first->parents);
  return observed;
}

// Opens the base directory by path before and after observing; different identities mean it was
// replaced in between.
Result<FileObservation> observe_directory_file(const std::string& directory_path, std::string_view path) {
  auto before = open_journal_directory(directory_path);
  if (!before) return std::unexpected(before.error());
  auto before_identity = read_journal_dir_identity(before->get());
  if (!before_identity) return std::unexpected(before_identity.error());
  auto observed = observe_path(before->get(), path);
  if (!observed) return std::unexpected(observed.error());
  auto after = open_journal_directory(directory_path);
  if (!after) return std::unexpected(after.error());
  auto after_identity = read_journal_dir_identity(after->get());
  if (!after_identity) return std::unexpected(after_identity.error());
  if (*after_identity != *before_identity) return detail::check_failure("directory was replaced while observed");
  return observed;
}

// Every recorded parent must still be present with the same identity. Extra observed parents are
// allowed here, and the first one that differs names the error.
Status check_recorded_parents(const ParentMap& recorded, const ParentMap& observed) {
  for (const auto& [key, identity] : recorded) {
    const auto found = observed.find(key);
    if (found == observed.end() || found->second != identity) return std::unexpected(forward_parent_changed_error(key));
  }
  return {};
}

// Also refuses an observed parent that was never recorded, so the two maps must be equal.
Status check_same_parents(const ParentMap& recorded, const ParentMap& observed) {
  if (auto kept = check_recorded_parents(recorded, observed); !kept) return kept;
  for (const auto& [key, identity] : observed) {
    if (!recorded.contains(key)) return std::unexpected(forward_parent_changed_error(key));
  }
  return {};
}

// Two absent files count as the same. Identity is not compared, so a file rewritten with the same
// bytes and mode counts as the same state.
bool same_file_state(const std::optional<Stamp>& a, const std::optional<Stamp>& b) {
  if (!a || !b) return !a && !b;
  return a->digest == b->digest && a->length == b->length && a->mode == b->mode;
}

bool same_observation(const Observation& a, const Observation& b) {
  return a.parents == b.parents && same_file_state(a.file, b.file);
}

}  // namespace vss::forward
