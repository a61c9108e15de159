// apply-operation: proves the plan file is the approved plan and hands it to
// the road its kind takes. Nothing here writes; the roads lock what they
// change.
#include <utility>

#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/software/software_apply.hpp"
#include "harness_runtime/wire/forward/forward_apply_line.hpp"
#include "harness_runtime/wire/forward/forward_configuration.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_core/text/quoted.hpp"
#include "wire/plan_request_checks.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {
namespace {

// A plan is a few records and effect texts; an instruction text, its
// largest member, is bounded by a bundle file. Anything beyond this bound is
// no plan this provider wrote.
constexpr std::size_t kPlanByteLimit = std::size_t{16} << 20;

// Steps 1 to 4: the plan value whose digest is the one the caller names.
ProviderResult<json::Value> read_approved_plan(const ApplyOperationRequest& request) {
  auto bytes = os::read_file_bounded(os::kWorkingDirectory, request.plan_path, kPlanByteLimit, os::Follow::no);
  if (!bytes) {
    return refusal(ProviderErrorCode::provider_unavailable, "the approved plan at " +
                                                                text::quote_text(request.plan_path) +
                                                                " cannot be read: " + describe_os_error(bytes.error()));
  }
  auto plan = json::parse_json(*bytes);
  if (!plan) {
    return refusal(ProviderErrorCode::provider_unavailable, "the approved plan is not JSON: " + plan.error().display());
  }
  auto digest = digest_tagged_json(plan_digest_tag, *plan);
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  if (*digest != request.plan_digest) {
    return refusal(ProviderErrorCode::digest_mismatch,
                   "the approved plan artifact has another digest; no effect was made");
  }
  return std::move(*plan);
}

bool is_forward_plan(const json::Value& plan) {
  return plan.is_object() && plan.as_object().contains("recovery_mode");
}

// This request's command line without --prepare and --cancel, as a person
// types it: the command that finishes its forward operation.
std::string request_apply_line(const ApplyOperationRequest& request) {
  using text::shell_word;
  ForwardApplyWords words{.target = shell_word(request.target),
                          .plan = shell_word(request.plan_path),
                          .plan_digest = shell_word(request.plan_digest),
                          .provider_release_digest = shell_word(request.provider_release_digest),
                          .bundle = std::nullopt};
  if (request.bundle) {
    words.bundle = ForwardApplyWords::Bundle{.bundle = shell_word(request.bundle->bundle),
                                             .bundle_format = shell_word(request.bundle->bundle_format),
                                             .bundle_digest = shell_word(request.bundle->bundle_digest),
                                             .artifact_digest = shell_word(request.bundle->artifact_digest),
                                             .bundle_size = std::to_string(request.bundle->bundle_size)};
  }
  return forward_apply_line(words);
}

// A forward journal refusal keeps its text and names, after it, the commands
// that end the operation: this apply, which finishes it once the named path
// is put right, and its cancel, which withdraws it while it is only prepared.
ProviderResult<json::Value> naming_the_way_out(ProviderResult<json::Value> result,
                                               const ApplyOperationRequest& request) {
  if (result || !result.error().message.starts_with(forward::kForwardJournalErrorMessage)) return result;
  const std::string line = request_apply_line(request);
  result.error().message += "; it is finished by: " + line + "; while it is only prepared, it is withdrawn by: " +
                            line + " --cancel";
  return result;
}

// A target file that cannot be read is refused before anything changes, but
// setting it aside changes what this plan was measured from: the way out
// here is a new plan, not this apply again.
ProviderResult<json::Value> asking_for_a_new_plan(ProviderResult<json::Value> result) {
  if (result || !result.error().message.ends_with(kRunTheSameCommandAgain)) return result;
  std::string& message = result.error().message;
  message.resize(message.size() - kRunTheSameCommandAgain.size());
  message += "then plan the operation again and apply the new plan";
  return result;
}

// A forward plan goes to forward configuration whole: --cancel decides over
// --prepare.
ProviderResult<json::Value> run_forward_apply(const ApplyOperationRequest& request, const json::Value& plan) {
  if (request.prefix || !request.software_artifacts.empty()) {
    return refusal(ProviderErrorCode::unsupported_operation, "forward configuration takes no software artifacts or prefix");
  }
  const ForwardCommand command{.target = request.target,
                               .plan = plan,
                               .plan_digest = request.plan_digest,
                               .provider_release_digest = request.provider_release_digest,
                               .bundle = request.bundle};
  if (request.cancel) return naming_the_way_out(cancel_forward_configuration(provider_descriptor(), command), request);
  if (request.prepare) return naming_the_way_out(prepare_forward_configuration(provider_descriptor(), command), request);
  return naming_the_way_out(apply_forward_configuration(provider_descriptor(), command), request);
}

// A software plan takes no bundle; its binding is compared before any of its
// software members is read.
ProviderResult<json::Value> run_software_apply(const ApplyOperationRequest& request, const json::Value& plan) {
  if (request.bundle) {
    return refusal(ProviderErrorCode::unsupported_operation, "software operations take no configuration bundle");
  }
  if (auto bound = software::check_software_binding(request.target, request.provider_release_digest, plan); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return software::apply_software_operation(provider_descriptor(), request.target, request.prefix, request.cancel,
                                            request.plan_digest, plan, request.software_artifacts);
}

}  // namespace

ProviderResult<json::Value> run_apply_operation(ApplyOperationRequest request) {
  auto plan = read_approved_plan(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (is_forward_plan(*plan)) return run_forward_apply(request, *plan);
  if (request.prepare) {
    return refusal(ProviderErrorCode::unsupported_operation, "preparation requires explicit forward configuration");
  }
  auto operation = read_operation_kind(*plan);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (is_software_operation(*operation)) return run_software_apply(request, *plan);
  if (request.cancel) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "cancellation requires an forward configuration, software update or removal plan");
  }
  // A configuration plan names its release but carries no program: software
  // artifacts given with it were meant for another plan.
  if (!request.software_artifacts.empty()) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   std::string(display_operation_kind(*operation)) +
                       " configures a target and takes no software artifacts");
  }
  return asking_for_a_new_plan(apply_configuration_plan(ConfigurationApply{
      .target = std::move(request.target),
      .plan = std::move(*plan),
      .plan_digest = std::move(request.plan_digest),
      .provider_release_digest = std::move(request.provider_release_digest),
      .bundle = std::move(request.bundle),
      .prefix = std::move(request.prefix),
  }));
}

}  // namespace vss::wire
