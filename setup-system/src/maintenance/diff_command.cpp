// `diff`: where a target has moved away from its recorded state. A state
// file of another schema is not refused here: there is nothing recorded to
// compare with. Lines are written as they are known.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/output.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/config/recorded_paths.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/recorded_state.hpp"
#include "maintenance/target_digest.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"
#include "setup_system/maintenance/list_report.hpp"

namespace vss::maintenance {
namespace {

// Whether the owned name's metadata can be read, links followed: a stat
// reads no bytes, so a name the user keeps as a link is reported as there. A
// dangling link or an unreadable name counts as absent, never as an error.
std::string_view presence_word(const os::UniqueFd& target_dir, std::string_view name) {
  if (!target_dir) return "absent ";
  return os::stat_at(target_dir.get(), std::string(name), os::Follow::yes) ? "present" : "absent ";
}

void print_changed(const ProviderDescriptor& descriptor, const std::string& target, const ProviderState& state,
                   const std::string& observed) {
  const std::string setup = state.setup_stable_id ? *state.setup_stable_id : std::string("the recorded setup");
  cli::write_stdout("The target has changed since " + setup + " was applied.\n");
  cli::write_stdout("  recorded " + short_digest(state.target_identity_digest) + "\n");
  cli::write_stdout("  observed " + short_digest(observed) + "\n");
  cli::write_stdout("\n");
  cli::write_stdout("This provider owns:\n");
  auto opened = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only, os::Follow::no);
  const os::UniqueFd target_dir = opened ? std::move(*opened) : os::UniqueFd();
  for (const std::string_view name : descriptor.native_namespaces) {
    cli::write_stdout("  " + std::string(presence_word(target_dir, name)) + "  " + std::string(name) + "\n");
  }
  cli::write_stdout("\n");
  cli::write_stdout("`reinstall` puts the recorded setup back. Everything else is left alone.\n");
}

}  // namespace

ProviderResult<void> run_diff(DiffCommand command) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto managed = locate_target_state(command.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  const std::string& target = managed->target.path;
  auto first = load_provider_state(target, descriptor.state_file_name);
  if (!first) return std::unexpected(to_provider_error(std::move(first.error())));
  std::vector<std::string> roots;
  if (const auto* present = std::get_if<ProviderStateLoad::Present>(&first->outcome)) {
    roots = present->state.written_paths;
    if (auto inside = check_recorded_paths("the provider state in " + lossy_utf8(target), roots, TargetScope::none,
                                           ProviderErrorCode::unsupported_native_surface);
        !inside) {
      inside.error().message += kForeignStateRemedy;
      return inside;
    }
  }
  auto pending = pending_operation(*managed);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto measure = measure_report_digest(*managed, roots);
  if (!measure) return std::unexpected(std::move(measure.error()));
  const std::string& observed = measure->digest;
  // Read again: a change since the first read is reported as now found.
  auto load = load_provider_state(target, descriptor.state_file_name);
  if (!load) return std::unexpected(to_provider_error(std::move(load.error())));
  // The report as the reader knows it comes whole and first; what is
  // pending and what stands in the way follow it.
  const auto* present = std::get_if<ProviderStateLoad::Present>(&load->outcome);
  if (present == nullptr) {
    cli::write_stdout("Nothing to compare: " + std::string(descriptor.provider_id) + " has applied no setup here.\n");
  } else if (present->state.target_identity_digest == observed) {
    cli::write_stdout("The target matches the setup recorded in it.\n");
  } else {
    print_changed(descriptor, target, present->state, observed);
  }
  if (*pending) {
    cli::write_stdout("\n");
    cli::write_stdout(unfinished_operation_said(**pending) + "\n");
  }
  if (!measure->in_the_way.empty() || !measure->inside_owned.empty()) {
    cli::write_stdout("\n");
    cli::write_stdout("Entries stand in the way of what this provider owns:\n");
    print_entries_in_the_way(target, *measure, "  ", "  ");
  }
  return {};
}

}  // namespace vss::maintenance
