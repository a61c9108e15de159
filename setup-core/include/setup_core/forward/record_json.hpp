// The stored JSON forms of observations and of a change's after state, as
// the change log keeps them. Writers are compact and never fail; readers are
// strict and answer in the JSON reader's words, which their callers turn into
// the forward journal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/json/cursor.hpp"

namespace vss::forward {

// What the change log keeps of an after state beside its payload bytes.
struct RecordedAfter {
  std::string digest;
  std::uint64_t length = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const RecordedAfter&, const RecordedAfter&) = default;
};

// {"parents":{"a":[d,i],...},"file":null} or with "file" the stamp
// {"identity":[d,i],"digest":"...","length":n,"mode":m}; keys in byte order.
void write_observation_json(const Observation& observation, std::string& out);
[[nodiscard]] std::string encode_observation(const Observation& observation);
// null, or [digest,length,mode] of the content.
void write_after_json(const std::optional<FileContent>& after, std::string& out);

// The observation's value, as write_observation_json writes it, put into an
// object being built under key (a key already there is replaced in place).
void observation_to_json(json::Object& object, std::string_view key, const Observation& observation);

// Which spellings a reader takes. The change log stores objects only; the
// records kept beside it (an operation's context) may also be given as an
// array of their member values in declared order, every member present.
enum class RecordForm : std::uint8_t { object, object_or_array };

// An object with "parents" (required) and "file" (missing reads as null);
// unknown or repeated members are refused. A parent key given twice keeps
// its last value. As an array: exactly [parents, file].
[[nodiscard]] json::ReadResult<Observation> read_observation(json::Cursor& cursor,
                                                             RecordForm form = RecordForm::object);
// null (none) or an object with exactly "identity", "digest", "length" and
// "mode", each once. The digest's form is not checked here. As an array:
// exactly those four values in that order.
[[nodiscard]] json::ReadResult<std::optional<Stamp>> read_stamp(json::Cursor& cursor,
                                                                RecordForm form = RecordForm::object);
// null (none) or an array of exactly [string, u64, u32].
[[nodiscard]] json::ReadResult<std::optional<RecordedAfter>> read_after(json::Cursor& cursor);

}  // namespace vss::forward
