/*
 * Runs forward configuration operations through a journal opened in the target, keyed by the
 * request built from the plan binding. A new operation is admitted (expiry, bundle, guards,
 * ownership, precondition digest), its writes are computed through the journal, and it is either
 * recorded as prepared or admitted and run at once. A recorded operation resumes from the journal
 * alone: prepared moves to applying, the record files are checked unchanged, recorded changes are
 * applied, the record files are committed and applied, and the operation is closed with its
 * outcome. A completed operation answers with its stored outcome; cancel and resolve reuse the
 * same journal states.
 */
#include "harness_runtime/wire/forward/forward_configuration.hpp"

#include <utility>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/target_guards.hpp"
#include "harness_runtime/wire/forward/context_records.hpp"
#include "harness_runtime/wire/forward/forward_commit.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/forward/forward_writes.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/forward/recorded_identity.hpp"
#include "setup_core/fs/tree_manifest.hpp"

namespace vss {
namespace {

using forward::ForwardJournal;
using forward::RecordedOperation;

// Converts the lower layer's error into a provider error and moves the value through unchanged.
template <typename T>
ProviderResult<T> mapped(Result<T> result) {
  if (!result) return std::unexpected(to_provider_error(std::move(result.error())));
  return std::move(*result);
}

ProviderResult<void> mapped(Status status) {
  if (!status) return std::unexpected(to_provider_error(std::move(status.error())));
  return {};
}

// The journal's own recorded state of the request.
ProviderResult<forward::Classification> classify(ForwardJournal& journal, const ForwardRequest& request) {
  return mapped(forward::classify_operation(journal, request));
}

// The journal lives under the target, in the descriptor's state directory name carried by the
// validated target.
ProviderResult<ForwardJournal> open_journal(const ValidatedTarget& target) {
  return mapped(forward::open_forward_journal(target, target.state_dir_name));
}

// What a bound command brings to the run.
struct BoundRun {
  // All three are references, so a BoundRun must not outlive the descriptor, command and binding
  // it was built from.
  const ProviderDescriptor& descriptor;
  const ForwardCommand& command;
  const ForwardBinding& bound;
  // The plan's scope as read by forward_plan_scope; none when the plan names no scope.
  TargetScope scope = TargetScope::none;
};

// Admission steps 1 to 7: what must hold before a new operation is computed.
// The verified bundle is returned for the computation.
ProviderResult<std::optional<bundle::VerifiedBundle>> admit_new_operation(const BoundRun& run,
                                                                          std::vector<std::string>& recorded) {
  // Steps run in a fixed order and stop at the first failure: expiry, bundle verification, managed
  // scope, home-target guard, ownership, then the precondition digest. recorded is filled only
  // once ownership has been checked.
  const std::string& target = run.bound.target.path;
  if (auto expiry = check_plan_expiry(run.command.plan); !expiry) return std::unexpected(std::move(expiry.error()));
  std::optional<bundle::VerifiedBundle> verified;
  if (run.command.bundle) {
    // The bundle is opened and verified for the plan's scope before any guard runs.
    auto opened = bundle::open_bundle(run.descriptor, *run.command.bundle, run.scope);
    if (!opened) return std::unexpected(std::move(opened.error()));
    verified = std::move(*opened);
  }
  if (auto managed = check_managed_scope(run.descriptor, target, run.scope); !managed) {
    return std::unexpected(std::move(managed.error()));
  }
  if (auto home = refuse_configuration_home_target(run.descriptor, target, run.scope); !home) {
    return std::unexpected(std::move(home.error()));
  }
  if (auto unambiguous = check_ownership_unambiguous(run.descriptor, target); !unambiguous) {
    return std::unexpected(std::move(unambiguous.error()));
  }
  auto loaded = load_recorded_ownership(run.descriptor, target, run.scope);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  recorded = std::move(*loaded);
  // Example: a plan whose expected_target_digest was taken before a file under the target changed
  // gives a different manifest digest here and is refused.
  auto digest = build_target_manifest(run.bound.target, recorded, preserved_entry_names(run.descriptor));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  if (*digest != run.bound.request.target_precondition_digest) return std::unexpected(forward_refusal());
  return verified;
}

// context is the JSON a later resume reads back; changes are the writes handed to the journal with
// it.
struct ComputedOperation {
  json::Value context;
  std::vector<forward::ForwardChange> changes;
};

// Admission steps 8 and 9: the writes, observed through the journal, and
// their stored context.
ProviderResult<ComputedOperation> compute_operation(const BoundRun& run, ForwardJournal& journal,
                                                    const std::optional<bundle::VerifiedBundle>& verified,
                                                    const std::vector<std::string>& recorded) {
  std::optional<ForwardBundle> bundle;
  // verified exists only when the command carries a bundle, so the bundle reference is present
  // whenever it is read here.
  if (verified) bundle.emplace(ForwardBundle{.reference = *run.command.bundle, .verified = *verified});
  // Paths are observed through the journal, so the observations can be checked again by a later
  // run.
  const TargetObserver observe = [&journal](std::string_view path) {
    return forward::observe_target_path(journal, path);
  };
  auto writes = compute_forward_writes(run.descriptor, run.bound.target.path, observe, bundle, recorded, run.scope);
  if (!writes) return std::unexpected(std::move(writes.error()));
  // The context keeps the record files' before-observations and the release digest, so a resume
  // needs neither the plan nor the command.
  auto context = write_context(Context{.written_fields = std::move(writes->written_fields),
                                       .ledger_before = std::move(writes->ledger_before),
                                       .state_before = std::move(writes->state_before),
                                       .applied = std::move(writes->applied),
                                       .provider_release_digest = std::string(run.command.provider_release_digest)});
  // A context that cannot be written becomes the forward refusal.
  if (!context) return std::unexpected(forward_refusal());
  return ComputedOperation{.context = std::move(*context), .changes = std::move(writes->changes)};
}

// What continuing a recorded operation needs: the journal's request. Nothing
// of the plan or of a bundle is read again; the stored context holds the
// rest.
struct ResumeRun {
  // References again: a ResumeRun is used only within the call that builds it.
  const ProviderDescriptor& descriptor;
  const ValidatedTarget& target;
  const ForwardRequest& request;
};

ResumeRun resume_of(const BoundRun& run) {
  return ResumeRun{.descriptor = run.descriptor, .target = run.bound.target, .request = run.bound.request};
}

// Resume step 2: the two record files are still as they were before the
// operation's first change.
ProviderResult<void> require_records_unchanged(const ResumeRun& run, ForwardJournal& journal, const Context& context) {
  // State file first, then ledger; a change to either since the operation's writes were computed
  // refuses the run before any change is applied.
  auto state = mapped(forward::observe_target_path(journal, run.descriptor.state_file_name));
  if (!state) return std::unexpected(std::move(state.error()));
  if (!forward::same_observation(state->observation, context.state_before)) return std::unexpected(forward_refusal());
  auto ledger = mapped(forward::observe_target_path(journal, forward_ledger_path(run.descriptor)));
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  if (!forward::same_observation(ledger->observation, context.ledger_before)) {
    return std::unexpected(forward_refusal());
  }
  return {};
}

// The stored context, its paths held to the rule of every durable record:
// a path the finish step would open or write holds no control character and
// stays inside the target.
ProviderResult<Context> read_stored_context(const forward::Classification& classified) {
  // A prepared or applying operation without a stored context is refused.
  if (!classified.context) return std::unexpected(forward_refusal());
  auto context = read_context(*classified.context);
  if (!context) return std::unexpected(forward_refusal());
  // A single written-fields path failing the durable path check refuses the whole context.
  for (const auto& [path, keys] : context->written_fields) {
    if (!check_durable_path(path)) return std::unexpected(forward_refusal());
  }
  for (const std::string& path : context->applied.written_paths) {
    if (!check_durable_path(path)) return std::unexpected(forward_refusal());
  }
  return std::move(*context);
}

// The record files' parents as this run holds them: an earlier run's
// directory found again as a real directory is the same one.
ProviderResult<void> rebind_record_parents(ForwardJournal& journal, Context& context) {
  // Both before-observations are updated in place, state first; if the ledger's rebind fails, the
  // state observation has already been replaced.
  for (forward::Observation* before : {&context.state_before, &context.ledger_before}) {
    auto parents = mapped(forward::rebind_recorded_parents(journal, before->parents));
    if (!parents) return std::unexpected(std::move(parents.error()));
    before->parents = std::move(*parents);
  }
  return {};
}

// Step 6: from prepared, applying or finishing to completed; the stored
// outcome is the reply.
ProviderResult<json::Value> resume_operation(const ResumeRun& run, ForwardJournal& journal) {
  const ForwardRequest& request = run.request;
  // The journal is classified again here, since an admission just made by the caller has moved it
  // to a new state.
  auto classified = classify(journal, request);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // The context is read, and refused, before a prepared operation moves on.
  std::optional<Context> context;
  // Only prepared and applying carry a context; finishing runs without one and so skips the record
  // check and the commit, only applying recorded changes and closing. Any other state is a journal
  // error.
  if (classified->recorded == RecordedOperation::prepared || classified->recorded == RecordedOperation::applying) {
    auto stored = read_stored_context(*classified);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto rebound = rebind_record_parents(journal, *stored); !rebound) return std::unexpected(rebound.error());
    context = std::move(*stored);
  } else if (classified->recorded != RecordedOperation::finishing) {
    return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
  }
  // After marking applying, the journal is classified again and must now say applying; anything
  // else is a journal error.
  if (classified->recorded == RecordedOperation::prepared) {
    if (auto applying = mapped(forward::mark_operation_applying(journal, request)); !applying) {
      return std::unexpected(std::move(applying.error()));
    }
    classified = classify(journal, request);
    if (!classified) return std::unexpected(std::move(classified.error()));
    if (classified->recorded != RecordedOperation::applying) {
      return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
    }
  }
  if (context) {
    // The record files are compared after the operation is marked applying and before any recorded
    // change is written.
    if (auto unchanged = require_records_unchanged(run, journal, *context); !unchanged) {
      return std::unexpected(std::move(unchanged.error()));
    }
  }
  // Applies the changes the journal holds for this request.
  if (auto applied = mapped(forward::apply_recorded_changes(journal, request)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (context) {
    // The commit hands the two record files and the outcome to the journal; the second apply
    // follows it.
    if (auto committed = commit_forward_configuration(run.descriptor, run.target, journal, request, *context,
                                                      context->provider_release_digest);
        !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    if (auto applied = mapped(forward::apply_recorded_changes(journal, request)); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // Closing returns the operation's outcome, which is the reply.
  auto outcome = mapped(forward::close_forward_operation(journal, request));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

// Step 5, then the record: prepared with its transaction (two_step), or
// applying.
ProviderResult<json::Value> admit_and_run(const BoundRun& run, ForwardJournal& journal, bool prepare) {
  // With prepare the operation is recorded as prepared and the journal's reply is returned with no
  // change applied; otherwise it is admitted and resumed in the same call.
  const ForwardRequest& request = run.bound.request;
  std::vector<std::string> recorded;
  // recorded is filled by admission and consumed by the write computation.
  auto verified = admit_new_operation(run, recorded);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto computed = compute_operation(run, journal, *verified, recorded);
  if (!computed) return std::unexpected(std::move(computed.error()));
  if (prepare) return mapped(forward::prepare_operation(journal, request, computed->context, computed->changes));
  if (auto admitted = mapped(forward::admit_forward_operation(journal, request, computed->context, computed->changes,
                                                              false));
      !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  return resume_operation(resume_of(run), journal);
}

ProviderResult<json::Value> run_forward_configuration(const ProviderDescriptor& descriptor,
                                                      const ForwardCommand& command, bool prepare) {
  // The full binding check runs on every call, including calls that only resume or answer from the
  // journal.
  auto bound = check_forward_binding(descriptor, command);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The scope comes from forward_plan_scope; the binding check already refused any scope the
  // provider does not declare.
  const BoundRun run{.descriptor = descriptor, .command = command, .bound = *bound,
                     .scope = forward_plan_scope(command.plan)};
  auto journal = open_journal(bound->target);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto classified = classify(*journal, bound->request);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // Example: repeating an apply for a completed operation returns the stored outcome without
  // touching the target; prepare on a prepared operation continues it, while prepare on applying
  // or finishing is refused.
  switch (classified->recorded) {
    case RecordedOperation::none:
      return admit_and_run(run, *journal, prepare);
    case RecordedOperation::prepared:
      if (prepare) return mapped(forward::continue_prepared_operation(*journal, bound->request));
      return resume_operation(resume_of(run), *journal);
    case RecordedOperation::applying:
    case RecordedOperation::finishing:
      if (prepare) return std::unexpected(forward_refusal());
      return resume_operation(resume_of(run), *journal);
    case RecordedOperation::completed:
      // A completed operation without a stored outcome is a journal error.
      if (!classified->outcome) return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
      return std::move(*classified->outcome);
    case RecordedOperation::cancelled:
      return std::unexpected(cancelled_refusal());
  }
  // Reached only for a value outside the listed states.
  return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
}

}  // namespace

// Reported with the stale code.
ProviderError cancelled_refusal() {
  return ProviderError::refusal(ProviderErrorCode::stale, "the exact forward configuration operation was cancelled");
}

ProviderResult<json::Value> apply_forward_configuration(const ProviderDescriptor& descriptor,
                                                        const ForwardCommand& command) {
  return run_forward_configuration(descriptor, command, false);
}

ProviderResult<json::Value> prepare_forward_configuration(const ProviderDescriptor& descriptor,
                                                          const ForwardCommand& command) {
  return run_forward_configuration(descriptor, command, true);
}

// The binding is checked in full, so cancelling needs the same plan, target and bundle that were
// bound; no admission or resume step runs.
ProviderResult<json::Value> cancel_forward_configuration(const ProviderDescriptor& descriptor,
                                                         const ForwardCommand& command) {
  auto bound = check_forward_binding(descriptor, command);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto journal = open_journal(bound->target);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return mapped(forward::cancel_forward_operation(*journal, bound->request));
}

// The journal's active admission takes precedence over the named request; with neither, the result
// is empty.
ProviderResult<std::optional<ResolvedForwardOperation>> resolve_forward_operation(
    const ProviderDescriptor& descriptor, const ValidatedTarget& target, const std::optional<ForwardRequest>& named) {
  auto journal = open_journal(target);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto active = mapped(forward::load_active_admission(*journal));
  if (!active) return std::unexpected(std::move(active.error()));
  const std::optional<ForwardRequest>& request = *active ? *active : named;
  if (!request) return std::optional<ResolvedForwardOperation>();
  auto classified = classify(*journal, *request);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // The phase names the state found before resolution, while the outcome is what resolution
  // produced.
  const auto resolved = [&](std::string phase, json::Value outcome) {
    return std::optional(
        ResolvedForwardOperation{.request = *request, .phase = std::move(phase), .outcome = std::move(outcome)});
  };
  switch (classified->recorded) {
    case RecordedOperation::none:
      return std::optional<ResolvedForwardOperation>();
    // A prepared operation is cancelled, not finished.
    case RecordedOperation::prepared: {
      auto cancelled = mapped(forward::cancel_forward_operation(*journal, *request));
      if (!cancelled) return std::unexpected(std::move(cancelled.error()));
      return resolved("prepared", std::move(*cancelled));
    }
    case RecordedOperation::applying:
    // Applying and finishing operations are driven to completion through the same resume path as
    // apply.
    case RecordedOperation::finishing: {
      const bool applying = classified->recorded == RecordedOperation::applying;
      auto finished =
          resume_operation(ResumeRun{.descriptor = descriptor, .target = target, .request = *request}, *journal);
      if (!finished) return std::unexpected(std::move(finished.error()));
      return resolved(applying ? "applying" : "finishing", std::move(*finished));
    }
    case RecordedOperation::completed:
    case RecordedOperation::cancelled:
      // Completed and cancelled operations report their stored outcome; one without it is a
      // journal error.
      if (!classified->outcome) return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
      return resolved(classified->recorded == RecordedOperation::completed ? "completed" : "cancelled",
                      std::move(*classified->outcome));
  }
  return std::unexpected(to_provider_error(forward::new_forward_journal_error()));
}

}  // namespace vss
