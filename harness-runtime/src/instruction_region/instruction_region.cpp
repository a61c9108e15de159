/*
 * Text operations on the single marked instruction region: the bytes from the begin marker up to
 * the end marker, plus one line break after the end marker. Optional "---" front matter at the top
 * of the file counts only when a begin marker follows it. These functions find, replace, append,
 * carry over, extract, strip and detach that region. read_instruction_surface reads the file and
 * refuses bytes that are not UTF-8 or whose markers are ambiguous, so the other functions work on
 * checked text.
 */
#include "harness_runtime/instruction_region/instruction_region.hpp"

#include <cerrno>

#include "harness_runtime/config/target_file.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The length of the line break at offset: 2 for "\r\n", 1 for "\n", else 0.
std::size_t line_break_at(std::string_view text, std::size_t offset) {
  if (text.substr(offset, 2) == "\r\n") return 2;
  if (text.substr(offset, 1) == "\n") return 1;
  return 0;
}

// The front matter end that may stand before span: a block that reaches
// into the region (only possible for ambiguous texts) is no front matter.
std::size_t front_matter_before(std::string_view text, const RegionSpan& span) {
  const std::size_t end = front_matter_end(text);
  return end <= span.begin ? end : 0;
}

// Includes the trailing line break that instruction_region_span adds to the span.
std::string cut_region(std::string_view text, const RegionSpan& span) {
  return std::string(text.substr(span.begin, span.end - span.begin));
}

}  // namespace

// True when there are no markers at all, or exactly one begin marker with exactly one end marker
// at or after it. An end marker alone, an end before the begin, or a second copy of either marker
// makes this false.
bool region_markers_unambiguous(std::string_view text) {
  const std::size_t begin = text.find(kRegionBeginMarker);
  const std::size_t end = text.find(kRegionEndMarker);
  if (begin == npos) return end == npos;
  if (end == npos || end < begin) return false;
  return text.find(kRegionBeginMarker, begin + kRegionBeginMarker.size()) == npos &&
         text.find(kRegionEndMarker, end + kRegionEndMarker.size()) == npos;
}

// Uses the first begin marker and the first end marker, and does not check that they are unique.
// For example, with "\r\n" right after the end marker, the span takes in those two bytes, so
// removing the region also removes its line.
std::optional<RegionSpan> instruction_region_span(std::string_view text) {
  const std::size_t begin = text.find(kRegionBeginMarker);
  const std::size_t end_marker = text.find(kRegionEndMarker);
  if (begin == npos || end_marker == npos || end_marker < begin) return std::nullopt;
  const std::size_t after = end_marker + kRegionEndMarker.size();
  return RegionSpan{begin, after + line_break_at(text, after)};
}

// Front matter is a first line of "---" followed by a line break, then the first later "---" that
// starts a line and is followed by a line break, then at most one blank line. For example, in
// "---\nk: v\n---\n\n" followed by the begin marker, the closing dashes are at 9, the end is 13,
// the blank line makes it 14, and the marker found there makes the result 14.
std::size_t front_matter_end(std::string_view text) {
  if (!text.starts_with("---")) return 0;
  const std::size_t opening_break = line_break_at(text, 3);
  if (opening_break == 0) return 0;
  const std::size_t opening_end = 3 + opening_break;
  for (std::size_t at = text.find("---", opening_end); at != npos; at = text.find("---", at + 1)) {
    // at is at least 4 here, so at - 1 never runs before the text. Dashes in the middle of a line,
    // such as "a---", are passed over.
    if (text[at - 1] != '\n') continue;
    const std::size_t closing_break = line_break_at(text, at + 3);
    if (closing_break == 0) continue;
    std::size_t end = at + 3 + closing_break;
    end += line_break_at(text, end);
    // Only the first qualifying closing line decides. With no begin marker after it, the text has
    // no front matter at all.
    return text.find(kRegionBeginMarker, end) == npos ? 0 : end;
  }
  return 0;
}

