/*
 * Tests the text rules for a marked instruction region and the planners built on them. These rules
 * cover finding the begin and end markers and the span they cover, and where a leading
 * front-matter block ends. They also cover patching a section into text, carrying an old region
 * into new text, extracting, stripping and detaching. Further tests read an instruction surface
 * from disk, refusing entries that are not regular UTF-8 files, and turn patch or detach requests
 * into plan pieces. The round-trip test shows which patch-then-detach sequences restore the user's
 * file byte for byte and which cannot.
 */
#include "harness_runtime/instruction_region/instruction_region.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness_runtime/instruction_region/instruction_plans.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/sample_region.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::kRegion;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::write_file;

// A span is a half-open byte range from the first begin marker to just past the end marker and any
// following line end. Ambiguity is judged separately: a span can still be reported when the
// markers are ambiguous.
TEST(InstructionRegionText, MarkersAndSpan) {
  struct Case {
    const char* name;
    std::string text;
    bool unambiguous;
    std::optional<RegionSpan> span;
  };
  // Trace for the third case: "a\n" puts the begin marker at 2. Its 15 bytes, "\n", "x\n" and the
  // 13-byte end marker reach byte 33, and the line feed after it is included, giving an end of 34.
  // A lone carriage return after a line feed, or any other byte, is left outside.
  const Case cases[] = {
      {"no markers", "plain text\n", true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"one region ends after its line feed", "a\n:::begin-zotrel\nx\n:::end-zotrel\nb", true, RegionSpan{2, 34}},
      {"carriage return and line feed both belong to it", ":::begin-zotrel:::end-zotrel\r\nz", true, RegionSpan{0, 30}},
      {"line feed then carriage return: only the line feed", ":::begin-zotrel:::end-zotrel\n\r", true,
       RegionSpan{0, 29}},
      {"end marker at the very end", "x:::begin-zotrel:::end-zotrel", true, RegionSpan{1, 29}},
      {"another byte after the end marker stays outside", ":::begin-zotrel:::end-zotrel.\n", true,
       RegionSpan{0, 28}},
      {"markers inside a line count", "see :::begin-zotrel here :::end-zotrel now", true, RegionSpan{4, 38}},
      {"begin marker alone", "a :::begin-zotrel b", false, std::nullopt},
      {"end marker alone", "a :::end-zotrel b", false, std::nullopt},
      {"end marker first", ":::end-zotrel\n:::begin-zotrel\n", false, std::nullopt},
      {"two regions", ":::begin-zotrel:::end-zotrel\n:::begin-zotrel:::end-zotrel\n", false, RegionSpan{0, 29}},
      {"two begin markers", ":::begin-zotrel:::begin-zotrel:::end-zotrel", false, RegionSpan{0, 43}},
      {"two end markers", ":::begin-zotrel:::end-zotrel:::end-zotrel", false, RegionSpan{0, 28}},
  };
  // Both functions run on every case. The last three cases show that the span follows the first
  // complete begin-to-end pair even when the markers are ambiguous.
  for (const Case& c : cases) {
    EXPECT_EQ(region_markers_unambiguous(c.text), c.unambiguous) << c.name;
    EXPECT_EQ(instruction_region_span(c.text), c.span) << c.name;
  }
}

