/*
 * Turns an approved plan artifact into an ApplyRequest and hands it to execute_plan.
 * apply_configuration_plan reads the operation kind, checks expiry and refuses any prefix. It then
 * admits the operation's effect, verifying any bundle and recording its facts into
 * request.applied. Next it locates the target so the plan's binding to target, provider build,
 * release and bundle can be checked, and it copies the operation id, digests and scope into the
 * request. The helpers read plan members defensively: a non-object plan or a wrongly typed member
 * gives a refusal or counts as absent. A remove plan with surviving bytes must match its end
 * states against a verified bundle file by file.
 */
#include "harness_runtime/config/plan_admission.hpp"

#include <algorithm>
#include <utility>

#include "config/bundle_effects.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/config/plan_executor.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss {
namespace {

std::string operation_name(OperationKind operation) { return std::string(display_operation_kind(operation)); }

// A text member that must be there: require_plan_field's refusal otherwise.
ProviderResult<std::string> plan_text(const json::Value& plan, std::string_view name) {
  // Non-object plans are refused here before require_plan_field sees them.
  if (!plan.is_object()) {
    return refusal(ProviderErrorCode::provider_unavailable, "the plan artifact has no " + std::string(name));
  }
  return require_plan_field(plan, name);
}

const json::Value* plan_member(const json::Value& plan, std::string_view name) {
  // Null both for a non-object plan and for a missing member, so callers treat the two alike as
  // absent.
  return plan.is_object() ? plan.get(name) : nullptr;
}

ProviderError binding_refusal(std::string what) {
  // Every binding mismatch is reported as stale with the same closing clause.
  return ProviderError::refusal(ProviderErrorCode::stale, std::move(what) + "; no effect was made");
}

// The plan's bundle member in its four facts, or none when null or absent.
// A member of any other shape can name no bundle a claim could equal.
std::expected<std::optional<PlanBundle>, bool> read_plan_bundle(const json::Value& plan) {
  const json::Value* member = plan_member(plan, "bundle");
  // An explicit null and a missing member both mean the plan was approved without a bundle.
  if (member == nullptr || member->is_null()) return std::optional<PlanBundle>();
  // The bool error carries nothing; check_plan_binding replaces it with one fixed message. For
  // example, "bundle": "x" fails here.
  if (!member->is_object()) return std::unexpected(false);
  const json::Value* format = member->get("bundle_format");
  const json::Value* bundle_digest = member->get("bundle_digest");
  const json::Value* artifact_digest = member->get("artifact_digest");
  const json::Value* size = member->get("bundle_size");
  // All four facts are required, and the size must be an unsigned integer, so a negative or
  // fractional size fails.
  if (format == nullptr || !format->is_string() || bundle_digest == nullptr || !bundle_digest->is_string() ||
      artifact_digest == nullptr || !artifact_digest->is_string() || size == nullptr || !size->is_unsigned()) {
    return std::unexpected(false);
  }
  return std::optional<PlanBundle>(
      PlanBundle{format->as_string(), bundle_digest->as_string(), artifact_digest->as_string(), size->as_unsigned()});
}

bool plan_text_equals(const json::Value& plan, std::string_view name, std::string_view expected) {
  const json::Value* member = plan_member(plan, name);
  // A missing member, a non-string member or a non-object plan all count as a mismatch.
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

// One end state: "path" and "end_state" required texts, "member" and
// "sha256" optional texts, "byte_length" an optional unsigned integer.
std::expected<EndState, std::string> read_end_state(const json::Value& value) {
  // Members are read one by one: unknown keys are ignored, and a repeated key overwrites the
  // earlier value.
  if (!value.is_object()) return std::unexpected(json::invalid_type("a value", "struct EndState"));
  EndState state;
  bool has_path = false, has_kind = false;
  for (const json::Member& member : value.as_object()) {
    const json::Value& v = member.value;
    const auto text_or = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
      if (!v.is_string()) return std::unexpected(json::invalid_type("a value", "a string"));
      out = v.as_string();
      return {};
    };
    // read starts as success, so keys that never set it (unknown keys and byte_length) pass the
    // check below.
    std::expected<void, std::string> read{};
    if (member.key == "path") {
      std::optional<std::string> path;
      read = text_or(path);
      if (read) state.path = std::move(*path), has_path = true;
    } else if (member.key == "end_state") {
      std::optional<std::string> kind;
      read = text_or(kind);
      if (read) {
        // Any text other than "final_bytes" becomes removed, e.g. "kept" is read as removed.
        state.end_state = *kind == "final_bytes" ? EndStateKind::final_bytes : EndStateKind::removed;
        has_kind = true;
      }
    } else if (member.key == "member") {
      read = text_or(state.member);
    } else if (member.key == "sha256") {
      read = text_or(state.sha256);
    } else if (member.key == "byte_length") {
      // A wrongly typed byte_length returns at once, bypassing the shared check.
      if (!v.is_unsigned()) return std::unexpected(json::invalid_type("a value", "u64"));
      state.byte_length = v.as_unsigned();
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // Path is checked first, so an object lacking both fields reports path.
  if (!has_path) return std::unexpected(json::missing_field("path"));
  if (!has_kind) return std::unexpected(json::missing_field("end_state"));
  return state;
}

ProviderResult<std::vector<EndState>> read_end_states(const json::Value& plan) {
  const json::Value* member = plan_member(plan, "end_state");
  // An absent member means no end states, which admit_remove_plan treats as a plain removal.
  if (member == nullptr) return std::vector<EndState>();
  const auto unreadable = [](const std::string& why) {
    return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                  "the approved plan's end_state member cannot be read: " + why);
  };
  // The first unreadable item stops the read, and its reason is wrapped with the same prefix as a
  // non-array member.
  if (!member->is_array()) return std::unexpected(unreadable(json::invalid_type("a value", "a sequence")));
  std::vector<EndState> states;
  for (const json::Value& item : member->as_array()) {
    auto state = read_end_state(item);
    if (!state) return std::unexpected(unreadable(state.error()));
    states.push_back(std::move(*state));
  }
  return states;
}

// Every end state that carries bytes must name a declared file at exactly
// those bytes, and the bundle may carry no other file.
ProviderResult<void> match_end_states(const std::vector<EndState>& states, const bundle::VerifiedBundle& bundle) {
  // Only final_bytes states are counted and matched; removed states are skipped.
  std::size_t carried = 0;
  for (const EndState& state : states) {
    if (state.end_state != EndStateKind::final_bytes) continue;
    ++carried;
    const auto& declared = bundle.manifest.files;
    // Matches on path against manifest.files, using the first declared file with that path.
    const auto found = std::ranges::find(declared, state.path, &bundle::BundleFile::path);
    // The member must be exactly "files/" followed by the declared path: path a/b.json needs
    // member files/a/b.json, together with the declared digest and length.
    const bool same = found != declared.end() && state.sha256 == found->digest &&
                      state.byte_length == found->byte_length && state.member == "files/" + found->path;
    if (!same) {
      return refusal(ProviderErrorCode::digest_mismatch,
                     "the plan leaves " + text::quote_text(state.path) +
                         " at bytes the bundle named for apply does not carry; no effect was made");
    }
  }
  // Counts are compared against bundle.files. Two matched states with a bundle carrying three
  // files gives "leaves 2 files behind and the bundle carries 3". Two states naming the same path
  // both match and count twice.
  if (carried != bundle.files.size()) {
    return refusal(ProviderErrorCode::digest_mismatch, "the plan leaves " + std::to_string(carried) +
                                                           " files behind and the bundle carries " +
                                                           std::to_string(bundle.files.size()) +
                                                           "; no effect was made");
  }
  return {};
}

ProviderResult<bundle::VerifiedBundle> open_plan_bundle(const BundleReference& claim, TargetScope scope) {
  // Verification comes first; the two refusals below are applied only to a bundle that opened.
  auto verified = bundle::open_bundle(provider_descriptor(), claim, scope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto contributions = refuse_bundle_contributions(*verified); !contributions) {
    return std::unexpected(std::move(contributions.error()));
  }
  if (auto extensions = refuse_json_extension_case(*verified); !extensions) {
    return std::unexpected(std::move(extensions.error()));
  }
  return verified;
}

ProviderResult<ApplyEffect> admit_bundle_write(OperationKind operation, const std::optional<BundleReference>& claim,
                                               TargetScope scope, Applied& applied) {
  if (!claim) {
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   operation_name(operation) + " arrives as a bundle, and none was named");
  }
  auto verified = open_plan_bundle(*claim, scope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  fill_applied_from_bundle(applied, *claim, *verified);
  return ApplyEffect(WriteBundleEffect{payload_files_of(*verified)});
}

ProviderResult<InstructionRegionChange> admit_instruction_change(const json::Value& plan) {
  // Checks run in order and the first missing or wrong member is reported: path, text, observed
  // digest, then the presence flag.
  auto path = read_plan_instruction_path(plan);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = plan_text(plan, "instruction_text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto observed = plan_text(plan, "instruction_observed_digest");
  if (!observed) return std::unexpected(std::move(observed.error()));
  const json::Value* present = plan_member(plan, "instruction_observed_present");
  // The flag must be a JSON bool; a string "true" is refused.
  if (present == nullptr || !present->is_bool()) {
    return refusal(ProviderErrorCode::provider_unavailable, "the plan artifact has no instruction_observed_present");
  }
  return InstructionRegionChange{std::move(*path), std::move(*text), std::move(*observed), present->as_bool()};
}

// A restore names the slot it returns to: a plan without one would restore
// whatever slot is newest at apply, which nobody approved.
ProviderResult<ApplyEffect> admit_restore(const json::Value& plan) {
  const json::Value* reference = plan_member(plan, "backup_ref");
  // A non-string backup_ref is refused just like a missing one.
  if (reference == nullptr || !reference->is_string()) {
    return refusal(ProviderErrorCode::provider_unavailable, "the plan artifact has no backup_ref");
  }
  return ApplyEffect(RestoreEffect{reference->as_string()});
}

// Step 4 of admission: the effect of the plan's operation.
ProviderResult<ApplyEffect> admit_effect(OperationKind operation, const ConfigurationApply& apply, TargetScope scope,
                                         Applied& applied) {
  switch (operation) {
    case OperationKind::install:
    case OperationKind::replace:
      // remove is not here because it needs the bundle only when its end states carry bytes.
      return admit_bundle_write(operation, apply.bundle, scope, applied);
    case OperationKind::backup:
      return ApplyEffect(CaptureEffect{});
    case OperationKind::restore:
      return admit_restore(apply.plan);
    case OperationKind::remove:
      return admit_remove_plan(apply.plan, apply.bundle, scope, applied);
    case OperationKind::reset:
      return ApplyEffect(ResetEffect{});
    case OperationKind::patch_instruction_region: {
      auto change = admit_instruction_change(apply.plan);
      if (!change) return std::unexpected(std::move(change.error()));
      return ApplyEffect(PatchInstructionRegionEffect{std::move(*change)});
    }
    case OperationKind::detach_instruction_region: {
      auto change = admit_instruction_change(apply.plan);
      if (!change) return std::unexpected(std::move(change.error()));
      return ApplyEffect(DetachInstructionRegionEffect{std::move(*change)});
    }
    case OperationKind::software_install:
    case OperationKind::software_update:
    case OperationKind::software_remove:
    case OperationKind::launch:
      // These kinds break out to the refusal after the switch.
      break;
  }
  return refusal(ProviderErrorCode::unsupported_operation,
                 operation_name(operation) + " is not declared by this provider");
}

}  // namespace

ProviderResult<OperationKind> read_operation_kind(const json::Value& plan) {
  auto name = plan_text(plan, "operation");
  if (!name) return std::unexpected(std::move(name.error()));
  // The name must be text and must parse; an unknown name is quoted back in the refusal.
  const std::optional<OperationKind> kind = parse_operation_kind(*name);
  if (!kind) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   text::quote_text(*name) + " is not an operation this protocol defines");
  }
  return *kind;
}

