// Execution of an admitted software operation: every step re-reads the
// recorded operation, compares it with the request and checks the paths it
// acts on against its records before it acts, so that the same request run
// again after a crash resumes exactly the recorded work, and run again
// after it finished answers its recorded outcome.
// REQUIRES: the caller holds the prefix writer lock of `lock.prefix`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/operation_admission.hpp"
#include "setup_core/software/store/pending_installation.hpp"
#include "setup_core/software/store/prefix_writer_lock.hpp"
#include "setup_core/software/store/software_operations.hpp"

namespace vss::software {

// What the store records for a request: no row, an active row, or a row
// with its outcome.
struct RequestState {
  enum class Phase : std::uint8_t { not_recorded, active, finished };
  Phase phase = Phase::not_recorded;
  std::optional<Outcome> outcome;  // finished only
};

// Opens the store for writing once (creating it, and playing back a journal
// a crash left), then reads the request's row.
[[nodiscard]] Result<RequestState> read_operation_state(const PrefixWriterLock& lock, const Intent& intent);

// The request's row, checked to be this request on this prefix (and, with
// an allocation, at the path the allocation names); nullopt for no row.
[[nodiscard]] Result<std::optional<SoftwareOperation>> load_locked_operation(const PrefixWriterLock& lock,
                                                                           const Intent& intent);

// The prefix as admitted, whose active operation is the record's.
[[nodiscard]] Result<os::UniqueFd> open_admitted_prefix(const IntentRecord& record, const PrefixWriterLock& lock);

// None of the request's work is recorded as begun. A removal's own paths are
// met as a new removal's admission meets them: what stands in bin or a
// changed version tree is refused naming it, with its way on. An
// installation or update observes its paths itself as it begins. A change
// elsewhere in the prefix is no refusal.
[[nodiscard]] Status check_no_effects_started(const IntentRecord& record, const PrefixWriterLock& lock);

// Nothing of the request began, so it may be withdrawn: none of its records
// is pending (whatever changed in the prefix since admission is then
// someone else's).
[[nodiscard]] Status check_withdrawable(const IntentRecord& record, const PrefixWriterLock& lock);

enum class Withdrawal : std::uint8_t { withdrawn, left_pending, nothing_active };

// After a refusal under the lock: an installation of the request that is not
// yet in place is put back, as the next apply would put it back; then the
// request's active operation, when nothing of it took effect
// (check_no_effects_started, and no bin made where admission saw none), is
// withdrawn so that it blocks nothing. left_pending when an effect stands;
// nothing_active when the request has no active row.
// `own`, when given, tells the installation's entries of a stage it goes
// back over from a person's, which stop it (see resolve_pending_installation).
[[nodiscard]] Result<Withdrawal> withdraw_unstarted_operation(const PrefixWriterLock& lock, const Intent& intent,
                                                              const OwnStagePaths* own = nullptr);

// Resumes recorded work: finished with the outcome, or active when nothing
// is in progress and the main effect is still to be started. `anew` puts an
// installation's tree in place again from the verified artifact, where the
// tree was taken away once the switch of bin to it had begun; `own` tells
// the installation's entries of a stage from anything a person put there.
[[nodiscard]] Result<RequestState> execute_software_operation(const PrefixWriterLock& lock, const Intent& intent,
                                                              const PutTreeAnew* anew = nullptr,
                                                              const OwnStagePaths* own = nullptr);

[[nodiscard]] Result<Outcome> run_removal(const PrefixWriterLock& lock, const Intent& intent, const OperationPin& pin);

// The artifact is consumed and closed on every path.
[[nodiscard]] Result<Outcome> verify_and_install_artifact(const PrefixWriterLock& lock, const Intent& intent,
                                                          const OperationPin& pin, const ArtifactRow& row,
                                                          VerifiedArtifact&& artifact);

// The stage and quarantine names of the installation and, while a switch of
// `bin` is prepared, "bin/" with each of its incoming names.
[[nodiscard]] Result<std::vector<std::string>> pending_switch_names(const Installation& installation);

// Inserts a row that was never active with the outcome cancelled; only an
// update or removal may be cancelled.
[[nodiscard]] Status record_cancelled_operation(int prefix, const IntentRecord& record);

}  // namespace vss::software
