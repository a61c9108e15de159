// The walk of a prefix tree beneath an open directory handle: every name
// resolved beneath its directory, no link followed, no file opened in a way
// that can block, every read bounded, and the whole walk held to limits of
// names, depth, bytes and time. Change by another process is detected (each
// directory before and after its contents, each subdirectory opened twice,
// each file re-opened after reading, each link read twice), never waited
// out: the first difference refuses the walk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"

namespace vss::software {

class FileStampMemo;

inline constexpr int kWalkMaxDepth = 64;
inline constexpr std::uint64_t kWalkMaxNames = 65536;
inline constexpr std::size_t kWalkMaxPathBytes = 8192;  // a name, a relative path, a link target
inline constexpr std::int64_t kWalkBudgetNanoseconds = 20LL * 1000 * 1000 * 1000;
inline constexpr std::size_t kWalkReadSize = 16384;
inline constexpr std::uint64_t kWalkMaxFileBytes = 8589934592ULL;  // 8 GiB over the whole walk
inline constexpr std::uint64_t kWalkMaxCollectedBytes = 16777216;
// What each collected entry costs beyond its path and payload.
inline constexpr std::uint64_t kCollectedEntryOverhead = 128;

// The top-level name a walk with an excluded name also passes over.
inline constexpr std::string_view kSoftwareMetadataName = ".kelvo-software";
// And the top-level names of what installations kept aside.
inline constexpr std::string_view kKeptAsidePrefix = ".kept-";
// How many top-level names beyond the limit a listing may hold, for those
// passed over.
inline constexpr std::uint64_t kWalkUncountedNames = 1024;

// The state of one walk; made for it and dropped after it.
struct WalkContext {
  std::optional<std::vector<TreeEntry>> entries;  // present when the caller wants them back
  std::int64_t start = 0;                         // monotonic nanoseconds; the budget runs from here
  std::uint64_t names_seen = 0;
  std::uint64_t file_bytes = 0;
  Sha256 hasher;  // the caller feeds its tag first
  std::uint64_t collected_bytes = 0;
  std::set<std::string> skip_paths;  // relative paths passed over entirely
  bool hash_identities = false;      // feed each directory's device and inode after its entry
  bool omit_bin_entry = false;       // add no entry (nor identity) for the directory "bin"
  // When set (through walk_with), each file read is
  // remembered there, and a file it holds with an unchanged stamp is added at
  // its remembered digest without being read.
  FileStampMemo* file_stamps = nullptr;

  // Makes this walk the memo's next one (none when null).
  void walk_with(FileStampMemo* files);

  // Starts the budget now.
  explicit WalkContext(bool collect_entries);
  // Starts the budget at an instant the caller took earlier.
  WalkContext(bool collect_entries, std::int64_t start_instant);
};

// One length-prefixed field: the 8-byte big-endian length, then the bytes.
void hash_length_prefixed(Sha256& hasher, std::string_view bytes);

// Walks the directory behind `directory` (relative path `path`, depth
// `depth`) and everything below it into the context. At depth 0 a name equal
// to `excluded` is passed over, and so are ".kelvo-software" and the
// ".kept-" names when `excluded` is not empty. Callers start at the root with "", 0 and finalise the hasher
// afterwards. Every handle opened here is closed before it returns; a
// refusal leaves a context that is only dropped.
[[nodiscard]] Status walk_prefix_tree(WalkContext& context, int directory, const std::string& path, int depth,
                                      std::string_view excluded);

// Feeds one entry's four fields and, when the context collects, keeps it.
// For a file `payload` is the 32 raw digest bytes; the kept entry holds
// their hexadecimal form.
[[nodiscard]] Status add_walk_entry(WalkContext& context, const std::string& path, EntryKind kind,
                                    std::uint32_t mode, std::string_view payload);

// Reads the regular file `name` beneath `directory` (relative path `path`)
// non-blocking, never through a link, and adds it.
[[nodiscard]] Status hash_walked_file(WalkContext& context, int directory, const std::string& name,
                                      const std::string& path);

// Device, inode and size equal, modification times equal to the nanosecond,
// and equal permission bits.
[[nodiscard]] bool same_file_metadata(const struct stat& a, const struct stat& b);

// True while the walk started at `start` may go on at `now`: exactly 20 s
// still passes.
[[nodiscard]] bool within_walk_budget(std::int64_t start, std::int64_t now);

}  // namespace vss::software
