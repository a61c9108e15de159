// The recovery journal journal.json of a target's state directory: one
// record that brackets a change to the target until it is completed and
// cleared. The plan executor and the forward path both write it, so its
// layout is kept here once; each keeps its own rules for reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/json/cursor.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::string_view kJournalFileName = "journal.json";
inline constexpr std::uint32_t kJournalSchemaVersion = 1;

enum class JournalPhase : std::uint8_t { prepared = 0, committed = 1 };

[[nodiscard]] std::string_view display_journal_phase(JournalPhase phase);

struct Journal {
  std::uint32_t schema_version = kJournalSchemaVersion;
  JournalPhase phase = JournalPhase::prepared;
  std::string operation_id;
  std::string operation;
  std::string plan_digest;
  std::string target_precondition_digest;
  std::optional<std::string> backup_ref;    // a BackupRef
  std::optional<std::string> target_scope;  // "project" or "user_root"

  friend bool operator==(const Journal&, const Journal&) = default;
};

// Whether every text of the record is UTF-8, which JSON needs to carry it.
[[nodiscard]] bool journal_texts_are_utf8(const Journal& journal);

// The record's object, members in declared order; "backup_ref" null when
// absent, "target_scope" left out when absent.
// REQUIRES: journal_texts_are_utf8(journal).
[[nodiscard]] json::Object journal_object(const Journal& journal);

// The record in a JSON text; the schema version is returned as found, for
// the reader to judge.
[[nodiscard]] json::ReadResult<Journal> parse_journal(std::string_view bytes);

}  // namespace vss
