// The JSON reader, the record cursor, the compact writer and the canonical
// encoder on arbitrary bytes. Besides the sanitizers' findings it checks:
// a value read back from its compact text is the same value and writes the
// same text; skipping agrees with reading about well-formedness; canonical
// text reads back and encodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"

namespace {

// Aborting lets libFuzzer keep the input as a crash; the reason and the offending text go to
// stderr first.
[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A record with every kind of member, so that the cursor's typed paths run.
void read_as_record(std::string_view text) {
  using namespace vss::json;
  // The six fields are indexed 0 to 5 in the order the switch below handles them. Only "n" carries
  // true.
  static constexpr Field fields[] = {{"n", true}, {"s", false}, {"b", false}, {"l", false}, {"v", false}, {"k", false}};
  static constexpr std::string_view kinds[] = {"target", "parent"};
  Cursor cursor(text);
  // The callback receives a field index and reads one typed member: 0 a u32, 1 a nullable string,
  // 2 a bool, 3 a string list, 4 any value, and the rest a variant name.
  auto read = read_record(cursor, {"struct Fuzz", fields}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: {
        auto n = cursor.read_u32();
        return n ? ReadStatus() : std::unexpected(n.error());
      }
      case 1: {
        auto null = cursor.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto s = cursor.read_string();
        return s ? ReadStatus() : std::unexpected(s.error());
      }
      case 2: {
        auto b = cursor.read_bool();
        return b ? ReadStatus() : std::unexpected(b.error());
      }
      case 3: {
        auto l = read_string_list(cursor);
        return l ? ReadStatus() : std::unexpected(l.error());
      }
      case 4: {
        auto v = cursor.read_value();
        return v ? ReadStatus() : std::unexpected(v.error());
      }
      default: {
        auto k = read_variant_name(cursor, "string or map");
        if (!k) return std::unexpected(k.error());
        // A variant name other than "target" or "parent" becomes an unknown-variant failure raised
        // at the cursor.
        if (*k != kinds[0] && *k != kinds[1]) return std::unexpected(cursor.fail(unknown_variant(*k, kinds)));
        return {};
      }
    }
  });
  // Reading the record alone leaves any trailing input unchecked; finish then refuses leftover
  // bytes.
  if (read) read = cursor.finish();
  // Every refusal must carry display text.
  if (!read && read.error().display().empty()) fault("record fault without text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vss::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto value = parse_json(text);
  {
    Cursor cursor(text);
    // Skipping then finishing must accept exactly the inputs parse_json accepts.
    auto skipped = cursor.skip_value();
    if (skipped) skipped = cursor.finish();
    if (value && !skipped) fault("skipping refused what reading accepted", text);
    // Refusals for exceeding the recursion limit are exempt. Any other refusal by the reader must
    // also be refused by skipping, with the same displayed message.
    if (!value && value.error().text != "recursion limit exceeded") {
      if (skipped) fault("skipping accepted what reading refused", text);
      if (skipped.error().display() != value.error().display()) fault("skipping and reading disagree", text);
    }
  }
  // Runs on every input, including ones the reader refused.
  read_as_record(text);
  if (!value) return 0;

  // The compact text must parse back to an equal value and render to the same bytes again.
  const std::string compact = to_compact_json(*value);
  const auto back = parse_json(compact);
  if (!back) fault("compact text does not read back", compact);
  if (!(*back == *value)) fault("compact text reads back as another value", compact);
  if (to_compact_json(*back) != compact) fault("compact text is not stable", compact);

  const auto canonical = canonical_json(*value);
  // The only canonical refusal allowed is integrity_mismatch; any other kind aborts.
  if (!canonical) {
    if (canonical.error().kind != vss::RuntimeErrorKind::integrity_mismatch) fault("canonical error kind", text);
    return 0;
  }
  const auto reread = parse_json(*canonical);
  if (!reread) fault("canonical text does not read back", *canonical);
  const auto again = canonical_json(*reread);
  // Canonical text read back and encoded again must reproduce itself byte for byte.
  if (!again || *again != *canonical) fault("canonical text is not a fixed point", *canonical);
  return 0;
}