ProviderResult<void> check_plan_binding(const json::Value& plan, const std::string& canonical_target,
                                        std::string_view provider_release_digest,
                                        const std::optional<BundleReference>& bundle) {
  // Checks run in a fixed order: bundle, target, provider build, then release. The first mismatch
  // is the one reported.
  auto planned = read_plan_bundle(plan);
  if (!planned) return std::unexpected(binding_refusal("the plan's bundle binding cannot be read"));
  // Presence must agree both ways: a plan with a bundle needs one at apply, and a plan without one
  // must get none.
  if (planned->has_value() != bundle.has_value()) {
    return std::unexpected(binding_refusal(bundle ? "a bundle was named at apply, and the plan was approved without one"
                                                  : "the plan was approved for a bundle, and none was named at apply"));
  }
  if (bundle) {
    const PlanBundle& approved = **planned;
    // All four facts must be equal, size included, for the named bundle to be the approved one.
    if (approved.bundle_format != bundle->bundle_format || approved.bundle_digest != bundle->bundle_digest ||
        approved.artifact_digest != bundle->artifact_digest || approved.bundle_size != bundle->bundle_size) {
      return std::unexpected(binding_refusal("the bundle named at apply is not the bundle the plan was approved for"));
    }
  }
  // The located path is compared in its lossy UTF-8 form, so the plan must hold that exact text.
  if (!plan_text_equals(plan, "canonical_target", lossy_utf8(canonical_target))) {
    return std::unexpected(binding_refusal("the plan was approved for another target than " +
                                           text::quote_text(lossy_utf8(canonical_target))));
  }
  const ProviderDescriptor& descriptor = provider_descriptor();
  // The build digest is computed on every call; if computing it fails, that error is returned
  // instead of a stale refusal.
  auto build = compute_provider_build_digest(descriptor);
  if (!build) return std::unexpected(std::move(build.error()));
  if (!plan_text_equals(plan, "provider_id", descriptor.provider_id) ||
      !plan_text_equals(plan, "provider_version", descriptor.provider_version) ||
      !plan_text_equals(plan, "provider_build_digest", *build)) {
    return std::unexpected(binding_refusal("the plan was approved by another provider build"));
  }
  if (!plan_text_equals(plan, "provider_release_digest", provider_release_digest)) {
    return std::unexpected(binding_refusal("the plan was approved for another provider release than " +
                                           text::quote_text(provider_release_digest)));
  }
  return {};
}