// front_matter_end returns the offset just past a leading "---" block, plus at most one blank
// line. It returns 0 when there is no such block or no region follows the block.
TEST(InstructionRegionText, FrontMatterEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t end;
  };
  // Trace for the first case: "---\n" (4) + "a: 1\n" (5) + "---\n" (4) = 13. With carriage
  // returns, 5 + 3 + 5 + the blank "\r\n" 2 = 15. A closing line must be exactly three dashes at a
  // line start, and a region inside the block cancels the front matter.
  const Case cases[] = {
      {"block then region", "---\na: 1\n---\n:::begin-zotrel:::end-zotrel\n", 13},
      {"one blank line after the block belongs to it", "---\na\n---\n\nuser\n:::begin-zotrel:::end-zotrel", 11},
      {"only one blank line", "---\na\n---\n\n\n:::begin-zotrel:::end-zotrel", 11},
      {"carriage returns", "---\r\na\r\n---\r\n\r\n:::begin-zotrel:::end-zotrel", 15},
      {"block closes at once", "---\n---\n:::begin-zotrel:::end-zotrel", 8},
      {"no region after the block", "---\na\n---\nuser text\n", 0},
      {"region inside the block", "---\n:::begin-zotrel:::end-zotrel\n---\nrest\n", 0},
      {"dashes not at a line start are passed over", "---\na ---\n---\n:::begin-zotrel:::end-zotrel", 14},
      {"dashes followed by more text are passed over", "---\n----\n---\n:::begin-zotrel:::end-zotrel", 13},
      {"closing dashes at the very end", "---\n:::begin-zotrel:::end-zotrel\n---", 0},
      {"only an opening line, line feed", "---\n", 0},
      {"only an opening line, carriage return", "---\r\n", 0},
      {"opening line with more text", "--- x\n---\n:::begin-zotrel:::end-zotrel", 0},
      {"no opening line", "x\n---\n---\n:::begin-zotrel:::end-zotrel", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(front_matter_end(c.text), c.end) << c.name;
}

TEST(InstructionRegionText, PatchSpliceCarryExtractStrip) {
  // A section with its own front matter. That front matter is written only when the text is empty;
  // the cases that append to user text get the bare region.
  const std::string section = "---\nfm\n---\n" + std::string(kRegion);
  struct PatchCase {
    const char* name;
    std::string text;
    std::string want;
    bool changed;
  };
  // patch_region reports changed as false only when the text already holds the same region bytes.
  // A line feed is added before the region unless the text already ends with one.
  const PatchCase patches[] = {
      {"empty text takes the section whole", "", section, true},
      {"file without a line end gets one first", "user", "user\n" + std::string(kRegion), true},
      {"file ending with a line end gets none", "user\n", "user\n" + std::string(kRegion), true},
      {"other region replaced in place", "a\n:::begin-zotrel\nold\n:::end-zotrel\nb\n", "a\n" + std::string(kRegion) + "b\n",
       true},
      {"same region leaves the text", "top\n" + std::string(kRegion) + "tail", "top\n" + std::string(kRegion) + "tail",
       false},
  };
  for (const PatchCase& c : patches) {
    EXPECT_EQ(patch_region(c.text, section), (PatchedText{c.want, c.changed})) << c.name;
  }

  struct CarryCase {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string want;
  };
  // carry_instruction_region puts the old region into the new text. It replaces the new text's
  // region, or otherwise appends to it. When the new text has no line-feed front matter of its
  // own, the old front matter is put in front. A carriage-return block in the new text does not
  // count as front matter, so the old one is prepended before it.
  const CarryCase carries[] = {
      {"old without region", "user\n", "new\n", "new\n"},
      {"new region replaced by the old", std::string(kRegion), "n\n:::begin-zotrel\nother\n:::end-zotrel\nm\n",
       "n\n" + std::string(kRegion) + "m\n"},
      {"appended with the old front matter", "---\nfm\n---\nuser\n" + std::string(kRegion), "new",
       "---\nfm\n---\nnew\n" + std::string(kRegion)},
      {"new front matter of its own kept", "---\nfm\n---\n" + std::string(kRegion), "---\nnew\n---\nbody\n",
       "---\nnew\n---\nbody\n" + std::string(kRegion)},
      {"carriage-return front matter counts as none", "---\nfm\n---\n" + std::string(kRegion), "---\r\nx\r\n---\r\n",
       "---\nfm\n---\n---\r\nx\r\n---\r\n" + std::string(kRegion)},
      {"appended without front matter", "u\n" + std::string(kRegion), "", std::string(kRegion)},
  };
  for (const CarryCase& c : carries) EXPECT_EQ(carry_instruction_region(c.old_text, c.new_text), c.want) << c.name;

  struct SectionCase {
    const char* name;
    std::string text;
    std::optional<std::string> section;
    std::string stripped;
  };
  // Extraction returns front matter plus region even when user text lies between them. Stripping
  // removes both the front matter and the region, so the first case leaves only "user\nafter\n". A
  // region inside the opening block means the block is not front matter.
  const SectionCase sections[] = {
      {"front matter, user text, region", "---\nfm\n---\nuser\n" + std::string(kRegion) + "after\n",
       "---\nfm\n---\n" + std::string(kRegion), "user\nafter\n"},
      {"region alone", "a\n" + std::string(kRegion) + "b", std::string(kRegion), "a\nb"},
      {"no region", "plain\n", std::nullopt, "plain\n"},
      {"region inside a leading block is no front matter", "---\n" + std::string(kRegion) + "---\nrest\n",
       std::string(kRegion), "---\n---\nrest\n"},
  };
  for (const SectionCase& c : sections) {
    EXPECT_EQ(extract_region_with_front_matter(c.text), c.section) << c.name;
    EXPECT_EQ(strip_instruction_region(c.text), c.stripped) << c.name;
  }
  // Splicing into empty text yields just the region.
  EXPECT_EQ(splice_region("", kRegion), kRegion);
}

// A patch followed by a detach, as the plans' texts say: the patch plans its
// text from the file (absent reads as empty), the detach plans from that
// text, and an empty detached text removes the file.
TEST(InstructionRegionText, PatchThenDetachGivesTheFileBack) {
  const std::string section = "---\ndescription: team\n---\n" + std::string(kRegion);
  // A section written entirely with carriage-return line ends, used to check that the patch and
  // detach rules treat "\r\n" the same as "\n".
  const std::string crlf_section = "---\r\nd: t\r\n---\r\n:::begin-zotrel\r\nmine\r\n:::end-zotrel\r\n";
  // User front matter followed by a blank line, so the detach must tell user front matter from a
  // section's own.
  const std::string user_front = "---\ndescription: my personal instructions\nalwaysApply: true\n---\n\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: absent
    std::string section;
    std::optional<std::string> back;  // the file after both; none: absent
  };
  const Case cases[] = {
      // Byte for byte.
      {"absent file", std::nullopt, section, std::nullopt},
      {"absent file, carriage-return section", std::nullopt, crlf_section, std::nullopt},
      {"user text without front matter", "# Rules\nUse tabs.\n", section, "# Rules\nUse tabs.\n"},
      {"user text with front matter", user_front + "# Rules\nUse tabs.\n", section, user_front + "# Rules\nUse tabs.\n"},
      {"user text with front matter, no blank line", "---\na: 1\n---\nbody\n", section, "---\na: 1\n---\nbody\n"},
      {"carriage returns throughout", "---\r\na: 1\r\n---\r\n\r\n# Rules\r\n", crlf_section,
       "---\r\na: 1\r\n---\r\n\r\n# Rules\r\n"},
      {"carriage-return user text, line-feed section", "# Rules\r\nUse tabs.\r\n", section,
       "# Rules\r\nUse tabs.\r\n"},
      // Not byte for byte, and why.
      // The detached text is empty either way; an empty text removes the file.
      {"empty file comes back absent", "", section, std::nullopt},
      // The patch adds a line feed so the region starts a line; the detach
      // cannot tell it from one the user wrote.
      {"user text without a final line break gains one", "# Rules", section, "# Rules\n"},
      // The patch replaced the old region; the detach takes whatever region
      // is there, so the old one does not come back.
      {"region already there: the user text without it", "# Rules\n:::begin-zotrel\nold\n:::end-zotrel\ntail\n",
       section, "# Rules\ntail\n"},
      {"section already written whole: nothing left", section, "---\nx\n---\n:::begin-zotrel\nnew\n:::end-zotrel\n",
       std::nullopt},
      // Nothing but white space follows the user's front matter, which is what
      // a section's own front matter looks like once written whole.
      {"front matter alone goes with the region", user_front, section, std::nullopt},
  };
  // The patch must leave exactly one findable region. An empty detached text stands for removing
  // the file, so it is compared as absent.
  for (const Case& c : cases) {
    const std::string patched = patch_region(c.file.value_or(""), c.section).text;
    ASSERT_TRUE(instruction_region_span(patched)) << c.name;
    const std::string detached = detach_section(patched);
    EXPECT_EQ(detached.empty() ? std::nullopt : std::optional<std::string>(detached), c.back) << c.name;
  }
}

