/*
 * These tests cover the configuration ownership list that build_ownership_list derives from two
 * inputs: the written-fields ledger file under the target's state directory and the written paths
 * in the provider state. Each test writes a ledger into a scratch target and builds a
 * ProviderStateLoad with state_of. It then compares the compact JSON of the result, where "null"
 * is a refusal and a list holds one entry per written path. The cases cover ledger syntax,
 * per-member and per-key limits, path rules, states that belong elsewhere, ledger files that are
 * links or too large, and the parser id taken from an extension. CountLimits also calls
 * read_ownership_ledger and read_recorded_ownership directly to check their sizes and error text.
 */
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "setup_core/json/writer.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::make_link;
using testing::write_file;

// Every call site passes the same provider descriptor, so each result depends only on the target,
// the ledger and the state.
const ProviderDescriptor& descriptor() { return provider_descriptor(); }

// The ledger sits inside the state directory under the target; LedgerFileThatCannotBeObserved
// turns that directory itself into a link to show it is refused.
std::string ledger_path(const TempDir& target) { return target / ".vexlor-setup-system/written-fields.json"; }

// Builds a Present load whose provider id, harness id and canonical target are the values accepted
// here; StateOfAnotherProviderOrTarget changes one of them at a time to get a refusal.
ProviderStateLoad state_of(const std::string& target, std::vector<std::string> written_paths) {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.harness_id = "vexlor-code";
  state.canonical_target = target;
  state.written_paths = std::move(written_paths);
  return ProviderStateLoad{ProviderStateLoad::Present{std::move(state)}};
}

// With no provider state, only a missing ledger or one empty object yields an empty list.
const ProviderStateLoad kAbsent{ProviderStateLoad::Absent{}};

// Renders compact JSON so cases compare exact text; a refused list renders as "null".
std::string ownership_text(const std::string& target, const ProviderStateLoad& state) {
  return json::to_compact_json(build_ownership_list(descriptor(), target, state));
}

// A valid path of exactly length bytes, in pieces of at most 201 bytes.
std::string path_of_length(std::size_t length) {
  // Each loop pass adds a 200-byte piece plus a slash. For 4097: twenty passes reach 4020 bytes,
  // 77 remain (not over 201), so the last piece is 77 bytes. No piece nears the 255-byte limit, so
  // only the total length is tested.
  std::string path;
  while (length - path.size() > 201) path += std::string(200, 'p') + "/";
  return path + std::string(length - path.size(), 'p');
}

// A JSON array of the texts.
std::string json_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  // No escaping is done, so texts must hold no quote or backslash; keys such as "k0" to "k2000"
  // meet that. A comma goes before every element but the first.
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ",\"" : "\"") + texts[i] + "\"";
  return out + "]";
}

// A missing file and an empty object with surrounding white space both give "[]". Zero bytes,
// white space alone, trailing text, two objects, an array or any member refuse when there is no
// state.
TEST(ConfigurationOwnership, WithoutProviderState) {
  struct Case {
    const char* name;
    std::optional<std::string> ledger;
    const char* want;
  };
  const Case cases[] = {
      {"no state directory", std::nullopt, "[]"},
      {"empty ledger", "{}", "[]"},
      {"empty ledger in white space", " \t\r\n{}\n", "[]"},
      {"ledger with a member", R"({"settings.json":["model"]})", "null"},
      {"zero bytes", "", "null"},
      {"white space only", " \n\t", "null"},
      {"anything after the object", "{} x", "null"},
      {"two objects", "{}{}", "null"},
      {"an array", "[]", "null"},
  };
  for (const Case& c : cases) {
    TempDir target;
    // A nullopt ledger writes nothing, so the state directory never exists; this differs from the
    // zero-byte case, which is refused.
    if (c.ledger) write_file(ledger_path(target), *c.ledger);
    EXPECT_EQ(ownership_text(target.path(), kAbsent), c.want) << c.name;
  }
}

