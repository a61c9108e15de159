/*
 * Carries a prefix that does not exist yet through a staging directory that sits under a marker
 * name beside the absent leaf. An operation is admitted into the stage's store under a writer lock
 * on the stage path, and the stage is then renamed onto the leaf to publish it. An Allocation
 * binds the parent directory's identity to the leaf and stage names. A PrefixAllocation adds the
 * prefix path, the stage path and a held handle on the parent. Each step re-checks that the parent
 * path still resolves to the bound directory, that the leaf is still absent and that the stage
 * holds nothing but its store, so a swapped or pre-filled directory is refused.
 */
#include "setup_core/software/store/prefix_allocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/store/operation_execution.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/held_store.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

// Whether the last write to the stage's store was cut short: its journal is
// still there (the store keeps its journal only while a transaction is open).
// Before the stage is published its store sees two writes, its creation and
// the admission of one operation, so what such a journal stands for is no
// committed admission; the writer that takes the stage's lock rolls it back.
Result<bool> stage_write_cut_short(int stage) {
  // An absent store directory means the stage never got a store, so no write of it can have been
  // cut short.
  auto metadata = open_child_directory(stage, std::string(store::kSoftwareStoreDirectory));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!*metadata) return false;
  // The inner optional is set only when the journal entry exists; a failure to stat it is reported
  // as a fault, not taken as absence.
  auto journal = store::stat_held_entry((*metadata)->get(), std::string(store::kRecordsJournal));
  if (!journal) return std::unexpected(wrap_store_fault(std::move(journal.error())));
  return journal->has_value();
}

// Whether the stage's store holds work of an operation but `expected`: a
// record, or an active operation that is not `expected`. No store, or a
// store without an active operation, holds none.
Result<bool> stage_holds_other_work(int stage, const std::optional<OperationRef>& expected) {
  auto opened = open_software_store(stage, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  SoftwareStore& store = **opened;
  // Any record other than a receipt counts as other work, whatever the active operation is.
  auto records = any_non_receipt_record(store);
  if (!records) return std::unexpected(wrap_store_fault(std::move(records.error())));
  if (*records) return true;
  auto active = read_active_operation(store);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return false;
  // With no `expected`, any active operation counts as other work; with one, only a different
  // operation does.
  return !expected || !same_operation_ref(**active, *expected);
}

}  // namespace

// Checks that `prefix_path` still names the allocation. Its last component must be the leaf or the
// stage, and its parent path, opened afresh, must be the bound directory. For "/opt/app" the
// parent opened is "/opt" and the last component is "app". For "/app" the parent is "/". A path
// with no slash, or one ending in "/" (empty last component), is refused.
Status check_allocation_binding(const Allocation& allocation, const std::string& prefix_path) {
  if (auto s = check_prefix_marker(allocation); !s) return s;
  const std::size_t slash = prefix_path.rfind('/');
  if (slash == std::string::npos) return store_error();
  const std::string last = prefix_path.substr(slash + 1);
  if (!is_single_component_name(last) || !text::is_valid_utf8(last)) return store_error();
  const std::string parent_path = slash == 0 ? std::string("/") : prefix_path.substr(0, slash);
  auto parent = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent) return store_os_error(parent.error());
  // Either name is accepted, so the path may point at the stage or at the published leaf.
  if (last != allocation.leaf && last != allocation.stage) return store_error();
  auto identity = read_handle_identity(parent->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != allocation.parent) return store_error();
  return {};
}

// The allocation is pending while three things hold: the bound path still holds, the held parent
// handle is still the bound directory (so path and handle agree), and nothing exists at the leaf
// name.
Status check_allocation_pending(const PrefixAllocation& allocation) {
  if (auto s = check_allocation_binding(allocation.allocation, allocation.prefix); !s) return s;
  auto held = read_handle_identity(allocation.parent.get());
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held != allocation.allocation.parent) return store_error();
  // Links are not followed, so even a dangling link at the leaf counts as present and refuses;
  // only ENOENT means absent, and other stat errors are reported.
  auto leaf = os::stat_at(allocation.parent.get(), allocation.allocation.leaf, os::Follow::no);
  if (leaf) return store_error();
  if (leaf.error() != ENOENT) return store_os_error(leaf.error());
  return {};
}

