/*
 * Builds plan artifacts and writes them, and their parts, as JSON objects. build_plan_artifact
 * copies a PlanRequest into an artifact that owns its data, and fills in the plan format, protocol
 * version and build platform itself. write_plan_artifact then emits the members in a fixed order.
 * Some members are always present and written as null when unset, while others are left out when
 * unset or empty. Small writers for native captures, software artifacts, end states, bundle
 * references and the platform are shared through the file, and make_json_text_array also serves
 * the effects list.
 */
#include "provider_v3/plan/plan_artifact.hpp"

#include <utility>

namespace vss {
namespace {

// Converts a borrowed optional view into an owned optional string, so the artifact holds its own
// copy of the text.
std::optional<std::string> own(std::optional<std::string_view> view) {
  if (!view) return std::nullopt;
  return std::string(*view);
}

// Unset text becomes JSON null, so the member still appears.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// restore_digest is written as null when absent, so all five members always appear.
json::Value write_native_capture(const NativeCapture& capture) {
  json::Object object;
  object.reserve(5);
  object.append_unique("base_root", json::Value(display_base_root(capture.base_root)));
  object.append_unique("roots", make_json_text_array(capture.roots));
  object.append_unique("excluded", make_json_text_array(capture.excluded));
  object.append_unique("current_digest", json::Value(capture.current_digest));
  object.append_unique("restore_digest", text_or_null(capture.restore_digest));
  return json::Value(std::move(object));
}

json::Value write_software_artifact(const SoftwareArtifact& artifact) {
  json::Object object;
  object.reserve(5);
  object.append_unique("platform", json::Value(artifact.platform));
  object.append_unique("url", json::Value(artifact.url));
  object.append_unique("sha256", json::Value(artifact.sha256));
  object.append_unique("byte_length", json::Value::unsigned_integer(artifact.byte_length));
  object.append_unique("entry_point", json::Value(artifact.entry_point));
  return json::Value(std::move(object));
}

// Only path and end_state are always written, while member, sha256 and byte_length appear only
// when set. A removed end state built by new_removed_end_state therefore writes two members.
json::Value write_end_state(const EndState& state) {
  json::Object object;
  object.append_unique("path", json::Value(state.path));
  object.append_unique("end_state", json::Value(display_end_state_kind(state.end_state)));
  if (state.member) object.append_unique("member", json::Value(*state.member));
  if (state.sha256) object.append_unique("sha256", json::Value(*state.sha256));
  if (state.byte_length) object.append_unique("byte_length", json::Value::unsigned_integer(*state.byte_length));
  return json::Value(std::move(object));
}

// Writes each item through write, in order; an empty vector writes [].
template <typename T, typename Write>
json::Value write_list(const std::vector<T>& items, Write write) {
  json::Array array;
  array.reserve(items.size());
  for (const T& item : items) array.push_back(write(item));
  return json::Value(std::move(array));
}

}  // namespace

std::string_view display_base_root(BaseRoot root) {
  // Any value other than target displays as "parent".
  return root == BaseRoot::target ? "target" : "parent";
}

std::string_view display_end_state_kind(EndStateKind kind) {
  // Any value other than final_bytes displays as "removed".
  return kind == EndStateKind::final_bytes ? "final_bytes" : "removed";
}

EndState new_final_bytes_end_state(std::string_view path, std::string_view member,
                                   std::string_view sha256, std::uint64_t byte_length) {
  // A final_bytes end state carries member, sha256 and byte_length, whereas a removed one carries
  // none of them.
  return EndState{std::string(path), EndStateKind::final_bytes, std::string(member),
                  std::string(sha256), byte_length};
}

EndState new_removed_end_state(std::string_view path) {
  return EndState{std::string(path), EndStateKind::removed, std::nullopt, std::nullopt, std::nullopt};
}

// The request is taken by value, and its owned members are moved into the artifact, so an lvalue
// argument is copied once and an rvalue not at all.
PlanArtifact build_plan_artifact(PlanRequest request) {
  PlanArtifact artifact;
  // The format and protocol version come from this build's constants, not from the request.
  artifact.format = std::string(plan_format);
  artifact.protocol_version = provider_protocol_version;
  artifact.provider_id = std::string(request.provider_id);
  artifact.provider_version = std::string(request.provider_version);
  artifact.provider_build_digest = std::string(request.provider_build_digest);
  artifact.provider_release_digest = std::string(request.provider_release_digest);
  artifact.operation_id = std::string(request.operation_id);
  artifact.operation = std::string(display_operation_kind(request.operation));
  artifact.canonical_target = std::string(request.canonical_target);
  artifact.expected_target_digest = std::string(request.expected_target_digest);
  artifact.projection_profile_digest = std::string(request.projection_profile_digest);
  artifact.bundle = std::move(request.bundle);
  artifact.backup_ref = std::move(request.backup_ref);
  artifact.restore_target_digest = std::move(request.restore_target_digest);
  artifact.native_capture = std::move(request.native_capture);
  artifact.permission_profile = std::move(request.permission_profile);
  // target_scope stays unset for TargetScope::none, so write_plan_artifact omits it for global
  // plans.
  if (request.target_scope != TargetScope::none)
    artifact.target_scope = std::string(display_target_scope(request.target_scope));
  // The platform recorded is the one this provider was built for, read from build_platform_os and
  // build_platform_arch.
  artifact.platform = describe_platform();
  artifact.expires_at = std::string(request.expires_at);
  artifact.software_prefix = own(request.software_prefix);
  artifact.expected_software_digest = own(request.expected_software_digest);
  artifact.software_version = own(request.software_version);
  artifact.software_artifacts = std::move(request.software_artifacts);
  artifact.end_state = std::move(request.end_state);
  artifact.instruction_path = std::move(request.instruction_path);
  artifact.instruction_text = std::move(request.instruction_text);
  artifact.instruction_observed_digest = std::move(request.instruction_observed_digest);
  artifact.instruction_observed_present = request.instruction_observed_present;
  artifact.effects = std::move(request.effects);
  return artifact;
}

json::Value write_plan_artifact(const PlanArtifact& artifact) {
  json::Object object;
  // Thirty is the number of distinct members this writer can emit.
  object.reserve(30);
  // always writes its member unconditionally, while omitted writes a text member only when it is
  // set and otherwise leaves the key out.
  auto always = [&](std::string_view key, json::Value value) {
    object.append_unique(std::string(key), std::move(value));
  };
  auto omitted = [&](std::string_view key, const std::optional<std::string>& text) {
    if (text) object.append_unique(std::string(key), json::Value(*text));
  };

  always("format", json::Value(artifact.format));
  always("protocol_version", json::Value::unsigned_integer(artifact.protocol_version));
  always("provider_id", json::Value(artifact.provider_id));
  always("provider_version", json::Value(artifact.provider_version));
  always("provider_build_digest", json::Value(artifact.provider_build_digest));
  always("provider_release_digest", json::Value(artifact.provider_release_digest));
  always("operation_id", json::Value(artifact.operation_id));
  always("operation", json::Value(artifact.operation));
  always("canonical_target", json::Value(artifact.canonical_target));
  always("expected_target_digest", json::Value(artifact.expected_target_digest));
  always("projection_profile_digest", json::Value(artifact.projection_profile_digest));
  // bundle is always present: a four-field reference object when set, null when not.
  if (artifact.bundle) {
    const PlanBundle& bundle = *artifact.bundle;
    always("bundle", write_bundle_reference(bundle.bundle_format, bundle.bundle_digest,
                                            bundle.artifact_digest, bundle.bundle_size));
  } else {
    always("bundle", json::Value(nullptr));
  }
  always("backup_ref", text_or_null(artifact.backup_ref));
  always("restore_target_digest", text_or_null(artifact.restore_target_digest));
  // Unlike backup_ref, native_capture is left out entirely when unset rather than written as null.
  if (artifact.native_capture) always("native_capture", write_native_capture(*artifact.native_capture));
  omitted("recovery_mode", artifact.recovery_mode);
  always("permission_profile", text_or_null(artifact.permission_profile));
  omitted("target_scope", artifact.target_scope);
  always("platform", artifact.platform);
  always("expires_at", json::Value(artifact.expires_at));
  omitted("software_prefix", artifact.software_prefix);
  omitted("expected_software_digest", artifact.expected_software_digest);
  omitted("software_version", artifact.software_version);
  // Empty software artifact and end state lists are left out rather than written as [].
  if (!artifact.software_artifacts.empty())
    always("software_artifacts", write_list(artifact.software_artifacts, write_software_artifact));
  if (!artifact.end_state.empty()) always("end_state", write_list(artifact.end_state, write_end_state));
  omitted("instruction_path", artifact.instruction_path);
  omitted("instruction_text", artifact.instruction_text);
  omitted("instruction_observed_digest", artifact.instruction_observed_digest);
  // This optional bool is written only when known, so an explicit false stays distinct from an
  // unknown value.
  if (artifact.instruction_observed_present)
    always("instruction_observed_present", json::Value(*artifact.instruction_observed_present));
  always("effects", make_json_text_array(artifact.effects));
  return json::Value(std::move(object));
}

// Produces exactly the same output as write_plan_artifact.
json::Value encode_plan_artifact(const PlanArtifact& artifact) { return write_plan_artifact(artifact); }

// Adds the four bundle fields in a fixed order to an existing object; write_bundle_reference calls
// it on a new, empty one.
void insert_bundle_fields(json::Object& object, std::string_view bundle_format,
                          std::string_view bundle_digest, std::string_view artifact_digest,
                          std::uint64_t bundle_size) {
  object.insert("bundle_format", json::Value(bundle_format));
  object.insert("bundle_digest", json::Value(bundle_digest));
  object.insert("artifact_digest", json::Value(artifact_digest));
  object.insert("bundle_size", json::Value::unsigned_integer(bundle_size));
}

json::Value write_bundle_reference(std::string_view bundle_format, std::string_view bundle_digest,
                                   std::string_view artifact_digest, std::uint64_t bundle_size) {
  json::Object object;
  object.reserve(4);
  insert_bundle_fields(object, bundle_format, bundle_digest, artifact_digest, bundle_size);
  return json::Value(std::move(object));
}

// Gives an object of the build's os and arch, in that order.
json::Value describe_platform() {
  json::Object object;
  object.reserve(2);
  object.append_unique("os", json::Value(build_platform_os));
  object.append_unique("arch", json::Value(build_platform_arch));
  return json::Value(std::move(object));
}

// Copies each string into the array, keeping order; an empty span gives [].
json::Value make_json_text_array(std::span<const std::string> texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

}  // namespace vss
