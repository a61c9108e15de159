// Removal of one version of the command from a prefix: its version tree,
// the bin file set when `bin` exposes that very version, and its receipt.
// The removal is recorded before anything is touched and moves through the
// phases prepared, quarantined and cleaned; a removal cut short is loaded
// again and driven to its end by the same continue_removal. A version tree
// is never deleted under its version's name: it is renamed to a quarantine
// name first and deleted there, entry by entry against its receipt.
//
// REQUIRES (every function that changes the prefix): the caller holds the
// prefix writer lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/removal_record.hpp"
#include "setup_core/software/store/software_store.hpp"

namespace vss::software {

inline constexpr std::string_view kMissingReceiptMessage =
    "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy bytes";

// The version of the command to remove.
struct RemovalTarget {
  std::string command;
  std::string version;
};

// A removal in progress: the prefix held open for its whole length (closed
// when this is dropped), its record and the key of its row.
struct PendingRemoval {
  std::string prefix_path;
  RemovalRecord record;
  RecordKey key;
  os::UniqueFd prefix;
};

// The bin file set under check: the recorded entries and identities, and
// `bin` held open.
struct LiveExposure {
  std::string prefix_path;
  os::UniqueFd bin;
  std::vector<NamedStamp> entries;
  Identity root_identity;
  Identity bin_identity;
};

[[nodiscard]] RuntimeError missing_receipt_error();
[[nodiscard]] bool same_receipt(const Receipt& a, const Receipt& b);
[[nodiscard]] ExposureRecord exposure_record_of(const LiveExposure& exposure);

// nullopt when the prefix holds no tree of the version (nothing recorded);
// otherwise the removal recorded in phase prepared. Refused, with nothing
// written, when the prefix is not idle for `operation`, the tree has no
// receipt, or the tree or its exposure differs from what was recorded.
[[nodiscard]] Result<std::optional<PendingRemoval>> prepare_removal(const std::string& prefix_path,
                                                                    const RemovalTarget& target,
                                                                    const OperationRef& operation);

// Drives the removal from its recorded phase to its end: the tree, its
// exposure and its receipt gone, then the removal row deleted (or the
// operation closed with the outcome removed). On failure the phase reached
// so far stays recorded. The prefix handle is closed on every path.
[[nodiscard]] Status continue_removal(PendingRemoval&& removal);

// The removal row of the command as a pending removal, its record checked
// against the command and the live prefix; nullopt when the prefix, its
// store or the row does not exist.
[[nodiscard]] Result<std::optional<PendingRemoval>> load_pending_removal(const std::string& prefix_path,
                                                                         const std::string& command);

// Upserts the record after recheck_removal_prefix; a payload over the limit
// is refused before the store is opened.
[[nodiscard]] Status put_removal_record(const PendingRemoval& removal);

// The path still leads to the recorded prefix, and the store's active
// operation is the record's (none when it names none).
[[nodiscard]] Status recheck_removal_prefix(const PendingRemoval& removal);

// The bin file set when it exposes exactly the target version, checked
// complete and unchanged; nullopt when `bin` is missing, exposes nothing or
// another version.
[[nodiscard]] Result<std::optional<LiveExposure>> inspect_version_for_removal(const std::string& prefix_path,
                                                                             const RemovalTarget& target);

// The record's shape: three entries of the set, within their caps, only the
// command a link, and that one leading to the version's executable.
[[nodiscard]] Status check_exposure_shape(const std::string& prefix_path, const RemovalRecord& record,
                                          const ExposureRecord& exposure);

// check_exposure_shape, then what is left in the live `bin` of what the
// record holds: the recorded entries that still carry their recorded stamp.
// An entry gone or changed, and a `bin` gone or made anew, are passed over:
// the version's tree has moved by now, and anything put there since is
// someone's, left where it stands, never a refusal that every later run
// would meet again. nullopt when `bin` is not the recorded directory.
[[nodiscard]] Result<std::optional<LiveExposure>> recorded_exposure_left(const PendingRemoval& removal,
                                                                         const ExposureRecord& exposure);

// The prefix and `bin` paths still lead to the recorded directories, and
// each recorded entry still carries its recorded stamp (or, when allowed,
// is gone).
[[nodiscard]] Status check_exposure_entries(const LiveExposure& exposure, bool allow_missing);

// Unlinks each recorded entry still present, each checked again just before
// and `bin` synced after each; entries already gone are skipped.
[[nodiscard]] Status remove_exposure_entries(LiveExposure&& exposure);

// Deletes the version's receipt row when it is still the recorded receipt;
// no row is success.
[[nodiscard]] Status delete_matching_receipt(const Receipt& recorded, int prefix);

}  // namespace vss::software
