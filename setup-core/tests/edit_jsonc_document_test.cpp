/*
 * Checks the two JSON readers: parse_json_input, which builds a value tree, and JsoncDocument,
 * which keeps an object's exact text so that members can be removed, replaced or appended while
 * comments, commas, indentation and line ends stay. Both run against the json-test-suite corpus
 * (y_ files accepted, n_ refused, i_ either way) with options chosen by file extension.
 * Hand-written edits are then compared with the expected text and re-read against a model of the
 * expected value. Limits on depth, value count and names given twice are pinned as well.
 */
#include "setup_core/edit/jsonc_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vss::edit {
namespace {

// "json" gives the strict options and "jsonc" ones that also allow comments and trailing commas,
// as OptionsFollowTheExtension checks.
const JsoncOptions strict = jsonc_options_for_extension("json");
const JsoncOptions with_comments = jsonc_options_for_extension("jsonc");

using testing::read_file;

// Lists corpus files whose names start with the prefix, sorted because directory_iterator gives no
// fixed order, so failures appear in the same order on every run.
std::vector<std::filesystem::path> corpus_files(std::string_view prefix) {
  const auto dir = std::filesystem::path(VSS_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsoncCorpus, AcceptedDocumentsReadAndRenderBack) {
  // Accepted by JSON itself, refused here: a member name given twice.
  const std::set<std::string> duplicate_names = {"y_object_duplicated_key.json",
                                                 "y_object_duplicated_key_and_value.json"};
  const auto files = corpus_files("y_");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = read_file(path);
    // Each file is read with both option sets, since comments and trailing commas only widen what
    // is legal.
    for (const JsoncOptions* options : {&strict, &with_comments}) {
      const auto value = parse_json_input(text, *options);
      if (duplicate_names.contains(name)) {
        EXPECT_FALSE(value.has_value()) << name;
        continue;
      }
      ASSERT_TRUE(value.has_value()) << name << ": " << value.error().text;
      // Only objects go on to JsoncDocument, which refuses other top-level values such as "[1]";
      // render must then give the file back byte for byte.
      if (value->kind != JsonInputValue::Kind::object) continue;
      const auto document = JsoncDocument::parse(text, *options);
      ASSERT_TRUE(document.has_value()) << name;
      EXPECT_EQ(document->render(), text) << name;
    }
  }
}

TEST(JsoncCorpus, RefusedDocumentsAreRefused) {
  // What comments and trailing commas make legal.
  const std::set<std::string> legal_with_comments = {
      "n_array_extra_comma.json",         "n_array_number_and_comma.json", "n_object_trailing_comma.json",
      "n_object_trailing_comment.json",   "n_object_trailing_comment_slash_open.json",
      "n_structure_object_with_comment.json",
  };
  const auto files = corpus_files("n_");
  ASSERT_FALSE(files.empty());
  std::set<std::string> accepted_with_comments;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = read_file(path);
    EXPECT_FALSE(parse_json_input(text, strict).has_value()) << name;
    EXPECT_FALSE(JsoncDocument::parse(text, strict).has_value()) << name;
    // Acceptances are collected rather than asserted one by one, so the final comparison shows
    // both newly accepted files and listed files that no longer pass.
    if (parse_json_input(text, with_comments).has_value()) accepted_with_comments.insert(name);
  }
  EXPECT_EQ(accepted_with_comments, legal_with_comments);
}

TEST(JsoncCorpus, ImplementationDefinedDocumentsEndCleanly) {
  // Whatever the verdict, reading ends without a fault (the sanitizers see
  // to that) and an accepted object renders back unchanged.
  for (const auto& path : corpus_files("i_")) {
    const std::string text = read_file(path);
    // i_ files are read only with comments allowed; there is no verdict to check, only a faithful
    // render when accepted.
    const auto document = JsoncDocument::parse(text, with_comments);
    if (document) {
      EXPECT_EQ(document->render(), text) << path.filename();
    }
  }
}

// On a parse failure the test is marked failed but a default value is returned, so the caller runs
// on.
JsonInputValue input(std::string_view text) {
  auto value = parse_json_input(text, strict);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonInputValue{};
}

// One edit on the named member: remove_member, replace_value or append_member, each using the
// value {"x": 1} where one is needed.
struct Op {
  enum Kind { remove, replace, append } kind;
  std::string name;
};

// host is the starting text, ops run in order, and expected is the exact rendered result.
struct EditCase {
  std::string name;
  std::string host;
  std::vector<Op> ops;
  std::string expected;
};

