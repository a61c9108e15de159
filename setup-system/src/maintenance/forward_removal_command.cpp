/*
 * Builds a shell command that removes a target in forward recovery mode, using the provider's own
 * plan-operation and apply-operation commands. It also attaches that command to the one refusal
 * that calls for it. The plan reply is saved in the target's state directory, and the plan and its
 * digest are cut out of it with sed. When the reply is not a planned one, it is printed instead.
 */
#include "maintenance/forward_removal_command.hpp"

#include <chrono>
#include <utility>

#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/target_guards.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/operation_id.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::maintenance {
namespace {

// How long the printed line keeps working: its plan expires this long after
// it was printed.
constexpr std::chrono::hours kForwardRemovalWindow{24};

// The reply of plan-operation is one JSON line whose last member is the
// plan; its digest is the second member. Neither pattern can match inside
// a JSON text, where every quote is escaped.
constexpr std::string_view kCutPlan = R"sed('s/.*,"plan":\({.*}\)}$/\1/p')sed";
// Captures the text between the quotes after plan_digest, which holds no quote itself.
constexpr std::string_view kCutDigest = R"sed('s/^{"status":"planned","plan_digest":"\([^"]*\)".*/\1/p')sed";
// The grep test for a planned reply; any other reply, such as a refusal, is printed by the else
// branch with cat.
constexpr std::string_view kPlannedReply = R"sed('^{"status":"planned",')sed";

}  // namespace

// The build digest is computed first, and a failure there returns that error and no line. The
// expiry is measured from now and the operation id is new on each call, so two calls give
// different lines.
ProviderResult<std::string> forward_removal_command(const std::string& target) {
  using text::shell_word;
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto release = compute_provider_build_digest(descriptor);
  if (!release) return std::unexpected(std::move(release.error()));
  const std::string program(descriptor.provider_id);
  const std::string canonical = lossy_utf8(target);
  const std::string state = join_path(canonical, descriptor.state_dir_name);
  const std::string reply = shell_word(join_path(state, "forward-remove.reply"));
  const std::string plan = shell_word(join_path(state, "forward-remove.plan"));
  const std::string quoted_target = shell_word(canonical);
  const std::string expires_at = compute_plan_expiry(std::chrono::system_clock::now() + kForwardRemovalWindow);
  // Because the steps are joined by &&, the plan file is written only after plan-operation
  // succeeds and grep finds a planned reply, and apply-operation runs only after sed succeeds.
  return program + " plan-operation --target " + quoted_target + " --json --operation remove --provider-release-digest " +
         *release + " --operation-id " + new_operation_id(canonical) + " --expires-at " + expires_at +
         " --recovery-mode forward > " + reply + " && if grep -q " + std::string(kPlannedReply) + " " + reply +
         "; then sed -n " + std::string(kCutPlan) + " " + reply + " > " + plan + " && " + program +
         " apply-operation --target " + quoted_target + " --json --plan " + plan + " --plan-digest \"$(sed -n " +
         std::string(kCutDigest) + " " + reply + ")\" --provider-release-digest " + *release + "; else cat " + reply +
         "; fi";
}

// Only an error whose message is exactly kForwardContributionsMessage gets the command appended.
// If the target cannot be located again, or no command can be built, the error comes back
// unchanged.
ProviderError name_forward_removal(const std::string& target, ProviderError error) {
  if (error.message != kForwardContributionsMessage) return error;
  auto validated = locate_target_state(target);
  if (!validated) return error;
  auto command = forward_removal_command(validated->target.path);
  if (!command) return error;
  error.message += "; they are taken out, and the files they were written into given back, by: " + *command;
  return error;
}

}  // namespace vss::maintenance
