// Native snapshots: the exact inventory of a native configuration that this
// provider does not own (regular files and directories beneath root paths,
// less excluded paths, with content digests and permission bits), and the
// guard every writer into a target runs first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The tag of native_snapshot_digest.
inline constexpr std::string_view kNativeSnapshotDigestTag = "kelvo.native-snapshot.v1";

struct NativeMember {
  std::optional<std::string> digest;  // content digest of a regular file; none for a directory
  std::uint32_t permissions = 0;      // mode & 07777

  friend bool operator==(const NativeMember&, const NativeMember&) = default;
};

struct NativeSnapshot {
  BaseRoot base_root = BaseRoot::target;
  std::vector<std::string> roots;                // effective roots, sorted by bytes
  std::vector<std::string> excluded;             // every excluded path, sorted by bytes
  std::map<std::string, NativeMember> entries;   // keyed by relative path, in byte order

  friend bool operator==(const NativeSnapshot&, const NativeSnapshot&) = default;
};

// Inventories base beneath roots less excluded. Missing roots (and a missing
// base) contribute no entries; symbolic links and special files are refused.
// base_root is target; a caller measuring from a target's parent sets it.
[[nodiscard]] Result<NativeSnapshot> walk_native_roots(const std::string& base, const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& excluded);

// Success when walking root with the snapshot's roots and exclusions gives
// exactly its roots, exclusions and entries (the base is not compared).
[[nodiscard]] Status check_native_inventory(const NativeSnapshot& snapshot, const std::string& root);

// The JSON form: "base_root" only for parent, then "roots", "excluded",
// "entries" (key -> {"digest", "permissions"}). A text that is not UTF-8 has
// no form; the error is a cause for the caller's own message.
[[nodiscard]] Result<json::Value> native_snapshot_to_json(const NativeSnapshot& snapshot);

// Reads the JSON form at the cursor (a member of a record): "roots",
// "excluded", "entries" required, "base_root" optional; other members are
// passed over; a member or an entry key given twice is refused.
[[nodiscard]] json::ReadResult<NativeSnapshot> read_native_snapshot(json::Cursor& cursor);

// The domain-tagged digest of the JSON form, or "cannot encode native
// snapshot".
[[nodiscard]] Result<std::string> native_snapshot_digest(const NativeSnapshot& snapshot);

// Copies every member from source to destination with its permission bits
// (directory modes last), then proves source and destination equal to the
// snapshot. A failure part-way leaves a partial copy in destination.
[[nodiscard]] Status materialise_native_members(const NativeSnapshot& snapshot, const std::string& source,
                                                const std::string& destination);

// Sets the mode of path, refusing a symbolic link.
[[nodiscard]] Status chmod_native_member(const std::string& path, std::uint32_t permissions);

// Success when path lies inside root (whole components; root itself counts;
// no ".." after the root) and no existing component below root is a symbolic
// link. Missing components are fine. Writes nothing.
[[nodiscard]] Status check_inside_root(const std::string& root, const std::string& path);

// Checks the payload against the snapshot, deletes the live entries beneath
// destination (excluded paths and the directories above them stay), and
// materialises the snapshot from the payload. A payload that differs fails
// before anything is deleted.
[[nodiscard]] Status restore_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                                             const std::string& destination);

}  // namespace vss
