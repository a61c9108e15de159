// Help texts as the program must print them, byte for byte.
#pragma once

#include <string_view>
#include <utility>

namespace vss::golden {

// The text must match what the program prints byte for byte, so every space, blank line and the
// final newline before the closing delimiter count. The raw string with the delimiter golden lets
// quotes, backticks and the double dashes in the text stand unescaped. The text starts right after
// the opening parenthesis, so it has no leading newline. Changing a single space in this literal
// changes what the program is required to print.
inline constexpr std::string_view general_help = R"golden(vexlor-setup-system 0.0.94
An zotrel installation component; use the zotrel CLI for user workflows.
Direct commands below are provider integration and maintenance interfaces.

Configures Vexlor Code (Morvenick) in a caller-named target directory.
Documented configuration home: ~/.vexlor (VEXLOR_CONFIG_DIR)

Provider commands (zotrel protocol v3):
  provider-info
  status            --target <dir> --json
  validate-bundle   --target <dir> --json --bundle <path> ...
  plan-operation    --target <dir> --json --operation <op> ...
  apply-operation   --target <dir> --json --plan <path> --plan-digest <d> ...
  recover-operation --target <dir> --json
  launch            --target <dir> --prefix <dir> --json [-- <args>]

This build also installs Vexlor Code itself. Those operations take a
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

`adopt` takes over a target still carrying KELVO-VEXLOR-SETUP.json,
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
)golden";

// Each pair is a command name and the exact help text for that command. An array of pairs, not a
// map, keeps the entries in this order and keeps the table constexpr. Every text repeats its name
// on the first line, then has a blank line and a two-space summary. After that come Required and
// Optional flag lists where the command takes flags. The seven entries cover the provider commands
// only; the maintenance commands have no entry here. The ellipsis after --bundle is a non-ASCII
// character, so its expected bytes follow the source's encoding.
inline constexpr std::pair<std::string_view, std::string_view> command_help[] = {
    {"provider-info", R"golden(provider-info

  Report capabilities. Takes no arguments at all, not even --json.
)golden"},
    {"validate-bundle", R"golden(validate-bundle

  Check a bundle against the exact claim that named it. Touches nothing.

Required:
  --target
  --json
  --bundle
  --bundle-format
  --bundle-digest
  --artifact-digest
  --bundle-size
)golden"},
    {"plan-operation", R"golden(plan-operation

  Produce a plan. Always pure: reads the target and the local disk, opens no socket.

Required:
  --target
  --json
  --operation
  --provider-release-digest
  --operation-id
  --expires-at

Optional:
  --prefix               where a program lives; required by every software_* operation
  --backup-ref           which slot a restore returns to
  --capture-mode         complete_native captures the entire declared native surface
  --recovery-mode        forward resumes install/replace/remove without configuration backups
  --permission-profile   a profile this build declares
  --software-version     exactly one pinned version, when not the current one
  --bundle …             the five bundle flags, for install and replace
  --target-scope         which scope this target is; the plan binds the profile it selects
  --instruction-section  marked user-global instruction bytes for patch_instruction_region
)golden"},
    {"apply-operation", R"golden(apply-operation

  Apply one exact plan under the target lock. --plan is the plan object, written canonically -- not the envelope the planner printed around it.

Required:
  --target
  --json
  --plan
  --plan-digest
  --provider-release-digest

Optional:
  --prepare              durably prepare exact forward configuration without publishing it
  --cancel               cancel an exact forward configuration, software update or removal before effects start
  --prefix               where a program lives; required by every software_* operation
  --software-artifact    one per software_artifacts entry, in the plan's order
  --bundle …             the five bundle flags, for install and replace
)golden"},
    {"recover-operation", R"golden(recover-operation

  Resolve an interrupted operation. Reads the journal to know what it is resolving.

Required:
  --target
  --json
)golden"},
    {"status", R"golden(status

  Report the target's current state. Never changes it.

Required:
  --target
  --json

Optional:
  --target-scope         which scope to measure the target under; absent, the target's own record decides
)golden"},
    {"launch", R"golden(launch

  Start the exact executable a software install placed. Never a name found on PATH.

Required:
  --target
  --json
  --prefix

Optional:
  -- <args>              everything after a bare -- goes to the product verbatim
)golden"},
};

}  // namespace vss::golden
