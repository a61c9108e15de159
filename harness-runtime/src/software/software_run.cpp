#include "harness_runtime/software/software_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "harness_runtime/software/pinned_version.hpp"
#include "harness_runtime/software/platform_build.hpp"
#include "harness_runtime/software/software_admission.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/operation_id.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/folder_replaced.hpp"
#include "setup_core/software/prefix/linked_folder.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/store/bin_made_again.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_execution.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/software/store/stage_entries.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/printed_line.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

std::unexpected<ProviderError> store_refusal() {
  return std::unexpected(to_provider_error(store::software_store_error()));
}
std::unexpected<ProviderError> store_refusal(int os_error) {
  return std::unexpected(to_provider_error(software_store_error_from_os(os_error)));
}
std::unexpected<ProviderError> refused(RuntimeError error) {
  return std::unexpected(to_provider_error(store::with_system_cause(std::move(error))));
}

// A cancellation refused because the operation has begun (or its prefix
// cannot show that it has not): the refusal names the one way that ends it.
RuntimeError begun_operation_error(RuntimeError error, const std::string& operation_id) {
  text::append_clause(error.message, "the software operation " + operation_id +
                                         " may have begun, so it cannot be cancelled: applying this same plan "
                                         "again without --cancel finishes it");
  return error;
}

// A cancellation of a request that has already finished: the store's
// refusal, saying that the operation ended and nothing is left to cancel.
RuntimeError finished_operation_error(const std::string& operation_id, const std::string& version,
                                      const Outcome& outcome) {
  const std::string ended = std::holds_alternative<OutcomeInstalled>(outcome) ? "installed " + version
                            : std::get<OutcomeRemoved>(outcome).removed       ? "removed " + version
                                                                              : "found no " + version + " to remove";
  return RuntimeError(RuntimeErrorKind::recovery_required,
                      std::string(store::kSoftwareStoreMessage) + "; the software operation " + operation_id +
                          " has finished (it " + ended +
                          "), so nothing of it is pending and there is nothing to cancel; nothing was changed");
}

IntentKind intent_kind(OperationKind operation) {
  switch (operation) {
    case OperationKind::software_update: return IntentKind::update;
    case OperationKind::software_remove: return IntentKind::remove;
    default: return IntentKind::install;
  }
}

OperationPin operation_pin(const SoftwarePin& pin) {
  return OperationPin{std::string(pin.program), std::string(pin.version),
                      std::string(platform_build_member(pin, build_platform_os, build_platform_arch))};
}

ArtifactRow artifact_row(const PinnedArtifact& build) {
  ArtifactKind kind = ArtifactKind::tar_gz;
  if (build.kind == vss::ArtifactKind::executable) kind = ArtifactKind::bare_executable;
  if (build.kind == vss::ArtifactKind::zip) kind = ArtifactKind::zip;
  return ArtifactRow{std::string(build.sha256), std::string(build.member), build.byte_length, kind};
}

bool same_intent(const Intent& a, const Intent& b) {
  return same_operation_ref(a.binding, b.binding) && a.command == b.command && a.version == b.version &&
         a.kind == b.kind;
}

// The observation made before the lock: only a finished row is acted on by
// itself; every other conclusion is reached again under the lock.
struct Observation {
  std::optional<RequestState> state;  // none: the reading failed
};

// A failed system call met under the lock before execution: the refusal
// says so with the system's words, that this run changed nothing of the
// software, and that the same plan takes the request up (an admission it
// reached is resumed, one it did not is made again).
std::unexpected<ProviderError> not_yet_run(RuntimeError error) {
  const bool system_call = error.source && error.source->os_error != 0;
  ProviderError refusal = to_provider_error(store::with_system_cause(std::move(error)));
  if (system_call) {
    text::append_clause(refusal.message, "this run changed no software in the prefix: applying this same plan again "
                                         "once that failure is mended takes the request up where it stands");
  }
  return std::unexpected(std::move(refusal));
}

