/*
 * Builds and admits a software operation. An intent (binding, command, version, kind) is checked
 * against its pin, a scope record with two content digests of the prefix is made, and its JSON
 * encoding is stored as an active row in the operations table. admit_operation_request runs this
 * under the writer lock. It rechecks the lock, refuses unsafe prefix states, and compares the
 * prefix identity with the caller's expected digest both before and after computing the scope. It
 * then rechecks the lock and inserts. The insert shares a store transaction with a check that
 * refuses it while any non-receipt record or active operation exists.
 */
#include "setup_core/software/store/operation_admission.hpp"

#include <algorithm>
#include <array>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

// Names written into the intent JSON; a value outside the enum falls back to install.
std::string_view intent_kind_name(IntentKind kind) {
  switch (kind) {
    case IntentKind::install: return "install";
    case IntentKind::update: return "update";
    case IntentKind::remove: return "remove";
  }
  return "install";
}

// The binding, command and version are well formed and name the pin.
Status check_intent_against_pin(const Intent& intent, const OperationPin& pin) {
  if (auto s = check_operation_ref(intent.binding); !s) return s;
  // Command and version must each be a single path component, and both must equal the pin's.
  if (!is_single_component_name(intent.command) || !is_single_component_name(intent.version)) return store_error();
  if (intent.command != pin.command || intent.version != pin.version) return store_error();
  return {};
}

}  // namespace

// Validates the binding and names before building the intent; nothing is compared with a pin here.
Result<Intent> make_operation_intent(OperationRef binding, std::string_view command, std::string_view version,
                                     IntentKind kind) {
  if (auto s = check_operation_ref(binding); !s) return std::unexpected(std::move(s.error()));
  if (!is_single_component_name(command) || !is_single_component_name(version)) return store_error();
  return Intent{std::move(binding), std::string(command), std::string(version), kind};
}

// The four prefix paths an operation on this command and version may touch; for command tool and
// version 1.2 they are 1.2, bin/tool, bin/.tool.version and bin/.tool.manifest.json.
std::vector<std::string> software_scope_paths(const IntentRecord& record) {
  const std::string& command = record.intent.command;
  return {record.intent.version, "bin/" + command, "bin/." + command + ".version",
          "bin/." + command + ".manifest.json"};
}