TEST(InstructionRegionText, DetachTakesTheFrontMatterOnlyWhenItIsTheSections) {
  struct Case {
    const char* name;
    std::string text;
    std::string detached;
  };
  // detach_section removes the front matter with the region only when nothing but white space
  // separates them; user text in between keeps the front matter. Without a region, the text comes
  // back unchanged.
  const Case cases[] = {
      {"no region", "---\na\n---\nuser\n", "---\na\n---\nuser\n"},
      {"front matter then the region", "---\na\n---\n" + std::string(kRegion) + "after\n", "after\n"},
      {"white space between goes with them", "---\na\n---\n\n \t\r\n\n" + std::string(kRegion), ""},
      {"user text between keeps the front matter", "---\na\n---\nx\n" + std::string(kRegion) + "after\n",
       "---\na\n---\nx\nafter\n"},
      {"region inside a leading block is no front matter", "---\n" + std::string(kRegion) + "---\nrest\n",
       "---\n---\nrest\n"},
      {"carriage returns", "---\r\na\r\n---\r\n\r\n:::begin-zotrel:::end-zotrel\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detach_section(c.text), c.detached) << c.name;
}

// read_instruction_surface returns the file's text or refuses. An absent file reads as empty text,
// and every refusal carries the provider_unavailable code.
TEST(InstructionSurface, ReadsAndRefuses) {
  TempDir dir;
  write_file(dir / "ok.md", "x\n" + std::string(kRegion));
  // The byte at index 3 is not valid UTF-8, so the reader reports byte 3.
  write_file(dir / "latin1.md", "caf\xe9\n");
  // A lone end marker is ambiguous, so reading refuses even though the bytes are valid text.
  write_file(dir / "ambiguous.md", ":::end-zotrel\n");
  // The link points at a readable file, yet it is still refused; the reader does not follow
  // symbolic links.
  make_link(dir / "ok.md", dir / "link.md");
  make_fifo(dir / "fifo.md");
  make_dir(dir / "dir.md");

  auto ok = read_instruction_surface(dir / "ok.md");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "x\n" + std::string(kRegion));
  auto absent = read_instruction_surface(dir / "absent.md");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "");

  struct Refused {
    const char* name;
    std::string message;
  };
  // Builds the suffix given to entries that are not regular files. Both paths in the mv hint are
  // quoted with shell_word so the command can be pasted as is.
  const auto move_aside = [](const std::string& path) {
    return "; no effect was made: move it aside:\n  mv -- " + text::shell_word(path) + " " +
           text::shell_word(path + ".kept") + "\nthen run the same command again";
  };
  const Refused refused[] = {
      {"latin1.md", "cannot read instruction surface " + (dir / "latin1.md") + ": invalid UTF-8 at byte 3"},
      {"ambiguous.md", "instruction surface " + (dir / "ambiguous.md") + " has ambiguous markers"},
      {"link.md", (dir / "link.md") + " is a symbolic link" + move_aside(dir / "link.md")},
      {"fifo.md", (dir / "fifo.md") + " is a FIFO" + move_aside(dir / "fifo.md")},
      {"dir.md", (dir / "dir.md") + " is a directory" + move_aside(dir / "dir.md")},
  };
  for (const Refused& r : refused) {
    auto read = read_instruction_surface(dir / r.name);
    ASSERT_FALSE(read) << r.name;
    EXPECT_EQ(read.error().message, r.message) << r.name;
    EXPECT_EQ(read.error().code, ProviderErrorCode::provider_unavailable) << r.name;
  }
}