// Steps 5.1 to 5.3: the allocation of a prefix that does not exist.
ProviderResult<PrefixAllocation> allocate_prefix(const std::string& prefix) {
  const std::optional<std::string> parent = parent_path(prefix);
  const std::optional<std::string> leaf = file_name(prefix);
  if (!prefix.starts_with('/') || !parent || !leaf || !text::is_valid_utf8(*leaf) ||
      !is_single_component_name(*leaf)) {
    RuntimeError error = store::software_store_error();
    error.message += "; " + lossy_utf8(prefix) +
                     " is not there, and a prefix an install makes must be an absolute path whose last name is one "
                     "name in UTF-8; nothing was written. Name such a folder with --prefix";
    return refused(std::move(error));
  }
  auto handle = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!handle) return refused(software_store_error_from_os(handle.error(), lossy_utf8(*parent)));
  auto identity = read_handle_identity(handle->get());
  if (!identity) return refused(std::move(identity.error()));
  const std::string stage = prefix_marker_name(*leaf);
  return PrefixAllocation{prefix, join_path(*parent, stage), Allocation{*identity, *leaf, stage},
                          std::move(*handle)};
}

Observation observe_existing_prefix(const std::string& prefix, const Intent& intent) {
  auto handle = open_prefix_if_present(prefix);
  if (!handle) return {};
  if (!*handle) return Observation{RequestState{}};
  auto loaded = load_software_operation((*handle)->get(), intent.binding);
  if (!loaded) return {};
  if (!*loaded) return Observation{RequestState{}};
  const IntentRecord& record = (*loaded)->intent;
  auto identity = read_handle_identity((*handle)->get());
  if (!same_intent(record.intent, intent) || !identity || *identity != record.root_identity) return {};
  if (record.allocation && !check_allocation_binding(*record.allocation, prefix)) return {};
  if ((*loaded)->outcome) return Observation{RequestState{RequestState::Phase::finished, (*loaded)->outcome}};
  return Observation{RequestState{RequestState::Phase::active, std::nullopt}};
}

// The stage this run made beside an absent prefix, gone before it could be
// held: nothing of the software was written, and the same plan makes it anew.
RuntimeError stage_gone_error(const PrefixAllocation& allocation) {
  RuntimeError error = store::software_store_error();
  error.message += "; " + lossy_utf8(allocation.stage_path) +
                   ", which this install made beside the prefix, was removed before it could be held; nothing of "
                   "the software was written: applying this same plan again makes it anew";
  return error;
}

// The stage beside an absent prefix, created private when missing, and its
// writer lock.
ProviderResult<PrefixWriterLock> lock_allocated_stage(const PrefixAllocation& allocation) {
  auto present = open_allocated_stage(allocation);
  if (!present) return refused(std::move(present.error()));
  present->reset();
  auto made = os::make_directory_at(allocation.parent.get(), allocation.allocation.stage, kStageDirectoryMode);
  if (!made && made.error() != EEXIST) {
    return refused(software_store_error_from_os(made.error(), lossy_utf8(allocation.stage_path)));
  }
  if (made) {
    // The umask may have narrowed the mode; the stage is private, exactly.
    auto stage = open_child_directory(allocation.parent.get(), allocation.allocation.stage);
    if (!stage) return refused(std::move(stage.error()));
    if (!*stage) return refused(stage_gone_error(allocation));
    if (auto moded = os::change_mode_fd((*stage)->get(), kStageDirectoryMode); !moded) return store_refusal(moded.error());
    if (auto s = sync_directory_handle(allocation.parent.get()); !s) return refused(std::move(s.error()));
  }
  auto checked = open_allocated_stage(allocation);
  if (!checked) return refused(std::move(checked.error()));
  if (!*checked) return refused(stage_gone_error(allocation));
  checked->reset();
  auto lock = open_software_metadata_dir(allocation.stage_path);
  if (!lock) return refused(std::move(lock.error()));
  return std::move(*lock);
}

// The run's state: the lock it holds and what it verified.
struct Run {
  const SoftwareApplyRequest& request;
  const std::vector<std::string>& paths;
  const SoftwarePlanContext& context;
  const std::string& prefix;
  SoftwarePin pin;
  Intent intent;
  std::optional<CheckedArtifact> artifact;
  bool artifact_checked = false;
};

