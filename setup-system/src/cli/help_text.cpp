/*
 * Builds the help texts the command line prints: a general page filled from a provider descriptor,
 * a version line, and a page per command drawn from a table of its required and optional options.
 * The general page is a template whose "{}" holes are filled left to right with eight descriptor
 * values. The per-command tables are indexed by the numeric value of ProviderCommand, so their
 * order must follow that enumeration. check_required_options in the protocol command line reads
 * the required spans, so a name added to one becomes mandatory, not only documented.
 */
#include "cli/help_text.hpp"

#include <array>

#include "setup_core/text/utf8.hpp"

namespace vss::cli {
namespace {

// The general help; each {} is filled, in order, with: provider id, provider
// version, harness name, harness vendor, configuration home, its variable,
// harness name, legacy stamp name.
constexpr std::string_view general_help_template = R"help({} {}
An zotrel installation component; use the zotrel CLI for user workflows.
Direct commands below are provider integration and maintenance interfaces.

Configures {} ({}) in a caller-named target directory.
Documented configuration home: {} ({})

Provider commands (zotrel protocol v3):
  provider-info
  status            --target <dir> --json
  validate-bundle   --target <dir> --json --bundle <path> ...
  plan-operation    --target <dir> --json --operation <op> ...
  apply-operation   --target <dir> --json --plan <path> --plan-digest <d> ...
  recover-operation --target <dir> --json
  launch            --target <dir> --prefix <dir> --json [-- <args>]

This build also installs {} itself. Those operations take a
`--prefix` for the program, distinct from the `--target` that holds
its configuration, and the bytes are fetched between planning and
applying by whoever holds the network:

  plan-operation  --operation software_install --target <dir> --prefix <dir> ...
  apply-operation --prefix <dir> --software-artifact <file> ...

Maintenance and compatibility commands:
  list
  status    --target <dir>
  install   <setup> --target <dir>
  select    <setup> --target <dir>
  reinstall --target <dir>
  diff      --target <dir>
  backups   --target <dir>
  restore   [--backup <ref>] --target <dir>
  hold      --backup <ref> [--reason <why>] --target <dir>
  release   --backup <ref> --target <dir>
  remove    --target <dir>
  adopt     --target <dir>
  software  --prefix <dir>
  rollback  --to <version> --prefix <dir>

`software` reads the program directory and `rollback` points the
command back at a version already in it -- installing a new one leaves
the old tree in place and moves only the command. Both need no network,
which is why they are commands you type; install and update need bytes
fetched between planning and applying, so they stay on the wire above.

`adopt` takes over a target still carrying {},
written by the estate that came before this one. It is a command you
type, never something install does behind you, and it deletes nothing.

Every one takes an explicit --target, and the two program commands an
explicit --prefix. There is no default: a change aimed at a guessed
path is a change aimed at someone else's state. `rollback` names its
version for the same reason -- there is no record of which was
previous, only what is on disk.

A backup is captured before every change, so `restore` always has
something to return to. The pool rolls, so a long series of changes
eventually evicts the oldest: `hold` keeps one until `release` lets
it go, which is how a baseline survives more captures than the pool.
Over the wire a bundle arrives with install or replace, and this
build applies it; this human surface refuses bundles and reads
setups from its own catalog.
)help";

// The last five are the bundle flags; since all are required, build_request can count on a bundle
// reference being present for validate-bundle.
constexpr std::string_view validate_bundle_required[] = {
    "--target", "--json", "--bundle", "--bundle-format", "--bundle-digest", "--artifact-digest", "--bundle-size",
};

constexpr std::string_view plan_operation_required[] = {
    "--target", "--json", "--operation", "--provider-release-digest", "--operation-id", "--expires-at",
};
constexpr OptionalEntry plan_operation_optional[] = {
    {"--prefix", "where a program lives; required by every software_* operation"},
    {"--backup-ref", "which slot a restore returns to"},
    {"--capture-mode", "complete_native captures the entire declared native surface"},
    {"--recovery-mode", "forward resumes install/replace/remove without configuration backups"},
    {"--permission-profile", "a profile this build declares"},
    {"--software-version", "exactly one pinned version, when not the current one"},
    {"--bundle \u2026", "the five bundle flags, for install and replace"},
    {"--target-scope", "which scope this target is; the plan binds the profile it selects"},
    {"--instruction-section", "marked user-global instruction bytes for patch_instruction_region"},
};

constexpr std::string_view apply_operation_required[] = {
    "--target", "--json", "--plan", "--plan-digest", "--provider-release-digest",
};
constexpr OptionalEntry apply_operation_optional[] = {
    {"--prepare", "durably prepare exact forward configuration without publishing it"},
    {"--cancel", "cancel an exact forward configuration, software update or removal before effects start"},
    {"--prefix", "where a program lives; required by every software_* operation"},
    {"--software-artifact", "one per software_artifacts entry, in the plan's order"},
    {"--bundle \u2026", "the five bundle flags, for install and replace"},
};

// Shared by recover-operation and status, which need nothing more.
constexpr std::string_view target_and_json[] = {"--target", "--json"};

constexpr OptionalEntry status_optional[] = {
    {"--target-scope", "which scope to measure the target under; absent, the target's own record decides"},
};

// The "-- <args>" entry below describes the words after a bare "--"; read_protocol_command_line
// splits those off before tokenizing, so they never count as options.
constexpr std::string_view launch_required[] = {"--target", "--json", "--prefix"};
constexpr OptionalEntry launch_optional[] = {
    {"-- <args>", "everything after a bare -- goes to the product verbatim"},
};

// Entry n answers to the ProviderCommand whose value is n: provider-info, validate-bundle,
// plan-operation, apply-operation, recover-operation, status, launch. A new command needs both a
// new entry here and a larger array size.
constexpr std::array<CommandOptionTable, 7> tables = {{
    {"provider-info", "Report capabilities. Takes no arguments at all, not even --json.",
     {}, {}},
    {"validate-bundle", "Check a bundle against the exact claim that named it. Touches nothing.",
     validate_bundle_required, {}},
    {"plan-operation", "Produce a plan. Always pure: reads the target and the local disk, opens no socket.",
     plan_operation_required, plan_operation_optional},
    {"apply-operation",
     "Apply one exact plan under the target lock. --plan is the plan object, written canonically -- not the "
     "envelope the planner printed around it.",
     apply_operation_required, apply_operation_optional},
    {"recover-operation", "Resolve an interrupted operation. Reads the journal to know what it is resolving.",
     target_and_json, {}},
    {"status", "Report the target's current state. Never changes it.", target_and_json, status_optional},
    {"launch", "Start the exact executable a software install placed. Never a name found on PATH.",
     launch_required, launch_optional},
}};

// Column of the optional descriptions: names are padded to this many characters.
constexpr std::size_t optional_name_width = 22;

}  // namespace