// Replaces the existing span with the region. With no span, the region is appended on a line of
// its own: "abc" becomes "abc\n" followed by the region, and an empty text becomes just the
// region.
std::string splice_region(std::string_view text, std::string_view region) {
  if (const auto span = instruction_region_span(text)) {
    std::string out(text.substr(0, span->begin));
    out += region;
    out += text.substr(span->end);
    return out;
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += region;
  return out;
}

// A section that holds a marked span contributes only that span. A section without one is used
// whole. When the current span already equals it, the text is returned unchanged with changed
// false. An empty text becomes the whole section, including anything around its markers.
PatchedText patch_region(std::string_view text, std::string_view section) {
  const auto section_span = instruction_region_span(section);
  const std::string region = section_span ? cut_region(section, *section_span) : std::string(section);
  if (const auto span = instruction_region_span(text); span && cut_region(text, *span) == region) {
    return PatchedText{std::string(text), false};
  }
  if (!text.empty()) return PatchedText{splice_region(text, region), true};
  return PatchedText{std::string(section), true};
}

// Moves the region of old_text into new_text. If the old text has no region, the new text is
// returned as is. If the new text has its own region, that region is replaced. Otherwise the old
// region is appended, and the old front matter is put back in front.
std::string carry_instruction_region(std::string_view old_text, std::string_view new_text) {
  const auto old_span = instruction_region_span(old_text);
  if (!old_span) return std::string(new_text);
  const std::string region = cut_region(old_text, *old_span);
  if (instruction_region_span(new_text)) return patch_region(new_text, region).text;
  std::string appended = splice_region(new_text, region);
  const std::size_t old_front = front_matter_before(old_text, *old_span);
  // A new text opening with "---\r\n" counts as having no front matter of
  // its own, so the old one goes in front of it.
  if (old_front > 0 && !appended.starts_with("---\n")) {
    return std::string(old_text.substr(0, old_front)) + appended;
  }
  return appended;
}

// Gives the front matter (if any) followed by the region. Text between the front matter and the
// region, and everything after the region, is left out.
std::optional<std::string> extract_region_with_front_matter(std::string_view text) {
  const auto span = instruction_region_span(text);
  if (!span) return std::nullopt;
  return std::string(text.substr(0, front_matter_before(text, *span))) + cut_region(text, *span);
}

// Removes the front matter together with the region, keeping only what stood between them and what
// follows the region.
std::string strip_instruction_region(std::string_view text) {
  const auto span = instruction_region_span(text);
  if (!span) return std::string(text);
  const std::size_t front = front_matter_before(text, *span);
  return std::string(text.substr(front, span->begin - front)) + std::string(text.substr(span->end));
}

// When only white space (per trim_unicode_space) stands between the front matter and the region,
// both go and only the text after the region is kept. Otherwise only the region is cut and the
// front matter stays.
std::string detach_section(std::string_view text) {
  const auto span = instruction_region_span(text);
  if (!span) return std::string(text);
  const std::size_t front = front_matter_before(text, *span);
  if (front > 0 && text::trim_unicode_space(text.substr(front, span->begin - front)).empty()) {
    return std::string(text.substr(span->end));
  }
  return std::string(text.substr(0, span->begin)) + std::string(text.substr(span->end));
}

// Reports the offset of the first byte where decoding fails. For example, two valid ASCII bytes
// followed by an invalid lead byte give "byte 2". Valid input reports its own length.
std::string describe_utf8_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const text::Utf8Step step = text::decode_utf8_step(bytes.substr(at));
    if (!step.valid) break;
    at += step.length;
  }
  return "invalid UTF-8 at byte " + std::to_string(at);
}

// A missing file reads as an empty text, so patching can create the file. Other read errors name
// the file's parent as the target. Bad UTF-8 and ambiguous markers are refused as
// provider_unavailable rather than planned over.
ProviderResult<std::string> read_instruction_surface(const std::string& path) {
  auto bytes = read_target_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::string();
    // The instruction file stands at the top of its target.
    return std::unexpected(unreadable_target_file(parent_path(path).value_or(std::string()), path, bytes.error()));
  }
  if (!text::is_valid_utf8(*bytes)) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "cannot read instruction surface " + lossy_utf8(path) + ": " + describe_utf8_fault(*bytes));
  }
  if (!region_markers_unambiguous(*bytes)) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "instruction surface " + lossy_utf8(path) + " has ambiguous markers");
  }
  return std::move(*bytes);
}

}  // namespace vss