TEST(JsoncEdit, MembersChangeAndEverythingElseStays) {
  const JsonInputValue value = input(R"({"x": 1})");
  const std::string three = "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n";
  const std::string commented =
      "{\n  // about a\n  \"a\": 1, // a's line\n  /* about b */\n  \"b\": 2 // b's line\n}\n";
  // Across the cases, a removed member takes its comma and its same-line comment, comments on
  // their own lines stay, and a trailing comma after the last member stays. New text copies the
  // document's indentation, line ends and one-line or multi-line layout; in an empty object
  // holding only a comment, the new member goes before that comment.
  const EditCase cases[] = {
      {"remove first", three, {{Op::remove, "a"}}, "{\n  \"b\": 2,\n  \"c\": 3\n}\n"},
      {"remove middle", three, {{Op::remove, "b"}}, "{\n  \"a\": 1,\n  \"c\": 3\n}\n"},
      {"remove last", three, {{Op::remove, "c"}}, "{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
      {"remove all", three, {{Op::remove, "b"}, {Op::remove, "a"}, {Op::remove, "c"}}, "{\n}\n"},
      {"remove last before a trailing comma", "{\n  \"a\": 1,\n  \"b\": 2,\n}", {{Op::remove, "b"}},
       "{\n  \"a\": 1,\n}"},
      {"remove with comments between members", commented, {{Op::remove, "a"}},
       "{\n  // about a\n  /* about b */\n  \"b\": 2 // b's line\n}\n"},
      {"remove the last with comments around", commented, {{Op::remove, "b"}},
       "{\n  // about a\n  \"a\": 1 // a's line\n  /* about b */\n}\n"},
      {"object left empty on one line", R"({"a": 1})", {{Op::remove, "a"}}, "{}"},
      {"remove on one line, first", R"({"a": 1, "b": 2, "c": 3})", {{Op::remove, "a"}}, R"({"b": 2, "c": 3})"},
      {"remove on one line, middle", R"({"a": 1, "b": 2, "c": 3})", {{Op::remove, "b"}}, R"({"a": 1, "c": 3})"},
      {"remove on one line, last", R"({"a": 1, "b": 2, "c": 3})", {{Op::remove, "c"}}, R"({"a": 1, "b": 2})"},
      // The comment leads into b on b's line: it goes with b, never in part.
      {"block comment over lines goes whole", "{\"a\": 1, /* one\n two */ \"b\": 2}", {{Op::remove, "b"}},
       "{\"a\": 1}"},
      {"comment on the rest of the line goes whole", "{\"a\": 1, /* one\n two */\n \"b\": 2}",
       {{Op::remove, "a"}}, "{\"b\": 2}"},
      {"comment lines above the next member stay", "{\"a\": 1,\n/* one\n two */\n \"b\": 2}", {{Op::remove, "a"}},
       "{/* one\n two */\n \"b\": 2}"},
      {"absent member", three, {{Op::remove, "z"}}, three},
      {"crlf", "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n", {{Op::remove, "b"}}, "{\r\n  \"a\": 1\r\n}\r\n"},

      {"replace in place", "{\n  // keep\n  \"k\": [1, 2], // note\n  \"b\": 2\n}", {{Op::replace, "k"}},
       "{\n  // keep\n  \"k\": {\n    \"x\": 1\n  }, // note\n  \"b\": 2\n}"},
      {"replace on one line", R"({"k": 1, "b": 2})", {{Op::replace, "k"}}, R"({"k": {"x": 1}, "b": 2})"},

      {"append to an empty object on one line", "{}", {{Op::append, "k"}}, R"({"k": {"x": 1}})"},
      {"append to an empty object on one line with spaces", "{ }", {{Op::append, "k"}}, R"({"k": {"x": 1} })"},
      {"append to an empty object over lines", "{\n}\n", {{Op::append, "k"}}, "{\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
      {"append to an empty object holding a comment", "{\n  // nothing yet\n}", {{Op::append, "k"}},
       "{\n  \"k\": {\n    \"x\": 1\n  }\n  // nothing yet\n}"},
      {"append after the last member", "{\n  \"a\": 1\n}\n", {{Op::append, "k"}},
       "{\n  \"a\": 1,\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
      {"append keeps a trailing comma", "{\n  \"a\": 1,\n}\n", {{Op::append, "k"}},
       "{\n  \"a\": 1,\n  \"k\": {\n    \"x\": 1\n  },\n}\n"},
      {"append after a line comment", "{\n  \"a\": 1 // last\n}\n", {{Op::append, "k"}},
       "{\n  \"a\": 1, // last\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
      {"append on one line", R"({"a": 1})", {{Op::append, "k"}}, R"({"a": 1, "k": {"x": 1}})"},
      {"append with tabs", "{\n\t\"a\": 1\n}", {{Op::append, "k"}}, "{\n\t\"a\": 1,\n\t\"k\": {\n\t  \"x\": 1\n\t}\n}"},
      {"append crlf", "{\r\n  \"a\": 1\r\n}\r\n", {{Op::append, "k"}},
       "{\r\n  \"a\": 1,\r\n  \"k\": {\r\n    \"x\": 1\r\n  }\r\n}\r\n"},
      {"remove then append moves the key to the end", three, {{Op::remove, "a"}, {Op::append, "a"}},
       "{\n  \"b\": 2,\n  \"c\": 3,\n  \"a\": {\n    \"x\": 1\n  }\n}\n"},
      // A byte order mark stays in front whatever changes.
      {"byte order mark, append", "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}\r\n", {{Op::append, "k"}},
       "\xEF\xBB\xBF{\r\n  \"a\": 1,\r\n  \"k\": {\r\n    \"x\": 1\r\n  }\r\n}\r\n"},
      {"byte order mark and a comment before the object, remove all", "\xEF\xBB\xBF// mine\n{\"a\": 1}",
       {{Op::remove, "a"}}, "\xEF\xBB\xBF// mine\n{}"},
      {"byte order mark, replace", "\xEF\xBB\xBF{\"k\": 1}", {{Op::replace, "k"}}, "\xEF\xBB\xBF{\"k\": {\"x\": 1}}"},
  };
  for (const EditCase& c : cases) {
    auto document = JsoncDocument::parse(c.host, with_comments);
    ASSERT_TRUE(document.has_value()) << c.name;
    auto expected_value = parse_json_input(c.host, with_comments);
    ASSERT_TRUE(expected_value.has_value()) << c.name;
    // members is the model: each op is applied to it as to the document, and the output must
    // re-read to the same value.
    auto& members = expected_value->members;
    for (const Op& op : c.ops) {
      // Looked up before the op, so a remove can be checked against whether the name was present,
      // and the model drops it only then.
      const auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == op.name; });
      switch (op.kind) {
        case Op::remove:
          // remove_member returns true only when it found the member; an absent name leaves the
          // text unchanged.
          EXPECT_EQ(document->remove_member(op.name), at != members.end()) << c.name;
          if (at != members.end()) members.erase(at);
          break;
        case Op::replace:
          EXPECT_TRUE(document->replace_value(op.name, value)) << c.name;
          if (at != members.end()) at->second = value;
          break;
        case Op::append:
          // Appending always adds at the end, so removing a name and appending it again moves it
          // last.
          document->append_member(op.name, value);
          members.emplace_back(op.name, value);
          break;
      }
    }
    const std::string output = document->render();
    EXPECT_EQ(output, c.expected) << c.name;
    // Re-reading checks that the output is valid and holds the model's members, beyond matching
    // the expected bytes.
    const auto reread = parse_json_input(output, with_comments);
    ASSERT_TRUE(reread.has_value()) << c.name << ": " << reread.error().text;
    EXPECT_EQ(*reread, *expected_value) << c.name;
  }
}

// A byte order mark is read only as the text's first bytes, and never as
// the value itself.
TEST(JsoncEdit, ByteOrderMarkOnlyInFront) {
  const std::string mark = "\xEF\xBB\xBF";
  for (const JsoncOptions* options : {&strict, &with_comments}) {
    const auto read = parse_json_input(mark + R"({"a": [1]})", *options);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, input(R"({"a": [1]})"));
    // Refused: the mark alone, the mark doubled, after a space, after the value, and between
    // members.
    for (const std::string& text : {mark, mark + mark + "{}", " " + mark + "{}", "{}" + mark, "{\"a\": 1," + mark + "\"b\": 2}"}) {
      EXPECT_FALSE(parse_json_input(text, *options).has_value()) << text;
      EXPECT_FALSE(JsoncDocument::parse(text, *options).has_value()) << text;
    }
  }
}

TEST(JsoncEdit, OptionsFollowTheExtension) {
  // Each needs comments or a trailing comma, so it is legal with the "jsonc" options and refused
  // with the "json" ones.
  const std::string cases[] = {"{\"a\": 1, // c\n}", "{\"a\": 1,}", "[1, 2,]", "{/* c */}", "// c\n{}"};
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_json_input(text, strict).has_value()) << text;
    EXPECT_TRUE(parse_json_input(text, with_comments).has_value()) << text;
  }
  // Never read, whatever the extension.
  const std::string never[] = {"{a: 1}", "{'a': 1}", "{\"a\": 0x1}", "{\"a\": +1}", "{\"a\": 1,,}", "[,]",
                               "{\"a\": 1 /* open", "{} /", "{\"a\" 1}", "{\"a\": 1 \"b\": 2}"};
  // Refused are unquoted or single-quoted names, hex and plus-signed numbers, doubled or lone
  // commas, an unclosed comment, a stray slash, and a missing colon or comma.
  for (const auto& text : never) EXPECT_FALSE(parse_json_input(text, with_comments).has_value()) << text;
}

