/*
 * Works on a prefix path as a person gives it: a canonical spelling, a test for whether two
 * spellings name one place, the reason a prefix is no folder, and where a bin link leads.
 */
#include "setup_core/software/prefix/prefix_path.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "setup_core/error.hpp"
#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss::software {

// Returns the resolved path when the lookup succeeds. Otherwise "//opt/./p/" is kept as "/opt/p",
// and a relative text with no components at all comes back unchanged.
std::string canonical_prefix_path(std::string_view given) {
  auto resolved = os::resolve_path(std::string(given));
  if (resolved) return std::move(*resolved);
  // Spelled plainly, with no lookup: repeated and final '/' and "." go,
  // ".." stays (only a lookup could say where it leads).
  std::string kept = given.starts_with('/') ? "/" : "";
  for (std::string_view component : path_components(given)) {
    if (!kept.empty() && kept.back() != '/') kept += '/';
    kept += component;
  }
  return kept.empty() ? std::string(given) : kept;
}

bool same_resolved_path(std::string_view a, std::string_view b) {
  // Relative paths never count as the same, and a failed lookup on either side answers false.
  if (!a.starts_with('/') || !b.starts_with('/')) return false;
  // The same components resolve alike; only differing spellings are looked up.
  if (same_path_components(a, b)) return true;
  auto left = os::resolve_path(std::string(a));
  if (!left) return false;
  auto right = os::resolve_path(std::string(b));
  return right && *left == *right;
}

namespace {

// What an entry of this mode is, as a person names it.
std::string_view entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link that leads to no folder";
  return special_entry_kind(mode);
}

}  // namespace

std::optional<PrefixNotAFolder> find_prefix_not_a_folder(std::string_view prefix) {
  using Kind = PrefixNotAFolder::Kind;
  // The prefix is looked at without following a link, so a link at the prefix is reported as a
  // link. An error other than ENOENT or ENOTDIR yields no finding, just as a folder does.
  auto found = os::stat_at(os::kWorkingDirectory, std::string(prefix), os::Follow::no);
  if (!found) {
    if (found.error() == ENOENT) return PrefixNotAFolder{Kind::absent, "does not exist"};
    if (found.error() == ENOTDIR) {
      return PrefixNotAFolder{Kind::broken_path, "does not exist: a part of that path is a file, not a folder (" +
                                                     describe_os_error(ENOTDIR) + ")"};
    }
    return std::nullopt;
  }
  if (S_ISDIR(found->st_mode)) return std::nullopt;
  return PrefixNotAFolder{Kind::other_entry, "is " + std::string(entry_kind(found->st_mode)) + ", not a folder"};
}

std::string bin_link_path(std::string_view prefix_path, std::string_view target) {
  // A relative target counts from the prefix's bin folder and is not resolved: "/opt/p" with
  // "../v1/tool" gives "/opt/p/bin/../v1/tool".
  if (target.starts_with('/')) return std::string(target);
  std::string path(prefix_path);
  if (path.empty() || path.back() != '/') path += '/';
  path += "bin/";
  path += target;
  return path;
}

}  // namespace vss::software