ProviderResult<void> check_artifacts_once(Run& run) {
  if (run.artifact_checked) return {};
  auto checked = check_software_artifacts(run.pin, run.request, run.paths);
  if (!checked) return std::unexpected(std::move(checked.error()));
  run.artifact = std::move(*checked);
  run.artifact_checked = true;
  return {};
}

ProviderResult<void> admit_before_lock(Run& run) {
  if (auto target = admit_software_target(run.context); !target) return target;
  if (auto checked = check_artifacts_once(run); !checked) return checked;
  return admit_software_prefix(run.prefix, run.request.expected_software_digest);
}

// Step 9 for a request not recorded yet: the admissions again, then the
// admission into the prefix (or into the stage).
ProviderResult<void> admit_under_lock(Run& run, const PrefixWriterLock& lock,
                                      const std::optional<PrefixAllocation>& allocation) {
  if (auto target = admit_software_target(run.context); !target) return target;
  if (auto prefix = admit_software_prefix(run.prefix, run.request.expected_software_digest); !prefix) return prefix;
  if (auto checked = check_artifacts_once(run); !checked) return checked;
  if (run.request.operation == OperationKind::software_update &&
      inspect_software_prefix(run.prefix, std::string(run.pin.program)).versions.empty()) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "there is no installed software to update; use software_install");
  }
  const OperationPin pin = operation_pin(run.pin);
  Status admitted = allocation ? admit_into_allocated_prefix(*allocation, lock, run.intent, pin)
                               : admit_operation_request(lock, run.intent, pin, run.request.expected_software_digest,
                                                         std::nullopt);
  if (!admitted) return not_yet_run(std::move(admitted.error()));
  return {};
}

// Step 11: execution under the lock of the final prefix.
ProviderResult<Outcome> execute(Run& run, const PrefixWriterLock& lock) {
  // Only an installation whose tree was taken away once the switch to it
  // began needs the artifact while it resumes; the artifact's own refusal
  // is answered as it stands.
  std::optional<ProviderError> artifact_refusal;
  const PutTreeAnew anew = [&](Installation& installation) -> Status {
    if (auto checked = check_artifacts_once(run); !checked) {
      artifact_refusal = checked.error();
      return runtime_error(RuntimeErrorKind::state_unavailable, checked.error().message);
    }
    if (!run.artifact) return std::unexpected(store::software_store_error());
    const ArtifactRow row = artifact_row(*run.artifact->build);
    Status placed = put_version_anew(installation, row, std::move(run.artifact->artifact));
    run.artifact.reset();
    return placed;
  };
  // A stage the installation had begun to fill is gone back over only as far
  // as the artifact's own entries reach.
  const OwnStagePaths own = [&](const std::string& stage_path) -> Result<StagePaths> {
    if (auto checked = check_artifacts_once(run); !checked) {
      artifact_refusal = checked.error();
      return runtime_error(RuntimeErrorKind::state_unavailable, checked.error().message);
    }
    if (!run.artifact) return std::unexpected(store::software_store_error());
    return artifact_stage_paths(artifact_row(*run.artifact->build), run.artifact->artifact, stage_path,
                                run.intent.command);
  };
  auto state = execute_software_operation(lock, run.intent, &anew, &own);
  if (!state && artifact_refusal) return std::unexpected(std::move(*artifact_refusal));
  if (!state) return refused(std::move(state.error()));
  if (state->phase == RequestState::Phase::finished) return *state->outcome;
  const OperationPin pin = operation_pin(run.pin);
  if (run.request.operation == OperationKind::software_remove) {
    auto outcome = run_removal(lock, run.intent, pin);
    if (!outcome) return refused(std::move(outcome.error()));
    return *outcome;
  }
  if (auto checked = check_artifacts_once(run); !checked) return std::unexpected(std::move(checked.error()));
  if (!run.artifact) return store_refusal();
  const ArtifactRow row = artifact_row(*run.artifact->build);
  auto outcome = verify_and_install_artifact(lock, run.intent, pin, row, std::move(run.artifact->artifact));
  run.artifact.reset();
  if (!outcome) return refused(std::move(outcome.error()));
  return *outcome;
}

