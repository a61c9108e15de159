/*
 * Checks a software plan against what this provider would bind now, reads the plan's artifact
 * list, and runs or cancels the operation the plan describes. check_software_binding builds the
 * binding members afresh and compares each one with the plan. Any difference refuses the plan as
 * stale. apply_software_operation reads the required plan fields and requires --prefix to resolve
 * to the same canonical path the plan recorded. It then fills a SoftwareApplyRequest and passes it
 * to cancel_software_operation or run_software_operation, and adds the plan digest to an object
 * reply.
 */
#include "harness_runtime/software/software_apply.hpp"

#include <utility>

#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/software/software_run.hpp"
#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/time/civil_time.hpp"

namespace vss::software {
namespace {

// Every binding mismatch gets this same stale refusal with one fixed message, so the reply does
// not say which member differed.
std::unexpected<ProviderError> binding_refusal() {
  return refusal(ProviderErrorCode::stale, std::string(kSoftwareBindingMessage));
}

// Equal as JSON: objects in any member order, numbers of the same kind.
bool same_json(const json::Value& a, const json::Value& b) {
  // Member order is ignored: each left key is looked up in the right by name, and the size check
  // first rejects a right side with a different member count.
  if (a.is_object() && b.is_object()) {
    const json::Object& left = a.as_object();
    const json::Object& right = b.as_object();
    if (left.size() != right.size()) return false;
    for (const json::Member& member : left.members()) {
      const json::Value* other = right.find(member.key);
      if (other == nullptr || !same_json(member.value, *other)) return false;
    }
    return true;
  }
  // Arrays compare by position, so the same elements in another order are unequal.
  if (a.is_array() && b.is_array()) {
    const json::Array& left = a.as_array();
    const json::Array& right = b.as_array();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
      if (!same_json(left[i], right[i])) return false;
    return true;
  }
  // Scalars, and any pair whose kinds differ, fall to the value's own equality.
  return a == b;
}

// An absent target_scope reads as TargetScope::none. Only the strings "project" and "user_root"
// reach parse_target_scope; a non-string or any other name is refused as stale first.
ProviderResult<TargetScope> read_binding_scope(const json::Value& plan) {
  const json::Value* scope = plan.get("target_scope");
  if (scope == nullptr) return TargetScope::none;
  if (!scope->is_string() || (scope->as_string() != "project" && scope->as_string() != "user_root")) {
    return binding_refusal();
  }
  return parse_target_scope(scope->as_string());
}

std::string artifact_problem(std::string_view what) {
  return "the plan artifact has no usable software_artifacts: " + std::string(what);
}

// One entry of "software_artifacts"; the description of its first problem.
std::expected<SoftwareArtifact, std::string> read_artifact_entry(const json::Value& entry) {
  // The field order is also the position order for the array form, so index 3 is always
  // byte_length.
  static constexpr std::string_view kFields[] = {"platform", "url", "sha256", "byte_length", "entry_point"};
  // Borrowed pointers into entry; they are read only while entry is alive.
  const json::Value* values[5] = {};
  if (entry.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      values[i] = entry.get(kFields[i]);
      if (values[i] == nullptr) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
    }
  } else if (entry.is_array()) {
    const json::Array& items = entry.as_array();
    if (items.size() != 5) {
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected 5 elements");
    }
    // The array form binds by position: the element at index 3 becomes byte_length, and the others
    // are the four strings in kFields order.
    for (std::size_t i = 0; i < 5; ++i) values[i] = &items[i];
  } else {
    return std::unexpected(std::string("invalid type, expected struct SoftwareArtifact"));
  }
  SoftwareArtifact artifact;
  // The null at index 3 marks the one non-string field; the loop branches on i == 3 before it
  // dereferences texts[i].
  std::string* texts[] = {&artifact.platform, &artifact.url, &artifact.sha256, nullptr, &artifact.entry_point};
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == 3) {
      // Only an unsigned integer is accepted, so a negative or fractional length is refused.
      if (!values[i]->is_unsigned()) {
        return std::unexpected("invalid type for `byte_length`, expected an unsigned 64-bit integer");
      }
      artifact.byte_length = values[i]->as_unsigned();
    } else {
      if (!values[i]->is_string()) {
        return std::unexpected("invalid type for `" + std::string(kFields[i]) + "`, expected a string");
      }
      *texts[i] = values[i]->as_string();
    }
  }
  // Only the first problem found is reported; fields after it are not examined.
  return artifact;
}

}  // namespace

