/*
 * Tests the report formatter's pieces directly. wrap_words splits a description into lines of at
 * most 72 characters at white space. short_digest trims a digest to its first 19 bytes, unless
 * that cut would fall inside a UTF-8 character. format_list_report puts together the header, each
 * setup's id, its wrapped description and its count line, then the install hint, or prints a
 * single line when there are no setups.
 */
#include "setup_system/maintenance/list_report.hpp"

#include <gtest/gtest.h>

namespace vss::maintenance {
namespace {

TEST(ListReport, WrapsDescriptionsAtSeventyTwoCharacters) {
  const std::string w36(36, 'a');
  const std::string w35(35, 'b');
  const std::string long_word(80, 'c');
  // 36 + 1 + 35 = 72 fits on one line, while 36 + 1 + 36 = 73 breaks at the space. é is two bytes
  // in UTF-8, so the characters case is 73 bytes but 72 characters and stays on one line.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"exactly 72 stays one line", w36 + " " + w35, {w36 + " " + w35}},
      {"73 in two words of 36", w36 + " " + w36, {w36, w36}},
      {"a longer word stands alone", "x " + long_word + " y", {"x", long_word, "y"}},
      {"runs of white space are one break", "  a \t\n b\r\n", {"a b"}},
      {"Unicode white space breaks too", "a\u00a0b\u2003c\u3000d", {"a b c d"}},
      {"characters, not bytes, are counted", std::string(36, 'e') + " " + "\u00e9" + std::string(34, 'e'),
       {std::string(36, 'e') + " \u00e9" + std::string(34, 'e')}},
      {"empty", "", {}},
      {"only white space", " \t\n", {}},
  };
  // Empty text, or text made only of white space, gives no lines at all rather than one empty
  // line.
  for (const auto& c : cases) EXPECT_EQ(wrap_words(c.text), c.lines) << c.name;
}

// "sha256:" plus twelve hex digits is 19 bytes. In the last case "sha256:0123456789a" is 18 bytes,
// so é fills bytes 18 and 19 and a 19-byte cut would split it. The whole input is then returned
// unchanged.
TEST(ListReport, ShortensDigestsOnlyAtACharacterBoundary) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"sha256:0123456789abcdef0123", "sha256:0123456789ab"},
      {"sha256:0123456789ab", "sha256:0123456789ab"},
      {"short", "short"},
      {"sha256:0123456789a\u00e9xx", "sha256:0123456789a\u00e9xx"},  // byte 19 inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(short_digest(c.in), c.out) << c.in;
}

TEST(ListReport, FormatsTheSetupsOrTheEmptyCatalogLine) {
  EXPECT_EQ(format_list_report(provider_descriptor(), {}), "vexlor-setup-system: no setups in the catalog.\n");
  catalog::CatalogSetup setup;
  setup.manifest.id = "one";
  // A description of only spaces wraps to nothing, so setup one gets no description line. Its id
  // is followed directly by its count line.
  setup.manifest.description = "  ";
  setup.file_count = 18;
  setup.definition_digest = "sha256:00112233445566778899";
  catalog::CatalogSetup other = setup;
  other.manifest.id = "two";
  other.manifest.description = "Does two things.";
  const std::vector<catalog::CatalogSetup> setups{setup, other};
  EXPECT_EQ(format_list_report(provider_descriptor(), setups),
            "Setups for Vexlor Code (Morvenick):\n"
            "\n"
            "  one\n"
            "      18 files, definition sha256:001122334455\n"
            "  two\n"
            "      Does two things.\n"
            "      18 files, definition sha256:001122334455\n"
            "\n"
            "Install one with:  install <id> --target <absolute-directory>\n");
}

}  // namespace
}  // namespace vss::maintenance
