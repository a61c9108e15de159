// The end of an applying forward operation: the new provider state file, the
// new written-fields ledger and the outcome every later run prints, handed
// to the journal as the operation's two final changes. The two files are
// then replaced by the same per-path compare-and-swap as every other file,
// against the observations taken when the operation was admitted.
#pragma once

#include <optional>
#include <string>

#include "harness_runtime/wire/forward/context_records.hpp"
#include "harness_runtime/wire/forward/forward_binding.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The provider state in its forward form: compact JSON of the 26 members in
// declared order, absent members as null.
[[nodiscard]] Result<std::string> encode_forward_provider_state(const ProviderState& state);

// The outcome: {"state":"verified","operation","plan_digest",
// "expected_target_digest","target_identity_digest","backup_ref":null,"setup_id"}.
[[nodiscard]] forward::ForwardOutcome build_verified_outcome(const ForwardRequest& request,
                                                             std::string_view target_identity_digest,
                                                             const Applied& applied);

// REQUIRES: the operation is applying with all its recorded changes in their
// after state, and context is its stored context. The provider state takes
// its operation id and scope from the request and the release digest given
// (the plan's), which may be absent. On success the operation is finishing
// and no file has been written yet; on failure it stays applying and the
// next apply repeats the commit.
[[nodiscard]] ProviderResult<void> commit_forward_configuration(
    const ProviderDescriptor& descriptor, const ValidatedTarget& target, forward::ForwardJournal& journal,
    const ForwardRequest& request, const Context& context, const std::optional<std::string>& release_digest);

}  // namespace vss
