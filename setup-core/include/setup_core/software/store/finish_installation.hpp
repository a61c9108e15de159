// The last steps of an installation whose new tree stands under its version
// name: the command in `bin` is pointed at it, its receipt written, a
// replaced tree of the same version removed entry by entry, and the record
// ended (with the operation's outcome when one was admitted). Each step can
// be run again after a crash and takes up where the last run stopped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"
#include "setup_core/software/prefix/file_stamp_memo.hpp"
#include "setup_core/software/prefix/prefix_difference.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/installation_record.hpp"

namespace vss::software {

// Longest a recorded tree's removal may take, all entries together.
inline constexpr std::int64_t kTreeRemovalBudgetNanoseconds = 20LL * 1000 * 1000 * 1000;

// The switch of the command in `bin` (its link and two sidecar files) to an
// executable, resumable from its own records: executable path, command path,
// version, command, and the state `bin` must be in when it starts.
using ExposeCommand = std::function<Status(const std::string& executable_path, const std::string& command_path,
                                           std::string_view version, std::string_view command,
                                           const Snapshot& expected)>;

// Calls `expose` with <prefix>/<version>/<member>, <prefix>/bin/<command>,
// the version, the command and the record's launch snapshot; its result
// comes back unchanged.
[[nodiscard]] Status expose_installed_version(const Installation& installation, const ExposeCommand& expose);

// REQUIRES: phase promoted. Writes the receipt, removes the quarantined
// previous tree, and ends the record. The prefix handle is closed on every
// path; on failure every record and directory stays for a later run.
// `sealed_files` holds the files the seal read in this process
// (seal_staged_version); the receipt's walk reads again only those whose
// stamp changed since.
[[nodiscard]] Status finish_installation(Installation&& installation, FileStampMemo* sealed_files = nullptr);

// The quarantined previous tree, checked against the record (identity and
// recorded entries); nullopt when there is none.
[[nodiscard]] Result<std::optional<os::UniqueFd>> open_quarantined_previous(const Installation& installation);

// Upserts the receipt of the live version tree, which must still be the
// sealed one (identity and stage digest). `sealed_files`: as for
// finish_installation.
[[nodiscard]] Status write_installation_receipt(int prefix, std::string_view command, std::string_view version,
                                                std::string_view member, std::string_view artifact_sha256,
                                                std::string_view sealed_digest, const Identity& tree_identity,
                                                FileStampMemo* sealed_files = nullptr);

// Deletes, deepest first, only entries the recorded list describes, each
// observed again just before its deletion; the root itself stays. A live
// entry the list does not describe alike is named as standing at `place`.
// `budget_nanoseconds` bounds the whole removal on the monotonic clock.
[[nodiscard]] Status remove_recorded_tree(int root, const std::vector<TreeEntry>& recorded, const TreePlace& place,
                                          std::int64_t budget_nanoseconds = kTreeRemovalBudgetNanoseconds);

}  // namespace vss::software
