// Installing a version of the harness program into a prefix from a verified
// artifact: the prefix must be idle, every step is recorded before it is
// taken, the artifact is extracted into a private stage, sealed by its stage
// digest, promoted under the version's name (an older tree of that version
// moved aside first), exposed in `bin` and receipted. An older tree that
// differs from its receipt, and bin entries that no longer lead to recorded
// bytes, are kept aside rather than deleted (kept_aside.hpp). Nothing is
// rolled back on failure: the record and the directories stay for the
// executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/software_store.hpp"

namespace vss::software {

inline constexpr std::string_view kPendingOperationMessage =
    "a software operation is pending; a new plan cannot recover or replace its recorded operation";
inline constexpr std::string_view kArtifactDiffersMessage =
    "software artifact differs from the compiled length or SHA-256";
inline constexpr std::uint64_t kLeastInflateBudget = 67108864;  // 64 MiB

// How the pinned artifact is packed; any other value is read as tar_gz.
enum class ArtifactKind : std::uint8_t { bare_executable = 0, tar_gz = 1, zip = 2 };

// The fields of the plan's pinned artifact row that an installation uses.
struct ArtifactRow {
  std::string sha256;
  std::string member;  // the executable's path inside an archive
  std::uint64_t byte_length = 0;
  ArtifactKind kind = ArtifactKind::tar_gz;
};

struct InstallRequest {
  std::string command;
  std::string version;
};

struct InstalledVersion {
  std::string version;
  std::string version_path;  // <prefix>/<version>
  std::string command_path;  // <prefix>/bin/<command>
  std::uint64_t files = 0;   // entries the extraction wrote
};

// 16 times the artifact's length when that fits and exceeds 64 MiB, else 64 MiB.
[[nodiscard]] std::uint64_t inflate_budget(std::uint64_t artifact_length);

// What keeps a prefix from being idle: its active operation's request, or
// else a record of unfinished work (kind and command).
using PendingWork = std::variant<Intent, RecordColumns>;

// The pending refusal, followed by what is pending and what finishes it.
[[nodiscard]] std::string pending_operation_message(const std::optional<PendingWork>& pending);

// The active operation of the prefix's store, or else its first record that
// is not a receipt; nullopt when neither exists.
[[nodiscard]] Result<std::optional<PendingWork>> describe_pending_work(int prefix);

// `bin` beneath the prefix, created (mode 0755, synced) when missing.
[[nodiscard]] Result<os::UniqueFd> open_or_create_bin(int prefix);

// A prefix is idle when it holds no record but receipts and its active
// operation is `expected` (none when none); an absent prefix is idle unless
// the stage of an install into it, left beside it, is not. The refusal names
// what is pending (pending_operation_message).
[[nodiscard]] Status open_idle_prefix(std::string_view command, const std::string& prefix_path,
                                      const std::optional<OperationRef>& expected);

// The directory must be the receipt's tree: its identity and stage digest.
// A tree that differs is named as standing at `tree_path`, with its first
// difference from the receipt's entries.
[[nodiscard]] Status check_tree_identity(const Receipt& receipt, int directory, const std::string& tree_path);

// The bin file set of the command as it stands (`bin` created, mode 0755,
// when missing), checked to be live; the state a switch must start from.
// For a switch to `switched_to`, a set that exposes another version whose
// tree lost or changed its executable is taken as it stands: the switch
// goes away from that tree.
[[nodiscard]] Result<Snapshot> snapshot_exposure(const std::string& prefix_path, std::string_view command,
                                                 std::string_view member,
                                                 std::optional<std::string_view> switched_to = std::nullopt);

// REQUIRES: phase extracting with files recorded; `extracted` is the tree the
// extraction wrote into the stage in this process (`extracted_stage_tree`).
// Seals the stage by its stage digest only when the stage holds exactly that
// tree, moves a previous tree of the version to the quarantine name (or what
// the record keeps aside into its kept-aside directory), promotes
// the stage to the version name, and leaves the phase promoted. A stage that
// differs is the software store error with the record left in extracting.
// With `sealed_files`, the files the seal read are kept there, and the walk
// after the promotion reads again only those whose stamp changed since.
[[nodiscard]] Status seal_staged_version(Installation& installation, const std::vector<TreeEntry>& extracted,
                                         FileStampMemo* sealed_files = nullptr);

// REQUIRES: the caller holds the prefix writer lock; the installation is
// promoted, its tree gone from the version's name and no stage under its
// stage name. The verified artifact is unpacked into the stage again, which
// must come out as the sealed tree, and the stage takes the version's name.
// The artifact is closed on every path.
[[nodiscard]] Status put_version_anew(Installation& installation, const ArtifactRow& row,
                                      VerifiedArtifact&& artifact);

// REQUIRES: the caller holds the prefix writer lock and `operation` is the
// admitted, active operation. The artifact is closed on every path.
[[nodiscard]] Result<InstalledVersion> install_software_artifact(const InstallRequest& request,
                                                                 const ArtifactRow& row, VerifiedArtifact&& artifact,
                                                                 const std::string& prefix_path,
                                                                 const OperationRef& operation,
                                                                 const ExposeCommand& expose);

}  // namespace vss::software
