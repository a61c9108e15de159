/*
 * Writes prefix stamps and snapshots as JSON, with keys in a fixed order, and reads them back
 * through the shared Cursor record reader. A stamp is an object with device, inode, length, mode,
 * link and content, and every field is required. A snapshot holds the root and bin identities and
 * a list of two-element [name, stamp or null] arrays, where null stands for a name that held
 * nothing. read_snapshot_json also refuses any text after the value.
 */
#include "setup_core/software/exposure/prefix_stamp.hpp"

#include "setup_core/json/canonical.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

// The name and the stamp (or null) of one observed entry, as a two-element
// array: one element more or fewer is refused.
ReadResult<SnapshotEntry> read_snapshot_entry(Cursor& cursor) {
  static constexpr std::string_view kPairLength = "a tuple of size 2";
  if (auto begun = cursor.begin_array("a tuple of size 2"); !begun) return std::unexpected(std::move(begun.error()));
  SnapshotEntry entry;
  for (std::size_t index = 0; index < 2; ++index) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // An array that ends early is refused with the index it reached; for example, ["x"] fails at
    // index 1.
    if (!*more) return std::unexpected(cursor.fail(json::invalid_length(index, kPairLength)));
    // Element 0 is the entry's name, and element 1 is its stamp or null.
    ReadStatus read = index == 0 ? assign(cursor.read_string(), entry.first)
                                 : assign(read_optional_stamp(cursor), entry.second);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  auto more = cursor.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // A third element is refused, so the pair has exactly two.
  if (*more) return std::unexpected(cursor.fail_at_next("trailing characters"));
  return entry;
}

}  // namespace

// The keys are written in the same order as the kFields list of read_exposure_stamp: device,
// inode, length, mode, link, content.
void write_stamp_json(const PrefixStamp& stamp, std::string& out) {
  out += "{\"device\":";
  out += std::to_string(stamp.device);
  write_number_members({{"inode", stamp.inode}, {"length", stamp.length}, {"mode", stamp.mode}}, out);
  out += stamp.link ? ",\"link\":true" : ",\"link\":false";
  write_text_members({{"content", stamp.content}}, out);
  out += '}';
}

void write_snapshot_json(const Snapshot& snapshot, std::string& out) {
  out += "{\"root_identity\":";
  store::write_identity_json(snapshot.root_identity, out);
  out += ",\"bin_identity\":";
  store::write_identity_json(snapshot.bin_identity, out);
  out += ",\"entries\":[";
  bool first = true;
  // Each entry becomes [name, stamp], with null in place of a missing stamp, so names that held
  // nothing keep their place in the list.
  for (const auto& [name, stamp] : snapshot.entries) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_json_string(name, out);
    out += ',';
    write_nullable_json(stamp, write_stamp_json, out);
    out += ']';
  }
  out += "]}";
}

std::string snapshot_json(const Snapshot& snapshot) {
  std::string out;
  write_snapshot_json(snapshot, out);
  return out;
}

ReadResult<PrefixStamp> read_exposure_stamp(Cursor& cursor) {
  static constexpr Field kFields[] = {{"device", true}, {"inode", true}, {"length", true},
                                      {"mode", true},   {"link", true},  {"content", true}};
  PrefixStamp stamp;
  // The callback gets the index of the field in kFields, so the default case is index 5, content.
  auto read = json::read_record(cursor, {"struct Stamp", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u64(), stamp.device);
      case 1: return assign(cursor.read_u64(), stamp.inode);
      case 2: return assign(cursor.read_u64(), stamp.length);
      case 3: return assign(cursor.read_u32(), stamp.mode);
      case 4: return assign(cursor.read_bool(), stamp.link);
      default: return assign(cursor.read_string(), stamp.content);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return stamp;
}

ReadResult<std::optional<PrefixStamp>> read_optional_stamp(Cursor& cursor) {
  // A JSON null is read as an absent stamp; anything else must be a complete stamp object.
  auto null = cursor.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<PrefixStamp>();
  auto stamp = read_exposure_stamp(cursor);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  return std::optional<PrefixStamp>(std::move(*stamp));
}

ReadResult<Snapshot> read_snapshot(Cursor& cursor) {
  static constexpr Field kFields[] = {{"root_identity", true}, {"bin_identity", true}, {"entries", true}};
  Snapshot snapshot;
  auto read = json::read_record(cursor, {"struct Snapshot", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(read_identity(cursor), snapshot.root_identity);
      case 1: return assign(read_identity(cursor), snapshot.bin_identity);
      default: return assign(json::read_list(cursor, read_snapshot_entry), snapshot.entries);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return snapshot;
}

ReadResult<Snapshot> read_snapshot_json(std::string_view bytes) {
  Cursor cursor(bytes);
  auto snapshot = read_snapshot(cursor);
  // A failed read is returned as it is; a successful one must then end the input, so trailing text
  // turns it into an error.
  if (!snapshot) return snapshot;
  if (auto finished = cursor.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return snapshot;
}

}  // namespace vss::software
