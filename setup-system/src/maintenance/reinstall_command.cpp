// `reinstall`: the setup the provider state names, written again.
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/recorded_state.hpp"
#include "setup_system/maintenance/catalog_setup_apply.hpp"

namespace vss::maintenance {

ProviderResult<void> run_reinstall(ReinstallCommand command) {
  auto state = read_recorded_state(command.target);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->state) {
    constexpr std::string_view kNothingRecorded =
        "nothing is recorded here to reinstall; use `install <setup>` to choose one";
    // A killed install leaves no record yet: what resolves it follows the
    // answer, and is what must run before any install.
    if (auto nothing = require_nothing_pending(command.target); !nothing) {
      nothing.error().message =
          std::string(kNothingRecorded) + ". " + unfinished_operation_said(nothing.error().message);
      return nothing;
    }
    return refusal(ProviderErrorCode::provider_unavailable, std::string(kNothingRecorded));
  }
  if (!state->state->setup_stable_id) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "the recorded state names no setup, so there is nothing to re-apply");
  }
  return apply_catalog_setup(command.target, *state->state->setup_stable_id, OperationKind::replace);
}

}  // namespace vss::maintenance
