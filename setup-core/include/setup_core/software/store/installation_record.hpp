// The installation record: every step an installation takes in a prefix is
// written here first, so that an installation cut short can be taken up
// from its recorded phase and finished. One row of kind installation per
// command (version column "").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// Longest installation record written or selected (16 MiB + 64 KiB).
inline constexpr std::size_t kInstallationPayloadLimit = 16842752;
inline constexpr std::uint32_t kInstallationSchemaVersion = 5;

enum class StagePhase : std::uint8_t { preparing, extracting, promoting, promoted };

[[nodiscard]] std::string_view stage_phase_name(StagePhase phase);

// What an installation moves aside instead of deleting: the version tree
// when it no longer matches its receipt, and the three bin entries when
// they no longer lead to recorded bytes. Both go into one directory of the
// prefix, `name` (".kept-{command}-{token}", the stage's token), as
// `name`/{version} and `name`/bin/{entry}; a dot name, so neither inspection
// nor planning takes it for a version.
struct KeptAside {
  std::string name;
  bool tree = false;
  bool bin = false;
  bool operator==(const KeptAside&) const = default;
};

struct InstallationRecord {
  std::uint32_t schema_version = 0;
  std::string command;
  std::string version;
  std::string member;
  std::string stage;       // ".incoming-{command}-{token}"
  std::string quarantine;  // ".replaced-{command}-{token}"
  Identity root_identity;
  std::optional<Identity> stage_identity;
  std::optional<Identity> previous_identity;
  std::optional<std::string> previous_digest;
  std::optional<std::vector<TreeEntry>> previous_entries;
  bool legacy = false;
  std::string artifact_sha256;
  std::optional<std::string> sealed_digest;
  StagePhase phase = StagePhase::preparing;
  Snapshot launch;
  std::optional<OperationRef> operation;
  std::optional<std::uint64_t> files;
  // Written only when set, so a record without it keeps its 18 members.
  std::optional<KeptAside> kept_aside;
};

// An installation in progress: the prefix it works in, held open for the
// whole installation (closed when this is dropped), and its record.
struct Installation {
  std::string prefix_path;
  os::UniqueFd prefix;
  RecordKey key;
  InstallationRecord record;
};

// Compact JSON, the 18 members in declared order, null members written,
// then kept_aside when set.
void write_installation_record_json(const InstallationRecord& record, std::string& out);

// The stored payload read strictly (object in any member order, or the
// positional array whose last two values may be left out); any refusal is
// the software store error without a cause. Values are not judged here.
[[nodiscard]] Result<InstallationRecord> parse_installation_record(std::string_view payload);

// False only for "sha256:" and exactly 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_not_sha256_digest(std::string_view text);

// The prefix path must still lead to the recorded prefix, and the store's
// active operation must still be the record's one (none when it has none).
[[nodiscard]] Status recheck_installation_prefix(const Installation& installation);

// Upserts the record after recheck_installation_prefix; a payload over the
// limit is refused before the store is opened.
[[nodiscard]] Status put_installation_record(const Installation& installation);

// The state `bin` must have when the switch takes over: the launch
// snapshot, its entries absent once they were kept aside.
[[nodiscard]] Snapshot exposure_predecessor(const InstallationRecord& record);

// The keep-aside name that goes with a stage name (same command and token).
[[nodiscard]] std::string kept_aside_name(const std::string& command, const std::string& stage);

// REQUIRES: phase extracting. Records 1..65536 extracted entries.
[[nodiscard]] Status record_extracted_files(Installation& installation, std::uint64_t count);

}  // namespace vss::software
