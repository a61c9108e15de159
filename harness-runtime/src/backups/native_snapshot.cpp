/*
 * Captures and restores a native snapshot: the regular files and directories beneath a set of
 * relative roots under a base directory, minus excluded paths, kept as a sorted map from relative
 * path to file digest (directories have none) and permission bits. walk_native_roots normalises
 * the roots and exclusions, then walks each root without following links. check_native_inventory
 * walks the same roots again and compares the result with a stored snapshot.
 * materialise_native_members copies members from a source tree into a destination once the source
 * still matches, and checks both trees afterwards. restore_native_snapshot clears the live members
 * at the destination first, then materialises from a payload.
 */
#include "harness_runtime/backups/native_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <ranges>
#include <span>

#include "harness_runtime/backups/whole_file.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Setuid, setgid and sticky bits as well as the nine read, write and execute bits; the file type
// is masked off.
constexpr std::uint32_t kPermissionBits = 07777;

std::unexpected<RuntimeError> member_error(const std::string& path, int error) {
  return os::fail_with_os_error(RuntimeErrorKind::state_unavailable,
                                "cannot access native snapshot member " + lossy_utf8(path), error);
}

std::unexpected<RuntimeError> mismatch() {
  return runtime_error(RuntimeErrorKind::integrity_mismatch, "native snapshot inventory does not match");
}

// True when path lies strictly beneath other (starts with other and "/").
bool lies_beneath(std::string_view path, std::string_view other) {
  // Example: ("a/b", "a") is true; ("ab", "a") is false since index 1 holds 'b'; ("a", "a") is
  // false because the sizes are equal.
  return path.size() > other.size() && path.starts_with(other) && path[other.size()] == '/';
}

bool is_excluded(std::string_view path, const std::vector<std::string>& excluded) {
  return std::ranges::any_of(excluded,
                             [&](const std::string& e) { return path == e || lies_beneath(path, e); });
}

// True when some exclusion lies strictly below path, as "a/keep" does below "a"; such a directory
// is walked but not recorded, and on restore it may stay.
bool has_excluded_beneath(std::string_view path, const std::vector<std::string>& excluded) {
  return std::ranges::any_of(excluded, [&](const std::string& e) { return lies_beneath(e, path); });
}

// Sorting first makes duplicates adjacent for unique; {"b", "a", "b"} becomes {"a", "b"}.
void sort_unique(std::vector<std::string>& texts) {
  std::ranges::sort(texts);
  texts.erase(std::ranges::unique(texts).begin(), texts.end());
}

// Refuses a symbolic link on the way from base down to root; a missing
// component ends the check (the root is then found missing by the walk).
Status check_root_components(const std::string& base, std::string_view root) {
  // stat_at without following checks only the last component, so each prefix from base down to
  // root is inspected in turn; base itself is never inspected.
  std::string partial = base;
  for (std::string_view segment : path_components(root)) {
    partial = join_path(partial, segment);
    auto st = os::stat_at(os::kWorkingDirectory, partial, os::Follow::no);
    if (!st) {
      if (st.error() == ENOENT) return {};
      return member_error(partial, st.error());
    }
    if (S_ISLNK(st->st_mode)) {
      return runtime_error(RuntimeErrorKind::integrity_mismatch, "native snapshot refuses symbolic links");
    }
  }
  return {};
}

// Walks one effective root into entries, without recursion.
Status walk_root(const std::string& base, const std::string& root, const std::vector<std::string>& excluded,
                 std::map<std::string, NativeMember>& entries) {
  // Visiting order does not matter: entries is a map, so its keys come out sorted whatever order
  // the stack pops them.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    // Tested when popped, so an excluded directory is neither inspected nor listed and nothing
    // below it is queued.
    if (is_excluded(relative, excluded)) continue;
    const std::string full = join_path(base, relative);
    auto st = os::stat_at(os::kWorkingDirectory, full, os::Follow::no);
    if (!st) {
      // An entry that vanished between listing and inspection, or a root that does not exist, adds
      // nothing rather than failing.
      if (st.error() == ENOENT) continue;
      return member_error(full, st.error());
    }
    const auto permissions = static_cast<std::uint32_t>(st->st_mode & kPermissionBits);
    if (S_ISREG(st->st_mode)) {
      auto digest = digest_file(full);
      if (!digest) return std::unexpected(std::move(digest.error()));
      entries[relative] = NativeMember{std::move(*digest), permissions};
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      return runtime_error(RuntimeErrorKind::integrity_mismatch,
                           "native snapshot refuses unsupported entry " + lossy_utf8(relative));
    }
    // A directory holding an excluded path is still listed for its other contents, but its mode is
    // not captured.
    if (!has_excluded_beneath(relative, excluded)) entries[relative] = NativeMember{std::nullopt, permissions};
    auto dir = os::open_directory(os::kWorkingDirectory, full, os::DirectoryHandle::readable, os::Follow::no);
    if (!dir) return member_error(full, dir.error());
    auto listing = os::list_directory(dir->get());
    if (!listing) return member_error(full, listing.error());
    for (const os::DirectoryEntry& entry : *listing) {
      if (!text::is_valid_utf8(entry.name)) {
        return runtime_error(RuntimeErrorKind::integrity_mismatch, "native snapshot member name is not UTF-8");
      }
      // Every name is checked before it is queued, so each key built here is made only of checked
      // names joined by "/".
      if (auto durable = check_durable_path(entry.name); !durable) return std::unexpected(std::move(durable.error()));
      pending.push_back(relative + "/" + entry.name);
    }
  }
  return {};
}

