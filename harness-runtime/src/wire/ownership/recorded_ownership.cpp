/*
 * Reads and validates what this program recorded as written in a target: the ownership ledger (a
 * JSON map from path to key list) and the state file's written paths. decide_recorded_ownership
 * cross-checks the two. The state must match the provider, the harness and the target, and every
 * ledger path must be a written path. Paths and keys must pass the text and size rules and be
 * unique, and keyed paths need a parser known for their extension. Any failure yields no ownership
 * at all rather than a partial list. The result is rendered as one JSON entry per path.
 */
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "setup_core/forward/observation.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// A whole path may be up to 4096 bytes; each slash-separated piece, and each ownership key, may be
// up to 255.
constexpr std::size_t kMaxRecordedPathBytes = 4096;
constexpr std::size_t kMaxPieceBytes = 255;

// UTF-8 without the C0 and C1 control characters (and DEL): what a path or
// key may hold to be shown and compared as the text it claims to be.
bool free_of_control_characters(std::string_view text) {
  if (!text::is_valid_utf8(text)) return false;
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Step step = text::decode_utf8_step(text.substr(at));
    // Rejects code points 0 to 31 and 127 to 159. For example, a tab (9) or U+0085 fails, while a
    // space (32) passes.
    if (step.code_point < 32 || (step.code_point >= 127 && step.code_point <= 159)) return false;
    at += step.length;
  }
  return true;
}

bool is_sorted_and_unique(const std::vector<std::string>& texts) {
  return std::adjacent_find(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
           // The comparator flags any neighbour pair that is not strictly increasing, so on a
           // sorted vector it finds exactly the duplicates.
           return !(a < b);
         }) == texts.end();
}

// The entry of one written path, or none when its record is not usable.
std::optional<OwnershipEntry> entry_for(const std::string& path, const WrittenFields& ledger) {
  if (!check_recorded_path(path)) return std::nullopt;
  const auto recorded = ledger.find(path);
  // A written path with no ledger entry is owned as a whole file, so it gets no parser and no
  // keys.
  if (recorded == ledger.end()) return OwnershipEntry{path, std::nullopt, {}};
  std::vector<std::string> keys = recorded->second;
  // An entry with no keys is refused, just as one with more than kMaxOwnedKeys is.
  if (keys.empty() || keys.size() > kMaxOwnedKeys) return std::nullopt;
  // Checked in the recorded order, stopping at the first that fails.
  for (const std::string& key : keys) {
    if (!check_ownership_key(key)) return std::nullopt;
  }
  // Sorted on a copy, so the entry lists keys in order whatever order was recorded, and duplicates
  // end up side by side.
  std::sort(keys.begin(), keys.end());
  if (!is_sorted_and_unique(keys)) return std::nullopt;
  const auto parser = parser_id_for_path(path);
  // Keys need a format with a parser. A keyed path with any other extension makes the whole record
  // unusable.
  if (!parser) return std::nullopt;
  return OwnershipEntry{path, std::string(*parser), std::move(keys)};
}

RecordedOwnership decide_for_state(const ProviderDescriptor& descriptor, std::string_view target,
                                   const ProviderState& state, const WrittenFields& ledger) {
  if (state.provider_id != descriptor.provider_id) return std::nullopt;
  if (state.harness_id != descriptor.harness_id) return std::nullopt;
  // The state's canonical target must equal the given target byte for byte, and the target must be
  // valid UTF-8.
  if (!text::is_valid_utf8(target) || state.canonical_target != target) return std::nullopt;
  if (state.written_paths.size() > kMaxRecordedPaths) return std::nullopt;
  std::vector<std::string> paths = state.written_paths;
  std::sort(paths.begin(), paths.end());
  if (!is_sorted_and_unique(paths)) return std::nullopt;
  for (const auto& [path, keys] : ledger) {
    // Binary search is valid here because paths was sorted just above.
    if (!std::binary_search(paths.begin(), paths.end(), path)) return std::nullopt;
  }
  std::vector<OwnershipEntry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    auto entry = entry_for(path, ledger);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // dot == 0 covers a name that starts with its only dot: ".toml" has no extension, while
  // "a.b.json" gives "json".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::optional<std::string_view> parser_id_for_path(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  if (*extension == "toml") return "toml/1";
  if (*extension == "json" || *extension == "jsonc") return "json/1";
  return std::nullopt;
}