// Builds a patch request; a nullopt section reproduces the missing --instruction-section case.
PlanOperationRequest patch_request(std::optional<std::string> section) {
  PlanOperationRequest request;
  request.operation = OperationKind::patch_instruction_region;
  request.instruction_section = std::move(section);
  return request;
}

TEST(InstructionPlans, PatchAndDetachPieces) {
  // Digest expected in the plan piece when VEXLOR.md is absent.
  const std::string empty_digest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no VEXLOR.md
    bool detach;
    std::string effect;
    std::string text;
  };
  const std::string with_region = "---\nfm\n---\nuser\n" + std::string(kRegion) + "tail\n";
  // Every patch uses a section with front matter "---\nnew\n---\n". That front matter is kept only
  // for an absent or empty file; "user" gets just the region, after an added line feed. When
  // nothing changes, the effect text says so and the planned text equals the file.
  const Case cases[] = {
      {"patch of an absent file", std::nullopt, false, "patch instruction region at VEXLOR.md",
       "---\nnew\n---\n" + std::string(kRegion)},
      {"patch of an empty file", "", false, "patch instruction region at VEXLOR.md",
       "---\nnew\n---\n" + std::string(kRegion)},
      {"patch appends", "user", false, "patch instruction region at VEXLOR.md", "user\n" + std::string(kRegion)},
      {"patch already matches", with_region, false, "instruction region at VEXLOR.md already matches", with_region},
      {"detach keeps a front matter that user text follows", with_region, true,
       "detach instruction region at VEXLOR.md", "---\nfm\n---\nuser\ntail\n"},
      {"detach takes a section written whole", "---\nfm\n---\n" + std::string(kRegion), true,
       "detach instruction region at VEXLOR.md", ""},
      {"detach of a file without region", "user\n", true, "instruction region at VEXLOR.md is already detached",
       "user\n"},
      {"detach of an absent file", std::nullopt, true, "instruction region at VEXLOR.md is already detached", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "VEXLOR.md", *c.file);
    // The planned text is what the file should hold. Detaching a section written whole gives "",
    // which removes the file.
    auto piece = c.detach ? plan_detach_instruction_region(dir.path())
                          : plan_patch_instruction_region(dir.path(), patch_request("---\nnew\n---\n" + std::string(kRegion)));
    ASSERT_TRUE(piece) << c.name << ": " << piece.error().message;
    // observed_present and observed_digest record the file as the planner saw it.
    const InstructionPlanPiece want{
        .effects = {c.effect},
        .instruction_path = "VEXLOR.md",
        .instruction_text = c.text,
        .observed_present = c.file.has_value(),
        .observed_digest = c.file ? digest_bytes(*c.file) : empty_digest,
    };
    EXPECT_EQ(*piece, want) << c.name;
  }
}

