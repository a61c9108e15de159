/*
 * Keeps a small record in the state directory noting which operation an earlier recover-operation
 * resolved, the backup slot that holds what the target held before it, and optional later slots.
 * read_recovery_capture accepts only the exact shape that write_recovery_capture produces: two or
 * three members, plain texts, valid slot names, and no repeated slot. open_operation_slots gathers
 * every slot that the journal and the record name. unanswered_recovery_capture gives the record
 * only when no journal exists and the record's slot is still in the pool.
 */
#include "harness_runtime/journal/recovery_capture.hpp"

#include <algorithm>
#include <cerrno>

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/backups/whole_file.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Far above the two short texts it holds.
constexpr std::size_t kRecoveryCaptureMaxBytes = 4096;

std::string record_path(const std::string& state_directory) {
  return join_path(state_directory, kRecoveryCaptureFileName);
}

// Builds a state_unavailable error that names the path and carries the text cause with code 0.
std::unexpected<RuntimeError> unreadable(const std::string& path, std::string cause) {
  return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable,
                                      "the recovery record " + lossy_utf8(path) + " cannot be read",
                                      ErrorCause{0, std::move(cause)}));
}

}  // namespace

// A missing file means no record. Every other problem, including bad content, is
// state_unavailable.
Result<std::optional<RecoveryCapture>> read_recovery_capture(const std::string& state_directory) {
  const std::string path = record_path(state_directory);
  auto bytes = read_whole_file(path, kRecoveryCaptureMaxBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<RecoveryCapture>();
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable,
                                  "the recovery record " + lossy_utf8(path) + " cannot be read", bytes.error());
  }
  auto parsed = json::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return unreadable(path, "it is not an object");
  const json::Value* operation = parsed->get("operation_id");
  const json::Value* reference = parsed->get("backup_ref");
  const json::Value* later = parsed->get("later_backup_refs");
  // The member count must be exactly 2 without later_backup_refs and 3 with it, so an unknown
  // member is refused. For example, operation_id, backup_ref and x give a count of 3 while 2 is
  // expected.
  if (parsed->as_object().size() != (later != nullptr ? 3U : 2U)) {
    return unreadable(path, "it holds members other than an operation and its captures");
  }
  // Checked after the count, so an object with two members that are the wrong ones is refused
  // here.
  if (operation == nullptr || !operation->is_string() || reference == nullptr || !reference->is_string()) {
    return unreadable(path, "it does not name an operation and a slot");
  }
  const std::string& operation_id = operation->as_string();
  // The operation id appears in messages, so it must be non-empty, valid UTF-8 and free of control
  // characters.
  if (operation_id.empty() || !text::is_valid_utf8(operation_id) || text::holds_control_character(operation_id)) {
    return unreadable(path, "its operation is not a plain text");
  }
  if (!check_backup_reference(reference->as_string())) return unreadable(path, "its slot is not a slot name");
  RecoveryCapture capture{operation_id, reference->as_string(), {}};
  if (later != nullptr) {
    // The writer leaves this member out when the list is empty, so an empty array here is refused.
    // The list may hold at most kMaxLaterCaptures names.
    if (!later->is_array() || later->as_array().empty() || later->as_array().size() > kMaxLaterCaptures) {
      return unreadable(path, "its later captures are not a short list of slot names");
    }
    for (const json::Value& name : later->as_array()) {
      if (!name.is_string() || !check_backup_reference(name.as_string())) {
        return unreadable(path, "a later capture is not a slot name");
      }
      // A later slot may repeat neither the main slot nor an earlier later slot.
      const bool repeated = name.as_string() == capture.backup_ref ||
                            std::ranges::find(capture.later_backup_refs, name.as_string()) !=
                                capture.later_backup_refs.end();
      if (repeated) return unreadable(path, "it names a slot twice");
      capture.later_backup_refs.push_back(name.as_string());
    }
  }
  return std::optional(std::move(capture));
}

// later_backup_refs is written only when it is non-empty, matching the reader's refusal of an
// empty list.
Status write_recovery_capture(const RecoveryCapture& capture, const std::string& state_directory) {
  json::Object object;
  object.insert("backup_ref", json::Value(capture.backup_ref));
  if (!capture.later_backup_refs.empty()) {
    json::Array later;
    for (const std::string& reference : capture.later_backup_refs) later.emplace_back(reference);
    object.insert("later_backup_refs", json::Value(std::move(later)));
  }
  object.insert("operation_id", json::Value(capture.operation_id));
  auto bytes = json::canonical_json(json::Value(std::move(object)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_staged(record_path(state_directory), *bytes);
}

// A missing record counts as cleared, so repeated calls succeed.
Status clear_recovery_capture(const std::string& state_directory) {
  const std::string path = record_path(state_directory);
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot clear " + lossy_utf8(path),
                                  removed.error());
  }
  return {};
}

// Lists the journal's backup slot first, then the record's main slot, then its later slots.
// Duplicates are kept. Any read failure gives nullopt, because the set of open slots is then
// unknown.
std::optional<std::vector<std::string>> open_operation_slots(const std::string& state_directory) {
  std::vector<std::string> named;
  auto journal = read_journal(state_directory);
  if (!journal) return std::nullopt;
  if (*journal && (*journal)->backup_ref) named.push_back(*(*journal)->backup_ref);
  auto capture = read_recovery_capture(state_directory);
  if (!capture) return std::nullopt;
  if (*capture) {
    named.push_back((*capture)->backup_ref);
    named.insert(named.end(), (*capture)->later_backup_refs.begin(), (*capture)->later_backup_refs.end());
  }
  return named;
}

// An existing journal takes precedence and gives no record. Read errors, and an absent record, are
// passed through unchanged. A record whose main slot has no slot record in the pool also gives
// nothing.
Result<std::optional<RecoveryCapture>> unanswered_recovery_capture(const std::string& state_directory,
                                                                   const std::string& pool) {
  auto journal = read_journal(state_directory);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (*journal) return std::nullopt;
  auto recorded = read_recovery_capture(state_directory);
  if (!recorded || !*recorded) return recorded;
  auto slot = read_slot_record(join_path(pool, (*recorded)->backup_ref));
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return std::nullopt;
  return recorded;
}

// With later slots a and b, the text ends with "kept in a, b". Without later slots, the text ends
// at the main slot.
std::string describe_resolved_capture(const RecoveryCapture& capture) {
  std::string text = "operation " + capture.operation_id +
                     " was resolved by an earlier recover-operation; what the target held before it is kept in " +
                     capture.backup_ref;
  if (capture.later_backup_refs.empty()) return text;
  text += ", what was written into it between runs of recovery is kept in ";
  for (std::size_t i = 0; i < capture.later_backup_refs.size(); ++i) {
    text += (i > 0 ? ", " : "") + capture.later_backup_refs[i];
  }
  return text;
}

}  // namespace vss
