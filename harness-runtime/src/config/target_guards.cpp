/*
 * Guards that run before an operation changes a target. require_whole_file_ownership reads the
 * written-fields ledger and passes only when it is missing or is a JSON object of arrays of
 * strings whose keys are durable paths with the JSON extension. refuse_configuration_home_target
 * refuses a target that has no provider state, none of the owned surface names and at least one of
 * the descriptor's configuration-home markers, naming the product whose home it looks like.
 * Entries in the target are looked at with stat without following links, and a stat failure other
 * than absence becomes an unreadable-entry error.
 */
#include "harness_runtime/config/target_guards.hpp"

#include <cerrno>
#include <variant>
#include <vector>

#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/error_cause.hpp"

namespace vss {
namespace {

// Every member's value must be an array of strings; an empty object passes.
bool is_ownership_ledger(const json::Value& value) {
  if (!value.is_object()) return false;
  for (const json::Member& member : value.as_object()) {
    if (!member.value.is_array()) return false;
    for (const json::Value& name : member.value.as_array()) {
      if (!name.is_string()) return false;
    }
  }
  return true;
}

ProviderError unreadable_target_entry(const std::string& path, int error) {
  return to_provider_error(
      RuntimeError(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(path), os::os_cause(error)));
}

// Whether the entry name exists directly in the target (a link counts as
// itself, never followed).
ProviderResult<bool> entry_present(int target_fd, const std::string& target, std::string_view name) {
  // ENOENT means absent; any other stat failure is an error that names the full path.
  auto st = os::stat_at(target_fd, std::string(name), os::Follow::no);
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(unreadable_target_entry(join_path(target, name), st.error()));
}

}  // namespace

ProviderResult<void> require_whole_file_ownership(const std::string& target) {
  const std::string ledger = written_fields_path(target);
  auto bytes = read_target_file(ledger);
  if (!bytes) {
    // A target with no ledger has no field-level ownership, so it passes.
    if (bytes.error() == ENOENT) return {};
    return std::unexpected(to_provider_error(
        RuntimeError(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(ledger), os::os_cause(bytes.error()))));
  }
  auto parsed = json::parse_json(*bytes);
  // JSON that does not parse and JSON of any other shape both end in the forward refusal, not in a
  // parse error.
  if (!parsed || !is_ownership_ledger(*parsed)) return std::unexpected(forward_refusal());
  for (const json::Member& member : parsed->as_object()) {
    // Each key must first pass the durable-path rule and then carry the JSON extension; the first
    // key that fails either check stops the loop.
    if (auto durable = check_durable_path(member.key); !durable) {
      return refusal(ProviderErrorCode::unsupported_operation,
                     durable.error().message + " in " + lossy_utf8(ledger) +
                         "; set the ledger aside if vexlor-setup-system did not write it");
    }
    if (!has_json_extension(member.key)) {
      return refusal(ProviderErrorCode::unsupported_operation, std::string(kForwardContributionsMessage));
    }
  }
  return {};
}

ProviderResult<void> refuse_configuration_home_target(const ProviderDescriptor& descriptor,
                                                      const std::string& target, TargetScope scope) {
  // A descriptor without markers never refuses a target.
  if (descriptor.configuration_home_markers.empty()) return {};
  auto state = load_provider_state(target, descriptor.state_file_name);
  if (!state) return std::unexpected(to_provider_error(std::move(state.error())));
  // A state file of any schema is this provider's own file.
  if (!std::holds_alternative<ProviderStateLoad::Absent>(state->outcome)) return {};
  auto handle = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only, os::Follow::no);
  if (!handle) return std::unexpected(unreadable_target_entry(target, handle.error()));
  // Any one owned name already in the target means it belongs to the harness, so the target passes
  // before markers are looked at.
  for (std::string_view name : owned_surface_names(descriptor, scope)) {
    auto present = entry_present(handle->get(), target, name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
  }
  // Every present marker is named in the message, joined with " and "; the first one found
  // supplies the product name and its configuration home.
  std::vector<const ConfigurationHomeMarker*> found;
  for (const ConfigurationHomeMarker& marker : descriptor.configuration_home_markers) {
    auto present = entry_present(handle->get(), target, marker.relative_path);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) found.push_back(&marker);
  }
  if (found.empty()) return {};
  std::string entries;
  for (const ConfigurationHomeMarker* marker : found) {
    if (!entries.empty()) entries += " and ";
    entries += marker->relative_path;
  }
  const ConfigurationHomeMarker& first = *found.front();
  const std::string harness(descriptor.harness_name);
  const std::string product(first.product_name);
  return refusal(ProviderErrorCode::unsupported_native_surface,
                 lossy_utf8(target) + " holds " + entries + " and none of " + harness +
                     "'s own files, which is what " + product + "'s configuration home looks like. " + product +
                     " keeps its configuration in " + std::string(first.configuration_home) +
                     "; this program configures " + harness + " in " + std::string(descriptor.config_home) +
                     ". Nothing has been changed. Name the target you meant.");
}

}  // namespace vss