ProviderResult<ApplyEffect> admit_remove_plan(const json::Value& plan, const std::optional<BundleReference>& bundle,
                                              TargetScope scope, Applied& applied) {
  auto states = read_end_states(plan);
  if (!states) return std::unexpected(std::move(states.error()));
  const bool carries_bytes = std::ranges::any_of(
      *states, [](const EndState& state) { return state.end_state == EndStateKind::final_bytes; });
  // With no final_bytes state the removal leaves nothing, so a bundle would authorize nothing and
  // is refused.
  if (!carries_bytes) {
    if (bundle) {
      return refusal(ProviderErrorCode::unsupported_operation,
                     "this remove plan leaves no bytes behind, so a bundle named at apply was never authorized; plan "
                     "the removal with the bundle");
    }
    return ApplyEffect(RemoveEffect{});
  }
  if (!bundle) {
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   "this remove was planned with surviving bytes, and no bundle was named to carry them");
  }
  // The same opening and refusals as install and replace apply before the end states are matched.
  auto verified = open_plan_bundle(*bundle, scope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto matched = match_end_states(*states, *verified); !matched) return std::unexpected(matched.error());
  // Only the three claim digests are recorded; unlike fill_applied_from_bundle, setup id, version
  // and component refs are left as they were.
  applied.bundle_format = bundle->bundle_format;
  applied.bundle_digest = bundle->bundle_digest;
  applied.artifact_digest = bundle->artifact_digest;
  return ApplyEffect(RemoveWithEndStateEffect{payload_files_of(*verified)});
}

