/*
 * Writes the end of a forward operation: it computes the target's identity after the operation's
 * writes, derives the next provider state, encodes the written-fields ledger and the provider
 * state as new files with mode 0600, and builds the "verified" outcome. The two record changes and
 * the outcome go to the journal's finish step together, each change paired with the observation
 * taken before the operation. The request's operation id, plan digest, scope and precondition
 * digest feed both the state and the outcome.
 */
#include "harness_runtime/wire/forward/forward_commit.hpp"

#include <utility>

#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/forward/forward_writes.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/json/writer.hpp"

namespace vss {
namespace {

// Both record files are private to this user, whatever they were before.
constexpr std::uint32_t kRecordFileMode = 0600;

// An absent value becomes JSON null, so the key is still written.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// The state object is written as compact JSON; errors from building the object pass through
// unchanged.
Result<std::string> encode_forward_provider_state(const ProviderState& state) {
  auto object = build_provider_state(state);
  if (!object) return std::unexpected(std::move(object.error()));
  return json::to_compact_json(json::Value(std::move(*object)));
}

// backup_ref is always null, matching the null backup_ref every forward plan is bound to.
forward::ForwardOutcome build_verified_outcome(const ForwardRequest& request,
                                               std::string_view target_identity_digest, const Applied& applied) {
  json::Object object;
  object.append_unique("state", json::Value("verified"));
  object.append_unique("operation", json::Value(request.operation));
  object.append_unique("plan_digest", json::Value(request.plan_digest));
  object.append_unique("expected_target_digest", json::Value(request.target_precondition_digest));
  object.append_unique("target_identity_digest", json::Value(target_identity_digest));
  object.append_unique("backup_ref", json::Value(nullptr));
  object.append_unique("setup_id", optional_text(applied.setup_id));
  return json::Value(std::move(object));
}

ProviderResult<void> commit_forward_configuration(const ProviderDescriptor& descriptor, const ValidatedTarget& target,
                                                  forward::ForwardJournal& journal, const ForwardRequest& request,
                                                  const Context& context,
                                                  const std::optional<std::string>& release_digest) {
  // The identity uses the same manifest builder as admission's precondition check, over the paths
  // this operation wrote plus the preserved entry names.
  auto identity = build_target_manifest(target, context.applied.written_paths, preserved_entry_names(descriptor));
  if (!identity) return std::unexpected(to_provider_error(std::move(identity.error())));
  // The plan's members the provider state records; the binding made the
  // request's operation id and scope the plan's.
  json::Object facts;
  facts.append_unique("operation_id", json::Value(request.operation_id));
  // The release digest is recorded only when the caller passes one.
  if (release_digest) facts.append_unique("provider_release_digest", json::Value(*release_digest));
  const json::Value plan(std::move(facts));
  // The scope is parsed back from its display text; a request without one gives none.
  const TargetScope scope = request.target_scope ? parse_target_scope(*request.target_scope) : TargetScope::none;
  const NextStateContext next{plan, request.plan_digest, scope};
  auto state = next_provider_state(descriptor, target.path, next, request.target_precondition_digest, *identity,
                                   context.applied);
  if (!state) return std::unexpected(std::move(state.error()));

  auto ledger_bytes = encode_written_fields(context.written_fields);
  // A ledger that fails to encode becomes the forward refusal, while a state encoding error keeps
  // its own mapped error.
  if (!ledger_bytes) return std::unexpected(forward_refusal());
  auto ledger = forward::new_file_content(std::move(*ledger_bytes), kRecordFileMode);
  if (!ledger) return std::unexpected(to_provider_error(std::move(ledger.error())));
  auto state_bytes = encode_forward_provider_state(*state);
  if (!state_bytes) return std::unexpected(to_provider_error(std::move(state_bytes.error())));
  auto state_file = forward::new_file_content(std::move(*state_bytes), kRecordFileMode);
  if (!state_file) return std::unexpected(to_provider_error(std::move(state_file.error())));

  // Each change pairs a record's path with its observation from before the operation and its new
  // content; the ledger path comes from forward_ledger_path and the state path from the
  // descriptor.
  const forward::FinalChanges final_changes{
      forward::ForwardChange{
          .path = forward_ledger_path(descriptor), .before = context.ledger_before, .after = std::move(*ledger)},
      forward::ForwardChange{.path = std::string(descriptor.state_file_name),
                             .before = context.state_before,
                             .after = std::move(*state_file)},
  };
  const forward::ForwardOutcome outcome = build_verified_outcome(request, *identity, context.applied);
  // Only the journal's finish step records the final changes and outcome; its failure is mapped
  // and returned.
  if (auto finished = forward::finish_forward_operation(journal, request, final_changes, outcome); !finished) {
    return std::unexpected(to_provider_error(std::move(finished.error())));
  }
  return {};
}

}  // namespace vss
