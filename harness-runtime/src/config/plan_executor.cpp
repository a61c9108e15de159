// execute_plan reads as its steps, in their order; each step is one function
// below. What a refusal leaves behind, by step:
//   open, lock:            nothing held, nothing changed;
//   annotate .. hold:      only target.lock rewritten (and a hold this apply
//                          took is released again);
//   capture:               at most an incomplete slot, which blocks planning
//                          until recovery quarantines it;
//   journal:               the new slot stays as a completed slot;
//   effect .. commit:      the journal stays prepared: recovery puts the slot
//                          and the saved provider state back;
//   clear:                 the journal stays committed: recovery confirms it.
#include "harness_runtime/config/plan_executor.hpp"

#include <set>
#include <utility>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/apply_effects.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/capture_mode.hpp"
#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/owned_paths.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/config/target_guards.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

ProviderError stale(std::string message) { return ProviderError::refusal(ProviderErrorCode::stale, std::move(message)); }

ProviderError invalid_native_capture() { return stale("invalid native capture binding"); }

// Everything the steps learn, in the order they learn it.
struct Apply {
  const ApplyRequest& request;
  ManagedTarget managed;
  std::optional<TargetLock> lock;
  std::vector<std::string> recorded;
  std::string precondition_digest;
  std::optional<NativeCapture> planned_capture;
  StateSummary summary;
  CaptureEffectFacts effect_facts;
  std::vector<std::string> capture_entries;
  std::optional<ProviderState> current_state;
  std::optional<RestoreHold> hold;
  std::string captured_slot;
  std::optional<Journal> journal;
  Applied applied;
  KnownDigests written_digests;
  std::string new_target_digest;

  [[nodiscard]] const std::string& target() const { return managed.target.path; }
};

// Step 3. The lock file tells whoever finds the target locked which apply
// holds it; it is never synced, since it means nothing after a crash.
ProviderResult<void> annotate_lock(const Apply& apply) {
  const TargetLock& lock = *apply.lock;
  const std::string text = std::string(provider_descriptor().provider_id) + " " + apply.request.operation_id;
  if (!os::truncate_fd(lock.file(), 0) || !os::write_all(lock.file(), text)) {
    return refusal(ProviderErrorCode::provider_unavailable, "cannot annotate " + lossy_utf8(lock.path()));
  }
  return {};
}

bool plans_native_capture(const ApplyRequest& request) {
  return request.plan.is_object() && request.plan.as_object().contains("native_capture");
}

// Steps 6 and 7: the precondition digest over the owned list of the plan's
// kind, which must be the digest the plan was made against.
ProviderResult<void> measure_precondition(Apply& apply) {
  const ApplyRequest& request = apply.request;
  std::vector<std::string> owned = apply.recorded;
  if (!plans_native_capture(request)) {
    auto collected = collect_owned_paths(apply.target(), request.target_scope, apply.recorded, request.operation,
                                         list_owned_surfaces);
    if (!collected) return std::unexpected(std::move(collected.error()));
    owned = std::move(*collected);
  }
  auto digest = to_provider_result(
      build_target_manifest(apply.managed.target, owned, preserved_entry_names(provider_descriptor())));
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != request.expected_target_digest) {
    return std::unexpected(stale("the target changed after the lock was taken; no effect was made"));
  }
  apply.precondition_digest = std::move(*digest);
  // A backup whose owned list fell back to the surfaces present captures
  // exactly what its digest covered.
  if (request.operation == OperationKind::backup) apply.recorded = std::move(owned);
  return {};
}

ProviderResult<NativeSnapshot> measure_native_snapshot(const std::string& target, TargetScope scope) {
  auto measured = measure_native_state(target, scope);
  if (!measured) return std::unexpected(to_provider_error(std::move(measured.error())));
  return std::move(measured->snapshot);
}

std::optional<std::string_view> restore_reference(const ApplyEffect& effect) {
  const auto* restore = std::get_if<RestoreEffect>(&effect);
  if (restore == nullptr || !restore->backup_ref) return std::nullopt;
  return std::string_view(*restore->backup_ref);
}

