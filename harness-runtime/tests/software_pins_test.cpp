/*
 * Tests how the build's software pin turns into a platform row and a pinned version.
 * select_platform_build matches os and arch byte for byte and either returns a pointer into the
 * pin's own artifact table or a refusal whose kind maps to a provider reason code.
 * platform_build_member names the file to run even when no row matches. check_pinned_version
 * accepts no version, the current version or the one previous version, and answers a pin whose
 * artifacts view the original table. The expectations rely on the descriptor pin having six rows
 * with linux/x86_64 second, and a previous version 2.1.288.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness_runtime/software/pinned_version.hpp"
#include "harness_runtime/software/platform_build.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "support/software_pin_fixture.hpp"

namespace vss::software {
namespace {

// The exact list every platform refusal appends after "it publishes"; it has to change whenever
// the descriptor's rows change.
constexpr std::string_view six_platforms =
    "linux/arm64, linux/x86_64, macos/arm64, macos/x86_64, windows/arm64, windows/x86_64";

// Returns a reference into the descriptor, so &build_pin() and the row addresses below can be
// compared with the pointers the selection returns.
const SoftwarePin& build_pin() { return provider_descriptor().software_pins; }

// This build's platform gets row 2 of the table in force, current or previous.
TEST(PlatformBuild, ThisPlatformGetsTheSecondRowOfEitherPin) {
  const SoftwarePin& pin = build_pin();
  auto current = select_platform_build(pin, "linux", "x86_64");
  ASSERT_TRUE(current.has_value()) << current.error().message;
  // Pointer equality shows the selection hands back the address of row 2 in the pin's table rather
  // than a copy of it.
  EXPECT_EQ(*current, &pin.distribution.artifacts[1]);
  EXPECT_EQ((*current)->member, "package/vexlor");
  EXPECT_EQ((*current)->kind, ArtifactKind::tar_gz);

  // The pin answered for the previous version is selected from in turn; its result must point into
  // pin.previous's rows, not the current table.
  auto previous_pin = check_pinned_version(pin, "2.1.288");
  ASSERT_TRUE(previous_pin.has_value());
  auto previous = select_platform_build(*previous_pin, "linux", "x86_64");
  ASSERT_TRUE(previous.has_value()) << previous.error().message;
  EXPECT_EQ(*previous, &pin.previous->artifacts[1]);
}

TEST(PlatformBuild, RefusalsNameTheProgramThePlatformAndWhatIsPublished) {
  // The delivered pin keeps the published rows so the last refusal case shows that delivery
  // refuses even where a row would match.
  const SoftwarePin delivered{
      .version = "2.1.296",
      .program = "vexlor",
      .distribution = {.form = PinDistribution::Form::delivered,
                       .artifacts = build_pin().distribution.artifacts,
                       .delivered_by = "the workstation image",
                       .delivery_note = "ask the administrator"},
      .previous = std::nullopt,
  };
  SoftwarePin empty = build_pin();
  empty.distribution.artifacts = {};
  struct Case {
    const char* name;
    const SoftwarePin* pin;
    std::string_view os, arch;
    RuntimeErrorKind kind;
    std::string message;
  };
  // A known os with an unknown arch is unsupported_architecture; an unknown os is
  // unsupported_platform. With no rows, the message ends in "it publishes " followed by nothing.
  const Case cases[] = {
      {"published os, other arch", &build_pin(), "linux", "riscv64", RuntimeErrorKind::unsupported_architecture,
       "vexlor publishes no build for linux/riscv64; it publishes " + std::string(six_platforms)},
      {"os never published", &build_pin(), "freebsd", "x86_64", RuntimeErrorKind::unsupported_platform,
       "vexlor publishes no build for freebsd/x86_64; it publishes " + std::string(six_platforms)},
      // Byte-exact: no case folding, and "linux" is not a prefix of "linuxx".
      {"case differs", &build_pin(), "Linux", "x86_64", RuntimeErrorKind::unsupported_platform,
       "vexlor publishes no build for Linux/x86_64; it publishes " + std::string(six_platforms)},
      {"os only a prefix of a published one", &build_pin(), "linu", "x86_64", RuntimeErrorKind::unsupported_platform,
       "vexlor publishes no build for linu/x86_64; it publishes " + std::string(six_platforms)},
      {"no rows", &empty, "linux", "x86_64", RuntimeErrorKind::unsupported_platform,
       "vexlor publishes no build for linux/x86_64; it publishes "},
      {"delivered, even where a row would match", &delivered, "linux", "x86_64",
       RuntimeErrorKind::unsupported_operation, "vexlor is delivered by the workstation image: ask the administrator"},
  };
  for (const Case& c : cases) {
    auto selected = select_platform_build(*c.pin, c.os, c.arch);
    ASSERT_FALSE(selected.has_value()) << c.name;
    EXPECT_EQ(selected.error().kind, c.kind) << c.name;
    EXPECT_EQ(selected.error().message, c.message) << c.name;
    // Selection refusals carry no underlying source error.
    EXPECT_FALSE(selected.error().source.has_value()) << c.name;
    // Converting to a provider error takes its code from reason_code_for on the same kind, so the
    // two mappings cannot drift apart unnoticed.
    EXPECT_EQ(to_provider_error(selected.error()).code, reason_code_for(c.kind)) << c.name;
  }
}

TEST(PlatformBuild, MemberFallsBackToTheFirstRowThenTheProgram) {
  SoftwarePin delivered = build_pin();
  delivered.distribution.form = PinDistribution::Form::delivered;
  SoftwarePin empty = build_pin();
  empty.distribution.artifacts = {};
  struct Case {
    const SoftwarePin* pin;
    std::string_view os, arch, member;
  };
  // A matching row gives its own member, such as the .exe one on windows; an unmatched platform
  // like plan9/mips falls back to the first row's member; with no rows, or with a delivered pin
  // even though its rows are still present, the answer is the bare program name.
  const Case cases[] = {
      {&build_pin(), "linux", "x86_64", "package/vexlor"},
      {&build_pin(), "windows", "x86_64", "package/vexlor.exe"},
      {&build_pin(), "plan9", "mips", "package/vexlor"},
      {&testing::fixture_pin, "plan9", "mips", "pkg/tool"},
      {&testing::fixture_pin, "windows", "x86_64", "pkg/tool.exe"},
      {&empty, "linux", "x86_64", "vexlor"},
      {&delivered, "linux", "x86_64", "vexlor"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform_build_member(*c.pin, c.os, c.arch), c.member) << c.os << "/" << c.arch;
}

TEST(PinnedVersion, NoVersionOrTheCurrentOneAnswersThePinItself) {
  const SoftwarePin& pin = build_pin();
  // Both no version and the exact current version give the pin itself: the data() and size()
  // checks show the same row storage, not a copy.
  for (std::optional<std::string_view> requested : {std::optional<std::string_view>{}, std::optional<std::string_view>{"2.1.296"}}) {
    auto chosen = check_pinned_version(pin, requested);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->version, "2.1.296");
    EXPECT_EQ(chosen->distribution.artifacts.data(), pin.distribution.artifacts.data());
    EXPECT_EQ(chosen->distribution.artifacts.size(), pin.distribution.artifacts.size());
  }
}

TEST(PinnedVersion, ThePreviousVersionServesThePreviousRows) {
  const SoftwarePin& pin = build_pin();
  auto chosen = check_pinned_version(pin, "2.1.288");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->version, "2.1.288");
  EXPECT_EQ(chosen->program, "vexlor");
  EXPECT_EQ(chosen->distribution.form, PinDistribution::Form::published);
  EXPECT_EQ(chosen->distribution.artifacts.data(), pin.previous->artifacts.data());
  // The previous version's own table also has six rows.
  EXPECT_EQ(chosen->distribution.artifacts.size(), 6u);
  // The previous pin stays attached, so the answer can be checked again.
  ASSERT_TRUE(chosen->previous.has_value());
  EXPECT_EQ(chosen->previous->version, "2.1.288");
  auto again = check_pinned_version(*chosen, "2.1.288");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->version, "2.1.288");
}

TEST(PinnedVersion, VersionsNotPinnedAreRefusedNamingThePinnedOnes) {
  // With the previous pin removed, a refusal lists only the current version, and 2.1.288 itself is
  // refused.
  SoftwarePin alone = build_pin();
  alone.previous.reset();
  struct Case {
    const SoftwarePin* pin;
    std::string requested;
    std::string names;  // the versions the message lists
  };
  // Versions are compared as exact bytes: empty, a trailing space, an extra digit and a leading v
  // are all refused. With a previous pin, the message names both versions joined by "and".
  const Case cases[] = {
      {&build_pin(), "2.1.295", "2.1.296 and 2.1.288"},
      {&build_pin(), "", "2.1.296 and 2.1.288"},
      {&build_pin(), "2.1.296 ", "2.1.296 and 2.1.288"},
      {&build_pin(), "2.1.2960", "2.1.296 and 2.1.288"},
      {&build_pin(), "v2.1.288", "2.1.296 and 2.1.288"},
      {&alone, "2.1.288", "2.1.296"},
  };
  for (const Case& c : cases) {
    auto chosen = check_pinned_version(*c.pin, c.requested);
    ASSERT_FALSE(chosen.has_value()) << c.requested;
    EXPECT_EQ(display_provider_error(chosen.error()),
              "unsupported_operation: this build names vexlor " + c.names + "; it cannot install " + c.requested +
                  ", and installing one it does name instead would be answering a question nobody asked")
        << c.requested;
  }
}

// A requested text that is not UTF-8 reaches the message with its bad bytes
// replaced, so the refusal stays a valid JSON text.
TEST(PinnedVersion, RefusalOfBytesThatAreNotTextStaysText) {
  // The lone 0xff byte must come out as the three-byte UTF-8 replacement character, while the
  // valid "2." before it is kept.
  auto chosen = check_pinned_version(build_pin(), std::string_view("2.\xff", 3));
  ASSERT_FALSE(chosen.has_value());
  EXPECT_NE(chosen.error().message.find("cannot install 2.\xef\xbf\xbd, and"), std::string::npos)
      << chosen.error().message;
}

}  // namespace
}  // namespace vss::software