// Each written path yields one entry. A path the ledger names is a "contribution" with its keys
// sorted and a parser id; any other path is "whole" with a null parser id and no keys.
TEST(ConfigurationOwnership, LedgerAgainstWrittenPaths) {
  // 254 bytes plus a colon make 255, showing that a colon is allowed in a key and that 255 bytes
  // pass while the 256-byte case is refused.
  const std::string key255 = std::string(254, 'k') + ":";
  std::vector<std::string> keys2000;
  std::vector<std::string> keys2001;
  // keys2000 gets k0 to k1999 and keys2001 gets k2000; the next line prepends the first 2000,
  // giving 2001 distinct keys, one past the accepted count.
  for (int i = 0; i < 2001; ++i) (i < 2000 ? keys2000 : keys2001).push_back("k" + std::to_string(i));
  keys2001.insert(keys2001.begin(), keys2000.begin(), keys2000.end());
  struct Case {
    const char* name;
    std::vector<std::string> written;
    std::string ledger;
    std::string want;  // "null", or the exact list
  };
  // In "paths in byte order", "B" (0x42) sorts before the lower-case names, and "a.b" sorts before
  // "a/b" because '.' is 0x2E and '/' is 0x2F.
  const std::vector<Case> cases = {
      {"whole and contribution, keys sorted",
       {"skills", "settings.json"},
       R"({"settings.json":["model","env"]})",
       R"([{"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":["env","model"]},)"
       R"({"path":"skills","ownership":"whole","parser_id":null,"ownership_keys":[]}])"},
      {"paths in byte order", {"b", "a/b", "a.b", "B"}, "{}",
       R"([{"path":"B","ownership":"whole","parser_id":null,"ownership_keys":[]},)"
       R"({"path":"a.b","ownership":"whole","parser_id":null,"ownership_keys":[]},)"
       R"({"path":"a/b","ownership":"whole","parser_id":null,"ownership_keys":[]},)"
       R"({"path":"b","ownership":"whole","parser_id":null,"ownership_keys":[]}])"},
      {"toml and jsonc", {"c.toml", "d.jsonc"}, R"({"c.toml":["t"],"d.jsonc":["j"]})",
       R"([{"path":"c.toml","ownership":"contribution","parser_id":"toml/1","ownership_keys":["t"]},)"
       R"({"path":"d.jsonc","ownership":"contribution","parser_id":"json/1","ownership_keys":["j"]}])"},
      {"255-byte key with a colon", {"a.json"}, R"({"a.json":[")" + key255 + R"("]})",
       R"([{"path":"a.json","ownership":"contribution","parser_id":"json/1","ownership_keys":[")" + key255 + R"("]}])"},
      {"2000 keys", {"a.json"}, R"({"a.json":)" + json_list(keys2000) + "}", ""},
      {"no written paths", {}, "{}", "[]"},
      // Refusals.
      {"member not written", {"a.json"}, R"({"b.json":["k"]})", "null"},
      {"value a string", {"a.json"}, R"({"a.json":"k"})", "null"},
      {"value null", {"a.json"}, R"({"a.json":null})", "null"},
      {"value holding a number", {"a.json"}, R"({"a.json":[1]})", "null"},
      {"member twice", {"a.json"}, R"({"a.json":["k"],"a.json":["k"]})", "null"},
      {"no keys", {"a.json"}, R"({"a.json":[]})", "null"},
      {"2001 keys", {"a.json"}, R"({"a.json":)" + json_list(keys2001) + "}", "null"},
      {"key twice", {"a.json"}, R"({"a.json":["k","k"]})", "null"},
      {"empty key", {"a.json"}, R"({"a.json":[""]})", "null"},
      {"256-byte key", {"a.json"}, R"({"a.json":[")" + std::string(256, 'k') + R"("]})", "null"},
      {"key with a tab", {"a.json"}, R"({"a.json":["a\tb"]})", "null"},
      {"key with U+0085", {"a.json"}, R"({"a.json":["a\u0085b"]})", "null"},
      {"key with DEL", {"a.json"}, R"({"a.json":["a\u007fb"]})", "null"},
      {"upper-case extension", {"a.TOML"}, R"({"a.TOML":["k"]})", "null"},
      {"no extension", {"settings"}, R"({"settings":["k"]})", "null"},
      {"txt", {"a.txt"}, R"({"a.txt":["k"]})", "null"},
      {"dot json only", {".json"}, R"({".json":["k"]})", "null"},
      {"ends in a dot", {"a."}, R"({"a.":["k"]})", "null"},
      {"extension of a directory", {"d.json/x"}, R"({"d.json/x":["k"]})", "null"},
      {"path twice", {"a", "a"}, "{}", "null"},
      // A bad written path refuses even when the ledger does not name it.
      {"leading slash", {"/a"}, "{}", "null"},
      {"empty piece", {"a//b"}, "{}", "null"},
      {"trailing slash", {"a/"}, "{}", "null"},
      {"dot piece", {"a/./b"}, "{}", "null"},
      {"dot-dot piece", {"a/../b"}, "{}", "null"},
      {"colon", {"a:b"}, "{}", "null"},
      {"backslash", {"a\\b"}, "{}", "null"},
      {"line feed", {"a\nb"}, "{}", "null"},
      {"256-byte piece", {"a/" + std::string(256, 'p')}, "{}", "null"},
      {"4097 bytes", {path_of_length(4097)}, "{}", "null"},
  };
  for (const Case& c : cases) {
    TempDir target;
    write_file(ledger_path(target), c.ledger);
    const std::string got = ownership_text(target.path(), state_of(target.path(), c.written));
    // An empty want only asserts acceptance; the "2000 keys" list is too long to spell out.
    if (c.want.empty()) {
      EXPECT_NE(got, "null") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // The limits themselves, on paths that would pass at one less.
  EXPECT_TRUE(check_recorded_path(path_of_length(4096)));
  // A 255-byte piece passes, while the "256-byte piece" case above is refused.
  EXPECT_TRUE(check_recorded_path("a/" + std::string(255, 'p')));
}

// The unchanged state is first asserted to be accepted, so each "null" below comes from the one
// field the case changes. The canonical target is compared as spelled: a trailing slash or "/."
// refuses even though it names the same directory.
TEST(ConfigurationOwnership, StateOfAnotherProviderOrTarget) {
  TempDir target;
  write_file(ledger_path(target), "{}");
  auto state = state_of(target.path(), {"skills"});
  ASSERT_NE(ownership_text(target.path(), state), "null");

  struct Case {
    const char* name;
    void (*change)(ProviderState&);
  };
  const Case cases[] = {
      {"provider id", [](ProviderState& s) { s.provider_id = "other-provider"; }},
      {"harness id", [](ProviderState& s) { s.harness_id = "other-harness"; }},
      {"target spelled with a trailing slash", [](ProviderState& s) { s.canonical_target += "/"; }},
      {"target spelled through a dot", [](ProviderState& s) { s.canonical_target += "/."; }},
  };
  for (const Case& c : cases) {
    // A fresh copy, so each case changes only one field of the accepted state.
    auto changed = state;
    // std::get throws unless the load holds Present; state_of always builds Present.
    c.change(std::get<ProviderStateLoad::Present>(changed.outcome).state);
    EXPECT_EQ(ownership_text(target.path(), changed), "null") << c.name;
  }
  // A state load of another schema is refused even with a valid empty ledger.
  EXPECT_EQ(ownership_text(target.path(), ProviderStateLoad{ProviderStateLoad::OtherSchema{3}}), "null");
  // The requested target gains a piece holding byte 0xFF, which is not valid UTF-8 and no longer
  // equals the state's canonical target; the result must be "null".
  EXPECT_EQ(ownership_text(target.path() + "/\xff", state), "null");
}

// The ledger allows 8192 members and refuses 8193 with the same "ambiguous" text as a duplicate
// member. The state likewise allows 8192 written paths and refuses 8193.
TEST(ConfigurationOwnership, CountLimits) {
  std::vector<std::string> paths;
  std::string ledger = "{";
  // paths gets s0.json to s8192.json (8193 names), and the ledger gets members for the first 8192
  // only, each with the single key "k".
  for (int i = 0; i < 8193; ++i) {
    paths.push_back("s" + std::to_string(i) + ".json");
    if (i < 8192) ledger += (i ? ",\"" : "\"") + paths.back() + "\":[\"k\"]";
  }
  const std::string full = ledger + "}";
  // over adds the member for s8192.json, making 8193.
  const std::string over = ledger + ",\"" + paths.back() + "\":[\"k\"]}";
  // Drops the last name so the written paths match the 8192 ledger members one for one.
  std::vector<std::string> paths8192(paths.begin(), paths.end() - 1);

  auto read = read_ownership_ledger(full);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 8192u);
  auto refused = read_ownership_ledger(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "ambiguous recorded configuration ownership");
  // The reader reports a repeated member name with the same error text as the count overflow.
  auto twice = read_ownership_ledger(R"({"a":[],"a":[]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "ambiguous recorded configuration ownership");

  TempDir target;
  write_file(ledger_path(target), full);
  auto listed = read_recorded_ownership(descriptor(), target.path(), state_of(target.path(), paths8192));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 8192u);
  // 8193 written paths are refused even though the ledger is the one accepted above.
  EXPECT_FALSE(read_recorded_ownership(descriptor(), target.path(), state_of(target.path(), paths)));
  write_file(ledger_path(target), over);
  // Refused again with both the ledger and the written paths at 8193.
  EXPECT_FALSE(read_recorded_ownership(descriptor(), target.path(), state_of(target.path(), paths)));
}

// A ledger reached through a symbolic link, a ledger with a second hard link, a ledger over the
// size limit, or a state directory that is a link all yield "null". The same bytes in a plain file
// are read.
TEST(ConfigurationOwnership, LedgerFileThatCannotBeObserved) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
  };
  // The size case writes 2 + 33554431 = 33554433 bytes, one byte past 32 MiB.
  const Case cases[] = {
      {"symbolic link",
       [](const TempDir& t) {
         write_file(t / "elsewhere.json", "{}");
         testing::make_dir(t / ".vexlor-setup-system");
         make_link(t / "elsewhere.json", ledger_path(t));
       }},
      {"second hard link",
       [](const TempDir& t) {
         write_file(ledger_path(t), "{}");
         // A second name for the same file raises its link count to two; that alone causes
         // refusal.
         ASSERT_EQ(::link(ledger_path(t).c_str(), (t / "second").c_str()), 0);
       }},
      {"over 32 MiB", [](const TempDir& t) { write_file(ledger_path(t), "{}" + std::string(33554432 - 1, ' ')); }},
      {"state directory a link",
       [](const TempDir& t) {
         write_file(t / "real/written-fields.json", "{}");
         make_link(t / "real", t / ".vexlor-setup-system");
       }},
  };
  for (const Case& c : cases) {
    TempDir target;
    c.make(target);
    EXPECT_EQ(ownership_text(target.path(), state_of(target.path(), {})), "null") << c.name;
  }
  // The same bytes as a plain file are read.
  TempDir target;
  // Trailing white space in a plain file is accepted, so the refusals above come from how the file
  // is reached or from its size.
  write_file(ledger_path(target), "{}" + std::string(1000, ' '));
  EXPECT_EQ(ownership_text(target.path(), state_of(target.path(), {})), "[]");
}

// Only lower-case ".toml" maps to toml/1, and ".json" or ".jsonc" map to json/1. The name needs a
// non-empty part before the last dot: ".json" fails but ".x.toml" and "a..json" pass. Only the
// last path piece counts, so "a.json/b" has none.
TEST(ConfigurationOwnership, ParserIdByExtension) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"a.toml", "toml/1"}, {"a.json", "json/1"}, {"d/a.jsonc", "json/1"}, {"a..json", "json/1"},
      {".x.toml", "toml/1"}, {"a.Json", nullptr}, {".json", nullptr},      {"a.", nullptr},
      {"json", nullptr},    {"a.json/b", nullptr}, {"a.yaml", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = parser_id_for_path(c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.path;
    } else {
      // value_or lets a missing id show as "none" in the failure message instead of reading an
      // empty optional.
      EXPECT_EQ(got.value_or("none"), c.want) << c.path;
    }
  }
}

}  // namespace
}  // namespace vss