Status check_same(const NativeSnapshot& expected, const NativeSnapshot& found) {
  // Entry maps compare key by key in order, each with its digest and mode.
  if (found.roots != expected.roots || found.excluded != expected.excluded || found.entries != expected.entries) {
    return mismatch();
  }
  return {};
}

}  // namespace

Result<NativeSnapshot> walk_native_roots(const std::string& base, const std::vector<std::string>& roots,
                                         const std::vector<std::string>& excluded) {
  for (const std::string& root : roots) {
    if (auto durable = check_durable_path(root); !durable) return std::unexpected(std::move(durable.error()));
  }
  for (const std::string& path : excluded) {
    if (auto durable = check_durable_path(path); !durable) return std::unexpected(std::move(durable.error()));
  }
  // Example: roots {"c", "a/b", "a"} with excluded {"c"} become {"a"}: "a/b" lies beneath "a" and
  // "c" is excluded.
  std::vector<std::string> sorted_roots = roots;
  sort_unique(sorted_roots);
  NativeSnapshot snapshot;
  snapshot.excluded = excluded;
  sort_unique(snapshot.excluded);
  for (const std::string& root : sorted_roots) {
    const bool nested = std::ranges::any_of(sorted_roots, [&](const std::string& other) {
      return lies_beneath(root, other);
    });
    if (!nested && !is_excluded(root, snapshot.excluded)) snapshot.roots.push_back(root);
  }
  for (const std::string& root : snapshot.roots) {
    // The walk would follow a link in an earlier component of a root's path, so the path down to
    // the root is checked first.
    if (auto checked = check_root_components(base, root); !checked) return std::unexpected(std::move(checked.error()));
    if (auto walked = walk_root(base, root, snapshot.excluded, snapshot.entries); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return snapshot;
}

Status check_native_inventory(const NativeSnapshot& snapshot, const std::string& root) {
  // snapshot.roots and snapshot.excluded are already normalised, so an unchanged tree gives equal
  // roots, exclusions and entries.
  auto fresh = walk_native_roots(root, snapshot.roots, snapshot.excluded);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return check_same(snapshot, *fresh);
}

Status chmod_native_member(const std::string& path, std::uint32_t permissions) {
  auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
  if (!st) return member_error(path, st.error());
  if (S_ISLNK(st->st_mode)) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch, lossy_utf8(path) + " is a symbolic link and is not chmodded");
  }
  // fchmod needs a real descriptor; both opens refuse a link put in place
  // since the status was taken.
  auto fd = S_ISDIR(st->st_mode)
                ? os::open_directory(os::kWorkingDirectory, path, os::DirectoryHandle::readable, os::Follow::no)
                : os::open_at(os::kWorkingDirectory, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return member_error(path, fd.error());
  if (auto changed = os::change_mode_fd(fd->get(), static_cast<mode_t>(permissions)); !changed) {
    return member_error(path, changed.error());
  }
  return {};
}

// Example: root "/d" and path "/d/x/y" leave the rest [x, y]; "/d/x" and "/d/x/y" are inspected,
// the root itself is not.
Status check_inside_root(const std::string& root, const std::string& path) {
  const std::vector<std::string_view> root_parts = path_components(root);
  const std::vector<std::string_view> path_parts = path_components(path);
  const auto not_inside = [&] {
    return runtime_error(RuntimeErrorKind::state_unavailable, lossy_utf8(path) + " is not inside " + lossy_utf8(root));
  };
  // A relative path cannot lie inside an absolute root, nor the reverse, whatever their
  // components.
  const bool absolute_root = root.starts_with('/');
  if (absolute_root != path.starts_with('/') || path_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
    return not_inside();
  }
  const auto rest = std::span(path_parts).subspan(root_parts.size());
  // A ".." below the root would lead out of it whatever the components are.
  if (std::ranges::find(rest, std::string_view("..")) != rest.end()) return not_inside();
  std::string partial = root;
  for (std::string_view part : rest) {
    partial = join_path(partial, part);
    auto st = os::stat_at(os::kWorkingDirectory, partial, os::Follow::no);
    if (!st) {
      // A missing component is passed over: make_directory_chain creates it afterwards, so it
      // cannot be a link yet.
      if (st.error() == ENOENT) continue;
      return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(partial),
                                    st.error());
    }
    if (S_ISLNK(st->st_mode)) {
      return runtime_error(RuntimeErrorKind::integrity_mismatch,
                           lossy_utf8(partial) + " is a symbolic link and is not written through");
    }
  }
  return {};
}

