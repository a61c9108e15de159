// `rollback`: points the prefix's exposed command back at a version tree it
// still holds, under the prefix writer lock, with the switch recorded before
// anything in `bin` moves. A rollback that finds its command's switch record
// (one that was interrupted or failed after writing it) finishes that one:
// left alone, the record would hold the prefix pending for good.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/bin_made_again.hpp"
#include "setup_core/software/store/prefix_writer_lock.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/rollback.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/prefix/folder_replaced.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/software/store/switch_record.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/printed_line.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::maintenance {
namespace {

using software::PrefixInspection;
using software::store_error;

std::string join_versions(const std::vector<std::string>& versions) {
  std::string joined;
  for (const std::string& version : versions) {
    if (!joined.empty()) joined += ", ";
    joined += version;
  }
  return joined;
}

ProviderError missing_to(const std::string& prefix, const PrefixInspection& first) {
  if (first.versions.empty()) {
    return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                  "rollback requires --to <version>, and " + prefix + " holds none");
  }
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                "rollback requires --to <version>; " + prefix + " holds " +
                                    join_versions(first.versions));
}

// A prefix path with no folder at it holds no version to roll back to: the
// refusal says what stands there and that nothing was changed.
ProviderError not_a_folder_refusal(const std::string& prefix, const std::string& command,
                                   const software::PrefixNotAFolder& found) {
  return to_provider_error(RuntimeError(RuntimeErrorKind::invalid_target,
                                        prefix + " holds no installed version of " + command + ": it " + found.said +
                                            "; nothing was changed. Give --prefix the folder " + command +
                                            " was installed into"));
}

// The software store error, saying which rollback the record holds and how
// it is finished.
RuntimeError recorded_switch_error(const std::string& prefix, const std::string& command,
                                   const std::string& version) {
  return RuntimeError(RuntimeErrorKind::recovery_required,
                      std::string(store::kSoftwareStoreMessage) + "; " + prefix +
                          " records an unfinished rollback of " + command + " to " + version +
                          ", which only rollback --to " + version + " finishes");
}

// The switch record as seen without the lock. A store that cannot be read
// now (a write cut short is played back only under the lock) is unknown,
// and the look under the lock decides.
enum class SeenRecord : std::uint8_t { none, present, unknown };

SeenRecord peek_switch_record(const std::string& prefix_path, const std::string& command) {
  auto prefix = software::open_prefix_if_present(prefix_path);
  if (!prefix) return SeenRecord::unknown;
  if (!*prefix) return SeenRecord::none;
  auto exists = software::record_exists_in_store((*prefix)->get(), software::switch_record_key(command));
  if (!exists) return SeenRecord::unknown;
  return *exists ? SeenRecord::present : SeenRecord::none;
}

struct Switched {
  std::string command_path;
  std::string version;
  // How the version's tree differs from its receipt, when a switch resumed
  // from its preparation went past a change made since.
  std::optional<std::string> changed_tree;
};

Result<Switched> roll_back(const std::string& prefix_path, os::UniqueFd prefix, const std::string& to,
                           const std::string& command);

