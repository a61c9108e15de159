/*
 * Checks a plan request against this provider's descriptor and the request's own fields, answering
 * with a refusal before any planning. check_forward_gate lets a request without a recovery mode
 * through at once; with one, it admits only a fitting "forward" request. check_request_options
 * runs its checks in a fixed order and returns the first refusal, so a request with several
 * misfits hears only about the earliest. The helpers in the anonymous namespace build the refusal
 * messages and the operation sets these checks test.
 */
#include "wire/plan_request_checks.hpp"

#include <algorithm>

#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/time/civil_time.hpp"

namespace vss::wire {
namespace {

std::string operation_name(const PlanOperationRequest& request) {
  return std::string(display_operation_kind(request.operation));
}

std::unexpected<ProviderError> unsupported(std::string message) {
  return refusal(ProviderErrorCode::unsupported_operation, std::move(message));
}

// The scopes the scoped profiles declare, joined with ", ".
std::string declared_scopes(const ProviderDescriptor& descriptor) {
  std::string words;
  for (const ScopedProjectionProfile& profile : descriptor.scoped_profiles) {
    // A separator goes before every name but the first. An empty profile list gives an empty
    // string, so the user_root refusal would end at "it declares ".
    if (!words.empty()) words += ", ";
    words += display_target_scope(profile.scope);
  }
  return words;
}

bool is_instruction_operation(OperationKind operation) {
  return operation == OperationKind::patch_instruction_region ||
         operation == OperationKind::detach_instruction_region;
}

bool takes_bundle(OperationKind operation) {
  return operation == OperationKind::install || operation == OperationKind::replace ||
         operation == OperationKind::remove;
}

ProviderResult<void> check_instruction_section(const PlanOperationRequest& request) {
  const bool patch = request.operation == OperationKind::patch_instruction_region;
  // A section that is present but empty is refused just like a missing one.
  if (patch && (!request.instruction_section || request.instruction_section->empty())) {
    return unsupported("patch_instruction_region needs --instruction-section with marked bytes");
  }
  // Any other operation is refused when it carries a section at all, even an empty one.
  if (!patch && request.instruction_section) {
    return unsupported(operation_name(request) +
                       " takes no instruction section; patch_instruction_region is the operation that reads "
                       "--instruction-section");
  }
  return {};
}

ProviderResult<void> check_permission_profile(const ProviderDescriptor& descriptor, const std::string& profile) {
  // The match is by exact string, so a profile is admitted only if its name is spelled as the
  // descriptor lists it.
  if (std::ranges::find(descriptor.permission_profiles, profile) != descriptor.permission_profiles.end()) return {};
  std::string offered = "[";
  for (const std::string_view name : descriptor.permission_profiles) {
    // The size is above 1 once anything follows the opening "[", so the comma goes between names
    // only. Two profiles give "[", the first quoted, ", ", the second quoted, then "]". No
    // profiles give "[]".
    if (offered.size() > 1) offered += ", ";
    offered += text::quote_text(name);
  }
  offered += "]";
  return refusal(ProviderErrorCode::unsupported_permission_profile,
                 text::quote_text(profile) + " is not a permission profile " + std::string(descriptor.provider_id) +
                     " declares; it offers " + offered);
}

}  // namespace

bool is_software_operation(OperationKind operation) {
  return operation == OperationKind::software_install || operation == OperationKind::software_update ||
         operation == OperationKind::software_remove;
}

ProviderResult<void> check_forward_gate(const PlanOperationRequest& request) {
  if (!request.recovery_mode) return {};
  const bool bundled = request.bundle.has_value();
  // A remove that carries a bundle does not fit, and neither does an install or replace without
  // one.
  const bool operation_fits =
      ((request.operation == OperationKind::install || request.operation == OperationKind::replace) && bundled) ||
      (request.operation == OperationKind::remove && !bundled);
  const bool unbound_options = request.backup_ref || request.capture_mode || request.permission_profile ||
                               request.prefix || request.software_version || request.instruction_section;
  // Any recovery mode other than "forward" is refused, even when the operation fits and no unbound
  // option is set.
  if (*request.recovery_mode == "forward" && operation_fits && !unbound_options) return {};
  return std::unexpected(forward_refusal());
}

ProviderResult<void> check_request_options(const PlanOperationRequest& request) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  // user_root is refused before any other check, whatever the operation.
  if (request.target_scope == TargetScope::user_root) {
    return unsupported("--target-scope user_root names a target this provider publishes no projection profile "
                       "for; it declares " +
                       declared_scopes(descriptor));
  }
  // Software operations may carry a prefix and a software version or leave them out; only other
  // operations are refused for having them.
  if (!is_software_operation(request.operation)) {
    if (request.prefix) {
      return unsupported(operation_name(request) + " configures a target and installs no program, so --prefix " +
                         *request.prefix + " means nothing to it");
    }
    if (request.software_version) {
      return unsupported(operation_name(request) + " installs no program, so --software-version " +
                         text::quote_text(*request.software_version) + " means nothing to it");
    }
  }
  // This check comes before the project-scope check. A patch with no section is therefore refused
  // for the missing section, even when its scope is project.
  if (auto section = check_instruction_section(request); !section) return section;
  if (request.target_scope == TargetScope::project && is_instruction_operation(request.operation)) {
    return unsupported(operation_name(request) +
                       " acts on the user-global instruction surface; --target-scope project names a scoped target "
                       "where this provider declares none");
  }
  if (request.bundle && !takes_bundle(request.operation)) {
    return unsupported(operation_name(request) +
                       " reads no bundle, so one named for it would be echoed into the plan and never read; install, "
                       "replace and remove are the operations that take one");
  }
  if (request.permission_profile) {
    if (auto profile = check_permission_profile(descriptor, *request.permission_profile); !profile) return profile;
  }
  // The expiry shape is checked last, so it is reported only when every other option fits. It is
  // refused with the stale code rather than unsupported_operation.
  if (!parse_expiry(request.expires_at)) {
    return refusal(ProviderErrorCode::stale, "the expiry " + text::quote_text(request.expires_at) +
                                                 " is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made "
                                                 "from it could ever be applied");
  }
  return {};
}

}  // namespace vss::wire
