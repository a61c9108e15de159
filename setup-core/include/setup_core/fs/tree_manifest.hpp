// Content digests of files and tree digests of directories: a sorted list of
// (path, kind, detail) entries reduced to one content digest.
#pragma once

#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/fs/known_digests.hpp"
#include "setup_core/fs/target.hpp"

namespace vss {

struct ManifestEntry {
  std::string path;    // relative to the root, components joined by "/"
  std::string kind;    // "dir", "link", "file:x" or "file:-"
  std::string detail;  // "", the link's target, or the file's content digest

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The content digest of a regular file's bytes, read in one pass. The file is
// opened without following a link at any component (os::open_without_links)
// and without blocking; what is not a regular file, or grows while read, is
// refused with "cannot read {}".
[[nodiscard]] Result<std::string> digest_file(const std::string& path);

// The tree digest of the entries under the named top-level names of root
// (names may hold "/"; excluded names act on this list only). Symbolic links
// are recorded, never followed, at any component of a name: a name that only
// a link on its way would reach is absent, and a name with ".." is refused
// with "cannot stat {}". Staging files are skipped; entries that vanish
// during the walk are absent, transient failures retried briefly.
// With `known`, a regular file named there whose stamp the walk finds
// unchanged takes the known digest instead of being read (the digest stays
// the same): for the measurement right after a write of those files.
[[nodiscard]] Result<std::string> build_tree_manifest(const std::string& root, const std::vector<std::string>& names,
                                                      const std::vector<std::string>& excluded,
                                                      const KnownDigests* known = nullptr);

// The entries build_tree_manifest digests, sorted, for callers that compare
// them one by one.
[[nodiscard]] Result<std::vector<ManifestEntry>> list_tree_manifest(const std::string& root,
                                                                    const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& excluded);

// build_tree_manifest of the target, its state directory excluded first.
[[nodiscard]] Result<std::string> build_target_manifest(const ValidatedTarget& target,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& excluded,
                                                        const KnownDigests* known = nullptr);

// The tree digest of everything inside a directory (the directory itself has
// no entry).
[[nodiscard]] Result<std::string> digest_directory_tree(const std::string& directory);

// The entries themselves, sorted, for callers that compare trees entry by
// entry; the same walk as digest_directory_tree.
[[nodiscard]] Result<std::vector<ManifestEntry>> list_directory_tree(const std::string& directory);

// SHA-256 over each entry's path, kind and detail, each followed by one zero
// byte, as a content digest. REQUIRES: entries sorted by path.
[[nodiscard]] std::string digest_manifest(const std::vector<ManifestEntry>& entries);

// True for a name a staged write leaves behind: UTF-8, ".{}.staging", at
// least 10 bytes.
[[nodiscard]] bool is_staging_file_name(std::string_view name);

}  // namespace vss