ProviderResult<std::string> read_plan_instruction_path(const json::Value& plan) {
  auto path = plan_text(plan, "instruction_path");
  if (!path) return std::unexpected(std::move(path.error()));
  // The path must equal the declared instruction file name exactly, with no normalisation.
  if (*path != kInstructionFileName) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "the plan artifact names instruction path " + text::quote_text(*path) + ", not the " +
                       text::quote_text(kInstructionFileName) + " this provider declares");
  }
  return path;
}

TargetScope read_plan_target_scope(const json::Value& plan) {
  const json::Value* scope = plan_member(plan, "target_scope");
  // A missing or non-string scope becomes none; any text goes to parse_target_scope.
  if (scope == nullptr || !scope->is_string()) return TargetScope::none;
  return parse_target_scope(scope->as_string());
}

ProviderResult<void> refuse_json_extension_case(const bundle::VerifiedBundle& bundle) {
  for (const auto& [path, file] : bundle.files) {
    // A path is refused when has_json_extension accepts it yet it does not literally end with
    // ".json". Only the first such path, in bundle.files order, is named.
    if (!has_json_extension(path) || path.ends_with(".json")) continue;
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   "the bundle writes " + text::quote_text(path) +
                       ", whose json extension is not in lower case; rename it to end in \".json\"");
  }
  return {};
}

