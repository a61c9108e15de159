#include "setup_core/software/prefix/tree_walk.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/file_stamp_memo.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

// Every refusal of the walk says where it stopped and why.
constexpr char kMoveOutOfPrefix[] = "; move it out of the prefix and run the command again";

std::unexpected<RuntimeError> refuse(std::string_view path, std::string_view why) {
  return std::unexpected(prefix_observation_error_at(path, why));
}
std::unexpected<RuntimeError> refuse_os(std::string_view path, int error) {
  return std::unexpected(prefix_observation_error_at_os(path, error));
}
std::unexpected<RuntimeError> changed(std::string_view path) { return refuse(path, "it changed while it was read"); }

Status check_budget(const WalkContext& context, std::string_view path) {
  if (!within_walk_budget(context.start, os::monotonic_nanoseconds())) {
    return refuse(path, "the observation ran past its limit of 20 seconds");
  }
  return {};
}

std::string file_bytes_limit() {
  return "more than " + std::to_string(kWalkMaxFileBytes) + " bytes of files in the walk";
}

std::string names_limit() { return "more than " + std::to_string(kWalkMaxNames) + " names in the walk"; }

std::array<char, 8> big_endian_u64(std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

std::array<char, 4> big_endian_u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xff),
          static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// A listed name at the top level that the walk passes over uncounted. At a
// prefix's top, what an installation kept aside is its owner's, like any
// file of theirs outside the prefix: it binds no plan and counts against no
// limit, however large.
bool passed_over(const std::string& name, int depth, std::string_view excluded) {
  if (depth != 0) return false;
  if (name == excluded) return true;
  return !excluded.empty() && (name == kSoftwareMetadataName || name.starts_with(kKeptAsidePrefix));
}

std::string child_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

Status add_directory_entry(WalkContext& context, const std::string& path, const struct stat& metadata) {
  if (context.omit_bin_entry && path == "bin") return {};
  if (auto added = add_walk_entry(context, path, EntryKind::directory, metadata.st_mode & 07777, {}); !added) {
    return added;
  }
  if (context.hash_identities) {
    const auto device = big_endian_u64(static_cast<std::uint64_t>(metadata.st_dev));
    const auto inode = big_endian_u64(static_cast<std::uint64_t>(metadata.st_ino));
    hash_length_prefixed(context.hasher, std::string_view(device.data(), device.size()));
    hash_length_prefixed(context.hasher, std::string_view(inode.data(), inode.size()));
  }
  return {};
}

// The names of the directory, listed whole and closed before any is used,
// counted against the walk's name limit as they are listed.
Result<std::vector<std::string>> list_walked_names(WalkContext& context, int directory, const std::string& path,
                                                   int depth, std::string_view excluded) {
  // Few top-level names go uncounted (the control names and the kept-aside
  // copies), so a listing longer than the names still allowed plus those is
  // refused without being held whole.
  const std::uint64_t allowed = kWalkMaxNames - std::min(context.names_seen, kWalkMaxNames);
  auto listed = os::list_directory_at_most(directory, static_cast<std::size_t>(allowed + kWalkUncountedNames));
  if (!listed) {
    if (listed.error() == E2BIG) return refuse(path, names_limit());
    return refuse_os(path, listed.error());
  }
  std::vector<std::string> kept;
  kept.reserve(listed->size());
  for (os::DirectoryEntry& entry : *listed) {
    if (auto budget = check_budget(context, path); !budget) return std::unexpected(std::move(budget.error()));
    if (passed_over(entry.name, depth, excluded)) continue;
    if (++context.names_seen > kWalkMaxNames) return refuse(path, names_limit());
    kept.push_back(std::move(entry.name));
  }
  // std::string compares as unsigned bytes, so a name sorts before its extensions.
  std::sort(kept.begin(), kept.end());
  return kept;
}

Status walk_subdirectory(WalkContext& context, int directory, const std::string& name, const std::string& path,
                         int depth, std::string_view excluded) {
  auto first = os::open_beneath(directory, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!first) return refuse_os(path, first.error());
  if (auto walked = walk_prefix_tree(context, first->get(), path, depth + 1, excluded); !walked) return walked;
  auto second = os::open_beneath(directory, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!second) return refuse_os(path, second.error());
  auto before = os::stat_fd(first->get());
  if (!before) return refuse_os(path, before.error());
  auto after = os::stat_fd(second->get());
  if (!after) return refuse_os(path, after.error());
  if (!same_file_metadata(*before, *after)) return changed(path);
  return {};
}