// Opens the stage through the held parent handle and returns an empty optional when no stage
// exists yet. A present stage must meet three conditions. Its permission bits, including setuid,
// setgid and sticky, must equal kStageDirectoryMode exactly. It must be owned by the effective
// user. It must hold no entry other than the store directory, whose layout check_metadata_dir then
// verifies.
Result<std::optional<os::UniqueFd>> open_allocated_stage(const PrefixAllocation& allocation) {
  if (auto s = check_allocation_pending(allocation); !s) return std::unexpected(std::move(s.error()));
  auto stage = open_child_directory(allocation.parent.get(), allocation.allocation.stage);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!*stage) return std::optional<os::UniqueFd>();
  auto status = os::stat_fd((*stage)->get());
  if (!status) return store_os_error(status.error());
  if ((status->st_mode & 07777) != kStageDirectoryMode || status->st_uid != os::effective_user_id()) {
    return store_error();
  }
  auto entries = os::list_directory((*stage)->get());
  if (!entries) return store_os_error(entries.error());
  for (const os::DirectoryEntry& entry : *entries) {
    if (entry.name != store::kSoftwareStoreDirectory) return store_error();
  }
  if (auto s = store::check_metadata_dir((*stage)->get()); !s) return std::unexpected(std::move(s.error()));
  return std::move(*stage);
}

// Refuses only when a stage exists, its last store write completed, and it holds work other than
// `expected`; an absent stage or a cut-short write passes.
Status check_allocated_stage_idle(const PrefixAllocation& allocation, const std::optional<OperationRef>& expected) {
  auto stage = open_allocated_stage(allocation);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!*stage) return {};
  auto cut_short = stage_write_cut_short((*stage)->get());
  if (!cut_short) return std::unexpected(std::move(cut_short.error()));
  if (*cut_short) return {};
  auto pending = stage_holds_other_work((*stage)->get(), expected);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  // Naming what is pending is a courtesy: a store that cannot say still
  // gets the refusal.
  auto described = describe_pending_work((*stage)->get());
  // The refusal is a recovery_required runtime error, and its message names the pending work when
  // describe_pending_work can tell.
  return runtime_error(RuntimeErrorKind::recovery_required,
                       pending_operation_message(described ? *described : std::nullopt));
}

// Anything that keeps the stage from being located passes rather than fails: a relative path, no
// parent or leaf, an invalid leaf name or an unopenable parent. A missing stage also passes, while
// other stat errors fail.
Status check_stage_beside_absent_prefix(const std::string& prefix_path, const std::optional<OperationRef>& expected) {
  const std::optional<std::string> parent = parent_path(prefix_path);
  const std::optional<std::string> leaf = file_name(prefix_path);
  if (!prefix_path.starts_with('/') || !parent || !leaf || !text::is_valid_utf8(*leaf) ||
      !is_single_component_name(*leaf)) {
    return {};
  }
  auto handle = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!handle) return {};
  const std::string stage = prefix_marker_name(*leaf);
  auto present = os::stat_at(handle->get(), stage, os::Follow::no);
  if (!present) {
    if (present.error() == ENOENT) return {};
    return store_os_error(present.error());
  }
  auto identity = read_handle_identity(handle->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The allocation is bound to the parent's current identity, so the binding check always matches
  // this parent; the pending check inside still refuses when the leaf itself now exists.
  const PrefixAllocation allocation{prefix_path, join_path(*parent, stage), Allocation{*identity, *leaf, stage},
                                    std::move(*handle)};
  return check_allocated_stage_idle(allocation, expected);
}

bool same_allocation(const Allocation& a, const Allocation& b) {
  return a.parent == b.parent && a.leaf == b.leaf && a.stage == b.stage;
}

// Returns false when there is no stage or no loaded operation for the binding. Returns true when
// the record matches the intent's binding, command, version and kind, its root identity is the
// stage directory, its allocation is this one, and it has no outcome yet. A loaded record that
// differs in any of these is an error, not false.
Result<bool> find_operation_in_stage(const PrefixAllocation& allocation, const Intent& intent) {
  auto stage = open_allocated_stage(allocation);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!*stage) return false;
  auto loaded = load_software_operation((*stage)->get(), intent.binding);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  const IntentRecord& record = (*loaded)->intent;
  const Intent& recorded = record.intent;
  if (!same_operation_ref(recorded.binding, intent.binding) || recorded.command != intent.command ||
      recorded.version != intent.version || recorded.kind != intent.kind) {
    return store_error();
  }
  auto identity = read_handle_identity((*stage)->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != record.root_identity || !record.allocation ||
      !same_allocation(*record.allocation, allocation.allocation) || (*loaded)->outcome) {
    return store_error();
  }
  return true;
}

