/*
 * Rebuilds the command line a person would type for each maintenance form that changes a target.
 * Setup names, backup refs and the target are each quoted as a single shell word. Any other form
 * gets no line.
 */
#include "maintenance/command_line.hpp"

#include <type_traits>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::maintenance {
namespace {

// "vexlor-setup-system {words} --target {target}".
std::string typed_target_command(std::string_view words, const std::string& target) {
  return std::string(provider_descriptor().provider_id) + " " + std::string(words) + " --target " +
         text::shell_word(target);
}

}  // namespace

std::optional<std::string> typed_command_line(const MaintenanceCommand& command) {
  return std::visit(
      [](const auto& form) -> std::optional<std::string> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, InstallCommand>) {
          return typed_target_command("install " + text::shell_word(form.setup), form.target);
        } else if constexpr (std::is_same_v<Form, SelectCommand>) {
          return typed_target_command("select " + text::shell_word(form.setup), form.target);
        } else if constexpr (std::is_same_v<Form, ReinstallCommand>) {
          return typed_target_command("reinstall", form.target);
        } else if constexpr (std::is_same_v<Form, RestoreCommand>) {
          // With a backup ref this gives "restore --backup <ref>"; without one it gives plain
          // "restore".
          const std::string words = form.backup ? "restore --backup " + text::shell_word(*form.backup) : "restore";
          return typed_target_command(words, form.target);
        } else if constexpr (std::is_same_v<Form, AdoptCommand>) {
          return typed_target_command("adopt", form.target);
        } else if constexpr (std::is_same_v<Form, RemoveCommand>) {
          return typed_target_command("remove", form.target);
        } else {
          // Every other form, such as list, status, backups or diff, yields none, so its failures
          // are never rewritten to name the command.
          return std::nullopt;
        }
      },
      command);
}

}  // namespace vss::maintenance
