// The life of a forward operation in the journal's `operations` table:
// classifying a request against it, admitting it with its change list,
// and moving it from phase to phase by guarded updates. An interrupted
// operation is resolved by running the same request again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/json/value.hpp"

namespace vss::forward {

// The JSON object an operation answers with and a finished one keeps.
using ForwardOutcome = json::Value;

enum class RecordedOperation : std::uint8_t { none = 0, prepared = 1, applying = 2, finishing = 3, completed = 4, cancelled = 5 };

// What the journal knows of a request: the context value (prepared,
// applying) or the recorded outcome (completed, cancelled).
struct Classification {
  RecordedOperation recorded = RecordedOperation::none;
  std::optional<json::Value> context;
  std::optional<ForwardOutcome> outcome;
};

// The two changes the finish step appends: written-fields.json in the state
// directory, then the provider state file.
using FinalChanges = std::array<ForwardChange, 2>;

// Order-blind JSON equality: objects equal with the same members in any order.
[[nodiscard]] bool same_json_value(const json::Value& a, const json::Value& b);

[[nodiscard]] ForwardOutcome build_prepared_outcome(const Admission& request);
[[nodiscard]] ForwardOutcome build_cancel_outcome(const Admission& request);

[[nodiscard]] Result<Classification> classify_operation(ForwardJournal& journal, const Admission& request);
// The two-step entry: admits (prepared) or continues, and answers the
// prepared outcome; a completed or cancelled request answers its outcome.
[[nodiscard]] Result<ForwardOutcome> prepare_operation(ForwardJournal& journal, const Admission& request,
                                                       const json::Value& context,
                                                       const std::vector<ForwardChange>& changes);
// Every path still exactly as planned, no journal.json nor transaction; then
// inserts the operation in "prepared" (two_step) or "applying".
[[nodiscard]] Status admit_forward_operation(ForwardJournal& journal, const Admission& request,
                                             const json::Value& context, const std::vector<ForwardChange>& changes,
                                             bool two_step);
[[nodiscard]] Status begin_operation(ForwardJournal& journal, const Admission& request, const json::Value& context,
                                     const std::vector<ForwardChange>& changes, bool two_step);
[[nodiscard]] Result<ForwardOutcome> continue_prepared_operation(ForwardJournal& journal, const Admission& request);
[[nodiscard]] Status mark_operation_applying(ForwardJournal& journal, const Admission& request);
[[nodiscard]] Status finish_forward_operation(ForwardJournal& journal, const Admission& request,
                                              const FinalChanges& final_changes, const ForwardOutcome& outcome);
[[nodiscard]] Status mark_operation_finishing(ForwardJournal& journal, const std::string& operation_id,
                                              const FinalChanges& final_changes, const ForwardOutcome& outcome);
// The journal's part of cancelling: an unknown request is recorded as
// cancelled; a prepared operation (which has touched no covered file) is
// completed with the cancel outcome whatever those files hold now, and an
// applying one whose transaction was never written once every path is proven
// untouched; a request already cancelled answers again. An operation
// whose effects may have started is the forward journal error.
[[nodiscard]] Result<ForwardOutcome> cancel_forward_operation(ForwardJournal& journal, const Admission& request);
[[nodiscard]] Result<FileObservation> observe_target_path(const ForwardJournal& journal, std::string_view path);

}  // namespace vss::forward