// Steps 8 and 9: the native capture the plan binds must be the one measured
// now, and a plan that binds none must find none to take.
ProviderResult<void> check_native_binding(Apply& apply) {
  const ApplyRequest& request = apply.request;
  if (plans_native_capture(request)) {
    auto planned = read_native_capture(*request.plan.get("native_capture"));
    if (!planned) return std::unexpected(std::move(planned.error()));
    apply.planned_capture = std::move(*planned);
  }
  std::optional<std::string_view> mode;
  if (apply.planned_capture && request.operation != OperationKind::restore) mode = kCompleteNativeCaptureMode;
  auto measured = check_capture_mode(apply.target(), request.target_scope, request.operation, mode,
                                     restore_reference(request.effect), apply.managed.pool, measure_native_snapshot);
  if (!measured) return std::unexpected(std::move(measured.error()));
  const bool same = apply.planned_capture.has_value() == measured->has_value() &&
                    (!apply.planned_capture || same_native_capture(*apply.planned_capture, **measured));
  if (!same) return std::unexpected(stale("complete native state changed after planning; no effect was made"));
  return {};
}

// Step 10.
ProviderResult<void> run_recovery_preflight(const Apply& apply) {
  auto incomplete = to_provider_result(list_incomplete_slots(apply.managed.pool));
  if (!incomplete) return std::unexpected(std::move(incomplete.error()));
  auto preflight = to_provider_result(planning_preflight(
      apply.managed.state_directory, join_path(apply.managed.state_directory, kTransactionDirectoryName), *incomplete));
  if (!preflight) return preflight;
  return refuse_open_forward_operation(apply.managed);
}

// With no journal open, a hold the program placed for an operation and a
// recovery record are what a stopped run left: they go before this apply's
// capture prunes, so retention counts the slots as the user does. Nothing
// depends on it here, so a failure leaves them for the next run.
void release_ended_operations(const Apply& apply) {
  if (clear_recovery_capture(apply.managed.state_directory)) {
    (void)release_operation_holds(apply.managed.pool, std::nullopt);
  }
}

// Steps 13 and 14, with the effect's own payload checks first: a refused
// payload (a slot outside the owned surface, an instruction file changed
// since planning) must cost no slot and no journal.
ProviderResult<void> prepare_capture(Apply& apply) {
  const ApplyRequest& request = apply.request;
  if (auto checked = check_effect_payload(apply.target(), request.target_scope, apply.managed.pool, request.effect);
      !checked) {
    return checked;
  }
  auto facts = capture_effect_of(apply.target(), request.target_scope, apply.managed.pool, request.effect);
  if (!facts) return std::unexpected(std::move(facts.error()));
  apply.effect_facts = std::move(*facts);
  auto entries = to_provider_result(
      list_capture_entries(apply.target(), request.target_scope, apply.recorded, apply.effect_facts));
  if (!entries) return std::unexpected(std::move(entries.error()));
  apply.capture_entries = std::move(*entries);
  return to_provider_result(refuse_linked_owned_paths(apply.target(), apply.capture_entries));
}

ProviderResult<std::optional<ProviderState>> load_current_state(const std::string& target) {
  auto loaded = to_provider_result(load_provider_state(target, provider_descriptor().state_file_name));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr) return std::optional<ProviderState>();
  return std::optional<ProviderState>(std::move(present->state));
}

// Step 16.
ProviderResult<CaptureContext> build_capture_context(Apply& apply) {
  auto current = load_current_state(apply.target());
  if (!current) return std::unexpected(std::move(current.error()));
  apply.current_state = std::move(*current);
  auto write_set = to_provider_result(list_effect_write_set(apply.effect_facts));
  if (!write_set) return std::unexpected(std::move(write_set.error()));
  CaptureContext context;
  context.operation = std::string(display_operation_kind(apply.request.operation));
  context.operation_id = apply.request.operation_id;
  context.precondition_digest = apply.precondition_digest;
  context.setup_id = apply.summary.setup_stable_id;
  context.setup_definition_digest = apply.summary.setup_definition_digest;
  context.written_paths = apply.summary.written_paths;
  context.provider_state = apply.current_state;
  context.write_set = std::move(*write_set);
  return context;
}

