/*
 * Parses the options of a plan-operation request into a PlanOperationRequest, each helper
 * consuming from ParsedArguments the options it reads. Missing or malformed values refuse with
 * provider_unavailable; an unknown operation or target scope refuses with unsupported_operation.
 * The order of the takes in parse_plan_request decides which refusal a request with several faults
 * receives, and options it does not read stay in the arguments.
 */
#include "provider_v3/argv/protocol_request.hpp"

#include <array>
#include <limits>

#include "setup_core/text/quoted.hpp"

namespace vss {
namespace {

// The options that together name a bundle; parse_bundle_reference takes all of them or none.
constexpr std::array<std::string_view, 5> bundle_options = {
    "--bundle", "--bundle-format", "--bundle-digest", "--artifact-digest", "--bundle-size",
};

std::unexpected<ProviderError> unavailable(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

}  // namespace

// Accepts one optional leading '+' and then ASCII digits only, with leading zeros allowed; "",
// "+", a minus sign or any space gives nullopt.
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10. With max
    // 18446744073709551615, the last digit 5 of "18446744073709551615" passes (1844674407370955161
    // is not above 1844674407370955161), while 6 fails against 1844674407370955160.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ProviderResult<std::optional<BundleReference>> parse_bundle_reference(ParsedArguments& arguments) {
  std::size_t present = 0;
  for (std::string_view name : bundle_options) present += has_option(arguments, name) ? 1 : 0;
  // With none present nothing is consumed and no bundle is named; a partial set is refused before
  // anything is taken.
  if (present == 0) return std::optional<BundleReference>{};
  if (present != bundle_options.size()) {
    return unavailable(
        "a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, --artifact-digest and "
        "--bundle-size");
  }
  BundleReference reference;
  reference.bundle = *take_optional_option(arguments, "--bundle");
  reference.bundle_format = *take_optional_option(arguments, "--bundle-format");
  reference.bundle_digest = *take_optional_option(arguments, "--bundle-digest");
  reference.artifact_digest = *take_optional_option(arguments, "--artifact-digest");
  // The size is checked last, so a malformed size refuses after the other four options are already
  // consumed.
  const std::string size = *take_optional_option(arguments, "--bundle-size");
  std::optional<std::uint64_t> count = parse_byte_count(size);
  if (!count) return unavailable("--bundle-size " + text::quote_text(size) + " is not a decimal byte count");
  reference.bundle_size = *count;
  return std::optional<BundleReference>(std::move(reference));
}

ProviderResult<std::optional<std::string>> take_prefix_option(ParsedArguments& arguments) {
  std::optional<std::string> prefix = take_optional_option(arguments, "--prefix");
  if (!prefix) return std::optional<std::string>{};
  // Absolute means only a leading '/'; the path is not normalized or checked further here.
  if (prefix->empty() || prefix->front() != '/')
    return unavailable("--prefix " + text::quote_text(*prefix) + " is not an absolute path");
  return prefix;
}

ProviderResult<void> take_bundle_and_prefix(ParsedArguments& arguments, std::optional<BundleReference>& bundle,
                                            std::optional<std::string>& prefix) {
  // The bundle is parsed first: its refusal leaves both outputs and the prefix option untouched,
  // while a prefix refusal comes after bundle has been assigned.
  auto reference = parse_bundle_reference(arguments);
  if (!reference) return std::unexpected(std::move(reference.error()));
  bundle = std::move(*reference);
  auto path = take_prefix_option(arguments);
  if (!path) return std::unexpected(std::move(path.error()));
  prefix = std::move(*path);
  return {};
}

ProviderResult<TargetScope> parse_target_scope_option(ParsedArguments& arguments) {
  std::optional<std::string> word = take_optional_option(arguments, "--target-scope");
  // An absent option gives none; a given word must be project or user_root, because
  // parse_target_scope maps every other word, "none" included, to none and that is refused.
  if (!word) return TargetScope::none;
  TargetScope scope = parse_target_scope(*word);
  if (scope == TargetScope::none) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   text::quote_text(*word) + " is not a target scope this build knows; it knows project, user_root");
  }
  return scope;
}

ProviderResult<PlanOperationRequest> parse_plan_request(ParsedArguments& arguments, std::string target) {
  PlanOperationRequest request;
  request.target = std::move(target);

  auto operation = take_required_option(arguments, "--operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  // Matched byte for byte against the protocol's operation names; whether the other options fit
  // this operation is not checked here.
  std::optional<OperationKind> kind = parse_operation_kind(*operation);
  if (!kind) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   text::quote_text(*operation) + " is not an operation this protocol defines");
  }
  request.operation = *kind;

  // Taken in this order, so a request missing several of them is refused naming the first.
  if (auto taken = take_required_options(arguments, {{"--provider-release-digest", &request.provider_release_digest},
                                                      {"--operation-id", &request.operation_id},
                                                      {"--expires-at", &request.expires_at}});
      !taken) {
    return std::unexpected(std::move(taken.error()));
  }

  // Only presence and the first value are taken; their content is not checked here.
  request.backup_ref = take_optional_option(arguments, "--backup-ref");
  request.capture_mode = take_optional_option(arguments, "--capture-mode");
  request.recovery_mode = take_optional_option(arguments, "--recovery-mode");
  request.permission_profile = take_optional_option(arguments, "--permission-profile");

  if (auto taken = take_bundle_and_prefix(arguments, request.bundle, request.prefix); !taken) {
    return std::unexpected(std::move(taken.error()));
  }

  request.software_version = take_optional_option(arguments, "--software-version");

  auto scope = parse_target_scope_option(arguments);
  if (!scope) return std::unexpected(std::move(scope.error()));
  request.target_scope = *scope;

  request.instruction_section = take_optional_option(arguments, "--instruction-section");
  return request;
}

}  // namespace vss
