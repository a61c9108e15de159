// The format-keeping JSON editor on arbitrary bytes, read both as strict
// JSON and with comments and trailing commas. For each reading: a document
// that reads must render back byte for byte and hold the members the value
// reader finds. Then, for each member in turn, a copy loses that member and
// an object is set (appended under a new name, or replacing the next
// member's value); the result must read again under the same options, lack
// the removed member, hold the set object, and keep every other member with
// its value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup_core/edit/jsonc_document.hpp"

namespace {

using vss::edit::JsoncDocument;
using vss::edit::JsoncOptions;
using vss::edit::JsonInputValue;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "jsonc_edit_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const JsonInputValue& set_value() {
  static const JsonInputValue value = [] {
    auto parsed = vss::edit::parse_json_input(R"({"marker": 1, "list": [true, null, "s\n\u00e9", -2.5e3], "empty": {}})",
                                              JsoncOptions{});
    if (!parsed) fault("set value does not read", parsed.error().text);
    return *parsed;
  }();
  return value;
}

std::string fresh_name(const JsonInputValue& root) {
  std::string name = "fuzz-set";
  while (root.find(name) != nullptr) name += '_';
  return name;
}

// Each member costs a copy and a parse; beyond this many the properties are the same.
constexpr std::size_t kMaxMembersTried = 24;

void check_edits(std::string_view text, const JsoncOptions& options) {
  auto document = JsoncDocument::parse(text, options);
  auto value = vss::edit::parse_json_input(text, options);
  if (!document) {
    if (document.error().text.empty() || document.error().line == 0 || document.error().column == 0)
      fault("refusal without text or place", text);
    if (value && value->kind == JsonInputValue::Kind::object) fault("value reader accepts what the editor refuses", text);
    return;
  }
  if (!value) fault("editor accepts what the value reader refuses", text);
  if (value->kind != JsonInputValue::Kind::object) fault("editor accepts a value that is not an object", text);
  if (document->render() != text) fault("unchanged document does not render back", text);
  for (const auto& [name, member] : value->members)
    if (!document->has_member(name)) fault("editor lacks a member", name);
  const std::string new_name = fresh_name(*value);

  for (std::size_t index = 0; index < value->members.size() && index < kMaxMembersTried; ++index) {
    const std::string& removed = value->members[index].first;
    // Odd rounds replace the value of the member after the removed one.
    const bool replacing = index % 2 == 1 && index + 1 < value->members.size();
    const std::string& set_name = replacing ? value->members[index + 1].first : new_name;
    JsoncDocument edited = *document;
    if (!edited.remove_member(removed)) fault("member was not there to remove", removed);
    if (edited.has_member(removed)) fault("removed member is still there", removed);
    if (replacing) {
      if (!edited.replace_value(set_name, set_value())) fault("member was not there to replace", set_name);
    } else {
      edited.append_member(set_name, set_value());
    }
    const std::string rendered = edited.render();
    if (document->render() != text) fault("an edit of a copy changed the original", text);
    auto after = vss::edit::parse_json_input(rendered, options);
    if (!after) fault("edited text does not read", rendered);
    if (!JsoncDocument::parse(rendered, options)) fault("edited text does not read as a document", rendered);
    if (after->find(removed) != nullptr) fault("removed member is still there", rendered);
    const JsonInputValue* set = after->find(set_name);
    if (set == nullptr || !(*set == set_value())) fault("set object is not there", rendered);
    for (const auto& [name, kept] : value->members) {
      if (name == removed || name == set_name) continue;
      const JsonInputValue* now = after->find(name);
      if (now == nullptr) fault("another member went", rendered);
      if (!(*now == kept)) fault("another member changed", rendered);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_edits(text, vss::edit::jsonc_options_for_extension("json"));
  check_edits(text, vss::edit::jsonc_options_for_extension("jsonc"));
  return 0;
}
