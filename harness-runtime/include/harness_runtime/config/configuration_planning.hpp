// The frame of configuration planning: the managed-scope admission, the
// restore target digest, the texts and refusals planning shares, and the
// committed-result check of recovery. Everything here only reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"

namespace vss {

// The instruction file of the harness, at a target's root.
inline constexpr std::string_view kInstructionFileName = "VEXLOR.md";

// The scope a target is managed under, read from its provider state file:
// none without a state of this build's schema, else the first scoped
// profile whose namespaces are exactly the recorded native_ownership.
[[nodiscard]] ProviderResult<TargetScope> read_managed_scope(const ProviderDescriptor& descriptor,
                                                             const std::string& target);

// Admits plan_scope when the target is managed under no scope or under the
// same one; otherwise the scope refusal (unsupported_operation).
[[nodiscard]] ProviderResult<void> check_managed_scope(const ProviderDescriptor& descriptor,
                                                       const std::string& target, TargetScope plan_scope);

// The target digest a restore from this slot will produce: the tree digest
// of the slot's payload over the names the restore writes, the preserved
// names left out. payload is the slot's payload directory.
[[nodiscard]] ProviderResult<std::string> plan_restore_payload(const std::string& payload,
                                                               const SlotRecord& record,
                                                               const std::string& target);

// The two effect texts of a reset. The first names the entries that go
// whole: the namespaces the scope owns (the ten global names, or VEXLOR.md
// alone for a project target, whose reset captures and empties nothing else).
[[nodiscard]] std::vector<std::string> reset_whole_entries_notice(TargetScope scope);

// "software operations require an absolute --prefix, separate from
// --target", provider_unavailable.
[[nodiscard]] ProviderError software_prefix_required_error();

// "cannot restore absent provider metadata: {}" with the system error's
// text, recovery_required.
[[nodiscard]] ProviderError absent_metadata_error(int os_error);

// What a committed journal's recovery confirms: the target identity the
// operation recorded, and the digest measured now over the recorded paths
// (they differ where someone wrote into the target after the commit).
struct CommittedResult {
  std::string recorded_identity;
  std::string measured;
};

// For a committed journal: its result when the provider state at the
// target is the journaled operation's record, whatever was written into the
// target since; else the recovery_required refusal naming the fact that
// differs, which leaves the journal where it is.
[[nodiscard]] ProviderResult<CommittedResult> check_committed_result(const ValidatedTarget& target,
                                                                 const Journal& journal,
                                                                 TargetScope journal_scope,
                                                                 const std::vector<std::string>& owned_names);

[[nodiscard]] std::vector<std::string> copy_name_list(std::span<const std::string_view> names);

// Whether one of the names is exactly "VEXLOR.md".
[[nodiscard]] bool names_include_instruction_file(const std::vector<std::string>& names);

// The plan's binding of a named bundle: its four facts, not its path.
[[nodiscard]] PlanBundle clone_bundle_reference(const BundleReference& reference);

}  // namespace vss
