// The public TOML corpus: every TOML 1.0 valid document reads, renders back
// byte for byte and decodes to the corpus's tagged values; every invalid one
// is refused.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup_core/edit/toml_document.hpp"
#include "setup_core/json/reader.hpp"
#include "support/temp_dir.hpp"

namespace vss::edit {
namespace {

// Every case name read from the list is a path relative to this directory, which is built from
// VSS_TESTDATA_DIR as the build supplies it.
const std::filesystem::path corpus = std::filesystem::path(VSS_TESTDATA_DIR) / "toml-test" / "tests";

using testing::read_file;

// Reads the corpus's list of TOML 1.0 files, one path per line, and keeps the lines that start
// with the prefix and end in ".toml", in listed order. The ".json" expectation files in the same
// list are dropped by the suffix check.
std::vector<std::string> listed_cases(std::string_view prefix) {
  std::istringstream list(read_file(corpus / "files-toml-1.0.0"));
  std::vector<std::string> cases;
  for (std::string line; std::getline(list, line);)
    if (line.starts_with(prefix) && line.ends_with(".toml")) cases.push_back(line);
  return cases;
}

// Maps a decoded kind to the tag the corpus JSON writes for it, so a wrong kind shows up as a tag
// mismatch. "?" is returned only for a value outside the listed enumerators.
std::string_view tag_of(TomlValue::Kind kind) {
  switch (kind) {
    case TomlValue::Kind::string: return "string";
    case TomlValue::Kind::integer: return "integer";
    case TomlValue::Kind::floating: return "float";
    case TomlValue::Kind::boolean: return "bool";
    case TomlValue::Kind::offset_datetime: return "datetime";
    case TomlValue::Kind::local_datetime: return "datetime-local";
    case TomlValue::Kind::local_date: return "date-local";
    case TomlValue::Kind::local_time: return "time-local";
    case TomlValue::Kind::array: return "array";
    case TomlValue::Kind::table: return "table";
  }
  return "?";
}

// Floats compare by value, not by spelling: "1e2" and "100.0" both read as 100 and match. Two NaNs
// match whatever their spelling or sign, and a NaN never matches a number.
bool same_float(const std::string& ours, const std::string& expected) {
  const double a = std::strtod(ours.c_str(), nullptr);
  const double b = std::strtod(expected.c_str(), nullptr);
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

// The corpus pads some fractions of seconds to milliseconds ("56.600"):
// both sides lose the trailing zeros of a fraction before they are compared.
std::string without_fraction_zeros(std::string text) {
  // Only the first dot is looked at. For "07:32:56.600Z" the dot is at 8 and the digits run to 12
  // (the 'Z'). The cut goes back over two zeros to 10, which gives "07:32:56.6" + "Z".
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return text;
  std::size_t end = dot + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
  std::size_t cut = end;
  while (cut > dot + 1 && text[cut - 1] == '0') --cut;
  // When every fraction digit was zero, the dot goes too, so "56.000" and "56" compare equal.
  if (cut == dot + 1) cut = dot;
  return text.substr(0, cut) + text.substr(end);
}

// The tags starting with "date" or "time" are the four datetime kinds. Every other scalar,
// integers included, must match as exact text.
bool same_scalar(const std::string& type, const std::string& ours, const std::string& expected) {
  if (type == "float") return same_float(ours, expected);
  if (type.starts_with("date") || type.starts_with("time"))
    return without_fraction_zeros(ours) == without_fraction_zeros(expected);
  return ours == expected;
}

// The corpus writes every scalar as {"type": ..., "value": "..."}; a table
// that happens to hold members "type" and "value" holds objects there.
bool is_tagged(const json::Value& v) {
  // Exactly two members, both strings, make a tagged scalar. Anything else is compared as a table.
  const json::Value* type = v.get("type");
  const json::Value* value = v.get("value");
  return v.as_object().size() == 2 && type != nullptr && value != nullptr && type->is_string() && value->is_string();
}

// An empty text when equal, else where they differ.
std::string difference(const TomlValue& ours, const json::Value& expected, const std::string& at) {
  // Walks the expected JSON and our decoded value together and builds a path such as "root.a[2].b"
  // that names the first mismatch. Arrays check their length first and then their elements in
  // order.
  if (expected.is_array()) {
    if (ours.kind != TomlValue::Kind::array) return at + ": not an array";
    if (ours.elements.size() != expected.as_array().size()) return at + ": array length";
    for (std::size_t i = 0; i < ours.elements.size(); ++i)
      if (auto d = difference(ours.elements[i], expected.as_array()[i], at + "[" + std::to_string(i) + "]"); !d.empty())
        return d;
    return {};
  }
  // A bare JSON scalar is not a form the corpus uses for a value, so it is reported instead of
  // being compared.
  if (!expected.is_object()) return at + ": unexpected expected value";
  if (is_tagged(expected)) {
    const std::string& type = expected.get("type")->as_string();
    const std::string& value = expected.get("value")->as_string();
    if (tag_of(ours.kind) != type) return at + ": type " + std::string(tag_of(ours.kind)) + " != " + type;
    if (!same_scalar(type, ours.text, value))
      return at + ": value '" + ours.text + "' != '" + value + "'";
    return {};
  }
  if (ours.kind != TomlValue::Kind::table) return at + ": not a table";
  // Counts are checked first, so an expected member missing from ours is caught even though the
  // loop looks up only our own names.
  if (ours.members.size() != expected.as_object().size()) return at + ": member count";
  for (const auto& [name, member] : ours.members) {
    const json::Value* other = expected.get(name);
    if (other == nullptr) return at + "." + name + ": unexpected member";
    if (auto d = difference(member, *other, at + "." + name); !d.empty()) return d;
  }
  return {};
}

// Each valid document must parse and render to its exact input bytes. It must also decode to the
// JSON beside it. A parse failure records its line and column, and the loop moves on so the rest
// still run.
TEST(TomlCorpus, ValidDocumentsRoundTripAndDecode) {
  const auto cases = listed_cases("valid/");
  ASSERT_FALSE(cases.empty());
  for (const std::string& name : cases) {
    const std::string text = read_file(corpus / name);
    auto document = TomlDocument::parse(text);
    if (!document) {
      ADD_FAILURE() << name << ": " << document.error().text << " at " << document.error().line << ":"
                    << document.error().column;
      continue;
    }
    EXPECT_EQ(document->render(), text) << name;
    // Dropping 5 characters removes the ".toml" suffix that listed_cases guarantees, so the
    // sibling ".json" file is found.
    const std::filesystem::path expected_path = corpus / (name.substr(0, name.size() - 5) + ".json");
    ASSERT_TRUE(std::filesystem::exists(expected_path)) << name;
    const auto expected = json::parse_json(read_file(expected_path));
    ASSERT_TRUE(expected.has_value()) << expected_path;
    EXPECT_EQ(difference(document->value(), *expected, "root"), "") << name;
  }
}

// Only the refusal itself is checked here; the error's text and position are not.
TEST(TomlCorpus, InvalidDocumentsAreRefused) {
  const auto cases = listed_cases("invalid/");
  ASSERT_FALSE(cases.empty());
  for (const std::string& name : cases) {
    const auto document = TomlDocument::parse(read_file(corpus / name));
    EXPECT_FALSE(document.has_value()) << name << " was accepted";
  }
}

}  // namespace
}  // namespace vss::edit