// Admits `intent` into the stage under a writer lock that must be on the stage path. The prefix
// identity digest is computed from the stage path and the control name, and the allocation goes
// with the request.
Status admit_into_allocated_prefix(const PrefixAllocation& allocation, const PrefixWriterLock& lock,
                                   const Intent& intent, const OperationPin& pin) {
  if (auto s = check_allocation_pending(allocation); !s) return s;
  if (!same_path_components(lock.prefix, allocation.stage_path)) return store_error();
  auto stage = open_allocated_stage(allocation);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!*stage) return store_error();
  {
    auto opened = open_software_store((*stage)->get(), StoreMode::read);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) {
      SoftwareStore& store = **opened;
      auto records = store::Statement::prepare(store.connection(), "SELECT EXISTS(SELECT 1 FROM records)");
      if (!records) return std::unexpected(wrap_store_fault(std::move(records.error())));
      auto row = records->step();
      if (!row) return std::unexpected(wrap_store_fault(std::move(row.error())));
      // No row, or a NULL result through value_or(1), counts as non-empty and refuses, so only an
      // explicit 0 lets admission go on.
      if (!*row || records->column_integer(0).value_or(1) != 0) return store_error();
      auto operations = store::Statement::prepare(store.connection(), "SELECT EXISTS(SELECT 1 FROM operations)");
      if (!operations) return std::unexpected(wrap_store_fault(std::move(operations.error())));
      auto op_row = operations->step();
      if (!op_row) return std::unexpected(wrap_store_fault(std::move(op_row.error())));
      if (!*op_row || operations->column_integer(0).value_or(1) != 0) return store_error();
      if (auto s = store.verify_guard(); !s) return s;
    }
  }
  auto digest = software_prefix_identity(allocation.stage_path, kPrefixControlName);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return admit_operation_request(lock, intent, pin, *digest, allocation.allocation);
}

// Publishes the stage as the prefix. Under the given stage lock it confirms that the operation
// belongs to this allocation with no outcome, that the stage is the record's root, and that no
// other work is pending and no effects have started. It then syncs the stage before releasing the
// lock.
Result<PrefixWriterLock> publish_allocated_prefix(const PrefixAllocation& allocation, PrefixWriterLock&& given,
                                                  const Intent& intent) {
  // Held in an optional so it can be moved out to be released and then reset, leaving nothing
  // behind for later code.
  std::optional<PrefixWriterLock> stage_lock(std::move(given));
  Identity stage_identity;
  {
    if (auto s = check_allocation_pending(allocation); !s) return std::unexpected(std::move(s.error()));
    if (!same_path_components(stage_lock->prefix, allocation.stage_path)) return store_error();
    auto loaded = load_locked_operation(*stage_lock, intent);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return store_error();
    const IntentRecord& record = (*loaded)->intent;
    if (!record.allocation || !same_allocation(*record.allocation, allocation.allocation) || (*loaded)->outcome) {
      return store_error();
    }
    auto stage = open_allocated_stage(allocation);
    if (!stage) return std::unexpected(std::move(stage.error()));
    if (!*stage) return store_error();
    auto identity = read_handle_identity((*stage)->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity != record.root_identity) return store_error();
    // Kept so the published path can be compared after the rename; a rename keeps the directory's
    // identity.
    stage_identity = *identity;
    auto pending = has_pending_work((*stage)->get(), intent.binding);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) return store_error();
    if (auto s = check_no_effects_started(record, *stage_lock); !s) return std::unexpected(std::move(s.error()));
    if (auto s = sync_directory_handle((*stage)->get()); !s) return std::unexpected(std::move(s.error()));
  }
  // The lock names the stage path, which no longer exists under that name after the rename; a new
  // lock is taken on the prefix path below.
  release_prefix_writer_lock(std::move(*stage_lock));
  stage_lock.reset();
  // Repeated because the parent or the leaf may have changed between the checks above and the
  // rename, once the lock is gone.
  if (auto s = check_allocation_pending(allocation); !s) return std::unexpected(std::move(s.error()));
  // The no-replace rename fails if anything appeared at the leaf meanwhile, rather than
  // overwriting it.
  if (auto s = rename_no_replace(allocation.parent.get(), allocation.allocation.stage, allocation.allocation.leaf);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Syncing the parent makes the rename durable before the prefix is opened again.
  if (auto s = sync_directory_handle(allocation.parent.get()); !s) return std::unexpected(std::move(s.error()));
  {
    auto prefix = open_directory_path(allocation.prefix);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto identity = read_handle_identity(prefix->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    // A mismatch means another directory than the renamed stage now answers at the prefix path.
    if (*identity != stage_identity) return store_error();
  }
  // The published prefix is locked afresh, and the operation must load through that lock before
  // the lock is returned.
  auto lock = open_software_metadata_dir(allocation.prefix);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto loaded = load_locked_operation(*lock, intent);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return store_error();
  return std::move(*lock);
}

// Both names are relative to the same directory handle; a failure is mapped with the source name
// `from` attached.
Status rename_no_replace(int directory, const std::string& from, const std::string& to) {
  if (auto renamed = os::rename_at_noreplace(directory, from, directory, to); !renamed) {
    return std::unexpected(software_store_error_from_os(renamed.error(), from));
  }
  return {};
}

}  // namespace vss::software