TEST(InstructionPlans, Refusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> section;
    std::string file;
    std::string message;
    ProviderErrorCode code;
  };
  // Section checks run before the file is read, so the first three cases refuse with an empty file
  // as unsupported_operation. Only the last case reaches the file, and it refuses as
  // provider_unavailable.
  const Case cases[] = {
      {"no section", std::nullopt, "", "patch_instruction_region needs --instruction-section with marked bytes",
       ProviderErrorCode::unsupported_operation},
      {"section without markers", "text", "",
       "instruction_section needs exactly one ordered :::begin-zotrel and :::end-zotrel pair",
       ProviderErrorCode::unsupported_operation},
      {"section with reversed markers", ":::end-zotrel:::begin-zotrel", "",
       "instruction_section needs exactly one ordered :::begin-zotrel and :::end-zotrel pair",
       ProviderErrorCode::unsupported_operation},
      {"file with ambiguous markers", std::string(kRegion), ":::begin-zotrel\n",
       "instruction surface " + (dir / "VEXLOR.md") + " has ambiguous markers", ProviderErrorCode::provider_unavailable},
  };
  for (const Case& c : cases) {
    // The same directory is reused, and each case overwrites VEXLOR.md with its own bytes.
    write_file(dir / "VEXLOR.md", c.file);
    auto piece = plan_patch_instruction_region(dir.path(), patch_request(c.section));
    ASSERT_FALSE(piece) << c.name;
    EXPECT_EQ(piece.error().message, c.message) << c.name;
    EXPECT_EQ(piece.error().code, c.code) << c.name;
  }
  // The last case left VEXLOR.md holding a lone begin marker, so the detach planner refuses on the
  // same ambiguity.
  auto detached = plan_detach_instruction_region(dir.path());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message, "instruction surface " + (dir / "VEXLOR.md") + " has ambiguous markers");
}

}  // namespace
}  // namespace vss
