/*
 * Keeps a per-target ledger, in the target's state directory, that maps each relative
 * configuration path to the key names written into it. read_target_json loads the ledger and
 * treats a missing file as an empty ledger. record_written_fields checks the entry against the
 * recorded-ownership rules, then reads the ledger, replaces that path's entry, re-encodes the
 * whole ledger and writes it back in one staged write. forget_written_fields_entry drops one entry
 * on a best-effort basis and removes the file once nothing is left. check_recordable_payload lets
 * a caller run the same entry check on a JSON payload's top-level keys before anything is written.
 */
#include "harness_runtime/config/written_fields.hpp"

#include <cerrno>

#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Every failure built here has the kind state_unavailable and is then turned into a provider
// error, so callers see one error type.
ProviderError state_error(std::string message, ErrorCause cause) {
  return to_provider_error(RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message), std::move(cause)));
}

// Converts a runtime error that already exists and keeps its own kind, unlike state_error, which
// always picks state_unavailable.
std::unexpected<ProviderError> provider_failure(RuntimeError error) {
  return std::unexpected(to_provider_error(std::move(error)));
}

// The read form: an object of arrays of strings; the reader already keeps a
// repeated member's last value.
std::expected<WrittenFields, std::string> ledger_from_json(const json::Value& value) {
  // Only a top-level object is accepted, so a file holding "[]" or a bare string fails here. Each
  // member value must then be an array made only of strings.
  if (!value.is_object()) return std::unexpected(std::string("the ledger is not a JSON object"));
  WrittenFields ledger;
  for (const json::Member& member : value.as_object()) {
    if (!member.value.is_array()) return std::unexpected("the entry of " + member.key + " is not an array");
    std::vector<std::string> names;
    names.reserve(member.value.as_array().size());
    for (const json::Value& name : member.value.as_array()) {
      if (!name.is_string()) return std::unexpected("the entry of " + member.key + " holds a non-string");
      names.push_back(name.as_string());
    }
    // The names are stored in the order the file lists them. Nothing here removes duplicate names
    // inside one array.
    ledger[member.key] = std::move(names);
  }
  return ledger;
}

// The directory name comes from the provider descriptor, so every state file of a target sits
// under the same child of the target.
std::string state_directory(const std::string& target) {
  return join_path(target, provider_descriptor().state_dir_name);
}

}  // namespace

// Tells whether the last path component ends in ".json", in any letter case, with at least one
// character before the dot. For example "a/b.JSON" is true, "a/.json" is false because the dot is
// at 0, and "a/b.jsonl" is false because its extension has five characters.
bool has_json_extension(std::string_view path) {
  // Only '/' separates components. A path with no slash is taken whole as its last component.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return false;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = last.substr(dot + 1);
  if (extension.size() != 4) return false;
  constexpr std::string_view json = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = extension[i];
    // Folds ASCII capitals only, so the comparison ignores case just for plain letters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != json[i]) return false;
  }
  return true;
}

std::string written_fields_path(const std::string& target) {
  return join_path(state_directory(target), kWrittenFieldsFileName);
}

// Returns an empty ledger when the file does not exist, so the first record starts from nothing.
// Any other read error, a parse failure or a wrong shape is reported as state_unavailable and
// names the path.
ProviderResult<WrittenFields> read_target_json(const std::string& path) {
  auto bytes = read_target_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return WrittenFields{};
    return std::unexpected(state_error("cannot read " + lossy_utf8(path), os::os_cause(bytes.error())));
  }
  auto parsed = json::parse_json(*bytes);
  if (!parsed) {
    return std::unexpected(state_error("cannot parse " + lossy_utf8(path), os::text_cause(parsed.error().display())));
  }
  auto ledger = ledger_from_json(*parsed);
  if (!ledger) return std::unexpected(state_error("cannot parse " + lossy_utf8(path), os::text_cause(ledger.error())));
  return std::move(*ledger);
}