// What a refusal asks to be gone before the same plan runs again, said
// after the refusal has named it once: the line it printed, a failed system
// call, or the difference it named. Nothing for the bare inconsistency of the
// records, which names no cause.
std::optional<std::string> cause_to_clear(std::string_view message) {
  if (message == store::kSoftwareStoreMessage) return std::nullopt;
  if (text::last_line_prints_command(message)) return "once the line above has run";
  const std::string_view lead = store::kSoftwareSystemCallMessage.substr(0, store::kSoftwareSystemCallMessage.find(':'));
  if (message.starts_with(lead)) return "once that failure is mended";
  return "once that is undone";
}

// The refusal of a request that stays admitted: what finishes it, and which
// cause must go first when it has one.
ProviderError say_pending(const Run& run, ProviderError error) {
  const std::optional<std::string> cause = cause_to_clear(error.message);
  text::append_clause(error.message, "the software operation " + run.intent.binding.id +
                                         " stays pending: applying this same plan again " +
                                         (cause ? *cause + " finishes it" : std::string("retries it")));
  return error;
}

// How long the plan command a refusal prints keeps working.
constexpr std::chrono::hours kReplanWindow{24};

// The plan-operation that plans the run's request anew, with an operation id
// of its own: a line that runs as printed.
std::string replan_command(const Run& run) {
  using text::shell_word;
  const json::Value* release = run.context.plan.get("provider_release_digest");
  const json::Value* target_digest = run.context.plan.get("expected_target_digest");
  const auto text_of = [](const json::Value* member) {
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
  };
  return "plan-operation --target " + shell_word(lossy_utf8(run.context.target)) + " --json --operation " +
         std::string(display_operation_kind(run.request.operation)) + " --provider-release-digest " +
         shell_word(text_of(release)) + " --operation-id " + new_operation_id(text_of(target_digest)) +
         " --expires-at " + compute_plan_expiry(std::chrono::system_clock::now() + kReplanWindow) + " --prefix " +
         shell_word(lossy_utf8(run.prefix)) + " --software-version " + shell_word(run.request.software_version);
}

// The refusal of a request that was withdrawn: nothing of it stands, and
// either the same plan still fits the prefix, or a new plan is made.
void say_withdrawn(const Run& run, ProviderError& error) {
  const std::string prefix = lossy_utf8(run.prefix);
  const std::string cause = cause_to_clear(error.message).value_or("once that is undone");
  std::string clause = "the software operation " + run.intent.binding.id + " was withdrawn and changed nothing";
  auto digest = software_prefix_identity(run.prefix, kPrefixControlName);
  if (digest && *digest == run.request.expected_software_digest) {
    text::append_clause(error.message, clause + " in " + prefix + ": applying this same plan again " + cause +
                                           " retries it");
    return;
  }
  clause += ", but " + prefix + " is no longer as this plan found it";
  if (run.request.operation == OperationKind::software_install) {
    clause += " (an install into a prefix that was not there leaves the folder it made)";
  }
  text::append_clause(error.message, clause + ", so " + cause + " make a new plan and apply that: " + replan_command(run));
}

// A refusal once the request was admitted. A request none of whose effects
// began is withdrawn: it blocks nothing, and the refusal says whether the
// same plan or a new one runs it. One whose effects began stays pending, and
// the refusal says what finishes it, naming the cause that must go first
// when it has one.
std::unexpected<ProviderError> settle_refusal(Run& run, const PrefixWriterLock& lock, ProviderError error) {
  // A stage is gone back over only as far as the artifact's own entries
  // reach, as the resume would, the artifact checked now when the refusal
  // came first. Without it, a stage that holds anything is left as it
  // stands, and the operation pending with it: only a run that holds the
  // artifact tells what the extraction wrote from what a person put there.
  // A run that consumed the artifact in its own extraction goes back over
  // what it wrote.
  const bool consumed = run.artifact_checked && !run.artifact;
  if (!consumed) static_cast<void>(check_artifacts_once(run));
  const OwnStagePaths own = [&](const std::string& stage_path) -> Result<StagePaths> {
    if (!run.artifact) {
      return runtime_error(RuntimeErrorKind::state_unavailable,
                           stage_path + " holds what an extraction wrote, which only a run that holds the verified "
                                        "artifact tells from anything else put there; nothing was changed");
    }
    return artifact_stage_paths(artifact_row(*run.artifact->build), run.artifact->artifact, stage_path,
                                run.intent.command);
  };
  auto withdrawn = withdraw_unstarted_operation(lock, run.intent, consumed ? nullptr : &own);
  if (withdrawn && *withdrawn == Withdrawal::withdrawn) say_withdrawn(run, error);
  if (withdrawn && *withdrawn == Withdrawal::nothing_active) {
    // It closed before the failure came (a sync after its last record).
    text::append_clause(error.message, "the software operation " + run.intent.binding.id +
                                           " holds nothing pending: applying this same plan again answers what it "
                                           "did");
  }
  if (withdrawn && *withdrawn != Withdrawal::left_pending) return std::unexpected(std::move(error));
  return std::unexpected(say_pending(run, std::move(error)));
}

