// The record of a switch of `bin` in progress: what the switch is bound to
// (the prefix and `bin` directories, the state it starts from, the three
// results it must produce) and how far each of its three incoming entries
// has come. One row of kind preparation per command, rewritten after every
// step that changes the disk, so an interrupted switch can be finished.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

inline constexpr std::uint32_t kPreparationSchemaVersion = 2;
// Longest payload written, and the bound of the query that reads one.
inline constexpr std::size_t kPreparationPayloadLimit = 32768;
// Longest entry a switch produces (the cap of the command entry).
inline constexpr std::uint64_t kSwitchEntryLimit = 8589934592ULL;
// The mode every incoming sidecar file is given.
inline constexpr std::uint32_t kIncomingFileMode = 0600;

// The state an incoming entry must show once written.
struct Expected {
  std::uint64_t length = 0;
  std::string content;  // a link's target text, or a file's content digest
  bool link = false;
  std::optional<std::uint32_t> mode;  // none: any mode
  friend bool operator==(const Expected&, const Expected&) = default;
};

struct PreparationBinding {
  Identity root_identity;
  Identity bin_identity;
  std::string predecessor_digest;  // content digest of the predecessor Snapshot's bytes
  std::string version;
  std::string member;
  BinFileNames names;
  std::array<Expected, kBinFileCount> expected;
  friend bool operator==(const PreparationBinding&, const PreparationBinding&) = default;
};

// Device, inode and permission bits (st_mode & 07777) of an incoming file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct PreparationEntry {
  std::string temporary;  // ".{command}.incoming-{token}-{index}" in `bin`
  std::optional<FileIdentity> identity;  // once the empty file exists; never for the link
  std::optional<PrefixStamp> sealed;     // once the entry is complete and checked
  friend bool operator==(const PreparationEntry&, const PreparationEntry&) = default;
};

struct PreparationRecord {
  std::uint32_t schema_version = 0;
  PreparationBinding binding;
  std::array<PreparationEntry, kBinFileCount> entries;
  friend bool operator==(const PreparationRecord&, const PreparationRecord&) = default;
};

// A switch under way: its record, the record's key, and the prefix and `bin`
// handles it borrows from the call that made it.
struct PendingSwitch {
  PreparationRecord record;
  RecordKey key;
  std::string prefix_path;
  int prefix = -1;
  int bin = -1;
};

[[nodiscard]] RecordKey preparation_key(std::string command);

// Compact JSON, members in writer order, optional values as null. Never fails.
void write_preparation_record_json(const PreparationRecord& record, std::string& out);

// One record (object or positional form) and nothing after it but white
// space; every refusal is the software store error without a cause. Values
// are not judged here.
[[nodiscard]] Result<PreparationRecord> read_preparation_record(std::string_view payload);

// The binding's two identities against the directories as they are now (by
// the prefix path) and against the handles the switch holds.
[[nodiscard]] Status recheck_switch_directories(const PendingSwitch& pending);

// Re-checks the directories, then upserts the record; a bad key or a payload
// over the limit is refused before the store is opened.
[[nodiscard]] Status put_preparation_record(const PendingSwitch& pending);

// nullopt: no store or no row. A row over the limit is the software store
// error, never "no record".
[[nodiscard]] Result<std::optional<PreparationRecord>> get_preparation_record(int prefix, const RecordKey& key);

// From the metadata of an open incoming file: a regular file with one link.
[[nodiscard]] Result<FileIdentity> incoming_file_identity(const struct stat& metadata);

[[nodiscard]] bool same_bin_names(const BinFileNames& a, const BinFileNames& b);
[[nodiscard]] bool same_expected_states(const std::array<Expected, kBinFileCount>& a,
                                        const std::array<Expected, kBinFileCount>& b);

// Whether a stamp fits an Expected: length, content and link, and mode when
// the Expected names one.
[[nodiscard]] bool stamp_meets_expected(const PrefixStamp& stamp, const Expected& expected);

}  // namespace vss::software