// Fails as a whole if any path or name is not valid UTF-8, so a ledger that cannot be encoded is
// never partly written.
ProviderResult<std::string> encode_written_fields(const WrittenFields& ledger) {
  json::Object object;
  object.reserve(ledger.size());
  for (const auto& [path, names] : ledger) {
    // Starts from the path's own validity. The && in the loop stops checking names once one of
    // them fails.
    bool encodable = text::is_valid_utf8(path);
    json::Array array;
    array.reserve(names.size());
    for (const std::string& name : names) {
      encodable = encodable && text::is_valid_utf8(name);
      array.emplace_back(name);
    }
    if (!encodable) {
      return std::unexpected(state_error("cannot encode written-fields", os::text_cause("a name is not UTF-8")));
    }
    // Keys come from the ledger's map, so each path is appended exactly once.
    object.append_unique(path, json::Value(std::move(array)));
  }
  return json::to_compact_json(json::Value(std::move(object)));
}

// Accepts an entry only if the recorded-ownership reader would accept it: the path must pass
// check_recorded_path, it must have a parser id, there may be at most kMaxOwnedKeys names, and
// every name must pass check_ownership_key. Anything else is refused as unsupported_operation
// before any write.
ProviderResult<void> check_recordable_entry(const std::string& relative, const std::vector<std::string>& names) {
  // The recorded ownership reader decides what a ledger means; an entry it
  // would refuse would leave the whole target without a known ownership.
  bool readable = check_recorded_path(relative) && parser_id_for_path(relative) && names.size() <= kMaxOwnedKeys;
  for (const std::string& name : names) readable = readable && check_ownership_key(name);
  if (!readable) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   text::quote_text(relative) +
                       " cannot be recorded in written-fields: its path or keys would leave the recorded "
                       "configuration ownership ambiguous; nothing was written");
  }
  return {};
}

// Only checks payloads whose path has a .json extension and that parse as a JSON object. Any other
// payload passes without a check, and the payload itself is never judged here.
ProviderResult<void> check_recordable_payload(const std::string& relative, std::string_view payload) {
  if (!has_json_extension(relative)) return {};
  auto parsed = json::parse_json(payload);
  if (!parsed || !parsed->is_object()) return {};
  std::vector<std::string> names;
  names.reserve(parsed->as_object().size());
  // The candidate names are only the object's top-level keys. Nested keys play no part in the
  // check.
  for (const json::Member& member : parsed->as_object()) names.push_back(member.key);
  return check_recordable_entry(relative, names);
}

// The order matters: check the entry, confirm the state directory lies inside the target, create
// it, and only then read, change and write the ledger. A refused entry therefore leaves both the
// disk and the ledger untouched.
ProviderResult<void> record_written_fields(const std::string& target, const std::string& relative,
                                           std::vector<std::string> names) {
  if (auto recordable = check_recordable_entry(relative, names); !recordable) return recordable;
  const std::string directory = state_directory(target);
  if (auto guarded = check_inside_root(target, directory); !guarded) return provider_failure(guarded.error());
  // The state directory is private wherever it is made (backups, journal and
  // lock live there), so a ledger written first makes it private too.
  if (auto made = os::make_directory_chain(directory, 0700); !made) {
    return std::unexpected(state_error("cannot create " + lossy_utf8(directory), os::os_cause(made.error())));
  }
  // The same path that written_fields_path gives, built from the directory already computed.
  const std::string path = join_path(directory, kWrittenFieldsFileName);
  auto ledger = read_target_json(path);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  (*ledger)[relative] = std::move(names);
  auto encoded = encode_written_fields(*ledger);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The new ledger replaces the old one in a single staged write.
  if (auto written = write_staged(path, *encoded); !written) return provider_failure(written.error());
  return {};
}

// Best effort, with no result. If the ledger cannot be read, or it has no entry for the path,
// nothing happens. Encode and write failures are silently dropped.
void forget_written_fields_entry(const std::string& target, const std::string& relative) {
  const std::string directory = state_directory(target);
  const std::string path = join_path(directory, kWrittenFieldsFileName);
  auto ledger = read_target_json(path);
  if (!ledger || ledger->erase(relative) == 0) return;
  // Removing the last entry deletes the file instead of leaving an empty object behind.
  if (ledger->empty()) {
    // remove_file_synced syncs the directory only after a removal.
    (void)remove_file_synced(path);
    return;
  }
  auto encoded = encode_written_fields(*ledger);
  // Unlike record_written_fields, this never creates the state directory. It checks the root only
  // before rewriting, because a removal needs no new directory.
  if (!encoded || !check_inside_root(target, directory)) return;
  (void)write_staged(path, *encoded);
}

}  // namespace vss
