#include "setup_core/software/store/operation_execution.hpp"

#include <algorithm>
#include <array>

#include "setup_core/os/directories.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/switch.hpp"
#include "setup_core/software/prefix/removal.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/pending_installation.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

bool same_intent(const Intent& a, const Intent& b) {
  return same_operation_ref(a.binding, b.binding) && a.command == b.command && a.version == b.version &&
         a.kind == b.kind;
}

bool holds_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The checks every reading under the lock starts with; answers the prefix.
Result<os::UniqueFd> open_locked_prefix(const PrefixWriterLock& lock, const Intent& intent) {
  if (auto s = recheck_locked_prefix(lock); !s) return std::unexpected(std::move(s.error()));
  if (auto s = check_operation_ref(intent.binding); !s) return std::unexpected(std::move(s.error()));
  if (!is_single_component_name(intent.command) || !is_single_component_name(intent.version)) return store_error();
  return open_directory_path(lock.prefix);
}

// Records of another command, or a switch row, forbid execution.
Status refuse_foreign_records(int prefix, const std::string& command) {
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  auto statement = store::Statement::prepare(
      store.connection(),
      "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt' AND (command != ?1 OR kind = 'switch'))");
  if (!statement) return store_error(std::move(statement.error()));
  if (auto b = statement->bind_text(1, command); !b) return store_error(std::move(b.error()));
  auto row = statement->step();
  if (!row) return store_error(std::move(row.error()));
  const bool found = !*row || statement->column_integer(0).value_or(1) != 0;
  if (auto s = store.verify_guard(); !s) return s;
  if (found) return store_error();
  return {};
}

// The main effect claimed success: the row must now carry its outcome.
Result<Outcome> recorded_outcome(const PrefixWriterLock& lock, const Intent& intent) {
  auto loaded = load_locked_operation(lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->outcome) return store_error();
  return *(*loaded)->outcome;
}

// Resumes the installation in progress; its new tree, when in place, is
// exposed and the installation finished.
Status resume_installation(Installation&& installation, const PutTreeAnew* anew, const OwnStagePaths* own) {
  auto in_place = resolve_pending_installation(installation, Resolve::forward, anew, own);
  if (!in_place) return std::unexpected(std::move(in_place.error()));
  if (!*in_place) return {};
  if (auto s = expose_installed_version(installation, expose_command); !s) return s;
  return finish_installation(std::move(installation));
}

}  // namespace

Result<std::optional<SoftwareOperation>> load_locked_operation(const PrefixWriterLock& lock, const Intent& intent) {
  auto prefix = open_locked_prefix(lock, intent);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto loaded = load_software_operation(prefix->get(), intent.binding);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return loaded;
  const IntentRecord& record = (*loaded)->intent;
  if (!same_intent(record.intent, intent)) return store_error();
  auto identity = read_handle_identity(prefix->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != record.root_identity) return store_error();
  if (record.allocation) {
    if (auto s = check_allocation_binding(*record.allocation, lock.prefix); !s) return std::unexpected(std::move(s.error()));
  }
  return loaded;
}