// Each prerequisite (object plan, scope, validated target, projection profile, build digest)
// returns its own error before any member is compared.
ProviderResult<void> check_software_binding(std::string_view target, std::string_view provider_release_digest,
                                            const json::Value& plan) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  if (!plan.is_object()) return binding_refusal();
  auto scope = read_binding_scope(plan);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto validated = validate_target(target, descriptor.state_dir_name);
  if (!validated) return std::unexpected(to_provider_error(std::move(validated.error())));
  auto profile = projection_profile_for_scope(descriptor, *scope);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto build = compute_provider_build_digest(descriptor);
  if (!build) return std::unexpected(std::move(build.error()));
  // The four null members must also appear in the plan as explicit nulls. An absent member refuses
  // the plan just as a differing one does.
  json::Object binding;
  binding.insert("format", json::Value(plan_format));
  binding.insert("protocol_version", json::Value::unsigned_integer(provider_protocol_version));
  binding.insert("provider_id", json::Value(descriptor.provider_id));
  binding.insert("provider_version", json::Value(descriptor.provider_version));
  binding.insert("provider_build_digest", json::Value(*build));
  binding.insert("provider_release_digest", json::Value(provider_release_digest));
  binding.insert("canonical_target", json::Value(lossy_utf8(validated->path)));
  binding.insert("projection_profile_digest", json::Value(profile->digest));
  binding.insert("platform", describe_platform());
  binding.insert("bundle", json::Value(nullptr));
  binding.insert("backup_ref", json::Value(nullptr));
  binding.insert("restore_target_digest", json::Value(nullptr));
  binding.insert("permission_profile", json::Value(nullptr));
  // Only the binding's own keys are checked, so extra members in the plan pass here.
  for (const json::Member& member : binding.members()) {
    const json::Value* planned = plan.get(member.key);
    if (planned == nullptr || !same_json(*planned, member.value)) return binding_refusal();
  }
  // Unlike the null binding members, native_capture may be either absent or null.
  const json::Value* capture = plan.get("native_capture");
  if (capture != nullptr && !capture->is_null()) return binding_refusal();
  return {};
}

// An absent or null software_artifacts yields an empty list, not an error. A non-array, or the
// first bad entry, refuses the whole list with text such as "...: missing field `sha256`".
ProviderResult<std::vector<SoftwareArtifact>> read_software_artifacts(const json::Value& plan) {
  std::vector<SoftwareArtifact> artifacts;
  const json::Value* listed = plan.get("software_artifacts");
  if (listed == nullptr || listed->is_null()) return artifacts;
  if (!listed->is_array()) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   artifact_problem("invalid type, expected a sequence of SoftwareArtifact"));
  }
  for (const json::Value& entry : listed->as_array()) {
    auto artifact = read_artifact_entry(entry);
    if (!artifact) return refusal(ProviderErrorCode::provider_unavailable, artifact_problem(artifact.error()));
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

// All four plan fields are required before --prefix is looked at, so a plan lacking one is refused
// even when no prefix was given.
ProviderResult<json::Value> apply_software_operation(const ProviderDescriptor& descriptor, std::string_view target,
                                                     const std::optional<std::string>& prefix, bool cancel,
                                                     std::string_view plan_digest, const json::Value& plan,
                                                     const std::vector<std::string>& artifact_paths) {
  auto operation = read_operation_kind(plan);
  if (!operation) return std::unexpected(std::move(operation.error()));
  SoftwareApplyRequest request;
  request.operation = *operation;
  auto planned_prefix = require_plan_field(plan, "software_prefix");
  if (!planned_prefix) return std::unexpected(std::move(planned_prefix.error()));
  auto version = require_plan_field(plan, "software_version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto operation_id = require_plan_field(plan, "operation_id");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto expected = require_plan_field(plan, "expected_software_digest");
  if (!expected) return std::unexpected(std::move(expected.error()));
  if (!prefix) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   std::string(display_operation_kind(*operation)) +
                       " installs a program, which lives under --prefix, not under --target; name an absolute "
                       "--prefix");
  }
  // Both sides resolved: a plan made through one spelling of a directory
  // applies through any other, and every later step sees the one path.
  const std::string working_prefix = canonical_prefix_path(*prefix);
  // Comparing canonical forms lets two spellings of one directory match, while a different
  // directory is stale and nothing is touched.
  if (working_prefix != canonical_prefix_path(*planned_prefix)) {
    return refusal(ProviderErrorCode::stale, "this plan is bound to --prefix " + lossy_utf8(*planned_prefix) +
                                                 "; --prefix " + lossy_utf8(*prefix) +
                                                 " is a different resource; no effect was made");
  }
  auto artifacts = read_software_artifacts(plan);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // The request is filled only after every check has passed, so a refused apply moves nothing out
  // of the plan fields.
  request.software_version = std::move(*version);
  request.expected_software_digest = std::move(*expected);
  request.software_artifacts = std::move(*artifacts);
  request.operation_id = std::move(*operation_id);
  request.plan_digest = std::string(plan_digest);

  ProviderResult<json::Value> reply;
  // A cancel requires a well-formed expires_at and passes only the count of artifact paths, which
  // cancel_software_operation refuses unless it is zero.
  if (cancel) {
    auto expiry = require_plan_field(plan, "expires_at");
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    if (!parse_expiry(*expiry)) return refusal(ProviderErrorCode::stale, "the plan expiry is malformed");
    reply = cancel_software_operation(working_prefix, request, artifact_paths.size());
  } else {
    reply = run_software_operation(working_prefix, request, artifact_paths,
                                   SoftwarePlanContext{plan, descriptor, target});
  }
  // plan_digest is added only to a successful object reply; errors and non-object replies are
  // returned unchanged.
  if (reply && reply->is_object()) reply->as_object().insert("plan_digest", json::Value(std::string(plan_digest)));
  return reply;
}

}  // namespace vss::software
