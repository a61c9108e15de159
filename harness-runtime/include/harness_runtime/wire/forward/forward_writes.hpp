// Everything a forward operation will do, computed once and without writing:
// one change per owned path (its observation now and the bytes and mode it
// must end with, or none), the key-ownership ledger it leaves behind, the
// two record files as observed before any change, and the setup facts for
// the provider state. Planning computes the same set to meet its refusals
// early, and discards it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/config/apply_request.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/observation.hpp"

namespace vss {

struct ForwardWrites {
  Applied applied;
  forward::Observation ledger_before;
  forward::Observation state_before;
  WrittenFields written_fields;
  std::vector<forward::ForwardChange> changes;  // ascending byte order of the path
};

// Observes a target-relative path (re-checking the target's identity first):
// its observation and bytes, or an error that the caller's kind-to-code
// mapping turns into a refusal.
using TargetObserver = std::function<Result<forward::FileObservation>(std::string_view path)>;

// The bundle of an install or replace: the reference named on the command
// line and the bundle verified from it.
struct ForwardBundle {
  const BundleReference& reference;
  const bundle::VerifiedBundle& verified;
};

// "{state directory}/written-fields.json".
[[nodiscard]] std::string forward_ledger_path(const ProviderDescriptor& descriptor);

// REQUIRES: the ownership was checked unambiguous and recorded is the
// provider state's written paths. Writes nothing. Refusals: the forward
// refusal (an unreadable ledger, a ledger path not recorded, a path outside
// the scope's owned surface, a whole file over recorded keys, the editors'
// and instruction rules'), the unrecorded-bytes refusal, and observation or
// limit failures mapped by kind. target_path is the target's canonical path,
// for the lines a refusal prints.
[[nodiscard]] ProviderResult<ForwardWrites> compute_forward_writes(const ProviderDescriptor& descriptor,
                                                                   const std::string& target_path,
                                                                   const TargetObserver& observe,
                                                                   const std::optional<ForwardBundle>& bundle,
                                                                   const std::vector<std::string>& recorded,
                                                                   TargetScope scope);

}  // namespace vss
