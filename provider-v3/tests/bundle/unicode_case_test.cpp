#include "bundle/unicode_case.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vss::bundle {
namespace {

TEST(UnicodeCase, FullLowercaseWithFinalSigma) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Skills/A.md", "skills/a.md"},
      {"\u0130", "i\u0307"},                        // capital I with dot: two code points
      {"\u03A3", "\u03C3"},                         // a lone sigma is not final
      {"\u039F\u03A3", "\u03BF\u03C2"},             // final after a cased letter
      {"\u039F\u03A3\u039F", "\u03BF\u03C3\u03BF"},  // not final before a cased letter
      {"\u039F\u03A3.md", "\u03BF\u03C3.md"},       // '.' is case-ignorable, 'm' is cased: not final...
      {"\u039F\u03A3/", "\u03BF\u03C2/"},           // ...but '/' ends the word
      {"\u039F'\u03A3", "\u03BF'\u03C2"},           // an apostrophe is skipped looking back
      {"\u00C0\u1E9E\u0401", "\u00E0\u00DF\u0451"},
      {"\u2160", "\u2170"},                         // roman numeral one: a cased non-letter
      {"\xFF" "A", "\xFF" "a"},                     // a stray byte passes through
  };
  for (const Case& c : cases) EXPECT_EQ(lowercase_full(c.in), c.out) << c.in;
}

// The generated table agrees with the interpreter it was generated from on
// a sample that exercises every mapping class and the sigma contexts.
TEST(UnicodeCase, AgreesWithThePinnedGenerator) {
  std::string sample;
  for (char32_t cp = 0x20; cp < 0x3000; cp += 7) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    if (cp < 0x80) {
      one.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      one.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      one.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      one.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      one.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      one.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    if (one == "\n" || one == "\r") continue;
    sample += one;
    sample += "\u03A3";
  }
  char path[] = "/tmp/vss-case-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fwrite(sample.data(), 1, sample.size(), f);
  std::fclose(f);
  const std::string full = "python3 -c \"import sys,unicodedata; assert unicodedata.unidata_version=='" +
                           std::string(unicode_case_version()) +
                           "'; sys.stdout.buffer.write(open(sys.argv[1],'rb').read().decode('utf-8').lower()"
                           ".encode('utf-8'))\" " + path;
  FILE* p = popen(full.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) expected.append(buffer, n);
  const int status = pclose(p);
  std::remove(path);
  ASSERT_EQ(status, 0) << "python3 with Unicode " << unicode_case_version() << " is needed";
  EXPECT_EQ(lowercase_full(sample), expected);
}

}  // namespace
}  // namespace vss::bundle
