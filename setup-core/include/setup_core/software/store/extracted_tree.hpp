// What a stage must hold when it is sealed: exactly the tree the extractor
// wrote into it. The seal digests the stage as it stands, so without this
// comparison an entry added, removed, rewritten or re-moded between the
// extraction and the seal would be sealed, receipted and exposed as if the
// artifact had carried it.
#pragma once

#include <string_view>
#include <vector>

#include "setup_core/archive/destination.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"

namespace vss::software {

// The tree an extraction leaves in a fresh stage, sorted by path: the root
// and every directory (named or implied by a deeper entry) at 0o755, each
// file with the mode the extractor gave it and the digest of the bytes it
// wrote, and the program member at 0o755 (the installer's own step). Entry
// paths are taken with their empty and "." components dropped. Entries that
// cannot come from one successful extraction (a path both file and
// directory, a file twice, a file without its digest) are the software
// store error.
[[nodiscard]] Result<std::vector<TreeEntry>> extracted_stage_tree(const std::vector<ExtractedEntry>& entries,
                                                                  std::string_view member);

// The observed entries of a stage (any order) must be exactly `expected`
// (sorted by path): the same paths, kinds, permission bits and contents.
// Any difference is the software store error.
[[nodiscard]] Status check_stage_as_extracted(std::vector<TreeEntry> observed, const std::vector<TreeEntry>& expected);

}  // namespace vss::software