bool check_recorded_path(std::string_view path) {
  if (path.size() > kMaxRecordedPathBytes || !free_of_control_characters(path)) return false;
  // Colons and backslashes are refused anywhere in the path.
  if (path.find_first_of(":\\") != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Splits on '/'. "a/b" passes, while "/a", "a//b", "a/" and "a/../b" each contain an empty or
    // dot piece and fail.
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > kMaxPieceBytes) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool check_ownership_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxPieceBytes && free_of_control_characters(key);
}

json::ReadResult<WrittenFields> read_ownership_ledger(std::string_view bytes) {
  json::Cursor cursor(bytes);
  if (auto opened = cursor.begin_object("a map of recorded paths"); !opened) return std::unexpected(opened.error());
  WrittenFields ledger;
  for (;;) {
    auto name = cursor.next_key();
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    // Duplicate names are refused as ambiguous. So is an entry past kMaxRecordedPaths: the size
    // equals the cap before that extra entry would be added.
    if (ledger.size() == kMaxRecordedPaths || ledger.contains(std::string(**name))) {
      return std::unexpected(cursor.fail("ambiguous recorded configuration ownership"));
    }
    std::string path(**name);
    auto keys = json::read_string_list(cursor);
    if (!keys) return std::unexpected(keys.error());
    ledger.emplace(std::move(path), std::move(*keys));
  }
  if (auto rest = cursor.finish(); !rest) return std::unexpected(rest.error());
  return ledger;
}

RecordedOwnership decide_recorded_ownership(const ProviderDescriptor& descriptor, std::string_view target,
                                            const ProviderStateLoad& state,
                                            const std::optional<std::string>& ledger_bytes) {
  WrittenFields ledger;
  // A missing ledger file is read as an empty ledger.
  if (ledger_bytes) {
    auto read = read_ownership_ledger(*ledger_bytes);
    if (!read) return std::nullopt;
    ledger = std::move(*read);
  }
  if (std::holds_alternative<ProviderStateLoad::Absent>(state.outcome)) {
    // No state file but a non-empty ledger is inconsistent. With both empty, ownership is an empty
    // list rather than none.
    if (!ledger.empty()) return std::nullopt;
    return std::vector<OwnershipEntry>{};
  }
  if (const auto* present = std::get_if<ProviderStateLoad::Present>(&state.outcome)) {
    return decide_for_state(descriptor, target, present->state, ledger);
  }
  return std::nullopt;  // a state file of a schema this build does not read
}

RecordedOwnership read_recorded_ownership(const ProviderDescriptor& descriptor, std::string_view target,
                                          const ProviderStateLoad& state) {
  const std::string ledger_path = std::string(descriptor.state_dir_name) + "/" + std::string(kWrittenFieldsFileName);
  auto observed = forward::observe_directory_file(std::string(target), ledger_path);
  // If the ledger cannot be observed, there is no ownership; this is not treated the same as an
  // absent ledger.
  if (!observed) return std::nullopt;
  return decide_recorded_ownership(descriptor, target, state, observed->bytes);
}

json::Value ownership_list_to_json(const RecordedOwnership& ownership) {
  // Unusable ownership becomes a default json::Value instead of an empty array, so it stays
  // distinct from an empty ownership list.
  if (!ownership) return json::Value();
  json::Array entries;
  entries.reserve(ownership->size());
  for (const OwnershipEntry& entry : *ownership) {
    json::Object object;
    object.append_unique("path", json::Value(entry.path));
    object.append_unique("ownership", json::Value(entry.whole() ? "whole" : "contribution"));
    object.append_unique("parser_id", entry.parser_id ? json::Value(*entry.parser_id) : json::Value());
    json::Array keys;
    keys.reserve(entry.ownership_keys.size());
    for (const std::string& key : entry.ownership_keys) keys.emplace_back(key);
    object.append_unique("ownership_keys", json::Value(std::move(keys)));
    entries.emplace_back(std::move(object));
  }
  return json::Value(std::move(entries));
}

json::Value build_ownership_list(const ProviderDescriptor& descriptor, std::string_view target,
                                 const ProviderStateLoad& state) {
  return ownership_list_to_json(read_recorded_ownership(descriptor, target, state));
}

}  // namespace vss
