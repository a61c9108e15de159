// The status report in the order of its steps. Every member is read afresh;
// whatever cannot be read becomes a value ("missing", null, "unavailable",
// no region) except the three failures the header names.
#include "harness_runtime/status/status_report.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/instruction_region/instruction_region.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// Detail text reported with a provider state whose schema is not the one this build writes; status
// reports that schema and never converts it.
constexpr std::string_view kOtherSchemaDetail = "a schema this build does not write; status never migrates it";

// Maps an absent text to JSON null, so optional members always appear in the report, either as a
// string or as null.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

// Yields the loaded state only when the load outcome is Present. Absent, OtherSchema and any other
// outcome give null, which callers treat as "no state".
const ProviderState* present_state(const ProviderStateLoad& load) {
  const auto* present = std::get_if<ProviderStateLoad::Present>(&load.outcome);
  return present == nullptr ? nullptr : &present->state;
}

// Step 3: managed with a state; else by the target's first entry, a
// directory that cannot be opened or is empty being "missing".
std::string_view state_word(const std::string& target, bool has_state) {
  if (has_state) return "managed";
  auto directory = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::readable, os::Follow::no);
  // A target that cannot be opened as a directory without following a link counts as "missing",
  // just like an empty one.
  if (!directory) return "missing";
  // Listing at most none: an entry fails the listing with E2BIG, so any
  // failure (that one included) means something is or may be there.
  auto first = os::list_directory_at_most(directory->get(), 0);
  // Only a successful listing with no entries means "missing". With a limit of zero, even one
  // entry makes the listing fail, so any failure reads as "unmanaged".
  return first && first->empty() ? "missing" : "unmanaged";
}

// Step 4: the state's own members when it records the digest measured now.
ProviderResult<json::Object> base_object(const ProviderState* state, std::string_view target_digest) {
  // A state recorded against another digest, or no state at all, starts the report from an empty
  // object. The report then carries none of the state's members.
  if (state == nullptr || state->target_identity_digest != target_digest) return json::Object();
  auto object = build_provider_state(*state);
  if (!object) return std::unexpected(to_provider_error(std::move(object.error())));
  write_drift_state(*object, state->drift_state);
  write_drift_state(*object, DriftState::clean);
  return std::move(*object);
}

// The state's own summary for the report. Unlike base_object, it describes a state even when its
// recorded digest no longer matches the one measured now.
json::Value provider_state_member(const ProviderStateLoad& load, std::string_view target_digest) {
  json::Object member;
  // An absent state file yields only present:false, with no readable flag or other members.
  if (std::holds_alternative<ProviderStateLoad::Absent>(load.outcome)) {
    member.insert("present", json::Value(false));
    return json::Value(std::move(member));
  }
  if (const auto* other = std::get_if<ProviderStateLoad::OtherSchema>(&load.outcome)) {
    member.insert("present", json::Value(true));
    member.insert("readable", json::Value(false));
    member.insert("found_schema", json::Value::unsigned_integer(other->state_schema));
    member.insert("detail", json::Value(kOtherSchemaDetail));
    return json::Value(std::move(member));
  }
  // Reached only after the Absent and OtherSchema returns. It relies on Present being the one
  // remaining outcome, since present_state gives null for anything else.
  const ProviderState& state = *present_state(load);
  const bool matches = state.target_identity_digest == target_digest;
  member.insert("present", json::Value(true));
  member.insert("readable", json::Value(true));
  member.insert("setup_stable_id", optional_text(state.setup_stable_id));
  member.insert("setup_version", optional_text(state.setup_version));
  member.insert("operation_id", json::Value(state.operation_id));
  member.insert("backup_ref", optional_text(state.backup_ref));
  member.insert("recorded_identity", json::Value(state.target_identity_digest));
  // The drift is derived here rather than copied from the state. Recorded digest equal to the
  // measured one gives clean; any difference gives local_drift.
  member.insert("drift_state", json::Value(drift_state_value(matches ? DriftState::clean : DriftState::local_drift)));
  return json::Value(std::move(member));
}

json::Value shadowed_by(const std::string& target) {
  json::Array found;
  // The cursor walks a span of candidates, and report_shadowing consumes rows from its front until
  // one matches.
  ShadowingCursor cursor{shadowing_candidates()};
  while (auto next = report_shadowing(cursor, target)) found.push_back(std::move(*next));
  return json::Value(std::move(found));
}

json::Value journal_member(const std::optional<Journal>& journal) {
  if (!journal) return json::Value(nullptr);
  json::Object member;
  member.insert("phase", json::Value(display_journal_phase(journal->phase)));
  member.insert("operation", json::Value(journal->operation));
  member.insert("operation_id", json::Value(journal->operation_id));
  return json::Value(std::move(member));
}