// An install into a prefix that was not there, stopped once it had made the
// folder, whose folder was then moved and a link to it left at the planned
// path: the plan's path resolves to the folder, which the install recorded
// under the planned name. Refused naming the link, with the line that puts
// the folder back, after which the same apply finishes. The link is read,
// never followed here. Requires the prefix's writer lock (a store write cut
// short is played back first).
Status refuse_prefix_moved_behind_link(const Run& run, const PrefixWriterLock& lock) {
  const json::Value* member = run.context.plan.get("software_prefix");
  if (member == nullptr || !member->is_string()) return {};
  const std::string& planned = member->as_string();
  const std::string& prefix = lock.prefix;
  const std::optional<std::string> leaf = file_name(planned);
  const std::optional<std::string> parent = parent_path(planned);
  if (planned == prefix || !leaf || !parent) return {};
  auto standing = os::stat_at(os::kWorkingDirectory, planned, os::Follow::no);
  if (!standing || !S_ISLNK(standing->st_mode)) return {};
  auto handle = open_directory_path(prefix);
  if (!handle) return {};
  if (auto settled = settle_software_store(handle->get()); !settled) return {};
  auto loaded = load_software_operation(handle->get(), run.intent.binding);
  if (!loaded || !*loaded || !(*loaded)->intent.allocation || (*loaded)->intent.allocation->leaf != *leaf) return {};
  auto above = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!above) return {};
  auto text = os::read_link_at(above->get(), *leaf);
  if (!text) return std::unexpected(software_store_error_from_os(text.error(), planned));
  const std::string state = (*loaded)->outcome ? "it finished there" : "it stays pending";
  return runtime_error(RuntimeErrorKind::recovery_required,
                       lossy_utf8(planned) + " is a symbolic link to " + text::shell_word(lossy_utf8(*text)) +
                           ", where the install of this plan made the prefix as a folder, which is now " +
                           lossy_utf8(prefix) + "; nothing was written and " + state +
                           ". Put the folder back in its place, then apply this same plan again, which goes on: " +
                           put_folder_back_line(lossy_utf8(planned), lossy_utf8(prefix)));
}

// bin or the operation's version tree made a link, or replaced by a file
// (or another entry that is not a folder), since a run looked at them:
// named with the line that puts the folder back or moves the entry aside,
// before any step meets it as a failed call.
// An operation not yet recorded was planned with the entry standing there:
// once it is moved aside, a new plan goes on.
Status refuse_linked_own_folders(const Run& run, const PrefixWriterLock& lock, bool recorded) {
  auto prefix = open_directory_path(lock.prefix);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  return refuse_replaced_folders(prefix->get(), lock.prefix, run.pin.program, {"bin", std::string(run.pin.version)},
                                 recorded ? kSameCommandGoesOn : "after which this operation, planned again, goes on");
}

