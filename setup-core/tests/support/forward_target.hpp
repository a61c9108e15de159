// A target directory for tests of the forward journal: its files, requests
// and planned changes, and a driver that runs one request to its end the way
// forward configuration does, so that a crash anywhere can be resumed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/fs/target.hpp"

namespace vss::testing {

inline constexpr const char* kStateDir = ".vexlor-setup-system";

// Every non-directory entry below root, relative path to "mode N: bytes";
// the journal database's own directory is left out.
using FileMap = std::map<std::string, std::string>;
[[nodiscard]] FileMap files_below(const std::string& root);

// A request with the given id and digests of repeated hex digits.
[[nodiscard]] forward::Admission request_for(const std::string& id, char plan = 'a');

// The validated target at path (which must exist).
[[nodiscard]] ValidatedTarget target_at(const std::string& path);

[[nodiscard]] Result<forward::ForwardJournal> open_journal(const std::string& target_path);

// A change of path beneath the target planned from what is there now.
[[nodiscard]] forward::ForwardChange plan_change(const std::string& target_path, const std::string& path,
                                                 std::optional<forward::FileContent> after);

// Runs the request as forward configuration would: admit (one step) when
// new, apply, finish with the two final changes planned from what is there
// at that moment, apply again and close; a resumed request goes on from its
// phase. Answers the final outcome.
[[nodiscard]] Result<forward::ForwardOutcome> run_to_end(forward::ForwardJournal& journal,
                                                        const forward::Admission& request,
                                                        const std::vector<forward::ForwardChange>& changes);

// The outcome run_to_end records.
[[nodiscard]] forward::ForwardOutcome final_outcome(const forward::Admission& request);

// The two final files' after contents run_to_end writes.
[[nodiscard]] std::string final_ledger_bytes(const forward::Admission& request);
[[nodiscard]] std::string final_state_bytes(const forward::Admission& request);

}  // namespace vss::testing
