// The typed requests of the seven protocol commands, as the protocol
// executor receives them, and the parsers that build them from tokenized
// arguments. Nothing here touches a file: paths, digests, ids and times are
// carried as texts and judged by the executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider_v3/argv/parsed_arguments.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "setup_core/error.hpp"

namespace vss {

struct BundleReference {
  std::string bundle;
  std::string bundle_format;
  std::string bundle_digest;
  std::string artifact_digest;
  std::uint64_t bundle_size = 0;
};

struct PlanOperationRequest {
  std::string target;
  OperationKind operation = OperationKind::install;
  std::string provider_release_digest;
  std::string operation_id;
  std::string expires_at;
  std::optional<std::string> backup_ref;
  std::optional<std::string> capture_mode;
  std::optional<std::string> recovery_mode;
  std::optional<std::string> permission_profile;
  std::optional<BundleReference> bundle;
  std::optional<std::string> prefix;  // begins with "/"
  std::optional<std::string> software_version;
  TargetScope target_scope = TargetScope::none;
  std::optional<std::string> instruction_section;
};

struct ProviderInfoRequest {};

struct ValidateBundleRequest {
  std::string target;
  BundleReference bundle;
};

struct ApplyOperationRequest {
  std::string target;
  std::string plan_path;
  std::string plan_digest;
  std::string provider_release_digest;
  bool cancel = false;
  bool prepare = false;  // never both true
  std::optional<BundleReference> bundle;
  std::optional<std::string> prefix;  // begins with "/"
  std::vector<std::string> software_artifacts;
};

struct RecoverOperationRequest {
  std::string target;
};

struct StatusRequest {
  std::string target;
  TargetScope target_scope = TargetScope::none;
};

struct LaunchRequest {
  std::string target;
  std::optional<std::string> prefix;  // begins with "/"
  std::vector<std::string> arguments;  // after the bare "--", unchanged
};

// One form per ProviderCommand; the variant index is the command's value.
using ProtocolRequest = std::variant<ProviderInfoRequest, ValidateBundleRequest, PlanOperationRequest,
                                     ApplyOperationRequest, RecoverOperationRequest, StatusRequest, LaunchRequest>;

[[nodiscard]] inline ProviderCommand command_of(const ProtocolRequest& request) {
  return static_cast<ProviderCommand>(request.index());
}

// An optional "+", then decimal digits only, at most 2^64-1; leading zeros allowed.
[[nodiscard]] std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// None of the five bundle options: no bundle. All five: the reference. Some:
// a refusal, and none of them is taken.
[[nodiscard]] ProviderResult<std::optional<BundleReference>> parse_bundle_reference(ParsedArguments& arguments);
// "--prefix", when present, must begin with "/".
[[nodiscard]] ProviderResult<std::optional<std::string>> take_prefix_option(ParsedArguments& arguments);
// The bundle reference, then "--prefix", into the fields of an operation
// request; the first failure is returned and the rest is not read.
[[nodiscard]] ProviderResult<void> take_bundle_and_prefix(ParsedArguments& arguments,
                                                          std::optional<BundleReference>& bundle,
                                                          std::optional<std::string>& prefix);
// "--target-scope", when present, must be "project" or "user_root".
[[nodiscard]] ProviderResult<TargetScope> parse_target_scope_option(ParsedArguments& arguments);
// Reads the plan request's fields in their declared order; the first failure
// is returned and the rest is not read.
[[nodiscard]] ProviderResult<PlanOperationRequest> parse_plan_request(ParsedArguments& arguments, std::string target);

}  // namespace vss
