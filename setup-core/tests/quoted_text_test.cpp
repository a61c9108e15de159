#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::text {
namespace {

using namespace std::string_literals;

TEST(QuotedForm, EscapesExactlyWhatItMust) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/path with blanks", R"("plain/path with blanks")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"nul\0here"s, R"("nul\0here")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"next\xc2\x85line", R"("next\u{85}line")"},          // C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                    // precomposed: printable
      {"cafe\xcc\x81", R"("cafe\u{301}")"},                 // combining acute
      {"\xe0\xa4\x95\xe0\xa4\xbe", "\"\xe0\xa4\x95\\u{93e}\""},  // spacing mark after a letter
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},                  // no-break space
      {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},  // format character
      {"\xe2\x80\xa8", R"("\u{2028}")"},                    // line separator
      {"\xee\x80\x80", R"("\u{e000}")"},                    // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},              // noncharacter, unassigned
      {"\xe6\xbc\xa2\xf0\x9f\x98\x80", "\"\xe6\xbc\xa2\xf0\x9f\x98\x80\""},  // CJK and emoji
      {"bad\xff", R"("bad\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // an encoded surrogate is not UTF-8
      {"--Target", R"("--Target")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.out;
}

TEST(QuotedForm, AppendsAfterWhatIsThere) {
  std::string message = "x ";
  append_quoted(message, "y");
  EXPECT_EQ(message, "x \"y\"");
}

TEST(QuotedForm, RangeLookupHitsBothEndsOfARange) {
  EXPECT_TRUE(is_escaped_code_point(0x0));
  EXPECT_TRUE(is_escaped_code_point(0x1f));
  EXPECT_FALSE(is_escaped_code_point(0x20));
  EXPECT_FALSE(is_escaped_code_point(0x7e));
  EXPECT_TRUE(is_escaped_code_point(0x7f));
  EXPECT_TRUE(is_escaped_code_point(0xa0));
  EXPECT_FALSE(is_escaped_code_point(0xa1));
  EXPECT_TRUE(is_escaped_code_point(0x300));
  EXPECT_TRUE(is_escaped_code_point(0x36f));
  EXPECT_FALSE(is_escaped_code_point(0x370));
  EXPECT_TRUE(is_escaped_code_point(0x10ffff));
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\0"s, true},
      {"\xc0\xaf", false},          // overlong slash
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},
      {"a\xc3(", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// The validator reads lead-byte ranges on its own and skips ASCII eight
// bytes at a time; it must agree with the decoder on every sequence built
// from the bytes where the rules change, wherever it falls in a word.
TEST(Utf8, ValidatorAgreesWithTheDecoder) {
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  const auto by_steps = [](std::string_view bytes) {
    while (!bytes.empty()) {
      const Utf8Step step = decode_utf8_step(bytes);
      if (!step.valid) return false;
      bytes.remove_prefix(step.length);
    }
    return true;
  };
  std::string sequence;
  const auto check = [&] {
    for (const std::size_t lead : {0, 5, 7, 8}) {
      const std::string text = std::string(lead, 'a') + sequence + std::string(9, 'z');
      ASSERT_EQ(is_valid_utf8(text), by_steps(text)) << ::testing::PrintToString(text);
    }
  };
  // Shorter sequences are the longer ones ending in ASCII (0x41).
  for (const unsigned char a : edges)
    for (const unsigned char b : edges)
      for (const unsigned char c : edges)
        for (const unsigned char d : edges) {
          sequence.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          check();
        }
}

TEST(Utf8, CountsCharactersNotBytes) {
  EXPECT_EQ(count_characters("--bundle \xe2\x80\xa6"), 10u);
  EXPECT_EQ(count_characters(""), 0u);
  EXPECT_EQ(count_characters("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace vss::text