// The interrupted rollback of `record`, finished: the prefix may hold no
// work but its switch and that switch's preparation, the target is rebuilt
// from the record, and the switch resumes from its preparation record.
// Without one, the switch has not begun to change `bin` (or has finished
// and released it): the record goes and the rollback runs as a new one, so
// that whatever changed since it was written (a thing put at bin/<command>
// by hand, a changed tree) meets the checks a new rollback makes before its
// first change, rather than a record that would refuse every run again.
Result<Switched> resume_recorded_switch(const std::string& prefix_path, os::UniqueFd prefix,
                                        const software::SwitchRecord& record, const std::optional<std::string>& to,
                                        const std::string& command) {
  if (record.command != command) return store_error();
  if (to && *to != record.version) return std::unexpected(recorded_switch_error(prefix_path, command, record.version));
  const std::array accepted{software::switch_record_key(command), software::preparation_key(command)};
  auto pending = software::has_pending_work_besides(prefix.get(), std::nullopt, accepted);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) {
    return runtime_error(RuntimeErrorKind::recovery_required, std::string(software::kPendingOperationMessage));
  }
  auto prepared = software::record_exists_in_store(prefix.get(), software::preparation_key(command));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) {
    if (!software::is_single_component_name(record.version)) return store_error();
    if (auto s = software::delete_record(prefix.get(), software::switch_record_key(command)); !s) {
      return std::unexpected(std::move(s.error()));
    }
    if (auto s = software::sync_directory_handle(prefix.get()); !s) return std::unexpected(std::move(s.error()));
    return roll_back(prefix_path, std::move(prefix), record.version, command);
  }
  auto target = software::rollback_target_from_record(prefix_path, std::move(prefix), record);
  if (!target) return std::unexpected(std::move(target.error()));
  Switched switched{software::bin_command_path(*target), record.version, std::nullopt};
  auto done = software::rollback_to_version(std::move(*target));
  if (!done) return std::unexpected(std::move(done.error()));
  switched.changed_tree = std::move(*done);
  return switched;
}

// `to` must be a version tree of the prefix as the second look finds it.
// One that software_install put there (its receipt stands) and that is gone
// since (deleted, or moved out of the prefix) is named with the install
// that puts it back, which exposes it as the rollback would.
Status check_installed(int prefix, const std::string& prefix_path, const std::string& command,
                       const std::string& to) {
  const PrefixInspection second = software::inspect_software_prefix(prefix_path, command);
  for (const std::string& version : second.versions) {
    if (version == to) return {};
  }
  const std::string holds = second.versions.empty() ? prefix_path + " holds no installed version of " + command
                                                    : to + " is not installed under " + prefix_path + "; it holds " +
                                                          join_versions(second.versions);
  if (!software::is_single_component_name(to)) return runtime_error(RuntimeErrorKind::invalid_target, holds);
  auto receipt = software::load_receipt(prefix, command, to);
  if (receipt && *receipt) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         holds + ": the folder software_install put " + to +
                             " in is gone from the prefix, and nothing was changed. Run software_install of " + to +
                             " again, which puts it back" + std::string(software::kThenRollback) + ".");
  }
  return runtime_error(RuntimeErrorKind::invalid_target, holds);
}

// `to` stands as a folder that software_install never receipted (placed by
// hand): the store's refusal, as a caller knows it, leads. A version this
// build pins is put right by installing it, which keeps the folder aside;
// any other has no way through this program, which the refusal says,
// naming the versions it installs.
RuntimeError unreceipted_version_error(const std::string& prefix_path, const std::string& to) {
  const SoftwarePin& pins = provider_descriptor().software_pins;
  if (to != pins.version && !(pins.previous && to == pins.previous->version)) {
    const std::string pinned = std::string(pins.version) +
                               (pins.previous ? " and " + std::string(pins.previous->version) : std::string());
    return RuntimeError{RuntimeErrorKind::recovery_required,
                        std::string(store::kSoftwareStoreMessage) + "; " + to + " under " + prefix_path +
                            " was not placed by software_install (it has no receipt), and this build installs only " +
                            pinned + "; no effect was made. Roll back to a version software_install placed, or "
                            "install one of those with software_install"};
  }
  return RuntimeError{RuntimeErrorKind::recovery_required,
                      std::string(store::kSoftwareStoreMessage) + "; " + to + " under " + prefix_path +
                          " was not placed by software_install (it has no receipt); no effect was made. Run "
                          "software_install with --software-version " +
                          to + ", which keeps that folder aside and puts the pinned bytes in its place" +
                          std::string(software::kThenRollback) + "."};
}

