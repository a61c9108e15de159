/*
 * Test helpers for the forward journal: a map of a target's files, fixed requests, changes planned
 * from what is on disk, and run_to_end, which drives one request through the journal's phases. On
 * each round run_to_end classifies the request again and takes the step for its recorded phase.
 * Because of that, calling it after an interruption goes on from wherever the journal stopped. The
 * two final changes are planned from the disk at the moment the finish step runs.
 */
#include "support/forward_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/observation.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

FileMap files_below(const std::string& root) {
  FileMap files;
  namespace fs = std::filesystem;
  // Entries under kStateDir/forward, where the journal keeps its database, are skipped so the map
  // holds only target files.
  const std::string database_directory = std::string(kStateDir) + "/forward";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (relative.starts_with(database_directory)) continue;
    // Symlinks are checked first, so a link is described by its target and its file's contents are
    // never read.
    if (entry.is_symlink()) {
      files[relative] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      // The mode is printed as a decimal number before the whole contents, so a change in either
      // shows up when two maps are compared.
      files[relative] = "mode " + std::to_string(mode_of(entry.path().string())) + ": " + read_file(entry.path().string());
    } else if (!entry.is_directory()) {
      // Other non-directories, such as a fifo or socket, record only that they exist; directories
      // are left out.
      files[relative] = "special";
    }
  }
  return files;
}

forward::Admission request_for(const std::string& id, char plan) {
  // The first digest is "sha256:" and 64 copies of plan, so plan 'c' gives 64 c's. The second is
  // always 64 b's, and the last field is empty.
  return forward::Admission{id, "sha256:" + std::string(64, plan), "install", "sha256:" + std::string(64, 'b'),
                            std::nullopt};
}

ValidatedTarget target_at(const std::string& path) {
  auto target = validate_target(path, kStateDir);
  EXPECT_TRUE(target) << path;
  // On failure the test is marked failed but goes on with a default ValidatedTarget.
  return target ? *target : ValidatedTarget{};
}

Result<forward::ForwardJournal> open_journal(const std::string& target_path) {
  auto target = validate_target(target_path, kStateDir);
  if (!target) return std::unexpected(target.error());
  // A failed validation is passed back as the error instead of failing the test, so tests can
  // check refusals.
  return forward::open_forward_journal(*target, kStateDir);
}

forward::ForwardChange plan_change(const std::string& target_path, const std::string& path,
                                   std::optional<forward::FileContent> after) {
  auto base = forward::open_journal_directory(target_path);
  EXPECT_TRUE(base) << target_path;
  // When the directory cannot be opened, a default change is returned; the EXPECT has already
  // failed the test.
  if (!base) return {};
  auto observed = forward::observe_path(base->get(), path);
  EXPECT_TRUE(observed) << path;
  // The change pairs what is observed at the path now with the wanted after content. A failed
  // observation gives a default Observation.
  return forward::ForwardChange{path, observed ? observed->observation : forward::Observation{}, std::move(after)};
}

forward::ForwardOutcome final_outcome(const forward::Admission& request) {
  json::Object object;
  object.append_unique("state", json::Value("verified"));
  object.append_unique("operation", json::Value(request.operation_id));
  object.append_unique("backup_ref", json::Value(nullptr));
  // The outcome is a JSON object: state "verified", the request's operation id and a null
  // backup_ref.
  return json::Value(std::move(object));
}

// Each final file holds small JSON naming the operation id, so id op1 gives {"ledger":"op1"} and
// each request leaves different bytes.
std::string final_ledger_bytes(const forward::Admission& request) { return "{\"ledger\":\"" + request.operation_id + "\"}"; }
std::string final_state_bytes(const forward::Admission& request) { return "{\"state\":\"" + request.operation_id + "\"}"; }

namespace {

Result<forward::FinalChanges> plan_final_changes(forward::ForwardJournal& journal, const forward::Admission& request) {
  // One final change is the ledger under kStateDir, the other a provider file at the target's top
  // level; both are written with mode 0600.
  const std::string paths[2] = {std::string(kStateDir) + "/written-fields.json", "KELVO-VEXLOR-PROVIDER.json"};
  const std::string bytes[2] = {final_ledger_bytes(request), final_state_bytes(request)};
  forward::FinalChanges finals;
  for (int i = 0; i < 2; ++i) {
    // Each path is observed through the journal at this moment, so the finish is planned from what
    // the applied changes left there.
    auto observed = forward::observe_target_path(journal, paths[i]);
    if (!observed) return std::unexpected(observed.error());
    finals[i] = forward::ForwardChange{paths[i], observed->observation, forward::FileContent{bytes[i], 0600}};
  }
  return finals;
}

}  // namespace

Result<forward::ForwardOutcome> run_to_end(forward::ForwardJournal& journal, const forward::Admission& request,
                                           const std::vector<forward::ForwardChange>& changes) {
  using forward::RecordedOperation;
  // Eight rounds is a bound. A fresh request needs three: none, then prepared, then applying,
  // which falls through to closing. A run that does not settle ends with state_unavailable instead
  // of looping.
  for (int step = 0; step < 8; ++step) {
    auto classified = forward::classify_operation(journal, request);
    if (!classified) return std::unexpected(classified.error());
    Status done;
    switch (classified->recorded) {
      case RecordedOperation::none:
        // Admission stores the planned changes, so the next round finds the request prepared.
        done = forward::admit_forward_operation(journal, request, json::Value(json::Object()), changes, false);
        break;
      case RecordedOperation::prepared: done = forward::mark_operation_applying(journal, request); break;
      case RecordedOperation::applying: {
        done = forward::apply_recorded_changes(journal, request);
        if (!done) break;
        auto finals = plan_final_changes(journal, request);
        if (!finals) return std::unexpected(finals.error());
        // Finish records the final changes and the outcome; on success control falls through to
        // apply them and close in the same round.
        done = forward::finish_forward_operation(journal, request, *finals, final_outcome(request));
        if (!done) break;
        [[fallthrough]];
      }
      case RecordedOperation::finishing: {
        // Reached by fallthrough or when a resumed run finds the request finishing; the recorded
        // changes are applied before the close.
        done = forward::apply_recorded_changes(journal, request);
        if (!done) break;
        auto closed = forward::close_forward_operation(journal, request);
        if (!closed) return std::unexpected(closed.error());
        return std::move(*closed);
      }
      // A request already completed answers its stored outcome.
      case RecordedOperation::completed: return std::move(*classified->outcome);
      case RecordedOperation::cancelled:
        return std::unexpected(RuntimeError(RuntimeErrorKind::stale, "cancelled"));
    }
    // A step that failed and broke out of the switch ends the run here; on success the loop
    // classifies again.
    if (!done) return std::unexpected(done.error());
  }
  return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "the run did not settle"));
}

}  // namespace vss::testing
