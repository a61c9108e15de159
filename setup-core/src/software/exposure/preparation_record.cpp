/*
 * Serializes the preparation record of a pending bin switch as JSON, parses it back, and provides
 * the checks that hold a switch to what the record binds. The binding records the prefix and bin
 * identities, the predecessor digest, the version, the member, the bin names and what each name
 * must hold. Each entry holds a temporary name, the incoming file's identity once it exists, and
 * its sealed stamp. put_preparation_record rechecks both directories before storing the JSON
 * within kPreparationPayloadLimit, and get_preparation_record loads and parses it. The parser
 * refuses unknown members and requires exactly kBinFileCount names, expectations and entries.
 */
#include "setup_core/software/exposure/preparation_record.hpp"

#include <array>

#include "setup_core/json/canonical.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

void write_expected_json(const Expected& expected, std::string& out) {
  out += "{\"length\":";
  out += std::to_string(expected.length);
  out += ",\"content\":";
  json::write_json_string(expected.content, out);
  out += expected.link ? ",\"link\":true" : ",\"link\":false";
  out += ",\"mode\":";
  // An absent mode, as a link's expectation has, is written as null.
  out += expected.mode ? std::to_string(*expected.mode) : std::string("null");
  out += '}';
}

void write_file_identity_json(const FileIdentity& identity, std::string& out) {
  out += "{\"device\":";
  out += std::to_string(identity.device);
  write_number_members({{"inode", identity.inode}, {"mode", identity.mode}}, out);
  out += '}';
}

// A missing identity or sealed stamp is written as null, so every entry has all three keys.
void write_entry_json(const PreparationEntry& entry, std::string& out) {
  out += "{\"temporary\":";
  json::write_json_string(entry.temporary, out);
  out += ",\"identity\":";
  write_nullable_json(entry.identity, write_file_identity_json, out);
  out += ",\"sealed\":";
  write_nullable_json(entry.sealed, write_stamp_json, out);
  out += '}';
}

// A record read in its positional form must give every member, even the
// ones its object form may leave out.
constexpr json::Record exact_record(std::string_view name, std::span<const Field> fields) {
  return {.name = name, .fields = fields, .deny_unknown = true, .positional_complete = true};
}

// Exactly three values, each read by `read_one`.
template <typename T, typename Read>
ReadResult<std::array<T, kBinFileCount>> read_three(Cursor& cursor, Read&& read_one) {
  static constexpr std::string_view kLength = "an array of length 3";
  // Too few elements are refused with the index reached, and too many are refused as length
  // kBinFileCount + 1.
  if (auto begun = cursor.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  std::array<T, kBinFileCount> values;
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(cursor.fail(json::invalid_length(index, kLength)));
    if (auto read = assign(read_one(cursor), values[index]); !read) return std::unexpected(std::move(read.error()));
  }
  auto more = cursor.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(cursor.fail(json::invalid_length(kBinFileCount + 1, kLength)));
  return values;
}

