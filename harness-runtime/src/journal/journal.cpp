#include "harness_runtime/journal/journal.hpp"

#include <array>
#include <cerrno>
#include <limits>

#include "harness_runtime/backups/whole_file.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr std::array<std::string_view, 2> kPhaseNames = {"prepared", "committed"};

std::string journal_path(const std::string& state_directory) { return join_path(state_directory, kJournalFileName); }

std::unexpected<RuntimeError> recovery(std::string message) {
  return runtime_error(RuntimeErrorKind::recovery_required, std::move(message));
}

constexpr json::Field kFields[] = {
    {"schema_version", true}, {"phase", true},      {"operation_id", true},
    {"operation", true},      {"plan_digest", true}, {"target_precondition_digest", true},
    {"backup_ref", false},    {"target_scope", false},
};

json::ReadResult<Journal> parse_journal(std::string_view bytes) {
  json::Cursor cursor(bytes);
  Journal journal;
  auto read = json::read_record(cursor, {"struct Journal", kFields}, [&](std::size_t field) -> json::ReadStatus {
    if (field == 0) {
      auto number = cursor.read_u32();
      if (!number) return std::unexpected(number.error());
      journal.schema_version = *number;
      return {};
    }
    if (field == 1) {
      auto name = json::read_variant_name(cursor, "string or map");
      if (!name) return std::unexpected(name.error());
      if (*name == kPhaseNames[0]) {
        journal.phase = JournalPhase::prepared;
      } else if (*name == kPhaseNames[1]) {
        journal.phase = JournalPhase::committed;
      } else {
        return std::unexpected(cursor.fail(json::unknown_variant(*name, kPhaseNames)));
      }
      return {};
    }
    if (field >= 6) {
      std::optional<std::string>& slot = field == 6 ? journal.backup_ref : journal.target_scope;
      auto null = cursor.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        slot.reset();
        return {};
      }
      auto text = cursor.read_string();
      if (!text) return std::unexpected(text.error());
      slot = std::move(*text);
      return {};
    }
    auto text = cursor.read_string();
    if (!text) return std::unexpected(text.error());
    std::string Journal::* const targets[] = {&Journal::operation_id, &Journal::operation, &Journal::plan_digest,
                                              &Journal::target_precondition_digest};
    journal.*targets[field - 2] = std::move(*text);
    return {};
  });
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(read.error());
  return journal;
}

}  // namespace

std::string_view display_journal_phase(JournalPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

Result<json::Object> build_journal_json(const Journal& journal) {
  const bool encodable =
      text::is_valid_utf8(journal.operation_id) && text::is_valid_utf8(journal.operation) &&
      text::is_valid_utf8(journal.plan_digest) && text::is_valid_utf8(journal.target_precondition_digest) &&
      (!journal.backup_ref || text::is_valid_utf8(*journal.backup_ref)) &&
      (!journal.target_scope || text::is_valid_utf8(*journal.target_scope));
  if (!encodable) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "cannot encode the journal",
                                        ErrorCause{0, "a text of the journal is not UTF-8"}));
  }
  json::Object object;
  json::insert_json_number(object, "schema_version", journal.schema_version);
  json::insert_json_text(object, "phase", display_journal_phase(journal.phase));
  json::insert_json_text(object, "operation_id", journal.operation_id);
  json::insert_json_text(object, "operation", journal.operation);
  json::insert_json_text(object, "plan_digest", journal.plan_digest);
  json::insert_json_text(object, "target_precondition_digest", journal.target_precondition_digest);
  json::insert_json_optional_text(object, "backup_ref", journal.backup_ref);
  if (journal.target_scope) json::insert_json_text(object, "target_scope", *journal.target_scope);
  return object;
}

Status write_journal(const Journal& journal, const std::string& state_directory) {
  auto object = build_journal_json(journal);
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = json::canonical_json(json::Value(std::move(*object)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_staged(journal_path(state_directory), *bytes);
}

Result<Journal> publish_journal(Journal journal, const std::string& state_directory) {
  // Any entry counts, a directory or a link (dangling or not) included: none
  // of them is this program's to write over.
  if (os::stat_at(os::kWorkingDirectory, journal_path(state_directory), os::Follow::no)) {
    return recovery("a journal is already published; only recovery may resolve it");
  }
  journal.phase = JournalPhase::prepared;
  if (auto written = write_journal(journal, state_directory); !written) return std::unexpected(std::move(written.error()));
  return journal;
}

Result<Journal> commit_journal(Journal journal, const std::string& state_directory) {
  journal.phase = JournalPhase::committed;
  if (auto written = write_journal(journal, state_directory); !written) return std::unexpected(std::move(written.error()));
  return journal;
}

Result<std::optional<Journal>> read_journal(const std::string& state_directory) {
  const std::string path = journal_path(state_directory);
  auto bytes = read_whole_file(path, kJournalMaxBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<Journal>();
    return os::fail_with_os_error(RuntimeErrorKind::recovery_required,
                                  "a journal exists at " + lossy_utf8(path) + " but cannot be read", bytes.error());
  }
  auto journal = parse_journal(*bytes);
  if (!journal) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::recovery_required,
                                        "a journal exists at " + lossy_utf8(path) + " but does not parse",
                                        ErrorCause{0, journal.error().display()}));
  }
  if (journal->schema_version != kJournalSchemaVersion) {
    return recovery("journal schema " + std::to_string(journal->schema_version) + " is not the " +
                    std::to_string(kJournalSchemaVersion) + " this build writes");
  }
  if (journal->backup_ref && !check_backup_reference(*journal->backup_ref)) {
    return recovery("journal backup reference " + *journal->backup_ref + " is not valid");
  }
  return std::optional<Journal>(std::move(*journal));
}

Status clear_journal(const std::string& state_directory) {
  const std::string path = journal_path(state_directory);
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot clear " + lossy_utf8(path),
                                  removed.error());
  }
  return {};
}

Status planning_preflight(const std::string& state_directory, const std::string& transaction_path,
                          const std::vector<std::string>& incomplete_slots) {
  auto journal = read_journal(state_directory);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (*journal) {
    return recovery("operation " + (*journal)->operation_id + " is journaled as " +
                    std::string(display_journal_phase((*journal)->phase)) + "; run recovery before planning");
  }
  if (os::stat_at(os::kWorkingDirectory, transaction_path, os::Follow::no)) {
    return recovery("a transaction directory remains at " + lossy_utf8(transaction_path) +
                    "; run recovery before planning");
  }
  if (!incomplete_slots.empty()) {
    return recovery("backup slot " + lossy_utf8(incomplete_slots.front()) + " is incomplete; run recovery before planning");
  }
  return {};
}

}  // namespace vss
