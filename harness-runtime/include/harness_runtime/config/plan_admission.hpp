// Admission of an approved configuration plan at apply: from the plan
// artifact alone and the bundle named again at apply it decides which effect
// the plan executor performs, with which facts, and hands it over. Nothing
// is re-planned and nothing is written here; every refusal leaves the target
// untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/config/apply_request.hpp"
#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// What apply-operation hands to admission.
struct ConfigurationApply {
  std::string target;  // the --target text
  json::Value plan;    // the approved plan, its digest already checked
  std::string plan_digest;
  std::string provider_release_digest;
  std::optional<BundleReference> bundle;
  std::optional<std::string> prefix;
};

// Admits the plan and runs it: the executor's result, or the first refusal.
[[nodiscard]] ProviderResult<json::Value> apply_configuration_plan(ConfigurationApply apply);

// The plan's "operation" as an OperationKind: "the plan artifact has no
// operation" (provider_unavailable) when it is no string, "{} is not an
// operation this protocol defines" (the text quoted, unsupported_operation)
// when it names none.
[[nodiscard]] ProviderResult<OperationKind> read_operation_kind(const json::Value& plan);

// Refuses with stale, before anything is read of the target, unless the plan
// was approved for exactly this apply: the bundle claim names the plan's
// bundle in its four facts (the path may differ), and no claim goes with a
// plan without a bundle nor a plan with one without a claim; the plan's
// canonical_target is this target; its provider id, version and build
// digest are this build's; its provider_release_digest is the one given.
[[nodiscard]] ProviderResult<void> check_plan_binding(const json::Value& plan, const std::string& canonical_target,
                                                      std::string_view provider_release_digest,
                                                      const std::optional<BundleReference>& bundle);

// The remove effect of a plan: remove, or remove_with_end_state with the
// verified bundle's files when an end state carries bytes; those must be
// exactly the files the bundle carries. applied gets the bundle's facts then.
[[nodiscard]] ProviderResult<ApplyEffect> admit_remove_plan(const json::Value& plan,
                                                            const std::optional<BundleReference>& bundle,
                                                            TargetScope scope, Applied& applied);

// "instruction_path", which must be exactly VEXLOR.md.
[[nodiscard]] ProviderResult<std::string> read_plan_instruction_path(const json::Value& plan);

// "target_scope" as a scope: "project" and "user_root" name theirs,
// anything else is none. Never fails.
[[nodiscard]] TargetScope read_plan_target_scope(const json::Value& plan);

// Refuses (unsupported_bundle_format) a bundle with a file whose extension
// is json in any other case than lower case: such a file would be merged
// key by key, but the ledger could not record it, naming the first such
// path.
[[nodiscard]] ProviderResult<void> refuse_json_extension_case(const bundle::VerifiedBundle& bundle);

// Refuses a bundle that declares structured contributions (only forward
// configuration applies those).
[[nodiscard]] ProviderResult<void> refuse_bundle_contributions(const bundle::VerifiedBundle& bundle);

// The bundle facts of an install or replace: the claim's format and digests,
// the passport's id and version when not empty, the conversion report's
// stable ids.
void fill_applied_from_bundle(Applied& applied, const BundleReference& claim, const bundle::VerifiedBundle& bundle);

// The non-empty stable ids of the conversion report's entries, in order.
[[nodiscard]] std::vector<std::string> collect_component_refs(const std::vector<bundle::ConversionEntry>& entries);

}  // namespace vss
