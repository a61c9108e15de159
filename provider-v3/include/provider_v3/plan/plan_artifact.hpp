// The plan artifact: the object plan-operation answers with and
// apply-operation receives back, bound by its digest under
// "zotrel:provider-plan:v3". Its JSON form has 30 members in a fixed order;
// each member is written always, as null when absent, or omitted when absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::string_view plan_format = "zotrel-provider-plan/3";
inline constexpr std::string_view plan_digest_tag = "zotrel:provider-plan:v3";

// The four facts a bundle was verified against; its file path is not part of
// a plan.
struct PlanBundle {
  std::string bundle_format;
  std::string bundle_digest;
  std::string artifact_digest;
  std::uint64_t bundle_size = 0;
};

// Where the captured roots are anchored: the target or its parent directory.
enum class BaseRoot : std::uint8_t { target = 0, parent = 1 };
[[nodiscard]] std::string_view display_base_root(BaseRoot root);

struct NativeCapture {
  BaseRoot base_root = BaseRoot::target;
  std::vector<std::string> roots;
  std::vector<std::string> excluded;
  std::string current_digest;
  std::optional<std::string> restore_digest;  // written as null when absent
};

struct SoftwareArtifact {
  std::string platform;  // "{os}/{arch}"
  std::string url;
  std::string sha256;
  std::uint64_t byte_length = 0;
  std::string entry_point;
};

enum class EndStateKind : std::uint8_t { final_bytes = 0, removed = 1 };
[[nodiscard]] std::string_view display_end_state_kind(EndStateKind kind);

// A final_bytes end state carries all three optional members, a removed one
// none; build them with the two constructors below.
struct EndState {
  std::string path;
  EndStateKind end_state = EndStateKind::removed;
  std::optional<std::string> member;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> byte_length;
};

[[nodiscard]] EndState new_final_bytes_end_state(std::string_view path, std::string_view member,
                                                 std::string_view sha256, std::uint64_t byte_length);
[[nodiscard]] EndState new_removed_end_state(std::string_view path);

// Everything an artifact will carry, assembled before validation. The views
// refer to texts the caller owns and that outlive the request; the rest moves
// into the artifact.
struct PlanRequest {
  std::string_view provider_id;
  std::string_view provider_version;
  std::string_view provider_build_digest;
  std::string_view provider_release_digest;
  std::string_view operation_id;
  OperationKind operation = OperationKind::install;
  std::string_view canonical_target;
  std::string_view expected_target_digest;
  std::string_view projection_profile_digest;
  std::optional<PlanBundle> bundle;
  std::optional<std::string> backup_ref;
  std::optional<std::string> restore_target_digest;
  std::optional<NativeCapture> native_capture;
  std::optional<std::string> permission_profile;
  TargetScope target_scope = TargetScope::none;
  std::string_view expires_at;
  std::optional<std::string_view> software_prefix;
  std::optional<std::string_view> expected_software_digest;
  std::optional<std::string_view> software_version;
  std::vector<SoftwareArtifact> software_artifacts;
  std::vector<EndState> end_state;
  std::optional<std::string> instruction_path;
  std::optional<std::string> instruction_text;
  std::optional<std::string> instruction_observed_digest;
  std::optional<bool> instruction_observed_present;
  std::vector<std::string> effects;
};

// Members in declaration order, which is also the key order of the JSON form.
struct PlanArtifact {
  std::string format;
  std::uint32_t protocol_version = provider_protocol_version;
  std::string provider_id;
  std::string provider_version;
  std::string provider_build_digest;
  std::string provider_release_digest;
  std::string operation_id;
  std::string operation;
  std::string canonical_target;
  std::string expected_target_digest;
  std::string projection_profile_digest;
  std::optional<PlanBundle> bundle;                   // null when absent
  std::optional<std::string> backup_ref;              // null when absent
  std::optional<std::string> restore_target_digest;   // null when absent
  std::optional<NativeCapture> native_capture;        // omitted when absent
  std::optional<std::string> recovery_mode;           // omitted when absent
  std::optional<std::string> permission_profile;      // null when absent
  std::optional<std::string> target_scope;            // omitted when absent
  json::Value platform;
  std::string expires_at;
  std::optional<std::string> software_prefix;         // omitted when absent
  std::optional<std::string> expected_software_digest;
  std::optional<std::string> software_version;
  std::vector<SoftwareArtifact> software_artifacts;   // omitted when empty
  std::vector<EndState> end_state;                    // omitted when empty
  std::optional<std::string> instruction_path;        // omitted when absent
  std::optional<std::string> instruction_text;
  std::optional<std::string> instruction_observed_digest;
  std::optional<bool> instruction_observed_present;
  std::vector<std::string> effects;
};

// REQUIRES: the request passed plan validation. Leaves recovery_mode absent;
// the protocol executor sets it when the caller named one.
[[nodiscard]] PlanArtifact build_plan_artifact(PlanRequest request);

// The artifact's JSON object. Building it cannot fail: the artifact holds
// only texts, booleans, null and integers. The two names are one encoder,
// kept for the two roads that call them.
[[nodiscard]] json::Value write_plan_artifact(const PlanArtifact& artifact);
[[nodiscard]] json::Value encode_plan_artifact(const PlanArtifact& artifact);

// The plan digest; an encoder failure comes back through to_provider_error.
[[nodiscard]] ProviderResult<std::string> digest_plan_artifact(const PlanArtifact& artifact);

// "the plan artifact cannot be encoded: {}", provider_unavailable.
[[nodiscard]] ProviderError plan_encoding_error(std::string_view writer_message);

// The reply of plan-operation: "status", "plan_digest", "effects",
// "expected_target_digest", the four bundle fields and "valid" when the plan
// has a bundle, then "plan".
[[nodiscard]] ProviderResult<json::Value> build_plan_reply(PlanArtifact artifact);

// Appends "bundle_format", "bundle_digest", "artifact_digest" and
// "bundle_size" in that order.
void insert_bundle_fields(json::Object& object, std::string_view bundle_format,
                          std::string_view bundle_digest, std::string_view artifact_digest,
                          std::uint64_t bundle_size);

// The bundle object of a plan: the same four keys in the same order.
[[nodiscard]] json::Value write_bundle_reference(std::string_view bundle_format,
                                                 std::string_view bundle_digest,
                                                 std::string_view artifact_digest,
                                                 std::uint64_t bundle_size);

// {"os":"linux","arch":"x86_64"}: the system this build is for.
[[nodiscard]] json::Value describe_platform();

[[nodiscard]] json::Value make_json_text_array(std::span<const std::string> texts);

// Reads base_root: the string "target" or "parent", or an object whose one
// member is one of those words with a null value. The error is the reader's
// message, without position.
[[nodiscard]] std::expected<BaseRoot, std::string> read_native_capture_kind(const json::Value& value);

}  // namespace vss
