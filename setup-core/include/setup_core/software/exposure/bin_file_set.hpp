// The bin file set of a command: the command itself, its version file and
// its launch manifest in the prefix's `bin`, always in that index order, and
// the read-only reads that decide whether the three describe one installed
// version: a capped stable read of a small file, the manifest reader, and the
// observation of the whole set down to the executable's bytes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

inline constexpr std::size_t kBinFileCount = 3;
inline constexpr std::size_t kCommandIndex = 0;
inline constexpr std::size_t kVersionFileIndex = 1;
inline constexpr std::size_t kManifestFileIndex = 2;
// The most bytes a stamp of each index may record and a read of it may take.
inline constexpr std::array<std::uint64_t, kBinFileCount> kBinFileCaps = {8589934592ULL, 1024, 16384};

using BinFileNames = std::array<std::string, kBinFileCount>;

// "{}", ".{}.version", ".{}.manifest.json" with the command name.
[[nodiscard]] BinFileNames bin_file_names(std::string_view command);

struct LaunchManifest {
  std::uint32_t schema_version = 0;
  std::string version;
  std::string executable;         // <version>/<member>, relative to the prefix
  std::string executable_sha256;  // content digest of the executable
  friend bool operator==(const LaunchManifest&, const LaunchManifest&) = default;
};

// One compact object, the four members in order, no white space, no line end.
[[nodiscard]] std::string write_manifest_json(const LaunchManifest& manifest);

// The whole of the regular file `name` of `directory`, read only when it has
// one link, at most `cap` bytes and stays the same object, size and
// modification time while read; nullopt when no entry of that name exists.
// A link, a FIFO, a device or any change is the software store error.
[[nodiscard]] Result<std::optional<std::string>> read_capped_file_at(int directory, const std::string& name,
                                                                     std::uint64_t cap);

// The manifest as an object (other members passed over, at most 127 levels
// deep in all) or as a four-element array; the values are not judged here.
[[nodiscard]] json::ReadResult<LaunchManifest> read_manifest(std::string_view bytes);

// read_capped_file_at with the manifest's cap, then read_manifest; a reading
// failure is the software store error without a cause.
[[nodiscard]] Result<std::optional<LaunchManifest>> read_manifest_file(int bin, const std::string& manifest_name);

// The schema, the version's form, the version file's exact bytes, the digest
// form and an executable path of plain names beneath the version tree.
[[nodiscard]] bool manifest_values_hold(const LaunchManifest& manifest, std::string_view version_file);

struct NamedStamp {
  std::string name;
  PrefixStamp stamp;
  friend bool operator==(const NamedStamp&, const NamedStamp&) = default;
};

// The executable's metadata as read from the handle its bytes were digested
// through.
struct ObservedExecutable {
  store::Identity identity;
  uid_t owner = 0;
  std::uint32_t mode = 0;  // st_mode & 07777
  std::string digest;
};

struct InstalledCommand {
  std::array<NamedStamp, kBinFileCount> entries;
  LaunchManifest manifest;
  ObservedExecutable executable;
};

// Where observe_installed_command stopped, for a caller that words each
// break of the chain in its own terms (launch); the error is always the one
// observe_installed_command answers.
enum class InstalledCommandStep : std::uint8_t {
  stamp,              // an entry could not be stamped
  incomplete,         // some but not all of the three entries exist
  version_file,       // the version file could not be read
  manifest_file,      // the manifest file could not be read
  manifest_format,    // the manifest is not of the format
  manifest_schema,    // schema_version other than 1
  manifest_values,    // version, version file, digest form or executable path
  executable_read,    // the executable is not a stable bounded regular file beneath the prefix
  executable_digest,  // its bytes differ from executable_sha256
  command_target,     // the command link does not lead to the executable
  command_digest,     // the command file's bytes differ from the executable's
};

struct InstalledCommandFault {
  InstalledCommandStep step = InstalledCommandStep::stamp;
  RuntimeError error;
  std::optional<LaunchManifest> manifest;  // once it was read
  std::string found_digest;                // once the executable was digested
};

// Reads the bin file set of `command` beneath the open prefix and `bin`
// handles and checks the chain down to the executable: nullopt when none of
// the three entries exists. The command link, followed with every link
// resolved (relative to `prefix_path`/bin), must end at the canonical prefix
// joined with the manifest's executable, which is the very file digested;
// a regular-file command must have the executable's digest. Writes nothing;
// the handles stay the caller's.
[[nodiscard]] std::expected<std::optional<InstalledCommand>, InstalledCommandFault> inspect_installed_command(
    const std::string& prefix_path, int prefix, int bin, std::string_view command);

// The set's manifest was read and agrees with its version file, and names
// another version than `version`: whatever broke further down the chain, the
// set does not expose `version`.
[[nodiscard]] bool fault_names_other_version(const InstalledCommandFault& fault, std::string_view version);

// inspect_installed_command with the fault reduced to its error.
[[nodiscard]] Result<std::optional<InstalledCommand>> observe_installed_command(const std::string& prefix_path,
                                                                                int prefix, int bin,
                                                                                std::string_view command);

// Snapshot entries of the set, in index order: each name with null, or each
// observed name with its stamp.
[[nodiscard]] std::vector<SnapshotEntry> unstamped_snapshot_entries(const BinFileNames& names);
[[nodiscard]] std::vector<SnapshotEntry> stamped_snapshot_entries(std::span<const NamedStamp> entries);

// True when a recorded stamp of entry `index` cannot belong to the set: mode
// above 07777, length above `cap`, a link anywhere but at the command, or a
// file whose content is not a content digest.
[[nodiscard]] bool malformed_bin_stamp(std::uint64_t cap, std::size_t index, const PrefixStamp& stamp);

}  // namespace vss::software