// The source of a restore is held from before the capture until the apply
// ends, so the capture's own pruning can never take it. Without a named slot
// the restore returns to the newest completed slot, which is held alike.
ProviderResult<void> hold_source_slot(Apply& apply) {
  const auto* restore = std::get_if<RestoreEffect>(&apply.request.effect);
  if (restore == nullptr) return {};
  std::string reference;
  if (restore->backup_ref) {
    reference = *restore->backup_ref;
  } else {
    auto list = to_provider_result(list_completed_slots(apply.managed.pool));
    if (!list) return std::unexpected(std::move(list.error()));
    if (list->empty()) return {};  // the effect refuses an empty pool itself
    reference = list->front().backup_ref;
  }
  auto held = to_provider_result(hold_restore_source(apply.managed.pool, apply.request.operation_id, reference));
  if (!held) return std::unexpected(std::move(held.error()));
  apply.hold = std::move(*held);
  return {};
}

// Step 17.
ProviderResult<void> capture_slot(Apply& apply, const CaptureContext& context) {
  const ApplyRequest& request = apply.request;
  if (!apply.planned_capture) {
    auto slot = to_provider_result(
        capture_backup_payload(apply.managed.pool, apply.target(), apply.capture_entries, context));
    if (!slot) return std::unexpected(std::move(slot.error()));
    apply.captured_slot = std::move(*slot);
    return {};
  }
  auto state = to_provider_result(measure_native_state(apply.target(), request.target_scope));
  if (!state) return std::unexpected(std::move(state.error()));
  auto digest = to_provider_result(native_snapshot_digest(state->snapshot));
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != apply.planned_capture->current_digest) {
    return std::unexpected(stale("native state changed before capture; no target effect was made"));
  }
  auto slot = to_provider_result(capture_native_payload(apply.managed.pool, apply.target(), *state, context));
  if (!slot) return std::unexpected(std::move(slot.error()));
  apply.captured_slot = std::move(*slot);
  return {};
}

// Step 18.
ProviderResult<void> publish_apply_journal(Apply& apply) {
  Journal journal;
  journal.phase = JournalPhase::prepared;
  journal.operation_id = apply.request.operation_id;
  journal.operation = std::string(display_operation_kind(apply.request.operation));
  journal.plan_digest = apply.request.plan_digest;
  journal.target_precondition_digest = apply.precondition_digest;
  journal.backup_ref = apply.captured_slot;
  if (const auto name = target_scope_name(apply.request.target_scope)) journal.target_scope = std::string(*name);
  auto published = to_provider_result(publish_journal(std::move(journal), apply.managed.state_directory));
  if (!published) return std::unexpected(std::move(published.error()));
  apply.journal = std::move(*published);
  return {};
}

// Step 19. Each file the capture took is written over or removed only while
// it still holds what was captured (or what the effect wrote there since):
// bytes someone wrote after the capture are kept where they stand, the
// effect refused, and recovery captures them before it puts the slot back.
// A native capture is laid out by its snapshot and compared by recovery.
ProviderResult<void> perform_apply_effect(Apply& apply) {
  std::optional<CapturedContent> captured;
  std::optional<RunningChange> running;
  if (!apply.planned_capture) {
    captured.emplace(CapturedContent::of_capture(
        apply.target(), join_path(join_path(apply.managed.pool.path, apply.captured_slot), kSlotPayloadName),
        apply.capture_entries));
    running.emplace(*captured);
  }
  EffectContext context;
  context.target = apply.target();
  context.scope = apply.request.target_scope;
  context.pool = apply.managed.pool;
  context.captured_slot = apply.captured_slot;
  context.current_written_paths = apply.summary.written_paths;
  context.current_state = apply.current_state;
  context.written_digests = &apply.written_digests;
  apply.applied = apply.request.applied;
  auto written = perform_effect(context, apply.request.effect, apply.applied);
  if (!written) return std::unexpected(std::move(written.error()));
  apply.applied.written_paths = std::move(*written);
  return {};
}

// Steps 20 and 21. The files the effect just wrote and still finds as it
// left them are measured by the digests it wrote them with, not read again.
ProviderResult<void> record_new_state(Apply& apply) {
  auto digest = to_provider_result(build_target_manifest(apply.managed.target, apply.applied.written_paths,
                                                         preserved_entry_names(provider_descriptor()),
                                                         &apply.written_digests));
  if (!digest) return std::unexpected(std::move(digest.error()));
  apply.new_target_digest = std::move(*digest);
  auto slot = to_provider_result(check_backup_reference(apply.captured_slot));
  if (!slot) return std::unexpected(std::move(slot.error()));
  return record_provider_state(apply.target(), apply.request, apply.precondition_digest, apply.new_target_digest,
                               *slot, apply.applied);
}

