/*
 * Builds the text of the list report: a heading that names the harness, then each setup's id, its
 * description wrapped by words, and its file count with a shortened definition digest. wrap_words
 * splits on Unicode white space and measures width in scalar values, not bytes. short_digest cuts
 * a digest only at a UTF-8 character boundary.
 */
#include "setup_system/maintenance/list_report.hpp"


#include "setup_core/text/utf8.hpp"

namespace vss::maintenance {
namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string short_digest(std::string_view text) {
  constexpr std::size_t kShown = 19;
  // The text is cut to 19 bytes only when byte 19 starts a character, that is, when it is not a
  // 10xxxxxx continuation byte. Otherwise the whole text is returned. For example, a 64-character
  // hex digest comes back as its first 19 characters.
  if (text.size() > kShown && (static_cast<unsigned char>(text[kShown]) & 0xC0) != 0x80) {
    return std::string(text.substr(0, kShown));
  }
  return std::string(text);
}

// Runs of white space yield no empty words, and text that is empty or all white space yields no
// lines. A word longer than width is never broken; it gets a line of its own.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_length = 0;
  auto add_word = [&](std::string_view word, std::size_t length) {
    // With width 10, a line "abcd" (4) and the word "efghij" (6): 4+1+6=11 > 10, so "abcd" is
    // pushed and "efghij" starts the next line.
    if (line_length > 0 && line_length + 1 + length > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_length = 0;
    }
    if (line_length > 0) {
      line += ' ';
      ++line_length;
    }
    line += word;
    line_length += length;
  };
  std::size_t word_start = 0;
  std::size_t word_length = 0;  // in scalar values
  std::size_t position = 0;
  while (position < text.size()) {
    const text::Utf8Step step = text::decode_utf8_step(text.substr(position));
    if (is_white_space(step.code_point)) {
      if (word_length > 0) add_word(text.substr(word_start, position - word_start), word_length);
      word_length = 0;
      word_start = position + step.length;
    } else {
      ++word_length;
    }
    position += step.length;
  }
  if (word_length > 0) add_word(text.substr(word_start), word_length);
  if (line_length > 0) lines.push_back(std::move(line));
  return lines;
}

std::string format_list_report(const ProviderDescriptor& descriptor,
                               std::span<const catalog::CatalogSetup> setups) {
  // An empty catalog gives a single line naming the provider id in place of the heading and the
  // install hint.
  if (setups.empty()) return std::string(descriptor.provider_id) + ": no setups in the catalog.\n";
  std::string out = "Setups for " + std::string(descriptor.harness_name) + " (" +
                    std::string(descriptor.harness_vendor) + "):\n";
  out += "\n";
  for (const catalog::CatalogSetup& setup : setups) {
    out += "  " + setup.manifest.id + "\n";
    for (const std::string& line : wrap_words(setup.manifest.description)) out += "      " + line + "\n";
    out += "      " + std::to_string(setup.file_count) + " files, definition " +
           short_digest(setup.definition_digest) + "\n";
  }
  out += "\n";
  out += "Install one with:  install <id> --target <absolute-directory>\n";
  return out;
}

}  // namespace vss::maintenance
