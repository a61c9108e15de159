// The stage digest: one SHA-256 that stands for the exact content of a tree
// (every directory, file and link with its path, kind, permission bits and
// content), obtained either by walking a live tree or from a recorded entry
// list. For the same tree both give the same "sha256:..." text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"
#include "setup_core/software/prefix/file_stamp_memo.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"

namespace vss::software {

inline constexpr std::string_view kStageDigestTag = "kelvo:software-stage:v1";
// The root and at most 65,536 entries below it.
inline constexpr std::size_t kStageMaxEntries = 65537;
inline constexpr std::size_t kStageMaxComponents = 65;

// Validates the list as a stage entry list (root first, every parent an
// earlier directory, normal paths, the payload form of each kind) and
// digests it in its order; any fault is the prefix observation error.
[[nodiscard]] Result<std::string> stage_digest_of_entries(const std::vector<TreeEntry>& entries);

// The stage digest of the live tree beneath the handle. With `files`, the
// walk is one walk of that memo: a file an earlier walk left there with
// exactly its present stamp is not read again, and what is read is kept.
[[nodiscard]] Result<std::string> stage_digest_of_tree(int directory, FileStampMemo* files = nullptr);

struct StageObservation {
  std::string digest;
  std::vector<TreeEntry> entries;  // in walk order
};

// Walks the tree collecting its entries and proves that the walked digest and
// the digest of the collected list agree (a name holding "\" passes the walk
// but not the list). A walk failure is returned unchanged. `files`: as for
// stage_digest_of_tree.
[[nodiscard]] Result<StageObservation> observe_stage_digest(int directory, FileStampMemo* files = nullptr);

}  // namespace vss::software