// Steps 8 to 11 under the lock; the lock held at the end is released when
// this returns, on every path.
ProviderResult<Outcome> run_locked(Run& run, std::optional<PrefixAllocation>& allocation) {
  std::optional<PrefixWriterLock> lock;
  if (allocation) {
    auto stage = lock_allocated_stage(*allocation);
    if (!stage) return std::unexpected(std::move(stage.error()));
    lock = std::move(*stage);
  } else {
    auto taken = open_software_metadata_dir(run.prefix);
    if (!taken) return not_yet_run(std::move(taken.error()));
    lock = std::move(*taken);
    if (auto moved = refuse_prefix_moved_behind_link(run, *lock); !moved) return refused(std::move(moved.error()));
  }
  auto state = read_operation_state(*lock, run.intent);
  if (!state) return not_yet_run(std::move(state.error()));
  if (state->phase == RequestState::Phase::finished) return *state->outcome;
  if (!allocation) {
    // Met before admission, a link names itself with nothing recorded; met
    // on resume, the operation stays as it stands.
    if (auto linked =
            refuse_linked_own_folders(run, *lock, state->phase != RequestState::Phase::not_recorded);
        !linked) {
      if (state->phase == RequestState::Phase::not_recorded) return refused(std::move(linked.error()));
      return settle_refusal(run, *lock, refused(std::move(linked.error())).error());
    }
    // bin deleted since the operation began is made again before its
    // records are read.
    if (state->phase == RequestState::Phase::active) {
      if (auto made = make_deleted_bin_again(lock->prefix, std::string(run.pin.program)); !made) {
        return std::unexpected(say_pending(run, refused(std::move(made.error())).error()));
      }
    }
  }
  if (state->phase == RequestState::Phase::not_recorded) {
    // The stage's store is settled now: what it holds of another operation
    // is committed, and refused naming that operation.
    if (allocation) {
      if (auto idle = check_allocated_stage_idle(*allocation, run.intent.binding); !idle) {
        return refused(std::move(idle.error()));
      }
    }
    if (auto admitted = admit_under_lock(run, *lock, allocation); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (allocation) {
    std::optional<PrefixWriterLock> given = std::move(lock);
    lock.reset();
    // The request is admitted in the stage by now, whatever stopped it.
    auto published = publish_allocated_prefix(*allocation, std::move(*given), run.intent);
    if (!published) return std::unexpected(say_pending(run, refused(std::move(published.error())).error()));
    lock = std::move(*published);
    allocation.reset();
  }
  auto outcome = execute(run, *lock);
  if (!outcome) return settle_refusal(run, *lock, std::move(outcome.error()));
  return outcome;
}

}  // namespace

ProviderResult<json::Value> run_software_operation(const std::string& prefix, const SoftwareApplyRequest& request,
                                                   const std::vector<std::string>& artifact_paths,
                                                   const SoftwarePlanContext& context) {
  auto pin = check_pinned_version(context.descriptor.software_pins, request.software_version);
  if (!pin) return std::unexpected(std::move(pin.error()));
  Run run{request, artifact_paths, context, prefix, *pin, {}, std::nullopt, false};
  if (request.operation == OperationKind::software_remove) {
    if (auto checked = check_artifacts_once(run); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto intent = make_operation_intent(OperationRef{request.operation_id, request.plan_digest}, pin->program,
                                      pin->version, intent_kind(request.operation));
  if (!intent) return refused(std::move(intent.error()));
  run.intent = std::move(*intent);

  std::optional<PrefixAllocation> allocation;
  Observation observed;
  auto probe = os::stat_at(os::kWorkingDirectory, prefix, os::Follow::no);
  if (!probe && probe.error() == ENOENT) {
    auto allocated = allocate_prefix(prefix);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    allocation = std::move(*allocated);
    if (auto pending = check_allocation_pending(*allocation); !pending) return refused(std::move(pending.error()));
    if (auto idle = check_allocated_stage_idle(*allocation, run.intent.binding); !idle) {
      return refused(std::move(idle.error()));
    }
    auto found = find_operation_in_stage(*allocation, run.intent);
    if (found) {
      observed.state = RequestState{*found ? RequestState::Phase::active : RequestState::Phase::not_recorded,
                                    std::nullopt};
    }
  } else {
    observed = observe_existing_prefix(prefix, run.intent);
  }

  std::optional<Outcome> outcome;
  if (observed.state && observed.state->phase == RequestState::Phase::finished) {
    outcome = observed.state->outcome;
  } else {
    if (observed.state && observed.state->phase == RequestState::Phase::not_recorded) {
      if (auto admitted = admit_before_lock(run); !admitted) return std::unexpected(std::move(admitted.error()));
    }
    auto locked = run_locked(run, allocation);
    if (!locked) return std::unexpected(std::move(locked.error()));
    outcome = std::move(*locked);
  }
  return check_software_cancelled(prefix, run.pin, request.operation, *outcome);
}

ProviderResult<json::Value> cancel_software_operation(const std::string& prefix, const SoftwareApplyRequest& request,
                                                      std::size_t artifact_count) {
  // A prefix that is not there may have beside it the stage of an install
  // that stopped before publishing it: whatever this plan is, the refusal
  // then names that install and the apply that finishes it.
  if (auto present = open_prefix_if_present(prefix); present && !*present) {
    if (auto s = check_stage_beside_absent_prefix(prefix, std::nullopt); !s) return refused(std::move(s.error()));
  }
  if (request.operation != OperationKind::software_update && request.operation != OperationKind::software_remove) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "software cancellation requires an exact update or removal plan");
  }
  if (artifact_count != 0) {
    return refusal(ProviderErrorCode::unsupported_operation, "software cancellation takes no downloaded artifact");
  }
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto pin = check_pinned_version(descriptor.software_pins, request.software_version);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto intent = make_operation_intent(OperationRef{request.operation_id, request.plan_digest}, pin->program,
                                      pin->version, intent_kind(request.operation));
  if (!intent) return refused(std::move(intent.error()));
  auto lock = open_software_metadata_dir(prefix);
  if (!lock) return refused(std::move(lock.error()));
  if (auto state = read_operation_state(*lock, *intent); !state) return refused(std::move(state.error()));
  auto handle = open_directory_path(lock->prefix);
  if (!handle) return refused(std::move(handle.error()));
  auto loaded = load_locked_operation(*lock, *intent);
  if (!loaded) return refused(std::move(loaded.error()));
  if (!*loaded) {
    auto record = operation_scope(handle->get(), *intent, operation_pin(*pin), std::nullopt);
    if (!record) return refused(std::move(record.error()));
    if (auto s = recheck_locked_prefix(*lock); !s) return refused(std::move(s.error()));
    if (auto s = record_cancelled_operation(handle->get(), *record); !s) return refused(std::move(s.error()));
  } else {
    const SoftwareOperation& operation = **loaded;
    if (operation.intent.control != kPrefixControlName || operation.intent.allocation) return store_refusal();
    if (!operation.outcome) {
      // A folder of its own made a link is named with the line that puts
      // it back before anything is said of what the operation began.
      if (auto s = refuse_replaced_folders(handle->get(), lock->prefix, pin->program, {"bin", std::string(pin->version)});
          !s) {
        return refused(begun_operation_error(std::move(s.error()), request.operation_id));
      }
      if (auto s = check_withdrawable(operation.intent, *lock); !s) {
        return refused(begun_operation_error(std::move(s.error()), request.operation_id));
      }
      if (operation.intent.bin_was_absent) {
        auto bin = open_child_directory(handle->get(), "bin");
        if (!bin) return refused(std::move(bin.error()));
        if (*bin) {
          RuntimeError made = store::software_store_error();
          made.message += "; " + lossy_utf8(lock->prefix) + "/bin stands where this operation found none";
          return refused(begun_operation_error(std::move(made), request.operation_id));
        }
      }
      if (auto s = finish_software_operation(handle->get(), intent->binding, std::nullopt, OutcomeCancelled{}); !s) {
        return refused(std::move(s.error()));
      }
    } else if (!std::holds_alternative<OutcomeCancelled>(*operation.outcome)) {
      return refused(finished_operation_error(request.operation_id, std::string(pin->version), *operation.outcome));
    }
  }
  json::Object reply;
  reply.insert("state", json::Value("cancelled"));
  reply.insert("operation", json::Value(display_operation_kind(request.operation)));
  reply.insert("operation_id", json::Value(request.operation_id));
  reply.insert("command", json::Value(pin->program));
  reply.insert("version", json::Value(pin->version));
  reply.insert("software_changed", json::Value(false));
  reply.insert("expected_software_digest", json::Value(request.expected_software_digest));
  return json::Value(std::move(reply));
}

}  // namespace vss::software