Status materialise_native_members(const NativeSnapshot& snapshot, const std::string& source,
                                  const std::string& destination) {
  if (auto checked = check_native_inventory(snapshot, source); !checked) return checked;
  // A member is staged beside itself as ".{name}.staging", which a member of
  // that name (a write some crash cut short) would lose. That name is longer
  // than the member's own, so members written shortest first never stage
  // over one already written.
  std::vector<std::pair<std::string, NativeMember>> members(snapshot.entries.begin(), snapshot.entries.end());
  std::ranges::stable_sort(members, {}, [](const auto& entry) { return entry.first.size(); });
  for (const auto& [key, member] : members) {
    const std::string target = join_path(destination, key);
    // For a file the directory to make is its parent; a directory member is made itself, so empty
    // directories come back too.
    const std::string directory = member.digest ? parent_path(target).value_or(destination) : target;
    if (auto guarded = check_inside_root(destination, directory); !guarded) return guarded;
    // Made with 0777 as reduced by the umask; the recorded directory modes are applied in the
    // second loop.
    if (auto made = os::make_directory_chain(directory, 0777); !made) return member_error(directory, made.error());
    if (!member.digest) continue;
    const std::string from = join_path(source, key);
    auto bytes = read_whole_file(from, kNativeMemberMaxBytes);
    if (!bytes) return member_error(from, bytes.error());
    // The file is written through staging, then given its recorded mode through a descriptor.
    if (auto written = write_staged(target, *bytes); !written) return written;
    if (auto changed = chmod_native_member(target, member.permissions); !changed) return changed;
  }
  // Directory modes last, so a read-only directory is filled before it closes.
  for (const auto& [key, member] : snapshot.entries) {
    if (member.digest) continue;
    if (auto changed = chmod_native_member(join_path(destination, key), member.permissions); !changed) return changed;
  }
  // The source is walked again to catch a change made while it was being copied; the destination
  // must then match the snapshot too.
  if (auto checked = check_native_inventory(snapshot, source); !checked) return checked;
  return check_native_inventory(snapshot, destination);
}

Status restore_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                               const std::string& destination) {
  // The payload is verified before anything live is deleted, so a damaged payload leaves the
  // destination untouched.
  if (auto checked = check_native_inventory(snapshot, payload); !checked) return checked;
  // The destination's current members under the same roots and exclusions: exactly what the
  // restore replaces.
  auto live = walk_native_roots(destination, snapshot.roots, snapshot.excluded);
  if (!live) return std::unexpected(std::move(live.error()));
  // A live directory its owner may not write or enter (a read-only directory
  // that an earlier restore put back) is opened up first, parents before
  // children, so its contents can go; it is deleted itself below.
  for (const auto& [key, member] : live->entries) {
    if (member.digest || (member.permissions & S_IRWXU) == S_IRWXU) continue;
    if (auto opened = chmod_native_member(join_path(destination, key), member.permissions | S_IRWXU); !opened) {
      return opened;
    }
  }
  // Descending key order empties a directory before it is removed.
  for (const auto& [key, member] : std::views::reverse(live->entries)) {
    const std::string path = join_path(destination, key);
    // A member without a digest is removed as a directory, any other is unlinked.
    auto removed = os::unlink_at(os::kWorkingDirectory, path, !member.digest);
    if (!removed) {
      // Example: with "a/keep" excluded, live "a" still holds "a/keep", so its removal fails with
      // ENOTEMPTY; "a" stays, and materialising reuses it.
      const bool kept_for_exclusion = !member.digest && (removed.error() == ENOTEMPTY || removed.error() == EEXIST) &&
                                      (is_excluded(key, snapshot.excluded) || has_excluded_beneath(key, snapshot.excluded));
      if (kept_for_exclusion) continue;
      return member_error(path, removed.error());
    }
    // Each removal is made durable in its parent before the next.
    fsync_directory(parent_path(path).value_or(destination));
  }
  // Materialising checks the payload again before writing, and checks both trees after.
  return materialise_native_members(snapshot, payload, destination);
}

}  // namespace vss
