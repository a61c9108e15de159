#include "harness_runtime/journal/recovery_capture.hpp"

#include <cerrno>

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

std::unexpected<RuntimeError> unreadable(const std::string& path, std::string cause) {
  return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable,
                                      "the recovery record " + lossy_utf8(path) + " cannot be read",
                                      ErrorCause{0, std::move(cause)}));
}

}  // namespace

Result<std::optional<RecoveryCapture>> read_recovery_capture(const std::string& state_directory) {
  const std::string path = record_path(state_directory);
  auto bytes = read_whole_file(path, kRecoveryCaptureMaxBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<RecoveryCapture>();
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable,
                                  "the recovery record " + lossy_utf8(path) + " cannot be read", bytes.error());
  }
  auto parsed = json::parse_json(*bytes);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 2) {
    return unreadable(path, "it is not an object of two members");
  }
  const json::Value* operation = parsed->get("operation_id");
  const json::Value* reference = parsed->get("backup_ref");
  if (operation == nullptr || !operation->is_string() || reference == nullptr || !reference->is_string()) {
    return unreadable(path, "it does not name an operation and a slot");
  }
  const std::string& operation_id = operation->as_string();
  if (operation_id.empty() || !text::is_valid_utf8(operation_id) || text::holds_control_character(operation_id)) {
    return unreadable(path, "its operation is not a plain text");
  }
  if (!check_backup_reference(reference->as_string())) return unreadable(path, "its slot is not a slot name");
  return std::optional(RecoveryCapture{operation_id, reference->as_string()});
}

Status write_recovery_capture(const RecoveryCapture& capture, const std::string& state_directory) {
  json::Object object;
  object.insert("backup_ref", json::Value(capture.backup_ref));
  object.insert("operation_id", json::Value(capture.operation_id));
  auto bytes = json::canonical_json(json::Value(std::move(object)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_staged(record_path(state_directory), *bytes);
}

Status clear_recovery_capture(const std::string& state_directory) {
  const std::string path = record_path(state_directory);
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot clear " + lossy_utf8(path),
                                  removed.error());
  }
  return {};
}

std::optional<std::vector<std::string>> open_operation_slots(const std::string& state_directory) {
  std::vector<std::string> named;
  auto journal = read_journal(state_directory);
  if (!journal) return std::nullopt;
  if (*journal && (*journal)->backup_ref) named.push_back(*(*journal)->backup_ref);
  auto capture = read_recovery_capture(state_directory);
  if (!capture) return std::nullopt;
  if (*capture) named.push_back((*capture)->backup_ref);
  return named;
}

}  // namespace vss
