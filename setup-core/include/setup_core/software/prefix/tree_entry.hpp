// One entry of a prefix tree: what a stage digest stands for, and what
// receipts and installation records keep of a sealed version tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vss::software {

enum class EntryKind : std::uint8_t { directory, file, link };

// A directory (empty payload), a file (the 64 lowercase hexadecimal digits of
// its content's SHA-256) or a link (its target text). The path is relative to
// the tree's root, normal components joined by "/"; "" is the root itself.
// The mode holds the permission bits only (mode & 0o7777).
struct TreeEntry {
  std::string path;
  EntryKind kind = EntryKind::directory;
  std::uint32_t mode = 0;
  std::string payload;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// "directory", "file" or "link": the word records store and digests hash.
[[nodiscard]] std::string_view entry_kind_name(EntryKind kind);

}  // namespace vss::software