TEST(JsoncEdit, BoundsAndNames) {
  // nested(n) writes n opening then n closing brackets, so the innermost array sits at depth n -
  // 1.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // values(n) writes n - 1 zeros, so together with the array the text holds n values.
  auto values = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 1; i < count; ++i) text += i == 1 ? "0" : ",0";
    return text + "]";
  };
  const std::pair<std::string, bool> cases[] = {
      {nested(129), true},            // the deepest value at depth 128
      {nested(130), false},           // one level more
      {values(20000), true},          // the array and 19999 elements
      {values(20001), false},
      {R"({"a": {"b": 1, "b": 2}})", false},
      {R"([{"a": 1, "a": 1}])", false},
      {R"({"a": {"b": 1}, "b": {"a": 1}})", true},
      {R"({"\u0061": 1, "a": 2})", false},  // the same name once decoded
  };
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(parse_json_input(text, with_comments).has_value(), accepted) << text.substr(0, 60);

  // Numbers keep their written text: the exponent form, the minus on zero and a 23-digit integer
  // come back as written, not as converted values.
  const auto numbers = parse_json_input(R"({"n": [1.0E+2, -0, 12345678901234567890123, 0.5e-3]})", strict);
  ASSERT_TRUE(numbers.has_value());
  const auto& elements = numbers->find("n")->elements;
  const std::string kept[] = {"1.0E+2", "-0", "12345678901234567890123", "0.5e-3"};
  ASSERT_EQ(elements.size(), std::size(kept));
  for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i].text, kept[i]);

  EXPECT_FALSE(JsoncDocument::parse("[1]", strict).has_value());
  const auto error = parse_json_input("{\n  \"a\": tru\n}", strict);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().line, 2u);
}