const CommandOptionTable& command_option_table(ProviderCommand command) {
  // The enumerator's underlying value is used directly as the array index.
  return tables[static_cast<std::size_t>(command)];
}

std::string general_help(const ProviderDescriptor& d) {
  // The order matches the template's holes; the harness name fills the third and the seventh. The
  // template holds exactly eight holes, one per entry, so a hole added to it needs a value added
  // here.
  const std::array<std::string_view, 8> values = {
      d.provider_id, d.provider_version, d.harness_name, d.harness_vendor,
      d.config_home, d.config_home_env,  d.harness_name, d.legacy_stamp_name,
  };
  std::string out;
  // The extra 128 bytes only hint at the length of the substituted values; append grows the string
  // if they are longer.
  out.reserve(general_help_template.size() + 128);
  std::size_t next = 0;
  std::string_view rest = general_help_template;
  // Each search runs on what remains of the template, never on out, so a value that itself
  // contains "{}" is copied as it stands and is never filled in again.
  for (std::size_t at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out.append(rest.substr(0, at));
    out.append(values[next++]);
    rest.remove_prefix(at + 2);
  }
  // The text after the last hole, from "which is how a baseline" to the end, is copied unchanged.
  out.append(rest);
  return out;
}

std::string version_line(const ProviderDescriptor& d) {
  std::string line(d.provider_id);
  line.append(" ").append(d.provider_version).append("\n");
  return line;
}

std::string command_help(ProviderCommand command) {
  const CommandOptionTable& table = command_option_table(command);
  std::string out;
  // The page starts with the command word, a blank line, and then the summary indented by two
  // spaces; provider-info has empty lists, so its page ends here.
  out.append(table.word).append("\n\n  ").append(table.summary).append("\n");
  if (!table.required.empty()) {
    out.append("\nRequired:\n");
    for (std::string_view name : table.required) out.append("  ").append(name).append("\n");
  }
  if (!table.optional.empty()) {
    out.append("\nOptional:\n");
    for (const OptionalEntry& entry : table.optional) {
      out.append("  ").append(entry.name);
      const std::size_t width = text::count_characters(entry.name);
      if (width < optional_name_width) out.append(optional_name_width - width, ' ');
      out.append(" ").append(entry.description).append("\n");
    }
  }
  return out;
}

}  // namespace vss::cli
