// Admission of a software request: under the prefix writer lock the prefix
// is measured against the plan, the operation's scope fixed and measured,
// and the request stored as the prefix's one active operation, all before
// any effect on the prefix. Also the operation scope digests the record
// keeps; a resume does not compare them with the prefix (a change beside the
// operation's paths cannot make its steps unsafe), it checks those paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/prefix_writer_lock.hpp"
#include "setup_core/software/store/software_store.hpp"

namespace vss::software {

inline constexpr std::string_view kOperationScopeTag = "kelvo:software-operation-scope:v1";
// The top-level name every digest of a prefix passes over: a target's state
// directory, which may sit inside a prefix used as a target too.
inline constexpr std::string_view kPrefixControlName = ".vexlor-setup-system";
inline constexpr std::string_view kPrefixChangedMessage = "the software prefix changed before operation admission";

// What of the pin in force an operation works with: the command, the
// version and the executable's path inside this platform's build.
struct OperationPin {
  std::string command;
  std::string version;
  std::string member;
};

// The request; an invalid binding, command or version is the software store error.
[[nodiscard]] Result<Intent> make_operation_intent(OperationRef binding, std::string_view command,
                                                   std::string_view version, IntentKind kind);

// The version tree and the three entries of the bin file set, in that order.
[[nodiscard]] std::vector<std::string> software_scope_paths(const IntentRecord& record);

// SHA-256 over the tag and the walk of the prefix with each directory's
// device and inode, passing over `control`, `.kelvo-software` and every
// entry whose relative path is in `paths`; with `skip_bin` the entry of the
// top-level `bin` (not its contents) is left out.
[[nodiscard]] Result<std::string> software_operation_scope_digest(int prefix, std::string_view control,
                                                                  const std::vector<std::string>& paths,
                                                                  bool skip_bin);

// The intent record of the request on this prefix as it stands now.
[[nodiscard]] Result<IntentRecord> operation_scope(int prefix, const Intent& intent, const OperationPin& pin,
                                                   std::optional<Allocation> allocation);

// Compact JSON, members in record order, "allocation" null when absent.
[[nodiscard]] std::string write_operation_intent(const IntentRecord& record);

// Whether the store holds a record other than a receipt or an active operation.
[[nodiscard]] store::StoreResult<bool> any_pending_record_or_operation(SoftwareStore& store);

// Inserts the active row in one immediate transaction that first proves
// nothing is pending; on failure nothing is written.
[[nodiscard]] Status admit_software_operation(int prefix, const IntentRecord& record);

// REQUIRES: `lock` is held on the prefix. Measures the prefix twice around
// its scope (a first difference from `expected_digest` is "the software
// prefix changed before operation admission", stale; a second the software
// store error), refuses pending work, and admits. Nothing outside
// `.kelvo-software` is changed.
[[nodiscard]] Status admit_operation_request(const PrefixWriterLock& lock, const Intent& intent,
                                             const OperationPin& pin, std::string_view expected_digest,
                                             std::optional<Allocation> allocation);

}  // namespace vss::software
