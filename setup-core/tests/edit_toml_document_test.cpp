/*
 * Tests editing TOML in place. A host document is parsed, root keys are removed from it, and one
 * root item copied out of a parsed contribution is inserted; then the host is rendered. Outputs
 * must match the expected bytes exactly and parse again. The main table's outputs also go in one
 * batch to a Python script that checks the values with Python's TOML reader and answers one
 * verdict line per request. Further tests check several things: removals in one document agree
 * with removals one render at a time, reapplying or undoing a contribution is stable, and item
 * kinds, key quoting and refusals behave as expected.
 */
#include "setup_core/edit/toml_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"
#include "support/python_script.hpp"

namespace vss::edit {
namespace {

// A contribution's TOML text together with the root key whose item is copied out of it.
struct NewKey {
  std::string contribution;
  std::string key;
};

// The host with the keys removed and the new key set, as the editors of a
// shared file do it.
std::string edited(std::string_view host, const std::vector<std::string>& remove, const std::optional<NewKey>& set) {
  // Removals run before the insert, so a key that is both removed and set is first taken out and
  // then placed where a new key goes. The "removed key comes back at the end" case shows this. A
  // failed parse or copy records a failure and returns an empty string, which then fails the byte
  // comparison.
  auto document = TomlDocument::parse(host);
  EXPECT_TRUE(document.has_value()) << host;
  if (!document) return {};
  for (const auto& key : remove) document->remove(key);
  if (set) {
    auto contribution = TomlDocument::parse(set->contribution);
    EXPECT_TRUE(contribution.has_value()) << set->contribution;
    if (!contribution) return {};
    const auto item = contribution->copy_item(set->key);
    EXPECT_TRUE(item.has_value()) << set->contribution;
    if (!item) return {};
    document->insert(set->key, *item);
  }
  return document->render();
}

// One request to Python's own TOML reader: does the output hold exactly the
// expected values?
json::Value python_request(std::string_view host, std::string_view output, const std::vector<std::string>& remove,
                           const std::optional<NewKey>& set) {
  // One request object carries host, output and the removed keys. "contribution" and "key" are
  // present only when a key is set.
  json::Object request;
  request.insert("host", json::Value(host));
  request.insert("output", json::Value(output));
  json::Array removed;
  for (const auto& key : remove) removed.emplace_back(key);
  request.insert("remove", json::Value(std::move(removed)));
  if (set) {
    request.insert("contribution", json::Value(set->contribution));
    request.insert("key", json::Value(set->key));
  }
  return json::Value(std::move(request));
}

// The verdicts on all requests, one line each.
std::vector<std::string> python_verdicts(json::Array requests) {
  // All requests go to the script in a single run as one compact JSON array, so the script starts
  // once for the whole table.
  const auto answer = testing::run_python_script("setup-core/tests/toml_edit_check.py", "",
                                                 json::to_compact_json(json::Value(std::move(requests))));
  EXPECT_EQ(answer.exit_status, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits the output on '\n'. Text after the last line break is dropped, so a verdict without a
  // final newline is not counted and the size check below fails.
  for (std::size_t lf = answer.output.find('\n'); lf != std::string::npos; lf = answer.output.find('\n', start)) {
    lines.push_back(answer.output.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

struct TomlEditCase {
  std::string name;
  std::string host;
  std::vector<std::string> remove;
  std::optional<NewKey> set;
  std::string expected;
};

// The same key "k" in two forms: an inline table on a root line, and a standard table section.
// Most insert cases use one of these.
const NewKey inline_k{"k = { a = 1 }\n", "k"};
const NewKey section_k{"[k]\na = 1\n", "k"};

TEST(TomlEdit, RemovesAndInsertsKeepingOtherBytes) {
  // The cases before the blank line only remove keys. Those after it set a key, and one of them
  // also removes it first. Each case fixes where a removal closes the gap (comments above a header
  // go with it, a trailing comment on the key line goes with it) and where an insert lands (among
  // root keys, after the last section, or in place of a present item).
  const TomlEditCase cases[] = {
      {"root value", "a = 1\nk = 2 # owned\nb = 3\n", {"k"}, {}, "a = 1\nb = 3\n"},
      {"root dotted keys", "k.x = 1\na = 1\n  k.y.z = 2\n", {"k"}, {}, "a = 1\n"},
      {"section with comments around it",
       "a = 1\n\n# above k\n[k]\nx = 1 # same line\n# inside k\n\ny = [\n  1,\n  2,\n]\n\n# above b\n[b]\nz = 2\n",
       {"k"},
       {},
       "a = 1\n\n# above k\n# above b\n[b]\nz = 2\n"},
      {"sub-sections and arrays of tables",
       "[k.a]\nx = 1\n[other]\ny = 1\n[[k.list]]\nz = 1\n[[k.list]]\nz = 2\n[ k . \"b\" ]\nw = 3\n[last]\n",
       {"k"},
       {},
       "[other]\ny = 1\n[last]\n"},
      {"array of tables", "[[k]]\nn = 1\n\n[[k]]\nn = 2\n\n[s]\nv = 1\n", {"k"}, {}, "[s]\nv = 1\n"},
      {"last key without a final line break", "a = 1\nk = 2", {"k"}, {}, "a = 1"},
      {"last line kept without a final line break", "k = 2\na = 1", {"k"}, {}, "a = 1"},
      {"quoted keys", "'k'.a = 1\n\"k.x\" = 2\n[\"k\".sub]\nq = 1\n", {"k"}, {}, "\"k.x\" = 2\n"},
      {"quoted key with a dot", "\"k.x\" = 2\nk = 1\n", {"k.x"}, {}, "k = 1\n"},
      {"absent key", "# only a comment\na = 1\n", {"k"}, {}, "# only a comment\na = 1\n"},
      {"multi-line string keeps other keys", "k = \"\"\"\n[x]\nnot = a header\n\"\"\"\na = 1\n", {"k"}, {}, "a = 1\n"},
      {"crlf", "a = 1\r\nk.x = 2\r\n\r\n[k.s]\r\nx = 1\r\n[b]\r\n", {"k"}, {}, "a = 1\r\n\r\n[b]\r\n"},
      {"several keys", "a = 1\nb = 2\nc = 3\n[d]\n[e]\n", {"a", "c", "d"}, {}, "b = 2\n[e]\n"},

      {"inline table into an absent file", "", {}, inline_k, "k = { a = 1 }\n"},
      {"standard table into an absent file", "", {}, section_k, "[k]\na = 1\n"},
      {"inline table after the last root key", "a = 1\n\n[s]\nx = 1\n", {}, inline_k,
       "a = 1\nk = { a = 1 }\n\n[s]\nx = 1\n"},
      {"standard table after the last section", "a = 1\n\n[s]\nx = 1\n", {}, section_k,
       "a = 1\n\n[s]\nx = 1\n\n[k]\na = 1\n"},
      {"section after a file without a final line break", "a = 1", {}, section_k, "a = 1\n\n[k]\na = 1"},
      {"root line after a file without a final line break", "a = 1", {}, inline_k, "a = 1\nk = { a = 1 }"},
      {"root line above the first header when the root has no key", "# top\n\n# about s\n[s]\nx = 1\n", {},
       inline_k, "# top\nk = { a = 1 }\n\n# about s\n[s]\nx = 1\n"},
      {"root line into a file of sections only", "[s]\nx = 1\n", {}, inline_k, "k = { a = 1 }\n\n[s]\nx = 1\n"},
      {"dotted keys go among the root keys", "a = 1\n[s]\n", {}, NewKey{"k.a = 1\nother = 2\nk.b.c = \"x\"\n", "k"},
       "a = 1\nk.a = 1\nk.b.c = \"x\"\n[s]\n"},
      {"present inline table replaced in place", "a = 1\nk = { old = 1 }\nb = 2\n", {}, inline_k,
       "a = 1\nk = { a = 1 }\nb = 2\n"},
      {"present section replaced in place", "# above\n[k]\nold = 1\n\n[s]\nx = 1\n", {}, section_k,
       "# above\n[k]\na = 1\n\n[s]\nx = 1\n"},
      {"present dotted keys replaced in place", "k.old = 1\na = 1\nk.older = 2\n", {},
       NewKey{"k.a = 1\nk.b = 2\n", "k"}, "k.a = 1\nk.b = 2\na = 1\n"},
      {"present inline table becomes a section", "a = 1\nk = { old = 1 }\n[s]\n", {}, section_k,
       "a = 1\n[s]\n\n[k]\na = 1\n"},
      {"removed key comes back at the end", "k = { a = 0 }\na = 1\n", {"k"}, inline_k, "a = 1\nk = { a = 1 }\n"},
      {"section with sub-sections and layout",
       "[s]\n",
       {},
       NewKey{"# not copied\n[k]\ntext = \"\"\"\nline\n\"\"\"\nlist = [\n  1, # one\n  2,\n]\n\n[[k.items]]\nn = 1\n\n[k.sub]\nb = 2\n\n",
              "k"},
       "[s]\n\n[k]\ntext = \"\"\"\nline\n\"\"\"\nlist = [\n  1, # one\n  2,\n]\n\n[[k.items]]\nn = 1\n\n[k.sub]\nb = 2\n"},
      {"key that needs quotes", "a = 1\n", {}, NewKey{"'my key' = { a = 1 }\n", "my key"},
       "a = 1\n\"my key\" = { a = 1 }\n"},
      {"key written quoted that needs none", "a = 1\n", {}, NewKey{"[\"k\"]\na = 1\n", "k"},
       "a = 1\n\n[k]\na = 1\n"},
      {"crlf host takes crlf lines", "a = 1\r\n[s]\r\nx = 1\r\n", {}, section_k,
       "a = 1\r\n[s]\r\nx = 1\r\n\r\n[k]\r\na = 1\r\n"},
      {"crlf root line", "a = 1\r\n[s]\r\n", {}, inline_k, "a = 1\r\nk = { a = 1 }\r\n[s]\r\n"},
  };
  json::Array requests;
  for (const TomlEditCase& c : cases) {
    const std::string output = edited(c.host, c.remove, c.set);
    EXPECT_EQ(output, c.expected) << c.name;
    // Matching bytes is not enough: every output must also parse as TOML again.
    EXPECT_TRUE(TomlDocument::parse(output).has_value()) << c.name;
    requests.push_back(python_request(c.host, output, c.remove, c.set));
  }
  const auto verdicts = python_verdicts(std::move(requests));
  // There must be one verdict per case, in the same order, and the size check stops the test
  // before the loop could read past the verdicts.
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (std::size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << cases[i].name;
}

// A byte order mark stays the first bytes of the host whatever is removed
// or inserted, and a contribution's mark is not copied into the host.
TEST(TomlEdit, KeepsAByteOrderMarkInFront) {
  const std::string mark = "\xEF\xBB\xBF";
  const TomlEditCase cases[] = {
      {"root line above the first header", mark + "[s]\nx = 1\n", {}, inline_k, mark + "k = { a = 1 }\n\n[s]\nx = 1\n"},
      {"first root line removed", mark + "k = 1\na = 2\n", {"k"}, {}, mark + "a = 2\n"},
      {"first section removed", mark + "[k]\nx = 1\n[s]\n", {"k"}, {}, mark + "[s]\n"},
      {"first section removed, root line inserted", mark + "[k]\n[s]\n", {"k"}, inline_k,
       mark + "k = { a = 1 }\n\n[s]\n"},
      {"section into a mark alone", mark, {}, section_k, mark + "[k]\na = 1\n"},
      {"contribution with a mark", "a = 1\n", {}, NewKey{mark + "k = { a = 1 }\n", "k"}, "a = 1\nk = { a = 1 }\n"},
  };
  // Besides matching, each output must parse and render back to the same bytes, so the mark also
  // survives a second read.
  for (const TomlEditCase& c : cases) {
    const std::string output = edited(c.host, c.remove, c.set);
    EXPECT_EQ(output, c.expected) << c.name;
    auto again = TomlDocument::parse(output);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->render(), output) << c.name;
  }
}

// Sorts only the top-level members by name, so two roots holding the same members in a different
// order of definition compare equal.
TomlValue by_name(TomlValue root) {
  std::sort(root.members.begin(), root.members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return root;
}

// Removals from one document wait to be compacted, and the root table finds
// its keys through an index past 32 of them: removing keys one after another
// from one document must give what removing each from the text left by the
// last gives, in any order, and so must an insert that follows them.
TEST(TomlEdit, RemovalsInOneDocumentEqualRemovalsOneAtATime) {
  // Forty root keys pass the 32 beyond which the root table uses an index. Keys with i % 3 == 1
  // are dotted ("r1.x = 1"), and "r1.y" is added after all forty, so the name r1 spans lines that
  // are not next to each other.
  std::string host = "# top\n";
  for (int i = 0; i < 40; ++i)
    host += i % 3 == 1 ? "r" + std::to_string(i) + ".x = " + std::to_string(i) + "\n"
                       : "r" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  host +=
      "r1.y = 2\n\n# about t0\n[t0]\nx = 1\n# inside t0\n\n# about t1\n[t1]\ny = 1\n\n[t0.sub]\nz = 1\n"
      "# about t2\n[[t2]]\nn = 1\n# about the second t2\n[[t2]]\nn = 2\n\n[t3]\n# about t4\n# more\n[t4.a.b]\nw = 1\n[t1.more]\n";
  std::vector<std::string> roots;
  // For i = 0, 2, ..., 38 the name is r(i + 1) when i is a multiple of 4 and r(i) otherwise: r1,
  // r2, r5, r6, r9, r10, r13, and so on. That gives twenty names that mix dotted and plain keys.
  for (int i = 0; i < 40; i += 2) roots.push_back("r" + std::to_string(i + (i % 4 == 0 ? 1 : 0)));
  // The first four orders remove sections, an array of tables and sub-sections whose headers stand
  // apart from their parents, each in a different sequence. The last order removes twenty root
  // keys.
  const std::vector<std::vector<std::string>> orders = {
      {"t1", "t0", "r5", "t2", "r38"}, {"t0", "t1", "t3", "t2", "t4"}, {"t4", "t3", "t2", "t1", "t0"},
      {"t2", "t4", "t0", "t3", "t1", "r1"}, roots,
  };
  for (const auto& order : orders) {
    const std::string name = order.front() + "...";
    std::string one_at_a_time = host;
    // The reference removes one key at a time, parsing each time the text that the previous
    // removal rendered.
    for (const auto& key : order) one_at_a_time = edited(one_at_a_time, {key}, std::nullopt);
    // The same removals are followed by no insert, then by an inline-table insert, then by a
    // section insert.
    for (const std::optional<NewKey>& set : {std::optional<NewKey>(), std::optional(inline_k), std::optional(section_k)}) {
      auto together = TomlDocument::parse(host);
      ASSERT_TRUE(together.has_value());
      // Each key appears once in its order and is present in the host, so each remove must report
      // success. All keys must read absent before anything is rendered.
      for (const auto& key : order) EXPECT_TRUE(together->remove(key)) << key;
      for (const auto& key : order) EXPECT_EQ(together->item_kind(key), TomlItemKind::absent) << key;
      // The dereferences rely on inline_k and section_k parsing and holding "k".
      if (set) together->insert(set->key, *TomlDocument::parse(set->contribution)->copy_item(set->key));
      // The expected text sets the same key into a fresh parse of the one-at-a-time result.
      const std::string expected = edited(one_at_a_time, {}, set);
      EXPECT_EQ(together->render(), expected) << name << (set ? " then " + set->contribution : "");
      auto reread = TomlDocument::parse(expected);
      ASSERT_TRUE(reread.has_value()) << name;
      // A new key ends the root table's order of definition, where the
      // text read again has it among the root lines: the order aside, the
      // values are the same.
      EXPECT_EQ(by_name(together->value()), by_name(reread->value())) << name;
    }
  }
}

TEST(TomlEdit, ReapplyingAContributionGivesTheSameBytes) {
  // The hosts cover an empty file, root keys only, root keys with a section, a missing final line
  // break, a root holding only a comment, and CRLF lines.
  const std::string hosts[] = {"", "a = 1\n", "a = 1\n\n[s]\nx = 1\n", "[s]\nx = 1", "# top\n\n[s]\n",
                               "a = 1\r\n[s]\r\n"};
  const NewKey contributions[] = {inline_k, section_k, NewKey{"k.a = 1\n[k.sub]\nb = 2\n", "k"}};
  for (const auto& host : hosts) {
    for (const auto& contribution : contributions) {
      // Removing "k" before each set makes the second application replace the first one's copy, so
      // the output must be a fixed point.
      const std::string once = edited(host, {"k"}, contribution);
      EXPECT_EQ(edited(once, {"k"}, contribution), once) << host << " + " << contribution.contribution;
    }
  }
}

// A contribution set into a user's file and taken out again leaves the
// file as the user had it, byte for byte, in each form a contribution takes.
TEST(TomlEdit, SettingThenRemovingAKeyGivesTheHostBack) {
  const std::string mark = "\xEF\xBB\xBF";
  const NewKey dotted_k{"k.a = 1\nk.b.c = 2\n", "k"};
  const NewKey nested_k{"[k]\na = 1\n\n[k.sub]\nb = 2\n\n[[k.list]]\nn = 1\n", "k"};
  struct Case {
    std::string name;
    std::string host;
    std::vector<NewKey> forms;
    std::optional<std::string> back;  // none: the host
  };
  const std::vector<NewKey> all = {section_k, nested_k, inline_k, dotted_k};
  const std::vector<NewKey> tables = {section_k, nested_k};
  // Cases that give no fourth field leave back as nullopt, which means the host itself is expected
  // back.
  const Case cases[] = {
      {"empty file", "", all},
      {"ends in a table", "a = 1\n\n[s]\nx = 1\n", all},
      {"crlf, ends in another table", "a = 1\r\n\r\n[other]\r\nenabled = false\r\n", all},
      {"ends in an array of tables", "# c\ntitle = \"t\"\n\n[p]  # mine\nred = 1\n\n[[layers]]\nname = \"x\"\n", all},
      {"root keys only", "a = 1\nb = 2\n", all},
      {"ends with blank lines", "a = 1\n\n[s]\nx = 1\n\n\n", all},
      {"ends with a comment", "a = 1\n[s]\nx = 1\n# the end\n", all},
      {"byte order mark, crlf", mark + "a = 1\r\n[s]\r\n", all},
      {"sections only", "[s]\nx = 1\n", tables},
      // Not byte for byte: a root line goes above the first header with a
      // blank line after it, which a removal cannot tell from the user's.
      {"sections only, root lines", "[s]\nx = 1\n", {inline_k, dotted_k}, "\n[s]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    for (const NewKey& form : c.forms) {
      const std::string set = edited(c.host, {}, form);
      // The set must change the host, or the removal after it would undo nothing and the test
      // would pass trivially.
      ASSERT_NE(set, c.host) << c.name << " + " << form.contribution;
      EXPECT_EQ(edited(set, {"k"}, std::nullopt), c.back.value_or(c.host))
          << c.name << " + " << form.contribution << ":\n" << set;
    }
  }
}

TEST(TomlEdit, TellsTheKindOfARootItem) {
  // The names cover a plain value, an array, an inline table, a dotted key, a standard table, a
  // parent named only by a sub-table header, and an array of tables.
  auto document = TomlDocument::parse(
      "v = 1\nlist = [1, 2]\nin = { a = 1 }\nd.x = 1\n[t]\n[u.sub]\n[[aot]]\n[empty_inline_parent]\ne = {}\n");
  ASSERT_TRUE(document.has_value());
  // Dotted keys and parents named only through [u.sub] count as tables. "e" is defined inside
  // [empty_inline_parent], so at the root it reads absent.
  const std::pair<std::string_view, TomlItemKind> cases[] = {
      {"v", TomlItemKind::other},   {"list", TomlItemKind::other},         {"in", TomlItemKind::inline_table},
      {"d", TomlItemKind::table},   {"t", TomlItemKind::table},            {"u", TomlItemKind::table},
      {"aot", TomlItemKind::array_of_tables}, {"missing", TomlItemKind::absent}, {"e", TomlItemKind::absent},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(document->item_kind(key), kind) << key;
  // The kinds follow the edits.
  EXPECT_TRUE(document->remove("in"));
  EXPECT_EQ(document->item_kind("in"), TomlItemKind::absent);
  // remove reports whether it removed anything: true the first time, false for the key that is now
  // absent.
  EXPECT_FALSE(document->remove("in"));
  auto contribution = TomlDocument::parse("in = { b = 2 }\n");
  ASSERT_TRUE(contribution.has_value());
  document->insert("in", *contribution->copy_item("in"));
  EXPECT_EQ(document->item_kind("in"), TomlItemKind::inline_table);
  // value() reflects the insert: the copied table's member "b" holds the text "2".
  const TomlValue root = document->value();
  const TomlValue* value = root.find("in");
  ASSERT_NE(value, nullptr);
  ASSERT_NE(value->find("b"), nullptr);
  EXPECT_EQ(value->find("b")->text, "2");
}

TEST(TomlEdit, RendersKeysQuotedOnlyWhenNeeded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain_key-1", "plain_key-1"}, {"with.dot", "\"with.dot\""},     {"with space", "\"with space\""},
      {"quote\"back\\", "\"quote\\\"back\\\\\""}, {"tab\t\x7f", "\"tab\\u0009\\u007F\""}, {"é", "\"é\""},
      {"", "\"\""},
  };
  for (const auto& [key, rendered] : cases) {
    EXPECT_EQ(render_toml_key(key), rendered) << key;
    // What is rendered reads back as the same key.
    auto document = TomlDocument::parse(std::string(rendered) + " = 1\n");
    ASSERT_TRUE(document.has_value()) << rendered;
    EXPECT_NE(document->value().find(key), nullptr) << rendered;
  }
}

TEST(TomlEdit, RefusesWhatIsNotTomlOneZero) {
  const std::pair<std::string, std::string> cases[] = {
      {"lone carriage return", "a = 1\rb = 2\n"},
      {"nesting beyond the bound", "a = " + std::string(129, '[') + std::string(129, ']') + "\n"},
      {"byte order mark inside", "a = 1\n\xEF\xBB\xBF"},
      {"invalid UTF-8", "a = \"\xC3\x28\"\n"},
      {"section header twice", "[a]\n[a]\n"},
  };
  // Every case here must be refused; a document that parses fails the test.
  for (const auto& [name, text] : cases) EXPECT_FALSE(TomlDocument::parse(text).has_value()) << name;
  // The bound leaves ordinary nesting alone.
  EXPECT_TRUE(TomlDocument::parse("a = " + std::string(128, '[') + std::string(128, ']') + "\n").has_value());
  // A refused document reports where it failed. Lines count from 1, so an error on the second line
  // reports 2.
  const auto error = TomlDocument::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().line, 2u);
}

}  // namespace
}  // namespace vss::edit
