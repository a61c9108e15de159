// The format-keeping TOML editor on arbitrary bytes. A text that reads must
// render back byte for byte. Then, for each root key in turn, a fresh copy
// loses that key and gains a table under another key (once as a [section],
// once inline); the result must read again, lack the removed key, hold the
// new table, keep every other root key with its value, and decode to what
// the edited document itself says it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/edit/toml_document.hpp"

namespace {

using vss::edit::TomlDocument;
using vss::edit::TomlItem;
using vss::edit::TomlValue;

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "toml_edit_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A table as a contribution brings it: one standard, one inline.
struct Contribution {
  TomlItem item;
  TomlValue value;
};

Contribution contribution(std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document) fault("contribution does not read", text);
  auto item = document->copy_item("set");
  const TomlValue root = document->value();
  const TomlValue* value = root.find("set");
  if (!item || value == nullptr) fault("contribution lacks its key", text);
  return {std::move(*item), *value};
}

const std::vector<Contribution>& contributions() {
  static const std::vector<Contribution> made = {
      contribution("[set]\nmarker = 1\nlist = [\"a\", 2.5, true]\n\n[set.inner]\nname = 'x'\n"),
      contribution("set = { marker = 1, nested = { a = [1, 2] } }\n"),
  };
  return made;
}

// The same root keys with the same values. The order may differ: an
// inserted key's line goes before the first header, while the editor
// lists it last.
bool same_root(const TomlValue& a, const TomlValue& b) {
  if (a.members.size() != b.members.size()) return false;
  for (const auto& [key, value] : a.members) {
    const TomlValue* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

// A root key the document does not have.
std::string fresh_key(const TomlValue& root) {
  std::string key = "fuzz-set";
  while (root.find(key) != nullptr) key += '_';
  return key;
}

// Each root key costs a parse; beyond this many the properties are the same.
constexpr std::size_t kMaxKeysTried = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = TomlDocument::parse(text);
  if (!document) {
    if (document.error().text.empty() || document.error().line == 0 || document.error().column == 0)
      fault("refusal without text or place", text);
    return 0;
  }
  if (document->render() != text) fault("unchanged document does not render back", text);
  const TomlValue root = document->value();
  if (root.kind != TomlValue::Kind::table) fault("root is not a table", text);
  const std::string set_key = fresh_key(root);

  for (std::size_t index = 0; index < root.members.size() && index < kMaxKeysTried; ++index) {
    const std::string& removed = root.members[index].first;
    const Contribution& set = contributions()[index % contributions().size()];
    auto edited = TomlDocument::parse(text);
    if (!edited) fault("second read differs", text);
    if (edited->item_kind(removed) == vss::edit::TomlItemKind::absent) fault("root key has no kind", removed);
    if (!edited->remove(removed)) fault("root key was not there to remove", removed);
    if (edited->item_kind(removed) != vss::edit::TomlItemKind::absent) fault("removed key still has a kind", removed);
    edited->insert(set_key, set.item);
    const std::string rendered = edited->render();
    auto reread = TomlDocument::parse(rendered);
    if (!reread) fault("edited text does not read", rendered);
    const TomlValue after = reread->value();
    if (!same_root(after, edited->value())) fault("edited text reads as another value than the editor holds", rendered);
    if (after.find(removed) != nullptr) fault("removed key is still there", rendered);
    const TomlValue* value = after.find(set_key);
    if (value == nullptr || !(*value == set.value)) fault("set table is not there", rendered);
    for (const auto& [key, kept] : root.members) {
      if (key == removed) continue;
      const TomlValue* now = after.find(key);
      if (now == nullptr) fault("another root key went", rendered);
      if (!(*now == kept)) fault("another root key changed", rendered);
    }
  }
  return 0;
}