Result<RequestState> read_operation_state(const PrefixWriterLock& lock, const Intent& intent) {
  {
    auto prefix = open_locked_prefix(lock, intent);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto opened = open_software_store(prefix->get(), StoreMode::write);
    if (!opened) return std::unexpected(std::move(opened.error()));
  }
  auto loaded = load_locked_operation(lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return RequestState{};
  if (!(*loaded)->outcome) return RequestState{RequestState::Phase::active, std::nullopt};
  return RequestState{RequestState::Phase::finished, std::move((*loaded)->outcome)};
}

Result<os::UniqueFd> open_admitted_prefix(const IntentRecord& record, const PrefixWriterLock& lock) {
  if (auto s = recheck_locked_prefix(lock); !s) return std::unexpected(std::move(s.error()));
  auto prefix = open_directory_path(lock.prefix);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto identity = read_handle_identity(prefix->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != record.root_identity) return store_error();
  if (auto s = expect_active_operation(prefix->get(), record.intent.binding); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return prefix;
}

namespace {

// A removal admitted, not yet recorded, meets its own paths as a new
// removal's admission would: what stands in bin, or a changed tree, is named
// with its way on. Anything else in the prefix it never touches.
Status check_removal_paths(const PrefixWriterLock& lock, const Intent& intent) {
  if (auto s = refuse_incomplete_command(lock.prefix, intent.command, kRemoveAgain); !s) return s;
  if (auto s = refuse_foreign_command(lock.prefix, intent.command, intent.version, kRemoveAgain); !s) return s;
  return check_version_unchanged(lock.prefix, intent.command, intent.version, kThenRemove);
}

// Nothing of the request is recorded as begun. What changed in the prefix
// since admission is not compared as a whole: an installation observes its
// version tree and bin as it begins (keeping someone's bytes aside, and
// refusing a part of the bin set as admission does), and a removal is
// checked on its own paths, so a change beside them (a file at
// the top level or in bin, another version's tree, a folder's mode) cannot
// make a step unsafe.
Status check_unstarted(const IntentRecord& record, const PrefixWriterLock& lock, bool going_forward) {
  auto prefix = open_admitted_prefix(record, lock);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto pending = has_pending_work(prefix->get(), record.intent.binding);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return store_error();
  if (!going_forward) return {};
  if (record.intent.kind == IntentKind::remove) return check_removal_paths(lock, record.intent);
  // An installation keeps a changed set aside, but one or two of the three
  // names it cannot tell as anyone's: they are met as admission meets them.
  return refuse_incomplete_command(lock.prefix, record.intent.command, plan_again(record.intent.kind));
}

}  // namespace

Status check_no_effects_started(const IntentRecord& record, const PrefixWriterLock& lock) {
  return check_unstarted(record, lock, true);
}

Status check_withdrawable(const IntentRecord& record, const PrefixWriterLock& lock) {
  // Every request records its work before its first change but for the bin
  // an installation may make, which the withdrawal takes back: with no
  // record written, whatever moved since admission is someone else's, and it
  // has nothing to undo.
  return check_unstarted(record, lock, false);
}

Result<std::vector<std::string>> pending_switch_names(const Installation& installation) {
  if (auto s = recheck_installation_prefix(installation); !s) return std::unexpected(std::move(s.error()));
  const InstallationRecord& record = installation.record;
  std::vector<std::string> names{record.stage, record.quarantine};
  if (record.kept_aside) names.push_back(record.kept_aside->name);
  auto preparation = get_preparation_record(installation.prefix.get(), preparation_key(record.command));
  if (!preparation) return std::unexpected(std::move(preparation.error()));
  if (!*preparation) return names;
  const PreparationRecord& prepared = **preparation;
  auto bin = open_child_directory(installation.prefix.get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) return store_error();
  auto root = read_handle_identity(installation.prefix.get());
  if (!root) return std::unexpected(std::move(root.error()));
  auto bin_identity = read_handle_identity((*bin)->get());
  if (!bin_identity) return std::unexpected(std::move(bin_identity.error()));
  if (prepared.schema_version != kPreparationSchemaVersion || *root != prepared.binding.root_identity ||
      *bin_identity != prepared.binding.bin_identity || prepared.binding.version != record.version ||
      prepared.binding.member != record.member) {
    return store_error();
  }
  const std::string incoming = "." + record.command + ".incoming-";
  for (const PreparationEntry& entry : prepared.entries) {
    const std::string name = "bin/" + entry.temporary;
    if (!is_single_component_name(entry.temporary) || !entry.temporary.starts_with(incoming) ||
        holds_name(names, name)) {
      return store_error();
    }
    names.push_back(name);
  }
  if (record.phase != StagePhase::promoted) return store_error();
  return names;
}

namespace {

// How far recorded work is carried: to its end, or only back to where the
// operation was admitted (an installation not yet in place is put back).
enum class Resume : std::uint8_t { forward, back_only };

// execute_software_operation, steps 1 to 10; nullopt when, going back only,
// recorded work was found that only going forward finishes.
Result<std::optional<RequestState>> resume_recorded_work(const PrefixWriterLock& lock, const Intent& intent,
                                                         Resume resume, const PutTreeAnew* anew = nullptr,
                                                         const OwnStagePaths* own = nullptr) {
  auto loaded = load_locked_operation(lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return store_error();
  if ((*loaded)->outcome) return RequestState{RequestState::Phase::finished, (*loaded)->outcome};
  const IntentRecord record = std::move((*loaded)->intent);
  {
    auto prefix = open_admitted_prefix(record, lock);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    const int handle = prefix->get();
    if (auto s = refuse_foreign_records(handle, intent.command); !s) return std::unexpected(std::move(s.error()));
    auto installation = load_pending_installation(lock.prefix, intent.command);
    if (!installation) return std::unexpected(std::move(installation.error()));
    auto removal = load_pending_removal(lock.prefix, intent.command);
    if (!removal) return std::unexpected(std::move(removal.error()));
    if (*installation && *removal) return store_error();
    auto switch_row = record_exists_in_store(handle, RecordKey::pending(RecordKind::switch_, intent.command));
    if (!switch_row) return std::unexpected(std::move(switch_row.error()));
    if (*switch_row) return store_error();

    // What the recorded work touches is checked against its records by the
    // steps that resume it; the rest of the prefix is not compared with
    // admission's digests, since nothing there can make those steps unsafe.
    if (*installation) {
      const InstallationRecord& pending = (*installation)->record;
      if (intent.kind == IntentKind::remove || !pending.operation ||
          !same_operation_ref(*pending.operation, intent.binding) || pending.version != intent.version) {
        return store_error();
      }
      if (auto names = pending_switch_names(**installation); !names) return std::unexpected(std::move(names.error()));
    } else {
      auto prepared = record_exists_in_store(handle, preparation_key(intent.command));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      if (*prepared) return store_error();
    }
    if (*removal) {
      const RemovalRecord& pending = (*removal)->record;
      if (intent.kind != IntentKind::remove || !pending.operation ||
          !same_operation_ref(*pending.operation, intent.binding) || pending.version != intent.version) {
        return store_error();
      }
    }
    prefix->reset();

    if (*installation && resume == Resume::back_only) {
      auto in_place = resolve_pending_installation(**installation, Resolve::back, nullptr, own);
      if (!in_place) return std::unexpected(std::move(in_place.error()));
      if (*in_place) return std::optional<RequestState>();
    } else if (*installation) {
      if (auto s = resume_installation(std::move(**installation), anew, own); !s) {
        return std::unexpected(std::move(s.error()));
      }
    } else if (*removal && resume == Resume::back_only) {
      return std::optional<RequestState>();
    } else if (*removal) {
      if (auto s = continue_removal(std::move(**removal)); !s) return std::unexpected(std::move(s.error()));
    }
  }
  auto again = load_locked_operation(lock, intent);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return store_error();
  if ((*again)->outcome) return RequestState{RequestState::Phase::finished, (*again)->outcome};
  const Status unstarted = resume == Resume::back_only ? check_withdrawable((*again)->intent, lock)
                                                       : check_no_effects_started((*again)->intent, lock);
  if (!unstarted) return std::unexpected(unstarted.error());
  return RequestState{RequestState::Phase::active, std::nullopt};
}

}  // namespace

Result<RequestState> execute_software_operation(const PrefixWriterLock& lock, const Intent& intent,
                                                const PutTreeAnew* anew, const OwnStagePaths* own) {
  auto state = resume_recorded_work(lock, intent, Resume::forward, anew, own);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return store_error();
  return std::move(**state);
}

Result<Withdrawal> withdraw_unstarted_operation(const PrefixWriterLock& lock, const Intent& intent,
                                                const OwnStagePaths* own) {
  auto loaded = load_locked_operation(lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded || (*loaded)->outcome) return Withdrawal::nothing_active;
  const IntentRecord record = std::move((*loaded)->intent);
  // An installation cut short before its tree took the version's name is put
  // back, as the next apply would; one in place, or a removal, goes forward
  // only, and stays.
  auto state = resume_recorded_work(lock, intent, Resume::back_only, nullptr, own);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return Withdrawal::left_pending;
  if ((*state)->phase == RequestState::Phase::finished) return Withdrawal::nothing_active;
  auto prefix = open_admitted_prefix(record, lock);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The scope digests leave out a bin that admission did not see. The
  // installation makes one before it records anything; left empty, it goes
  // with the request. Anything in it is an effect, and stays.
  if (record.bin_was_absent) {
    auto bin = open_child_directory(prefix->get(), "bin");
    if (!bin) return std::unexpected(std::move(bin.error()));
    if (*bin) {
      auto empty = holds_no_entries((*bin)->get());
      if (!empty) return std::unexpected(std::move(empty.error()));
      if (!*empty) return Withdrawal::left_pending;
      if (auto s = recheck_locked_prefix(lock); !s) return std::unexpected(std::move(s.error()));
      if (auto s = remove_held_directory(prefix->get(), "bin", (*bin)->get()); !s) {
        return std::unexpected(std::move(s.error()));
      }
      bin->reset();
      if (auto s = sync_directory_handle(prefix->get()); !s) return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = recheck_locked_prefix(lock); !s) return std::unexpected(std::move(s.error()));
  if (auto s = withdraw_software_operation(prefix->get(), intent.binding); !s) return std::unexpected(std::move(s.error()));
  return Withdrawal::withdrawn;
}

namespace {

// The admitted operation as the store holds it under the lock: its outcome
// when it has finished, else nothing once none of its effects has begun.
Result<std::optional<Outcome>> finished_or_untouched(const PrefixWriterLock& lock, const Intent& intent) {
  auto loaded = load_locked_operation(lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return store_error();
  if ((*loaded)->outcome) return (*loaded)->outcome;
  if (auto s = check_no_effects_started((*loaded)->intent, lock); !s) return std::unexpected(std::move(s.error()));
  return std::nullopt;
}

}  // namespace

Result<Outcome> run_removal(const PrefixWriterLock& lock, const Intent& intent, const OperationPin& pin) {
  if (intent.kind != IntentKind::remove || intent.command != pin.command || intent.version != pin.version) {
    return store_error();
  }
  auto finished = finished_or_untouched(lock, intent);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (*finished) return **finished;
  auto prepared = prepare_removal(lock.prefix, RemovalTarget{intent.command, intent.version}, intent.binding);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (*prepared) {
    if (auto s = continue_removal(std::move(**prepared)); !s) return std::unexpected(std::move(s.error()));
  } else {
    auto prefix = open_directory_path(lock.prefix);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    if (auto s = finish_software_operation(prefix->get(), intent.binding, std::nullopt, OutcomeRemoved{false}); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return recorded_outcome(lock, intent);
}

Result<Outcome> verify_and_install_artifact(const PrefixWriterLock& lock, const Intent& intent,
                                            const OperationPin& pin, const ArtifactRow& row,
                                            VerifiedArtifact&& consumed) {
  VerifiedArtifact artifact = std::move(consumed);
  if (intent.kind == IntentKind::remove || intent.command != pin.command || intent.version != pin.version) {
    return store_error();
  }
  auto finished = finished_or_untouched(lock, intent);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (*finished) return **finished;
  auto installed = install_software_artifact(InstallRequest{intent.command, intent.version}, row, std::move(artifact),
                                             lock.prefix, intent.binding, expose_command);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return recorded_outcome(lock, intent);
}

Status record_cancelled_operation(int prefix, const IntentRecord& record) {
  if (auto s = check_intent_record(record); !s) return s;
  if (record.intent.kind == IntentKind::install) return store_error();
  const std::string encoded = write_operation_intent(record);
  const std::string outcome = write_outcome_json(OutcomeCancelled{});
  if (encoded.size() > kOperationPayloadLimit) return store_error();
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  const std::array params{SqlParam::text(record.intent.binding.id), SqlParam::text(record.intent.binding.digest),
                          SqlParam::blob(encoded), SqlParam::blob(outcome)};
  auto inserted = execute_with_params(
      store.connection(), "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,NULL,?3,?4)",
      params);
  if (!inserted) return store_error(std::move(inserted.error()));
  return store.verify_guard();
}

}  // namespace vss::software