// Names are searched in order in small objects and through a set past 16:
// a name given twice is refused on either side of that switch, in the
// document reader as in the value reader, and an inner object's names never
// clash with its parent's.
TEST(JsoncEdit, NamesGivenTwiceInLargeObjects) {
  // object(count, extra) writes members "n0" to "n<count-1>", each followed by a comma, then extra
  // and the closing brace, so extra must be a member or the text would end on a trailing comma.
  auto object = [](std::size_t count, std::string_view extra) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += "\"n" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return text + std::string(extra) + "}";
  };
  // The inner object's "n40" is new within it and may share its parent's names, while "n5" repeats
  // within the inner object itself and is refused.
  const std::pair<std::string, bool> cases[] = {
      {object(15, R"("n3": 0)"), false},       // the 16th name, still searched in order
      {object(16, R"("n0": 0)"), false},       // the 17th, the first through the set
      {object(40, R"("n39": 0)"), false},
      {object(40, R"("n1": 0)"), false},  // "n1" once decoded
      {object(40, R"("last": 0)"), true},
      {object(40, R"("inner": )" + object(40, R"("n40": 0)")), true},
      {object(40, R"("inner": )" + object(20, R"("n5": 0)")), false},
      {"[" + object(20, R"("x": 1)") + ", " + object(20, R"("x": 1)") + "]", true},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(parse_json_input(text, strict).has_value(), accepted) << text;
    // Only texts that start with an object go to JsoncDocument.
    if (text.starts_with("{")) {
      EXPECT_EQ(JsoncDocument::parse(text, strict).has_value(), accepted) << text;
    }
  }
}

TEST(JsoncEdit, AppendedTextEscapesNamesAndStrings) {
  // "{\n}" spans lines, so the appended value is spread one element per line, two spaces deeper
  // per level.
  auto document = JsoncDocument::parse("{\n}", strict);
  ASSERT_TRUE(document.has_value());
  // The name holds a quote and a newline and the first string a tab; the rendered text must escape
  // each, keep 1e5 as written and write empty containers as {} and [].
  document->append_member("quote\"\n", input(R"(["tab\t", null, true, 1e5, {}, []])"));
  EXPECT_EQ(document->render(),
            "{\n  \"quote\\\"\\n\": [\n    \"tab\\t\",\n    null,\n    true,\n    1e5,\n    {},\n    []\n  ]\n}");
  const auto reread = parse_json_input(document->render(), strict);
  ASSERT_TRUE(reread.has_value());
  // Re-reading decodes the escapes, so the member is found under the original unescaped name.
  ASSERT_NE(reread->find("quote\"\n"), nullptr);
}

}  // namespace
}  // namespace vss::edit