// Step 22.
ProviderResult<void> commit_and_clear(Apply& apply) {
  auto committed = to_provider_result(commit_journal(std::move(*apply.journal), apply.managed.state_directory));
  if (!committed) return std::unexpected(std::move(committed.error()));
  return to_provider_result(clear_journal(apply.managed.state_directory));
}

// Step 23. The change is complete and cleared by now: a hold that cannot be
// released stays behind, visible in the pool, and the apply still answers.
void release_source_slot(const Apply& apply) {
  if (!apply.hold) return;
  (void)release_restore_source(apply.managed.pool, *apply.hold);
}

// A refusal before the journal leaves no hold this apply took.
void release_hold_before_journal(Apply& apply) {
  if (!apply.hold || apply.journal) return;
  (void)release_restore_source(apply.managed.pool, *apply.hold);
  apply.hold.reset();
}

json::Value build_result(const Apply& apply) {
  json::Object result;
  result.insert("state", json::Value("verified"));
  result.insert("operation", json::Value(display_operation_kind(apply.request.operation)));
  result.insert("plan_digest", json::Value(apply.request.plan_digest));
  result.insert("expected_target_digest", json::Value(apply.precondition_digest));
  result.insert("target_identity_digest", json::Value(apply.new_target_digest));
  result.insert("backup_ref", json::Value(apply.captured_slot));
  result.insert("setup_id", apply.applied.setup_id ? json::Value(*apply.applied.setup_id) : json::Value(nullptr));
  return json::Value(std::move(result));
}

// A refusal once the journal is published: the target may be partly
// changed, so whatever the refusal claimed about that no longer holds, and
// recovery is what ends it. A stale refusal is an effect's check of its
// precondition before its first write, whose text a caller knows whole: it
// is kept as it reads, and what remains follows it.
ProviderResult<void> after_journal(const Apply& apply, ProviderResult<void> step) {
  if (step) return step;
  std::string message = std::move(step.error().message);
  if (step.error().code != ProviderErrorCode::stale) {
    for (std::string_view claim : {"; nothing was written", "; no effect was made", "; no target effect was made"}) {
      if (message.ends_with(claim)) message.erase(message.size() - claim.size());
    }
  }
  message += "; operation " + apply.request.operation_id +
             " stopped after its journal was published: run " + apply.request.recovery_command + " to resolve it";
  step.error().message = std::move(message);
  return step;
}

// Steps 2 to 23 under the lock.
ProviderResult<void> run_locked_steps(Apply& apply) {
  auto lock = to_provider_result(acquire_target_lock(apply.managed.state_directory));
  if (!lock) return std::unexpected(std::move(lock.error()));
  apply.lock.emplace(std::move(*lock));
  const ProviderDescriptor& descriptor = provider_descriptor();
  const ApplyRequest& request = apply.request;
  if (auto step = annotate_lock(apply); !step) return step;
  if (auto step = require_whole_file_ownership(apply.target()); !step) return step;
  auto recorded = load_recorded_ownership(descriptor, apply.target(), request.target_scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  apply.recorded = std::move(*recorded);
  if (auto step = measure_precondition(apply); !step) return step;
  if (auto step = check_native_binding(apply); !step) return step;
  if (auto step = run_recovery_preflight(apply); !step) return step;
  release_ended_operations(apply);
  auto summary = read_state_summary(apply.target());
  if (!summary) return std::unexpected(std::move(summary.error()));
  apply.summary = std::move(*summary);
  if (auto step = refuse_configuration_home_target(descriptor, apply.target(), request.target_scope); !step) {
    return step;
  }
  if (auto step = prepare_capture(apply); !step) return step;
  if (auto step = check_remove_state_readable(apply.target(), request.effect); !step) return step;
  auto context = build_capture_context(apply);
  if (!context) return std::unexpected(std::move(context.error()));
  if (auto step = hold_source_slot(apply); !step) return step;
  if (auto step = capture_slot(apply, *context); !step) return step;
  if (auto step = publish_apply_journal(apply); !step) return step;
  if (auto step = after_journal(apply, perform_apply_effect(apply)); !step) return step;
  if (auto step = after_journal(apply, record_new_state(apply)); !step) return step;
  if (auto step = after_journal(apply, commit_and_clear(apply)); !step) return step;
  release_source_slot(apply);
  return {};
}

}  // namespace