// A new rollback to `to`: the target built and verified, the switch
// recorded, then performed, checked and closed.
Result<Switched> roll_back(const std::string& prefix_path, os::UniqueFd prefix, const std::string& to,
                           const std::string& command) {
  if (auto s = software::open_idle_prefix(command, prefix_path, std::nullopt); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = check_installed(prefix.get(), prefix_path, command, to); !s) return std::unexpected(std::move(s.error()));
  if (!software::is_single_component_name(command) || !software::is_single_component_name(to)) return store_error();
  // `bin` changes whichever version it exposes now.
  const std::string again = "run rollback --to " + text::shell_word(to) + " again";
  if (auto s = software::refuse_incomplete_command(prefix_path, command, again); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = software::refuse_foreign_command(prefix_path, command, std::nullopt, again); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = software::check_version_unchanged(prefix_path, command, to, software::kThenRollback); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto receipt = software::load_receipt(prefix.get(), command, to);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!*receipt) return std::unexpected(unreceipted_version_error(prefix_path, to));
  auto predecessor = software::snapshot_exposure(prefix_path, command, (*receipt)->member, to);
  if (!predecessor) return std::unexpected(std::move(predecessor.error()));
  auto digest = software::digest_receipt(**receipt);
  if (!digest) return std::unexpected(std::move(digest.error()));
  software::RollbackTarget target{prefix_path,          command,  to, (*receipt)->member, std::move(*digest),
                                  std::move(*predecessor), std::move(prefix)};
  if (auto s = software::verify_installed_version(target); !s) return std::unexpected(std::move(s.error()));
  if (auto s = software::put_switch_record(target.prefix.get(), software::switch_record_key(command),
                                           software::switch_record_of(target));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  Switched switched{software::bin_command_path(target), to, std::nullopt};
  auto done = software::rollback_to_version(std::move(target));
  if (!done) return std::unexpected(std::move(done.error()));
  switched.changed_tree = std::move(*done);
  return switched;
}

// A refusal once the prefix is reached says what it left for the command
// that goes on: the switch's record, which the same rollback finishes, or,
// when a system call failed and no record stands, that nothing is pending.
// Said only where the store shows which, and not again where the refusal
// names the record already.
ProviderError refusal_saying_what_is_left(RuntimeError consumed, const std::string& prefix_path,
                                          const std::string& command, const std::optional<std::string>& to) {
  RuntimeError error = store::with_system_cause(std::move(consumed));
  // The cause is named once, before the line; the line ends the text.
  const std::string once = text::last_line_prints_command(error.message) ? "once the line above has run"
                           : error.source && error.source->os_error != 0 ? "once that failure is mended"
                                                                          : "once that is undone";
  const auto said = [&](const std::string& clause, const std::string& version) {
    text::append_clause(error.message, clause + "rollback --to " + text::shell_word(version) + " --prefix " +
                                           text::shell_word(prefix_path));
    return to_provider_error(std::move(error));
  };
  if (error.message.find(" records an unfinished rollback of ") != std::string::npos) return to_provider_error(std::move(error));
  auto prefix = software::open_prefix_if_present(prefix_path);
  if (!prefix || !*prefix) return to_provider_error(std::move(error));
  auto recorded = software::get_switch_record((*prefix)->get(), software::switch_record_key(command));
  if (!recorded) return to_provider_error(std::move(error));
  if (*recorded && software::is_single_component_name((*recorded)->version)) {
    const std::string version = (*recorded)->version;
    return said("the rollback of " + command + " to " + version + " is recorded and unfinished; " + once +
                    ", this finishes it: ",
                version);
  }
  if (!*recorded && to && error.source && error.source->os_error != 0) {
    return said("no rollback of " + command + " is left pending; " + once + ", this runs it again: ", *to);
  }
  return to_provider_error(std::move(error));
}

// Everything done while the lock is held: none when no switch record stands
// and no --to was given. The switch record is looked for before the prefix
// must be idle, since it is itself pending work; a store write cut short is
// played back first so that it can be read.
Result<std::optional<Switched>> switch_under_lock(const software::PrefixWriterLock& lock,
                                                  const RollbackCommand& request, const std::string& command) {
  if (auto s = software::recheck_locked_prefix(lock); !s) return std::unexpected(std::move(s.error()));
  auto prefix = software::open_directory_path(lock.prefix);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (auto s = software::settle_software_store(prefix->get()); !s) return std::unexpected(std::move(s.error()));
  auto recorded = software::get_switch_record(prefix->get(), software::switch_record_key(command));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!*recorded && !request.to) return std::optional<Switched>();
  std::vector<std::string> own_folders = {"bin"};
  const std::string to = *recorded ? (*recorded)->version : *request.to;
  if (software::is_single_component_name(to)) own_folders.push_back(to);
  if (auto s = software::refuse_replaced_folders(prefix->get(), lock.prefix, command, own_folders); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // bin deleted since the rollback began is made again, and the record read
  // again as that left it.
  if (*recorded) {
    if (auto s = software::make_deleted_bin_again(lock.prefix, command); !s) return std::unexpected(std::move(s.error()));
    recorded = software::get_switch_record(prefix->get(), software::switch_record_key(command));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!*recorded) return store_error();
  }
  auto switched = *recorded ? resume_recorded_switch(lock.prefix, std::move(*prefix), **recorded, request.to, command)
                            : roll_back(lock.prefix, std::move(*prefix), *request.to, command);
  if (!switched) return std::unexpected(std::move(switched.error()));
  return std::optional<Switched>(std::move(*switched));
}

}  // namespace