// No journal means nothing to clean up. A committed journal leaves cleanup pending, and any other
// phase makes it required.
std::string_view cleanup_state(const std::optional<Journal>& journal) {
  if (!journal) return "none";
  return journal->phase == JournalPhase::committed ? "pending" : "required";
}

// A slot counts as verified only when its reference passes the check and the slot it names then
// loads. A malformed reference gives false without attempting a load.
bool slot_loads(const std::string& backups, const std::string& reference) {
  auto checked = check_backup_reference(reference);
  return checked && load_slot(backups, *checked).has_value();
}

// The snapshot object of one slot; measured is none when the target's
// native state could not be measured.
ProviderResult<json::Value> native_snapshot_member(const std::string& backups, const SlotRecord& record,
                                                   const std::optional<NativeSnapshot>& measured) {
  // Precondition: the record carries a snapshot. backups_member calls this only inside its check
  // for one.
  const NativeSnapshot& snapshot = *record.native_snapshot;
  auto digest = native_snapshot_digest(snapshot);
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  json::Object member;
  member.insert("digest", json::Value(std::move(*digest)));
  member.insert("base_root", json::Value(display_base_root(snapshot.base_root)));
  member.insert("operation_id", json::Value(record.operation_id));
  member.insert("roots", text_array(snapshot.roots));
  member.insert("excluded", text_array(snapshot.excluded));
  // Verification loads the slot again from the backups directory; a slot that fails to load is
  // reported as "unavailable", not as an error.
  member.insert("verification", json::Value(slot_loads(backups, record.backup_ref) ? "verified" : "unavailable"));
  std::string_view target_state = "unavailable";
  // Without a measurement, target_state stays "unavailable". Otherwise the whole snapshot is
  // compared: equal gives "matches", anything else "differs".
  if (measured) target_state = *measured == snapshot ? "matches" : "differs";
  member.insert("target_state", json::Value(target_state));
  return json::Value(std::move(member));
}

// Step 8: every completed slot, newest first, against one measurement of
// the native state taken only when some slot carries a snapshot.
ProviderResult<json::Value> backups_member(const std::string& target, const std::string& backups, TargetScope scope) {
  // The pool is built only to list slots and read holds; kBackupPoolKeep is passed as its keep
  // count.
  const BackupPool pool{backups, kBackupPoolKeep};
  // One listing serves both: the holds are read among the completed slots
  // it found, so no record is read and parsed twice.
  auto slots = list_completed_slots(pool);
  if (!slots) return std::unexpected(to_provider_error(std::move(slots.error())));
  // Holds are looked up once for all listed slots. Each element below then searches this vector by
  // backup_ref.
  const std::vector<HoldEntry> held = held_slots_among(pool, *slots);
  std::optional<NativeSnapshot> measured;
  // The native state is measured at most once and only if some slot has a snapshot. A failed
  // measurement leaves measured empty, so every snapshot then reports target_state "unavailable".
  if (std::ranges::any_of(*slots, [](const SlotRecord& slot) { return slot.native_snapshot.has_value(); })) {
    if (auto state = measure_native_state(target, scope)) measured = std::move(state->snapshot);
  }
  json::Array elements;
  elements.reserve(slots->size());
  for (const SlotRecord& slot : *slots) {
    // Projection on HoldEntry::backup_ref finds the first hold naming this slot. The iterator
    // decides both "held" and "hold_reason".
    const auto hold = std::ranges::find(held, slot.backup_ref, &HoldEntry::backup_ref);
    json::Object element;
    element.insert("backup_ref", json::Value(slot.backup_ref));
    element.insert("operation", json::Value(slot.operation));
    element.insert("setup_id", optional_text(slot.setup_id));
    element.insert("held", json::Value(hold != held.end()));
    element.insert("hold_reason", hold != held.end() ? json::Value(hold->reason) : json::Value(nullptr));
    if (slot.native_snapshot) {
      auto snapshot = native_snapshot_member(backups, slot, measured);
      // A snapshot whose digest cannot be computed fails the whole backups member, and with it the
      // status report.
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      element.insert("native_snapshot", std::move(*snapshot));
    }
    elements.emplace_back(std::move(element));
  }
  return json::Value(std::move(elements));
}

}  // namespace

// The candidate list is empty, so report_shadowing returns nothing on its first call and
// "shadowed_by" is an empty array.
std::span<const ShadowingCandidate> shadowing_candidates() { return {}; }