ProviderResult<void> refuse_bundle_contributions(const bundle::VerifiedBundle& bundle) {
  if (carries_contribution(bundle)) return std::unexpected(contribution_needs_forward_error());
  return {};
}

void fill_applied_from_bundle(Applied& applied, const BundleReference& claim, const bundle::VerifiedBundle& bundle) {
  applied.bundle_format = claim.bundle_format;
  applied.bundle_digest = claim.bundle_digest;
  applied.artifact_digest = claim.artifact_digest;
  // Empty passport values leave any earlier setup id or version in place, while component_refs are
  // always replaced.
  if (!bundle.passport.stable_id.empty()) applied.setup_id = bundle.passport.stable_id;
  if (!bundle.passport.version.empty()) applied.setup_version = bundle.passport.version;
  applied.component_refs = collect_component_refs(bundle.manifest.conversion_report.entries);
}

std::vector<std::string> collect_component_refs(const std::vector<bundle::ConversionEntry>& entries) {
  std::vector<std::string> refs;
  for (const bundle::ConversionEntry& entry : entries) {
    // Entries with an empty stable_id are skipped; order and duplicates are kept.
    if (!entry.stable_id.empty()) refs.push_back(entry.stable_id);
  }
  return refs;
}

ProviderResult<json::Value> apply_configuration_plan(ConfigurationApply apply) {
  auto operation = read_operation_kind(apply.plan);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto expiry = check_plan_expiry(apply.plan); !expiry) return std::unexpected(std::move(expiry.error()));
  // Any prefix is refused, for every operation kind, once kind and expiry have passed.
  if (apply.prefix) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   operation_name(*operation) + " configures a target and installs no program, so --prefix " +
                       text::quote_text(*apply.prefix) + " means nothing to it");
  }
  const TargetScope scope = read_plan_target_scope(apply.plan);
  ApplyRequest request;
  // The effect is admitted before the target is located, so a named bundle is opened and verified
  // before the binding check. request.applied is filled here.
  auto effect = admit_effect(*operation, apply, scope, request.applied);
  if (!effect) return std::unexpected(std::move(effect.error()));
  // The target is only located here, to compare the plan's binding with it;
  // the executor validates it again and makes its state directory.
  auto located = locate_target_state(apply.target);
  if (!located) return std::unexpected(std::move(located.error()));
  if (auto bound = check_plan_binding(apply.plan, located->target.path, apply.provider_release_digest, apply.bundle);
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // operation_id and expected_target_digest are read only after binding passes, so a plan lacking
  // them is refused only at this point.
  auto operation_id = plan_text(apply.plan, "operation_id");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto expected = plan_text(apply.plan, "expected_target_digest");
  if (!expected) return std::unexpected(std::move(expected.error()));
  request.operation_id = std::move(*operation_id);
  request.plan_digest = std::move(apply.plan_digest);
  request.expected_target_digest = std::move(*expected);
  request.effect = std::move(*effect);
  request.target_scope = scope;
  request.operation = *operation;
  // The plan is moved last, after every read from it.
  request.plan = std::move(apply.plan);
  return execute_plan(apply.target, request);
}

}  // namespace vss
