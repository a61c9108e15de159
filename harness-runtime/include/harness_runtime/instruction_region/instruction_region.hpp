// The marked region of the instruction file VEXLOR.md: the consumer's own
// instruction bytes between ":::begin-zotrel" and ":::end-zotrel", which the
// provider never composes, and the front matter that may precede it. The
// text functions work on byte offsets and cannot fail: every cut lies on an
// ASCII byte, so on a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

inline constexpr std::string_view kRegionBeginMarker = ":::begin-zotrel";
inline constexpr std::string_view kRegionEndMarker = ":::end-zotrel";
// The one instruction path this provider declares, relative to the target.
inline constexpr std::string_view kInstructionPath = "VEXLOR.md";

// The located region: from the first byte of the begin marker to just after
// the end marker and at most one line break ("\r\n" or "\n") after it.
struct RegionSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const RegionSpan&, const RegionSpan&) = default;
};

// True when the text holds neither marker, or exactly one of each with the
// begin marker first. Markers count anywhere, not only at a line start.
[[nodiscard]] bool region_markers_unambiguous(std::string_view text);

// The region of the first begin marker and the first end marker; none when
// either is missing or the end marker comes first.
[[nodiscard]] std::optional<RegionSpan> instruction_region_span(std::string_view text);

// The end offset of the leading "---" block, 0 when there is none. A block
// counts only when a begin marker follows it.
[[nodiscard]] std::size_t front_matter_end(std::string_view text);

struct PatchedText {
  std::string text;
  bool changed = false;

  friend bool operator==(const PatchedText&, const PatchedText&) = default;
};

// Sets the text's region to the section's region (or to the section whole
// when it has none); an empty text becomes the section whole.
[[nodiscard]] PatchedText patch_region(std::string_view text, std::string_view section);

// The text with its region replaced by region, or with region appended
// (after a "\n" when the text does not end with one).
[[nodiscard]] std::string splice_region(std::string_view text, std::string_view region);

// new_text with old_text's region carried into it: in place of new_text's
// own region, or appended (with old_text's front matter put in front unless
// new_text opens with "---\n").
[[nodiscard]] std::string carry_instruction_region(std::string_view old_text, std::string_view new_text);

// The front matter (when there is one) followed by the region; none without
// a region.
[[nodiscard]] std::optional<std::string> extract_region_with_front_matter(std::string_view text);

// The text without its front matter and region: what lay between them and
// what followed the region. A text without a region comes back unchanged.
[[nodiscard]] std::string strip_instruction_region(std::string_view text);

// The text as a detach leaves it: without its region, and without its front
// matter only when nothing but white space lies between the two, as when a
// patch wrote a section into an empty file. A front matter followed by other
// text is the user's and stays, so a patch followed by a detach gives the
// user's text back. A text without a region comes back unchanged.
[[nodiscard]] std::string detach_section(std::string_view text);

// Reads the instruction file at path (absolute) as UTF-8 text; an absent file
// is the empty text. Refuses (provider_unavailable) a file that cannot be
// read, is not a regular file, is a link, is not UTF-8 or has ambiguous
// markers.
[[nodiscard]] ProviderResult<std::string> read_instruction_surface(const std::string& path);

// "invalid UTF-8 at byte {}": where the first ill-formed sequence starts.
// REQUIRES: bytes is not valid UTF-8.
[[nodiscard]] std::string describe_utf8_fault(std::string_view bytes);

}  // namespace vss