ProviderResult<void> run_rollback(RollbackCommand request) {
  // Every step, the switch's link text included, sees one spelling.
  request.prefix = software::canonical_prefix_path(request.prefix);
  const std::string command(provider_descriptor().software_pins.program);
  const PrefixInspection first = software::inspect_software_prefix(request.prefix, command);
  const SeenRecord seen = peek_switch_record(request.prefix, command);
  if (!request.to && seen == SeenRecord::none) return std::unexpected(missing_to(request.prefix, first));
  // Nothing but an absent prefix can have an install's stage beside it,
  // which the pending refusal names first.
  const auto not_a_folder = software::find_prefix_not_a_folder(request.prefix);
  if (not_a_folder && not_a_folder->kind != software::PrefixNotAFolder::Kind::absent) {
    return std::unexpected(not_a_folder_refusal(request.prefix, command, *not_a_folder));
  }
  if (seen == SeenRecord::none) {
    if (auto s = software::open_idle_prefix(command, request.prefix, std::nullopt); !s) {
      return std::unexpected(to_provider_error(std::move(s.error())));
    }
  }
  if (not_a_folder) return std::unexpected(not_a_folder_refusal(request.prefix, command, *not_a_folder));
  auto lock = software::open_software_metadata_dir(request.prefix);
  if (!lock) {
    // Without --to and no record seen, the lock was wanted only to look for
    // one the store could not show without it; nothing is known to finish.
    if (!request.to && seen == SeenRecord::unknown) return std::unexpected(missing_to(request.prefix, first));
    return std::unexpected(refusal_saying_what_is_left(std::move(lock.error()), request.prefix, command, request.to));
  }
  auto outcome = switch_under_lock(*lock, request, command);
  software::release_prefix_writer_lock(std::move(*lock));
  if (!outcome) {
    return std::unexpected(refusal_saying_what_is_left(std::move(outcome.error()), request.prefix, command, request.to));
  }
  if (!*outcome) return std::unexpected(missing_to(request.prefix, first));
  const Switched& switched = **outcome;
  std::string out = switched.command_path + " now runs " + switched.version + ".\n";
  if (first.current && *first.current != switched.version) {
    out += "  it ran " + *first.current + " before this, and that tree is still here\n";
  }
  if (switched.changed_tree) {
    out += "  " + *switched.changed_tree + " since it was installed; this rollback was already under way and went "
           "past it. Running software_install of " + switched.version +
           " again keeps the changed bytes aside and puts the pinned bytes back\n";
  }
  cli::write_stdout(out);
  return {};
}

}  // namespace vss::maintenance
