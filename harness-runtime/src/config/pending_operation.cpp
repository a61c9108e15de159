#include "harness_runtime/config/pending_operation.hpp"

#include <cerrno>
#include <utility>

#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/wire/forward/forward_apply_line.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss {
namespace {

// Placeholders for what the forward journal does not keep: the plan file,
// the release digest and the bundle file its caller applied it with.
constexpr std::string_view kPlanFileWord = "<its-plan-file>";
constexpr std::string_view kReleaseDigestWord = "<its-release-digest>";
constexpr std::string_view kBundleFileWord = "<its-bundle-file>";
constexpr std::string_view kBundleSizeWord = "<its-bundle-size>";

std::string recorded_or_placeholder(const std::optional<std::string>& value, std::string_view missing) {
  return value ? text::shell_word(*value) : std::string(missing);
}

std::string open_operation_apply_line(const ManagedTarget& managed, const forward::ActiveOperation& operation) {
  ForwardApplyWords words{.target = text::shell_word(lossy_utf8(managed.target.path)),
                          .plan = std::string(kPlanFileWord),
                          .plan_digest = text::shell_word(operation.admission.plan_digest),
                          .provider_release_digest = std::string(kReleaseDigestWord),
                          .bundle = std::nullopt};
  if (operation.admission.operation != "remove") {
    words.bundle = ForwardApplyWords::Bundle{
        .bundle = std::string(kBundleFileWord),
        .bundle_format = recorded_or_placeholder(operation.bundle_format, "<its-bundle-format>"),
        .bundle_digest = recorded_or_placeholder(operation.bundle_digest, "<its-bundle-digest>"),
        .artifact_digest = recorded_or_placeholder(operation.artifact_digest, "<its-artifact-digest>"),
        .bundle_size = std::string(kBundleSizeWord)};
  }
  return forward_apply_line(words);
}

// Said as a forward refusal says its way out, with the placeholders named.
std::string describe_open_forward_operation(const ManagedTarget& managed, const forward::ActiveOperation& operation) {
  const std::string line = open_operation_apply_line(managed, operation);
  const bool prepared = operation.phase == "prepared";
  std::string text = name_forward_operation(journal_of_forward_operation(operation)) +
                     (prepared ? " that was prepared and not applied" : " that has not finished") +
                     "; it is finished by: " + line;
  if (prepared) text += "; while it is only prepared, it is withdrawn by: " + line + " --cancel";
  return text + "; the words in <> are the plan file, the release digest and the bundle its caller applied it with";
}

}  // namespace

Journal journal_of_forward_operation(const forward::ActiveOperation& operation) {
  Journal journal;
  journal.phase = JournalPhase::prepared;
  journal.operation_id = operation.admission.operation_id;
  journal.operation = operation.admission.operation;
  journal.plan_digest = operation.admission.plan_digest;
  journal.target_precondition_digest = operation.admission.target_precondition_digest;
  journal.target_scope = operation.admission.target_scope;
  return journal;
}

ProviderResult<std::optional<forward::ActiveOperation>> open_forward_operation(const ManagedTarget& managed) {
  const std::string where = lossy_utf8(join_path(managed.state_directory, forward::kForwardStoreDirectory));
  const auto unreadable = [&where](const std::string& why) {
    return refusal(ProviderErrorCode::recovery_required,
                   "the forward journal at " + where + " cannot be read: " + why +
                       "; a forward operation may be unfinished there, and it is finished by running its "
                       "apply-operation again with its plan");
  };
  auto target = os::open_directory(os::kWorkingDirectory, managed.target.path, os::DirectoryHandle::path_only,
                                   os::Follow::no);
  if (!target) return unreadable(describe_os_error(target.error()));
  auto state = os::open_directory(target->get(), managed.target.state_dir_name, os::DirectoryHandle::readable,
                                  os::Follow::no);
  if (!state) {
    if (state.error() == ENOENT) return std::optional<forward::ActiveOperation>();
    return unreadable(describe_os_error(state.error()));
  }
  auto active = forward::read_active_operation(state->get());
  if (!active) return unreadable(active.error().message);
  return std::move(*active);
}

ProviderResult<std::optional<std::string>> pending_operation(const ManagedTarget& managed) {
  auto incomplete = list_incomplete_slots(managed.pool);
  if (!incomplete) return std::unexpected(to_provider_error(std::move(incomplete.error())));
  auto preflight = planning_preflight(managed.state_directory,
                                      join_path(managed.state_directory, kTransactionDirectoryName), *incomplete);
  if (!preflight) {
    if (preflight.error().kind != RuntimeErrorKind::recovery_required) {
      return std::unexpected(to_provider_error(std::move(preflight.error())));
    }
    return std::optional<std::string>(std::move(preflight.error().message));
  }
  // An apply killed after its row was admitted and before journal.json was
  // published leaves only the row.
  auto forward = open_forward_operation(managed);
  if (!forward) return std::optional<std::string>(std::move(forward.error().message));
  if (!*forward) return std::optional<std::string>();
  return std::optional<std::string>(describe_open_forward_operation(managed, **forward));
}

}  // namespace vss