ProviderResult<ManagedTarget> open_target_state(std::string_view target_text) {
  auto managed = locate_target_state(target_text);
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (auto made = to_provider_result(ensure_private_dir(managed->target)); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto pool = to_provider_result(open_backup_pool(managed->state_directory));
  if (!pool) return std::unexpected(std::move(pool.error()));
  managed->pool = std::move(*pool);
  return managed;
}

ProviderResult<StateSummary> read_state_summary(const std::string& target) {
  auto current = load_current_state(target);
  if (!current) return std::unexpected(std::move(current.error()));
  StateSummary summary;
  if (*current) {
    summary.setup_stable_id = std::move((*current)->setup_stable_id);
    summary.setup_definition_digest = std::move((*current)->setup_definition_digest);
    summary.written_paths = std::move((*current)->written_paths);
  }
  return summary;
}

ProviderResult<void> check_remove_state_readable(const std::string& target, const ApplyEffect& effect) {
  if (!std::holds_alternative<RemoveEffect>(effect) && !std::holds_alternative<RemoveWithEndStateEffect>(effect)) {
    return {};
  }
  auto loaded = to_provider_result(load_provider_state(target, provider_descriptor().state_file_name));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

ProviderResult<NativeCapture> read_native_capture(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(invalid_native_capture());
  const auto text_list = [](const json::Value& member, std::vector<std::string>& out) {
    if (!member.is_array()) return false;
    for (const json::Value& item : member.as_array()) {
      if (!item.is_string()) return false;
      out.push_back(item.as_string());
    }
    return true;
  };
  NativeCapture capture;
  std::set<std::string, std::less<>> seen;
  bool has_roots = false, has_excluded = false, has_current = false;
  for (const json::Member& member : value.as_object()) {
    if (!seen.insert(member.key).second) return std::unexpected(invalid_native_capture());
    bool ok = true;
    if (member.key == "roots") {
      ok = has_roots = text_list(member.value, capture.roots);
    } else if (member.key == "excluded") {
      ok = has_excluded = text_list(member.value, capture.excluded);
    } else if (member.key == "current_digest") {
      ok = has_current = member.value.is_string();
      if (ok) capture.current_digest = member.value.as_string();
    } else if (member.key == "restore_digest") {
      ok = member.value.is_string() || member.value.is_null();
      if (member.value.is_string()) capture.restore_digest = member.value.as_string();
    } else if (member.key == "base_root") {
      auto kind = read_native_capture_kind(member.value);
      ok = kind.has_value();
      if (ok) capture.base_root = *kind;
    }
    if (!ok) return std::unexpected(invalid_native_capture());
  }
  if (!has_roots || !has_excluded || !has_current) return std::unexpected(invalid_native_capture());
  return capture;
}

bool same_native_capture(const NativeCapture& a, const NativeCapture& b) {
  return a.base_root == b.base_root && a.roots == b.roots && a.excluded == b.excluded &&
         a.current_digest == b.current_digest && a.restore_digest == b.restore_digest;
}

std::optional<std::string_view> target_scope_name(TargetScope scope) {
  if (scope == TargetScope::none) return std::nullopt;
  return display_target_scope(scope);
}

ProviderResult<json::Value> execute_plan(const std::string& target, const ApplyRequest& request) {
  auto managed = open_target_state(target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  Apply apply{.request = request, .managed = std::move(*managed)};
  auto ran = run_locked_steps(apply);
  if (!ran) {
    release_hold_before_journal(apply);
    if (apply.lock) release_target_lock(std::move(*apply.lock));
    return std::unexpected(std::move(ran.error()));
  }
  json::Value result = build_result(apply);
  release_target_lock(std::move(*apply.lock));
  return result;
}

}  // namespace vss