std::optional<json::Value> report_shadowing(ShadowingCursor& cursor, const std::string& target) {
  // Each row is removed from the cursor before it is tested, so the next call resumes after the
  // row returned, and rows that fail are never retried.
  while (!cursor.rows.empty()) {
    const ShadowingCandidate row = cursor.rows.front();
    cursor.rows = cursor.rows.subspan(1);
    // A candidate counts only if its name resolves under the target, links followed. Any stat
    // failure skips the row silently.
    if (!os::stat_at(os::kWorkingDirectory, join_path(target, row.name), os::Follow::yes)) continue;
    json::Object found;
    found.insert("name", json::Value(row.name));
    found.insert("over", json::Value(row.over));
    found.insert("effect", json::Value(row.effect));
    return json::Value(std::move(found));
  }
  return std::nullopt;
}

std::string_view drift_state_value(DriftState state) { return display_drift_state(state); }

// The string comes from drift_state_value, so the report's top-level drift_state and the one in
// provider_state share one wording.
void write_drift_state(json::Object& object, DriftState state) {
  object.insert("drift_state", json::Value(drift_state_value(state)));
}

// Reports the instruction file and its managed section. Every failure to open or read leaves text
// empty, so no failure here stops the report.
json::Value instruction_region_status(const std::string& target) {
  const std::string name(kInstructionPath);
  std::string text;
  bool present = false;
  if (auto directory = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only,
                                          os::Follow::no)) {
    // Whether the name is there, links followed: a stat reads no bytes, so a
    // VEXLOR.md kept as a link is reported as the user sees it.
    present = os::stat_at(directory->get(), name, os::Follow::yes).has_value();
    // No link followed and never blocking: a FIFO, a device or a link reads
    // as no text, and so does anything beyond the bound.
    if (auto bytes = os::read_file_bounded(directory->get(), name, kStatusInstructionReadLimit, os::Follow::no)) {
      text = std::move(*bytes);
    }
  }
  std::optional<RegionSpan> span;
  // The span is looked for only when the markers are unambiguous. Otherwise section_present is
  // false and section_sha256 is null, whatever the text holds.
  if (region_markers_unambiguous(text)) span = instruction_region_span(text);
  json::Object region;
  region.insert("path", json::Value(kInstructionPath));
  region.insert("present", json::Value(present));
  region.insert("section_present", json::Value(span.has_value()));
  // The digest covers only the section's bytes. For example, a span with begin 10 and end 25
  // hashes substr(10, 15), the 15 bytes from offset 10.
  region.insert("section_sha256",
                span ? json::Value(digest_bytes(std::string_view(text).substr(span->begin, span->end - span->begin)))
                     : json::Value(nullptr));
  return json::Value(std::move(region));
}

// The steps run in a fixed order. Only a failed state load, a state that cannot be rebuilt as an
// object, or a backups failure end the report early; everything else becomes a value.
ProviderResult<json::Value> status_report(const std::string& target, const std::string& backups,
                                          std::string_view target_digest, const std::optional<Journal>& journal,
                                          TargetScope scope) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto load = load_provider_state(target, descriptor.state_file_name);
  if (!load) return std::unexpected(to_provider_error(std::move(load.error())));
  const ProviderState* state = present_state(*load);
  // Ownership is built from the same load as the state members, so both describe one reading of
  // the state file.
  json::Value ownership = build_ownership_list(descriptor, target, *load);
  const std::string_view state_text = state_word(target, state != nullptr);
  auto report = base_object(state, target_digest);
  if (!report) return std::unexpected(std::move(report.error()));
  json::Value provider_state = provider_state_member(*load, target_digest);
  json::Value shadowing = shadowed_by(target);
  auto slots = backups_member(target, backups, scope);
  if (!slots) return std::unexpected(std::move(slots.error()));
  // The instruction region is read only for TargetScope::none; any other scope reports it as null.
  json::Value region = scope == TargetScope::none ? instruction_region_status(target) : json::Value(nullptr);

  // All members are inserted after every step has succeeded, so a failure above never leaves a
  // partly built report.
  report->insert("shadowed_by", std::move(shadowing));
  report->insert("cleanup_state", json::Value(cleanup_state(journal)));
  report->insert("state", json::Value(state_text));
  // The measured digest is written under two keys, target_digest and target_identity_digest, with
  // the same value.
  report->insert("target_digest", json::Value(target_digest));
  report->insert("protocol_version", json::Value::unsigned_integer(provider_protocol_version));
  report->insert("provider_id", json::Value(descriptor.provider_id));
  report->insert("harness_id", json::Value(descriptor.harness_id));
  report->insert("canonical_target", json::Value(lossy_utf8(target)));
  report->insert("target_identity_digest", json::Value(target_digest));
  report->insert("provider_state", std::move(provider_state));
  report->insert("configuration_ownership", std::move(ownership));
  report->insert("journal", journal_member(journal));
  report->insert("backups", std::move(*slots));
  report->insert("instruction_region", std::move(region));
  return json::Value(std::move(*report));
}

}  // namespace vss
