// What was seen of the entries of a prefix's `bin` directory: one entry as a
// PrefixStamp, the whole bin file set with the prefix and `bin` identities as
// a Snapshot. Their bytes are digested and embedded in records, so the writers
// below are the format, and the readers refuse anything they did not write
// (except the positional form and white space).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_core/json/cursor.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// The content of a directory's stamp. No digest is ever this text, so a
// directory's stamp matches only a stamp of the same directory.
inline constexpr std::string_view kDirectoryStampContent = "directory";
// The content of the stamp of anything that is neither a regular file, a
// link nor a directory (a FIFO, a socket, a device), which is never opened.
inline constexpr std::string_view kSpecialStampContent = "special";

struct PrefixStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;   // a file's size; a link's target length; 0 for a directory
  std::uint32_t mode = 0;     // st_mode & 07777 as observed (readers take any u32)
  bool link = false;
  std::string content;        // a link's target text, a file's content digest, or "directory"
  friend bool operator==(const PrefixStamp&, const PrefixStamp&) = default;
};

// One observed name and its stamp; nullopt: no entry of that name existed.
using SnapshotEntry = std::pair<std::string, std::optional<PrefixStamp>>;

struct Snapshot {
  Identity root_identity;
  Identity bin_identity;
  std::vector<SnapshotEntry> entries;  // in the order the names were observed
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Compact JSON, members in declared order. Never fail.
void write_stamp_json(const PrefixStamp& stamp, std::string& out);
void write_snapshot_json(const Snapshot& snapshot, std::string& out);
[[nodiscard]] std::string snapshot_json(const Snapshot& snapshot);

// Readers over a cursor placed at the value, in the reader's own words; the
// reader of the enclosing record turns a failure into its own store error.
// Unknown, repeated and missing members are refused.
[[nodiscard]] json::ReadResult<PrefixStamp> read_exposure_stamp(json::Cursor& cursor);
// null (no stamp) or a stamp.
[[nodiscard]] json::ReadResult<std::optional<PrefixStamp>> read_optional_stamp(json::Cursor& cursor);
[[nodiscard]] json::ReadResult<Snapshot> read_snapshot(json::Cursor& cursor);
// A whole text holding one snapshot and nothing but white space after it.
[[nodiscard]] json::ReadResult<Snapshot> read_snapshot_json(std::string_view bytes);

}  // namespace vss::software
