// The written-fields ledger written-fields.json in a target's state
// directory: for every JSON file this provider merged into, the top-level
// member names it put there, so that withdrawing takes back exactly those.
// The file is compact JSON, members in byte order of their paths, no line
// end; it is never digested.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"

namespace vss {

inline constexpr std::string_view kWrittenFieldsFileName = "written-fields.json";

// Target-relative path -> the payload object's top-level member names, in
// the payload's order. std::string orders by unsigned bytes, which is the
// file's member order.
using WrittenFields = std::map<std::string, std::vector<std::string>>;

// Whether the path's final component has the extension "json" (ASCII case
// ignored). A final component that is "..", has no ".", or whose only "." is
// its first byte has no extension. Only such paths are merged key by key and
// recorded in the ledger; every other file is written whole.
[[nodiscard]] bool has_json_extension(std::string_view path);

// The ledger's path in the state directory of target.
[[nodiscard]] std::string written_fields_path(const std::string& target);

// Reads a ledger file: any JSON object whose values are arrays of strings (a
// member given twice keeps its last value). An absent file is the empty
// ledger. Failures: "cannot read {}", "cannot parse {}" (provider_unavailable).
[[nodiscard]] ProviderResult<WrittenFields> read_target_json(const std::string& path);

// The ledger's written form. A path or name that is not UTF-8 has none:
// "cannot encode written-fields".
[[nodiscard]] ProviderResult<std::string> encode_written_fields(const WrittenFields& ledger);

// Refuses, as record_written_fields would, an entry for relative and names.
[[nodiscard]] ProviderResult<void> check_recordable_entry(const std::string& relative,
                                                          const std::vector<std::string>& names);

// The same for the entry a key-merged write of payload at relative makes: a
// path with the json extension whose payload is a JSON object. Anything else
// records nothing and passes. Lets an apply refuse before its capture.
[[nodiscard]] ProviderResult<void> check_recordable_payload(const std::string& relative, std::string_view payload);

// Sets the entry of relative to names, replacing any earlier entry whole.
// An entry the recorded ownership reader would refuse (a path that is not a
// recorded path or lacks the exact extension json, jsonc or toml, more than
// 2000 names, a name of 0 or over 255 bytes or holding a control character)
// is refused (unsupported_operation) before anything is written.
// The state directory is guarded against links and, when missing, created
// private (0700). Written with the staged write; on failure the previous
// ledger stays.
[[nodiscard]] ProviderResult<void> record_written_fields(const std::string& target, const std::string& relative,
                                                         std::vector<std::string> names);

// Removes the entry of relative, best effort: any failure leaves the ledger
// as it was. The file is deleted with its last entry.
void forget_written_fields_entry(const std::string& target, const std::string& relative);

}  // namespace vss