Result<std::string> read_walked_link(int directory, const std::string& name, const std::string& path) {
  auto target = os::read_link_at(directory, name);
  if (!target) return refuse_os(path, target.error());
  if (target->size() > kWalkMaxPathBytes || !text::is_valid_utf8(*target)) {
    return refuse(path, "a link whose target is longer than " + std::to_string(kWalkMaxPathBytes) +
                            " bytes or not UTF-8");
  }
  return std::move(*target);
}

Status walk_link(WalkContext& context, int directory, const std::string& name, const std::string& path,
                 const struct stat& metadata) {
  auto target = read_walked_link(directory, name, path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto added = add_walk_entry(context, path, EntryKind::link, metadata.st_mode & 07777, *target); !added) {
    return added;
  }
  // A retarget between the two reads, even to an equivalent spelling, is a change.
  auto again = read_walked_link(directory, name, path);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again != *target) return changed(path);
  return {};
}

// A file the context's memo holds with the stamp just read: added at its
// remembered digest, its size counted as if read. False when not held.
Result<bool> add_remembered_file(WalkContext& context, const std::string& path, const struct stat& metadata) {
  if (!context.file_stamps) return false;
  const Sha256Digest* digest = context.file_stamps->recall(metadata);
  if (!digest) return false;
  const auto size = static_cast<std::uint64_t>(metadata.st_size);
  if (size > kWalkMaxFileBytes || context.file_bytes + size > kWalkMaxFileBytes) return refuse(path, file_bytes_limit());
  context.file_bytes += size;
  if (auto added = add_walk_entry(context, path, EntryKind::file, metadata.st_mode & 07777,
                                  std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  return true;
}

Status walk_name(WalkContext& context, int directory, const std::string& name, const std::string& parent_path,
                 int depth, std::string_view excluded) {
  const std::string path = child_path(parent_path, text::is_valid_utf8(name) ? name : lossy_utf8(name));
  if (auto budget = check_budget(context, path); !budget) return budget;
  if (name.size() > kWalkMaxPathBytes || !text::is_valid_utf8(name) || path.size() > kWalkMaxPathBytes) {
    return refuse(path, "a name that is not UTF-8 or a path longer than " + std::to_string(kWalkMaxPathBytes) +
                            " bytes");
  }
  if (context.skip_paths.contains(path)) return {};
  auto metadata = os::stat_at(directory, name, os::Follow::no);
  if (!metadata) return refuse_os(path, metadata.error());
  switch (metadata->st_mode & S_IFMT) {
    case S_IFDIR: return walk_subdirectory(context, directory, name, path, depth, excluded);
    case S_IFREG: {
      auto remembered = add_remembered_file(context, path, *metadata);
      if (!remembered) return std::unexpected(std::move(remembered.error()));
      if (*remembered) return {};
      return hash_walked_file(context, directory, name, path);
    }
    case S_IFLNK: return walk_link(context, directory, name, path, *metadata);
    // Devices, FIFOs, sockets: never opened. None is ever the program's, so
    // the way out is the owner's to take.
    case S_IFIFO: return refuse(path, std::string("a FIFO, which is never read") + kMoveOutOfPrefix);
    case S_IFSOCK: return refuse(path, std::string("a socket, which is never read") + kMoveOutOfPrefix);
    default: return refuse(path, std::string("a device, which is never read") + kMoveOutOfPrefix);
  }
}

}  // namespace

WalkContext::WalkContext(bool collect_entries) : WalkContext(collect_entries, os::monotonic_nanoseconds()) {}

WalkContext::WalkContext(bool collect_entries, std::int64_t start_instant) : start(start_instant) {
  if (collect_entries) entries.emplace();
}

void WalkContext::walk_with(FileStampMemo* files) {
  if (files) files->begin_walk();
  file_stamps = files;
}

void hash_length_prefixed(Sha256& hasher, std::string_view bytes) {
  const auto length = big_endian_u64(bytes.size());
  hasher.update(length.data(), length.size());
  hasher.update(bytes);
}

bool within_walk_budget(std::int64_t start, std::int64_t now) { return now - start <= kWalkBudgetNanoseconds; }

bool same_file_metadata(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         (a.st_mode & 07777) == (b.st_mode & 07777);
}

Status add_walk_entry(WalkContext& context, const std::string& path, EntryKind kind, std::uint32_t mode,
                      std::string_view payload) {
  const auto mode_bytes = big_endian_u32(mode);
  hash_length_prefixed(context.hasher, path);
  hash_length_prefixed(context.hasher, entry_kind_name(kind));
  hash_length_prefixed(context.hasher, std::string_view(mode_bytes.data(), mode_bytes.size()));
  hash_length_prefixed(context.hasher, payload);
  if (!context.entries) return {};
  std::string stored;
  switch (kind) {
    case EntryKind::directory: break;
    case EntryKind::file: {
      if (payload.size() != 32) return refuse(path, "a file digest that is not 32 bytes");
      Sha256Digest digest{};
      std::copy(payload.begin(), payload.end(), reinterpret_cast<char*>(digest.data()));
      stored = hex_lower(digest);
      break;
    }
    case EntryKind::link:
      if (!text::is_valid_utf8(payload)) return refuse(path, "a link target that is not UTF-8");
      stored = payload;
      break;
  }
  context.collected_bytes += path.size() + stored.size() + kCollectedEntryOverhead;
  if (context.collected_bytes > kWalkMaxCollectedBytes) {
    return refuse(path, "more than " + std::to_string(kWalkMaxCollectedBytes) + " bytes of listed entries");
  }
  context.entries->push_back(TreeEntry{path, kind, mode, std::move(stored)});
  return {};
}

Status hash_walked_file(WalkContext& context, int directory, const std::string& name, const std::string& path) {
  // Non-blocking and without a controlling terminal: whatever now stands at
  // the name, opening it cannot wait or take over a terminal.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  auto file = os::open_beneath(directory, name, kFlags);
  if (!file) return refuse_os(path, file.error());
  // Read before the status, so that a change time settled against it
  // proves that any change from the status on shows a later change time.
  const std::int64_t clock_before = context.file_stamps ? os::file_time_clock_nanoseconds() : 0;
  auto metadata = os::stat_fd(file->get());
  if (!metadata) return refuse_os(path, metadata.error());
  if (!S_ISREG(metadata->st_mode)) return changed(path);
  const auto size = static_cast<std::uint64_t>(metadata->st_size);
  if (size > kWalkMaxFileBytes || context.file_bytes + size > kWalkMaxFileBytes) return refuse(path, file_bytes_limit());

  Sha256 content;
  std::uint64_t total = 0;
  auto buffer = std::make_unique_for_overwrite<char[]>(kWalkReadSize);
  for (;;) {
    if (auto budget = check_budget(context, path); !budget) return budget;
    auto got = os::read_some(file->get(), buffer.get(), kWalkReadSize);
    if (!got) return refuse_os(path, got.error());
    if (*got == 0) break;
    context.file_bytes += *got;
    total += *got;
    if (total > size) return changed(path);
    if (context.file_bytes > kWalkMaxFileBytes) return refuse(path, file_bytes_limit());
    content.update(buffer.get(), *got);
  }

  // The name is examined again without following a link: a file swapped in
  // under it, a link or anything else shows a different device, inode or
  // metadata, and it costs one call where reopening it would cost three.
  // Equal device and inode make it the metadata of the open file itself,
  // read after its bytes, so no second read through the handle is needed.
  auto again = os::stat_at(directory, name, os::Follow::no);
  if (!again) return refuse_os(path, again.error());
  if (total != size || !same_file_metadata(*metadata, *again)) return changed(path);

  const Sha256Digest digest = content.finish();
  // A change time that moved while the bytes were read (a rewrite that put
  // size and modification time back) leaves nothing to remember.
  if (context.file_stamps && metadata->st_ctim.tv_sec == again->st_ctim.tv_sec &&
      metadata->st_ctim.tv_nsec == again->st_ctim.tv_nsec) {
    context.file_stamps->remember(*again, digest, clock_before);
  }
  return add_walk_entry(context, path, EntryKind::file, metadata->st_mode & 07777,
                        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Status walk_prefix_tree(WalkContext& context, int directory, const std::string& path, int depth,
                        std::string_view excluded) {
  if (auto budget = check_budget(context, path); !budget) return budget;
  if (depth > kWalkMaxDepth) return refuse(path, "deeper than " + std::to_string(kWalkMaxDepth) + " directories");
  auto before = os::stat_fd(directory);
  if (!before) return refuse_os(path, before.error());
  if (auto added = add_directory_entry(context, path, *before); !added) return added;

  auto names = list_walked_names(context, directory, path, depth, excluded);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto walked = walk_name(context, directory, name, path, depth, excluded); !walked) return walked;
  }

  // A listing that changed meanwhile shows as a new modification time.
  auto after = os::stat_fd(directory);
  if (!after) return refuse_os(path, after.error());
  if (!same_file_metadata(*before, *after)) return changed(path);
  return {};
}

}  // namespace vss::software
