/*
 * Tests two rules of the owned surface. is_under_any_root says whether a relative path falls
 * inside the roots a provider descriptor owns for a target scope. apply_instruction_region
 * computes the content to leave at a path from the current file, the next file and whether the
 * write was recorded. The instruction path gets a marked region merged with the person's own text,
 * while any other path is replaced whole. Ownership conflicts refuse as stale, and content beyond
 * the journal limits refuses as recovery_required.
 */
#include "harness_runtime/wire/forward/owned_surface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness_runtime/wire/forward/forward_refusal.hpp"

namespace vss {
namespace {

using forward::FileContent;

// Project scope covers only VEXLOR.md, user_root adds skills, and scope none covers skills, themes
// and settings.json. Matching is by whole path component, so settings.json.bak, settings.jsonx/a
// and skillsx fall outside. The state file, setup directory, credentials, plugins, hooks, projects
// and the empty path are outside too.
TEST(OwnedSurface, PathsInsideAndOutside) {
  struct Case {
    const char* path;
    TargetScope scope;
    bool inside;
  };
  const Case cases[] = {
      {"VEXLOR.md", TargetScope::project, true},
      {"skills/a/SKILL.md", TargetScope::project, false},
      {"settings.json", TargetScope::project, false},
      {"VEXLOR.md", TargetScope::user_root, true},
      {"skills/a/SKILL.md", TargetScope::user_root, true},
      {"skills/a/b/c.md", TargetScope::none, true},
      {"skills", TargetScope::none, true},
      {"themes/dark.json", TargetScope::none, true},
      {"settings.json", TargetScope::none, true},
      {"settings.json.bak", TargetScope::none, false},
      {"settings.jsonx/a", TargetScope::none, false},
      {"skillsx", TargetScope::none, false},
      {"projects/a", TargetScope::none, false},
      {"plugins", TargetScope::none, false},
      {".credentials.json", TargetScope::none, false},
      {"KELVO-VEXLOR-PROVIDER.json", TargetScope::none, false},
      {".vexlor-setup-system", TargetScope::none, false},
      {".vexlor-setup-system/written-fields.json", TargetScope::none, false},
      {"hooks/x", TargetScope::none, false},
      {"", TargetScope::none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_under_any_root(provider_descriptor(), c.path, c.scope), c.inside)
        << c.path << " scope " << static_cast<int>(c.scope);
  }
}

// The never-touched and state names refuse even inside a namespace that
// would cover them.
TEST(OwnedSurface, NeverTouchedNamesInsideANamespace) {
  // "open" is a control: it must be covered, which shows the namespace list is consulted while the
  // other three names stay refused.
  static constexpr std::string_view kNamespaces[] = {"plugins", ".vexlor-setup-system", "KELVO-VEXLOR-PROVIDER.json",
                                                     "open"};
  ProviderDescriptor descriptor = provider_descriptor();
  descriptor.native_namespaces = kNamespaces;
  EXPECT_FALSE(is_under_any_root(descriptor, "plugins/a", TargetScope::none));
  EXPECT_FALSE(is_under_any_root(descriptor, ".vexlor-setup-system/x", TargetScope::none));
  EXPECT_FALSE(is_under_any_root(descriptor, "KELVO-VEXLOR-PROVIDER.json", TargetScope::none));
  EXPECT_TRUE(is_under_any_root(descriptor, "open/a", TargetScope::none));
}

using Content = std::optional<FileContent>;

// A present file; the mode defaults to 0644.
Content file(std::string bytes, std::uint32_t mode = 0644) { return FileContent{std::move(bytes), mode}; }

struct InstructionCase {
  const char* name;
  // The existing file, or nullopt when absent.
  Content current;
  // nullopt asks for the provider's content to be taken away.
  Content next;
  // Whether the provider recorded writing this path; unrecorded current content must agree with
  // the next content or be refused.
  bool recorded;
  // An inner Content() means the file ends up absent.
  std::optional<Content> want;  // none: the forward refusal
};

// Unrecorded text must equal the new text after trimming, or the call refuses. When it agrees, the
// untrimmed new text is written and its own region is dropped in favour of the current one. The
// region follows the text, front matter stays first, and the current file's mode is kept over the
// new one's. Cutting back keeps only front matter and region, dropping own text and anything after
// the region. It removes the file when neither exists.
TEST(OwnedSurface, InstructionFile) {
  // The begin and end marker lines must each appear once and in that order. Two begins, an end
  // first, or a doubled region all refuse.
  const std::string region = ":::begin-zotrel\nmine\n:::end-zotrel\n";
  const std::string front = "---\ntitle: t\n---\n";
  const std::vector<InstructionCase> cases = {
      {"absent file takes the new text", std::nullopt, file("new\n"), false, file("new\n")},
      {"unrecorded region only takes any text", file(region), file("new\n"), false, file("new\n" + region)},
      {"unrecorded text agreeing after trimming", file("  own text\n\n" + region), file("own text"), false,
       file("own text\n" + region)},
      {"unrecorded text agreeing, new text with its own region", file("own\n" + region),
       file("\n own \n:::begin-zotrel\nother\n:::end-zotrel\n"), false, file("\n own \n" + region)},
      {"unrecorded text with other words", file("own\n" + region), file("different\n"), false, std::nullopt},
      {"recorded text is replaced", file("old\n" + region), file("new\n"), true, file("new\n" + region)},
      {"front matter kept in front", file(front + "own\n" + region), file("own\n"), false,
       file(front + "own\n" + region)},
      {"new text with two begin markers", file("x"), file(":::begin-zotrel\n:::begin-zotrel\n:::end-zotrel\n"), true,
       std::nullopt},
      {"current end marker first", file(":::end-zotrel\n:::begin-zotrel\n"), file("new"), true, std::nullopt},
      {"current not UTF-8", file("\xff"), file("new"), true, std::nullopt},
      {"new not UTF-8", file("x"), file("\xc3"), true, std::nullopt},
      {"cut back without a region removes", file("own\n"), std::nullopt, true, Content()},
      {"cut back of an absent file", std::nullopt, std::nullopt, true, Content()},
      {"cut back keeps front matter and region", file(front + "own\n" + region + "tail\n", 0600), std::nullopt,
       true, file(front + region, 0600)},
      {"cut back with ambiguous markers", file(region + region), std::nullopt, true, std::nullopt},
      {"the person's file keeps its mode", file("x", 0640), file("y", 0604), true, file("y", 0640)},
      {"a wider mode of the person's stays", file("x", 0664), file("y", 0644), true, file("y", 0664)},
  };
  for (const InstructionCase& c : cases) {
    // The first argument names the instruction file; WholeFile passes a different second path to
    // get whole-file handling.
    auto got = apply_instruction_region("VEXLOR.md", "VEXLOR.md", c.current, c.next, c.recorded);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      // Every stale refusal here shares kForwardRefusalMessage, so the message alone cannot tell
      // the cases apart.
      EXPECT_EQ(got.error().message, kForwardRefusalMessage) << c.name;
      EXPECT_EQ(got.error().code, ProviderErrorCode::stale) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

// Paths other than the instruction file follow these rules. An absent or recorded file takes the
// new bytes and mode. Unrecorded identical bytes are taken over with the new mode. A removal
// leaves no file.
TEST(OwnedSurface, WholeFile) {
  const std::vector<InstructionCase> cases = {
      {"absent takes the new bytes", std::nullopt, file("a", 0600), false, file("a", 0600)},
      {"unrecorded identical bytes are taken over", file("a", 0600), file("a", 0644), false, file("a", 0644)},
      {"recorded file takes new bytes and mode", file("old", 0600), file("new", 0755), true, file("new", 0755)},
      {"removal", file("old"), std::nullopt, false, Content()},
  };
  for (const InstructionCase& c : cases) {
    auto got = apply_instruction_region("VEXLOR.md", "skills/a.md", c.current, c.next, c.recorded);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, *c.want) << c.name;
  }

  // Unrecorded bytes that differ refuse with a message naming the path, not the shared forward
  // message.
  auto refused = apply_instruction_region("VEXLOR.md", "skills/a.md", file("a\n"), file("b\n"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "skills/a.md already contains unrecorded bytes; explicit adoption is required"
            "; the adopt command takes only what a stamp records, not this file: move skills/a.md out of the target, then plan again");
  EXPECT_EQ(refused.error().code, ProviderErrorCode::stale);
}

// Content must keep owner read (0400), carry no set-id bit, and stay within 32 MiB (33554432
// bytes). For the instruction file the limits apply to the merged result. The kept current mode
// 0200 lacks owner read. 33554432 bytes of new text plus the appended region exceed the size
// limit.
TEST(OwnedSurface, ContentOutsideTheJournalLimits) {
  struct Case {
    const char* name;
    const char* path;
    Content current;
    Content next;
  };
  const std::vector<Case> cases = {
      {"whole file mode without owner read", "skills/a.md", std::nullopt, file("a", 0200)},
      {"whole file set-id mode", "skills/a.md", std::nullopt, file("a", 04755)},
      {"whole file over 32 MiB", "skills/a.md", std::nullopt, file(std::string(33554433, 'a'))},
      {"instruction mode masked below owner read", "VEXLOR.md", file("x", 0200), file("y", 0644)},
      {"instruction text over 32 MiB", "VEXLOR.md", file(":::begin-zotrel\n:::end-zotrel\n"),
       file(std::string(33554432, 'a'))},
  };
  for (const Case& c : cases) {
    // recorded is true, so no ownership check refuses first and only the limits can.
    auto got = apply_instruction_region("VEXLOR.md", c.path, c.current, c.next, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, ProviderErrorCode::recovery_required) << c.name;
  }
}

}  // namespace
}  // namespace vss
