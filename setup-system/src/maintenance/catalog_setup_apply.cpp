/*
 * Applies a setup named from the catalog to a target. It finds the setup, copies its identity into
 * an Applied record and checks its payload. It then hands a write-setup effect to the shared
 * plan-and-apply path and prints a summary. All catalog work runs inside one lambda, so the
 * located catalog and the setup are released before the summary is written.
 */
#include "setup_system/maintenance/catalog_setup_apply.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cli/output.hpp"
#include "harness_runtime/config/apply_effects.hpp"
#include "harness_runtime/maintenance/join_with_comma.hpp"
#include "setup_system/catalog/setup_catalog.hpp"
#include "setup_system/maintenance/plan_and_apply.hpp"

namespace vss::maintenance {
namespace {

// The setup named, with a share of the catalog copy it lives in; the
// listing of the others is dropped here.
ProviderResult<catalog::CatalogSetup> find_catalog_setup(const std::string& name) {
  auto located = catalog::locate_setup_catalog(provider_descriptor());
  if (!located) return std::unexpected(std::move(located.error()));
  auto setups = catalog::read_setup_catalog(*located);
  if (!setups) return std::unexpected(std::move(setups.error()));
  // Matches on the manifest id. The first match is moved out, and the rest of the list is dropped
  // on return.
  const auto found = std::ranges::find(*setups, name, [](const catalog::CatalogSetup& s) { return s.manifest.id; });
  if (found != setups->end()) return std::move(*found);
  // An empty catalog gets its own message, since joining no ids would leave nothing after "ships".
  if (setups->empty()) {
    return refusal(ProviderErrorCode::provider_unavailable, name + " is not a setup; this build ships no catalog");
  }
  std::vector<std::string> ids;
  for (const catalog::CatalogSetup& setup : *setups) ids.push_back(setup.manifest.id);
  return refusal(ProviderErrorCode::provider_unavailable,
                 name + " is not a setup; this build ships " + join_with_comma(ids));
}

// Copies the setup's id, definition digest, version and passport digest, and the stable id of each
// component ref in manifest order, into the record the apply keeps.
Applied applied_of(const catalog::CatalogSetup& setup) {
  Applied applied;
  applied.setup_id = setup.manifest.id;
  applied.setup_definition_digest = setup.definition_digest;
  applied.setup_version = setup.manifest.setup_version;
  applied.setup_version_passport_digest = setup.manifest.setup_passport_digest;
  for (const catalog::CatalogComponentRef& ref : setup.manifest.component_refs) {
    applied.component_refs.push_back(ref.stable_id);
  }
  return applied;
}

// Gives "(none)" when the result is not an object, lacks the member, or holds something other than
// a string there.
std::string text_or_none(const json::Value& result, std::string_view name) {
  const json::Value* member = result.is_object() ? result.get(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string("(none)");
}

}  // namespace

ProviderResult<void> apply_catalog_setup(const std::string& target, const std::string& name,
                                         OperationKind operation) {
  auto result = [&]() -> ProviderResult<json::Value> {
    auto setup = find_catalog_setup(name);
    if (!setup) return std::unexpected(std::move(setup.error()));
    Applied applied = applied_of(*setup);
    WriteSetupEffect effect{setup->manifest.id, setup->home, setup->copy};
    // A refused payload returns here, so it never reaches plan_and_apply_operation.
    if (auto checked = check_setup_payload(effect); !checked) return std::unexpected(std::move(checked.error()));
    return plan_and_apply_operation(target, operation, ApplyEffect(std::move(effect)), std::move(applied));
  }();
  // The setup (and with it a built-in catalog copy) is released by now.
  if (!result) return std::unexpected(std::move(result.error()));
  // Printed only after a successful apply; the backup ref and the identity digest are both read
  // from the result JSON.
  cli::write_stdout("Applied setup " + name + " to " + target + ".\n" +
                    "  " + std::string(kOnlyRecordedFilesNote) + "\n" +
                    "  previous state captured as " + recorded_backup_ref(*result) + "\n" +
                    "  target identity now " + text_or_none(*result, "target_identity_digest") + "\n");
  return {};
}

}  // namespace vss::maintenance
