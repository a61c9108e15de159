#include "setup_core/software/prefix/prefix_path.hpp"

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"

namespace vss::software {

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
  if (!a.starts_with('/') || !b.starts_with('/')) return false;
  // The same components resolve alike; only differing spellings are looked up.
  if (same_path_components(a, b)) return true;
  auto left = os::resolve_path(std::string(a));
  if (!left) return false;
  auto right = os::resolve_path(std::string(b));
  return right && *left == *right;
}

std::string bin_link_path(std::string_view prefix_path, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  std::string path(prefix_path);
  if (path.empty() || path.back() != '/') path += '/';
  path += "bin/";
  path += target;
  return path;
}

}  // namespace vss::software