ReadResult<Expected> read_expected(Cursor& cursor) {
  // Mode is the one optional member of an Expected in object form; when present, null reads as no
  // mode.
  static constexpr Field kFields[] = {{"length", true}, {"content", true}, {"link", true}, {"mode", false}};
  Expected expected;
  auto read = json::read_record(cursor, exact_record("struct Expected", kFields), [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u64(), expected.length);
      case 1: return assign(cursor.read_string(), expected.content);
      case 2: return assign(cursor.read_bool(), expected.link);
      default: return json::read_nullable(cursor, expected.mode, [](Cursor& c) { return c.read_u32(); });
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return expected;
}

ReadResult<FileIdentity> read_file_identity(Cursor& cursor) {
  static constexpr Field kFields[] = {{"device", true}, {"inode", true}, {"mode", true}};
  FileIdentity identity;
  const json::Record record = exact_record("struct FileIdentity", kFields);
  auto read = json::read_record(cursor, record, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u64(), identity.device);
      case 1: return assign(cursor.read_u64(), identity.inode);
      default: return assign(cursor.read_u32(), identity.mode);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return identity;
}

ReadResult<PreparationEntry> read_entry(Cursor& cursor) {
  // Identity and sealed may be left out in object form, which gives an entry not yet created or
  // not yet sealed.
  static constexpr Field kFields[] = {{"temporary", true}, {"identity", false}, {"sealed", false}};
  PreparationEntry entry;
  auto read = json::read_record(cursor, exact_record("struct Entry", kFields), [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_string(), entry.temporary);
      case 1: return json::read_nullable(cursor, entry.identity, read_file_identity);
      default: return assign(read_optional_stamp(cursor), entry.sealed);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

// Adapts read_string to the one-argument reader shape that read_three calls.
ReadResult<std::string> read_text(Cursor& cursor) { return cursor.read_string(); }

ReadResult<PreparationBinding> read_binding(Cursor& cursor) {
  static constexpr Field kFields[] = {{"root_identity", true}, {"bin_identity", true}, {"predecessor_digest", true},
                                      {"version", true},       {"member", true},       {"names", true},
                                      {"expected", true}};
  PreparationBinding binding;
  auto read = json::read_record(cursor, exact_record("struct Binding", kFields), [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(read_identity(cursor), binding.root_identity);
      case 1: return assign(read_identity(cursor), binding.bin_identity);
      case 2: return assign(cursor.read_string(), binding.predecessor_digest);
      case 3: return assign(cursor.read_string(), binding.version);
      case 4: return assign(cursor.read_string(), binding.member);
      case 5: return assign(read_three<std::string>(cursor, read_text), binding.names);
      default: return assign(read_three<Expected>(cursor, read_expected), binding.expected);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return binding;
}

ReadResult<PreparationRecord> read_record_value(Cursor& cursor) {
  static constexpr Field kFields[] = {{"schema_version", true}, {"binding", true}, {"entries", true}};
  PreparationRecord record;
  auto read = json::read_record(cursor, exact_record("struct Record", kFields), [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u32(), record.schema_version);
      case 1: return assign(read_binding(cursor), record.binding);
      default: return assign(read_three<PreparationEntry>(cursor, read_entry), record.entries);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace

// Preparation records are pending records keyed by the command, so each command has at most one
// preparation under this key.
RecordKey preparation_key(std::string command) { return RecordKey::pending(RecordKind::preparation, std::move(command)); }

// The keys are written in the order of the reader's kFields lists, and names, expected and entries
// each hold kBinFileCount items in index order.
void write_preparation_record_json(const PreparationRecord& record, std::string& out) {
  const PreparationBinding& binding = record.binding;
  out += "{\"schema_version\":";
  out += std::to_string(record.schema_version);
  out += ",\"binding\":{\"root_identity\":";
  store::write_identity_json(binding.root_identity, out);
  out += ",\"bin_identity\":";
  store::write_identity_json(binding.bin_identity, out);
  write_text_members({{"predecessor_digest", binding.predecessor_digest},
                      {"version", binding.version},
                      {"member", binding.member}},
                     out);
  out += ",\"names\":[";
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    if (index > 0) out += ',';
    json::write_json_string(binding.names[index], out);
  }
  out += "],\"expected\":[";
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    if (index > 0) out += ',';
    write_expected_json(binding.expected[index], out);
  }
  out += "]},\"entries\":[";
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    if (index > 0) out += ',';
    write_entry_json(record.entries[index], out);
  }
  out += "]}";
}

Result<PreparationRecord> read_preparation_record(std::string_view payload) {
  Cursor cursor(payload);
  auto record = read_record_value(cursor);
  // Every parse failure, including trailing text, becomes the same store_error, and the cursor's
  // detail is dropped.
  if (!record) return store_error();
  if (auto finished = cursor.finish(); !finished) return store_error();
  return std::move(*record);
}

// Opens the prefix by its path and bin under it afresh and compares their identities with the
// binding, then does the same for the held descriptors pending.prefix and pending.bin. A directory
// that was renamed, replaced or removed since the switch began fails one of the comparisons.
Status recheck_switch_directories(const PendingSwitch& pending) {
  const PreparationBinding& binding = pending.record.binding;
  auto prefix = open_directory_path(pending.prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  // A prefix with no bin child is refused.
  if (!*bin) return store_error();
  auto root = os::stat_fd(prefix->get());
  if (!root) return std::unexpected(software_store_error_from_os(root.error()));
  if (store::identity_of(*root) !=
      binding.root_identity) {
    return store_error();
  }
  auto bin_now = read_handle_identity((*bin)->get());
  if (!bin_now) return std::unexpected(std::move(bin_now.error()));
  if (*bin_now != binding.bin_identity) return store_error();
  auto held_prefix = read_handle_identity(pending.prefix);
  if (!held_prefix) return std::unexpected(std::move(held_prefix.error()));
  if (*held_prefix != binding.root_identity) return store_error();
  auto held_bin = read_handle_identity(pending.bin);
  if (!held_bin) return std::unexpected(std::move(held_bin.error()));
  // The held bin descriptor must match the bin found by path now, which also matches the binding
  // after the check above.
  if (*held_bin != *bin_now) return store_error();
  return {};
}

Status put_preparation_record(const PendingSwitch& pending) {
  // The directories are rechecked before every store, so a record is never written while the
  // prefix or bin differs from the binding.
  if (auto s = recheck_switch_directories(pending); !s) return s;
  auto columns = record_key_columns(pending.key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::string payload;
  payload.reserve(128);
  write_preparation_record_json(pending.record, payload);
  // An oversized record is refused rather than stored; get_preparation_record loads with the same
  // limit.
  if (payload.size() > kPreparationPayloadLimit) return store_error();
  return put_record_payload(pending.prefix, *columns, payload);
}

Result<std::optional<PreparationRecord>> get_preparation_record(int prefix, const RecordKey& key) {
  auto payload = load_record_payload(prefix, key, kPreparationPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // No stored record gives an empty optional; a stored record that fails to parse is an error.
  if (!*payload) return std::optional<PreparationRecord>();
  auto record = read_preparation_record(**payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<PreparationRecord>(std::move(*record));
}

// Only a regular file with exactly one link has an identity, and only the permission bits 07777 of
// the mode are kept.
Result<FileIdentity> incoming_file_identity(const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode) || metadata.st_nlink != 1) return store_error();
  return FileIdentity{static_cast<std::uint64_t>(metadata.st_dev), static_cast<std::uint64_t>(metadata.st_ino),
                      static_cast<std::uint32_t>(metadata.st_mode & 07777)};
}

bool same_bin_names(const BinFileNames& a, const BinFileNames& b) { return a == b; }

bool same_expected_states(const std::array<Expected, kBinFileCount>& a, const std::array<Expected, kBinFileCount>& b) {
  return a == b;
}

bool stamp_meets_expected(const PrefixStamp& stamp, const Expected& expected) {
  return stamp.length == expected.length && stamp.content == expected.content && stamp.link == expected.link &&
         (!expected.mode || stamp.mode == *expected.mode);
}

}  // namespace vss::software
