// The recovery journal journal.json of a target's state directory, which
// brackets a configuration change, and the preflight that blocks planning
// while an interrupted change waits for recovery.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/journal/journal_record.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The record's object, members in declared order; "backup_ref" null when
// absent, "target_scope" left out when absent. Texts that are not UTF-8:
// "cannot encode the journal".
[[nodiscard]] Result<json::Object> build_journal_json(const Journal& journal);

// Writes journal.json (canonical JSON, staged) into the state directory.
[[nodiscard]] Status write_journal(const Journal& journal, const std::string& state_directory);

// Refuses while any entry named journal.json is there; otherwise writes the
// record in phase prepared and returns it.
[[nodiscard]] Result<Journal> publish_journal(Journal journal, const std::string& state_directory);

// Writes the record in phase committed, whatever is there, and returns it.
[[nodiscard]] Result<Journal> commit_journal(Journal journal, const std::string& state_directory);

// The journal, or none when there is no entry. No link is followed on the
// way: one in the journal's place reads as a journal that cannot be read,
// one in the state directory's place is refused with "{} exists but is not a
// plain directory" (invalid_target).
[[nodiscard]] Result<std::optional<Journal>> read_journal(const std::string& state_directory);

// Removes journal.json (a link as itself) and syncs the directory; a missing
// file is success.
[[nodiscard]] Status clear_journal(const std::string& state_directory);

// Whether journal.json is a forward operation's: in phase prepared, naming
// no backup (the plan executor always names the slot it captured), its
// fields as a forward request has them, beside the forward journal's store.
// Such an operation is ended from its forward journal, never restored from
// a backup.
[[nodiscard]] bool is_forward_operation_journal(const Journal& journal, const std::string& state_directory);

// The forward request a forward operation's journal.json records.
[[nodiscard]] forward::Admission forward_request_of(const Journal& journal);

// "operation {id} is a forward {operation}": how the texts about a forward
// operation's journal begin.
[[nodiscard]] std::string name_forward_operation(const Journal& journal);

// "recover-operation --target {target} --json", the target as a person
// types it in a shell: the command that resolves an interrupted operation.
[[nodiscard]] std::string recover_operation_command(std::string_view target);

// What ends an open forward operation of the target, the command last:
// recover-operation finishes one whose effects began and withdraws one only
// prepared.
[[nodiscard]] std::string forward_way_out(std::string_view target);

// Success, or the recovery_required refusal that says why planning waits: a
// journal, then a transaction entry, then the first incomplete slot. Every
// refusal ends with the recover-operation command of the target that holds
// state_directory.
// REQUIRES: incomplete_slots sorted by path (as list_incomplete_slots gives).
[[nodiscard]] Status planning_preflight(const std::string& state_directory, const std::string& transaction_path,
                                        const std::vector<std::string>& incomplete_slots);

}  // namespace vss