// Hashes the prefix tree, skipping `paths`, hashing entry identities too, and leaving out bin
// itself when skip_bin is set. The scope tag is hashed first, so this digest stays apart from
// others made with the same walk.
Result<std::string> software_operation_scope_digest(int prefix, std::string_view control,
                                                    const std::vector<std::string>& paths, bool skip_bin) {
  WalkContext context(false, os::monotonic_nanoseconds());
  context.skip_paths.insert(paths.begin(), paths.end());
  context.hash_identities = true;
  context.omit_bin_entry = skip_bin;
  hash_length_prefixed(context.hasher, kOperationScopeTag);
  if (auto walked = walk_prefix_tree(context, prefix, "", 0, control); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return format_content_digest(context.hasher.finish());
}

Result<IntentRecord> operation_scope(int prefix, const Intent& intent, const OperationPin& pin,
                                     std::optional<Allocation> allocation) {
  if (auto s = check_intent_against_pin(intent, pin); !s) return std::unexpected(std::move(s.error()));
  IntentRecord record;
  {
    auto bin = open_child_directory(prefix, "bin");
    if (!bin) return std::unexpected(std::move(bin.error()));
    // Whether bin existed at admission; when it did not, both digests omit bin, and withdrawal
    // uses this flag to decide whether a bin made later may go.
    record.bin_was_absent = !bin->has_value();
  }
  auto root = read_handle_identity(prefix);
  if (!root) return std::unexpected(std::move(root.error()));
  record.schema_version = 1;
  record.intent = intent;
  record.root_identity = *root;
  record.control = std::string(kPrefixControlName);
  record.member = pin.member;
  record.allocation = std::move(allocation);
  // initial_digest covers the whole prefix; outside_digest skips the four scope paths, so it
  // reflects only what the operation must leave alone.
  auto initial = software_operation_scope_digest(prefix, record.control, {}, record.bin_was_absent);
  if (!initial) return std::unexpected(std::move(initial.error()));
  record.initial_digest = std::move(*initial);
  auto outside =
      software_operation_scope_digest(prefix, record.control, software_scope_paths(record), record.bin_was_absent);
  if (!outside) return std::unexpected(std::move(outside.error()));
  record.outside_digest = std::move(*outside);
  // The finished record is validated the same way admission validates it again before storing.
  if (auto s = check_intent_record(record); !s) return std::unexpected(std::move(s.error()));
  return record;
}

// Writes keys in a fixed order. String fields go through write_json_string, kind is written raw
// since its names need no escaping, and a missing allocation is written as null.
std::string write_operation_intent(const IntentRecord& record) {
  std::string out = "{\"schema_version\":" + std::to_string(record.schema_version) + ",\"intent\":{\"binding\":{\"id\":";
  json::write_json_string(record.intent.binding.id, out);
  out += ",\"digest\":";
  json::write_json_string(record.intent.binding.digest, out);
  out += "},\"command\":";
  json::write_json_string(record.intent.command, out);
  out += ",\"version\":";
  json::write_json_string(record.intent.version, out);
  out += ",\"kind\":\"";
  out += intent_kind_name(record.intent.kind);
  out += "\"},\"root_identity\":";
  store::write_identity_json(record.root_identity, out);
  out += ",\"control\":";
  json::write_json_string(record.control, out);
  out += ",\"member\":";
  json::write_json_string(record.member, out);
  out += record.bin_was_absent ? ",\"bin_was_absent\":true" : ",\"bin_was_absent\":false";
  out += ",\"initial_digest\":";
  json::write_json_string(record.initial_digest, out);
  out += ",\"outside_digest\":";
  json::write_json_string(record.outside_digest, out);
  out += ",\"allocation\":";
  if (record.allocation) {
    out += "{\"parent\":";
    store::write_identity_json(record.allocation->parent, out);
    out += ",\"leaf\":";
    json::write_json_string(record.allocation->leaf, out);
    out += ",\"stage\":";
    json::write_json_string(record.allocation->stage, out);
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

store::StoreResult<bool> any_pending_record_or_operation(SoftwareStore& store) {
  auto statement = store::Statement::prepare(
      store.connection(),
      "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt') OR EXISTS(SELECT 1 FROM operations WHERE "
      "active=1)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row reads as false; a null column reads as pending through value_or(1).
  return *row && statement->column_integer(0).value_or(1) != 0;
}

Status admit_software_operation(int prefix, const IntentRecord& record) {
  if (auto s = check_intent_record(record); !s) return s;
  const std::string encoded = write_operation_intent(record);
  // The encoded intent must fit kOperationPayloadLimit before any store transaction opens.
  if (encoded.size() > kOperationPayloadLimit) return store_error();
  return in_store_transaction(prefix, [&](SoftwareStore& store) -> Status {
    auto pending = any_pending_record_or_operation(store);
    if (!pending) return store_error(std::move(pending.error()));
    // The pending check and the insert share one transaction, so anything pending found there
    // refuses admission.
    if (*pending) return store_error();
    const std::array params{SqlParam::text(record.intent.binding.id), SqlParam::text(record.intent.binding.digest),
                            SqlParam::blob(encoded)};
    // active=1 with a null outcome marks the row as admitted and not yet finished.
    auto inserted = execute_with_params(
        store.connection(), "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,1,?3,NULL)",
        params);
    if (!inserted) return store_error(std::move(inserted.error()));
    return {};
  });
}

Status admit_operation_request(const PrefixWriterLock& lock, const Intent& intent, const OperationPin& pin,
                               std::string_view expected_digest, std::optional<Allocation> allocation) {
  // The lock is rechecked here and again just before insertion, after the digest work.
  if (auto s = recheck_locked_prefix(lock); !s) return s;
  if (auto s = check_intent_against_pin(intent, pin); !s) return s;
  if (auto s = open_idle_prefix(intent.command, lock.prefix, std::nullopt); !s) return s;
  const std::string_view again = plan_again(intent.kind);
  if (auto s = refuse_incomplete_command(lock.prefix, intent.command, again); !s) return s;
  // Only a removal is checked for a foreign command and for a changed tree or bin.
  if (intent.kind == IntentKind::remove) {
    if (auto s = refuse_foreign_command(lock.prefix, intent.command, intent.version, again); !s) return s;
    if (auto s = check_version_unchanged(lock.prefix, intent.command, intent.version, kThenRemove); !s) return s;
  }
  auto before = software_prefix_identity(lock.prefix, kPrefixControlName);
  if (!before) return std::unexpected(std::move(before.error()));
  // A prefix that already differs from the caller's expected digest is reported as stale.
  if (*before != expected_digest) {
    return runtime_error(RuntimeErrorKind::stale, std::string(kPrefixChangedMessage));
  }
  auto prefix = open_directory_path(lock.prefix);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto record = operation_scope(prefix->get(), intent, pin, std::move(allocation));
  if (!record) return std::unexpected(std::move(record.error()));
  auto after = software_prefix_identity(lock.prefix, kPrefixControlName);
  if (!after) return std::unexpected(std::move(after.error()));
  // A change made while the scope digests were computed is a store error rather than stale.
  if (*after != expected_digest) return store_error();
  if (auto s = recheck_locked_prefix(lock); !s) return s;
  return admit_software_operation(prefix->get(), *record);
}

}  // namespace vss::software
