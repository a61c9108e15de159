/*
 * Pins down how apply effects describe themselves, their kind tags and display names, and that
 * payload files keep their backing artifact alive. describe_effects is checked against one table
 * of every effect, with and without a setup name. A second table ties each effect to its kind,
 * numeric tag and name. A last test drops the source bundle before reading the files.
 */
#include "provider_v3/plan/apply_effect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vss {
namespace {

constexpr std::string_view kCapture = "capture the current target into a new backup slot";
constexpr std::string_view kRemove =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// All three files are two-byte views into one shared six-byte string, so they stay readable only
// while payload.artifact holds that string.
PayloadFiles three_files() {
  auto artifact = std::make_shared<const std::string>("abcdef");
  PayloadFiles payload;
  payload.artifact = artifact;
  payload.files.emplace("VEXLOR.md", bundle::VerifiedFile{std::string_view(*artifact).substr(0, 2), 0644});
  payload.files.emplace("settings.json", bundle::VerifiedFile{std::string_view(*artifact).substr(2, 2), 0644});
  payload.files.emplace("skills/a/run.sh", bundle::VerifiedFile{std::string_view(*artifact).substr(4, 2), 0755});
  return payload;
}

// Only the path, VEXLOR.md, shows up in the expected descriptions.
InstructionRegionChange instruction_change() { return {"VEXLOR.md", "text", "sha256:00", true}; }

// Every expected list opens with the capture text. remove, remove with end state and write setup
// also carry kRemove. The setup name changes only the write-setup and adopt texts; without it,
// write setup falls back to the setup id "baseline". A restore with no slot names the most recent
// backup, and an empty bundle still prints its count as "0 files".
TEST(DescribeEffects, EveryEffectWithItsPayload) {
  struct Case {
    std::string name;
    ApplyEffect effect;
    std::optional<std::string_view> setup_name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"capture", CaptureEffect{}, std::nullopt, {std::string(kCapture)}},
      {"restore of a named slot", RestoreEffect{"slot-000000000007"}, std::nullopt,
       {std::string(kCapture), "restore the target from slot-000000000007"}},
      {"restore of the newest slot", RestoreEffect{}, std::nullopt,
       {std::string(kCapture), "restore the target from the most recent backup"}},
      {"remove", RemoveEffect{}, std::nullopt, {std::string(kCapture), std::string(kRemove)}},
      {"reset", ResetEffect{}, std::nullopt,
       {std::string(kCapture),
        "these entries go whole, not file by file: VEXLOR.md, settings.json, skills, agents, commands, rules, "
        "workflows, output-styles, routines, themes"}},
      {"remove with end state", RemoveWithEndStateEffect{three_files()}, std::nullopt,
       {std::string(kCapture), std::string(kRemove), "leave 3 declared files behind at the bytes the bundle carries"}},
      {"write setup under the caller's name", WriteSetupEffect{"baseline", "/catalog/baseline/home", nullptr},
       "my-setup", {std::string(kCapture), std::string(kRemove), "write setup my-setup into them"}},
      {"write setup under its own id", WriteSetupEffect{"baseline", "/catalog/baseline/home", nullptr}, std::nullopt,
       {std::string(kCapture), std::string(kRemove), "write setup baseline into them"}},
      {"adopt under the caller's name", AdoptEffect{"/t/KELVO-VEXLOR-SETUP.json"}, "minimal",
       {std::string(kCapture), "record minimal as the setup this target holds, without writing one file of it",
        "move /t/KELVO-VEXLOR-SETUP.json into .vexlor-setup-system/adopted, where the old program no longer sees it"}},
      {"adopt without a name", AdoptEffect{"/t/KELVO-VEXLOR-SETUP.json"}, std::nullopt,
       {std::string(kCapture),
        "record the setup the old stamp names as the setup this target holds, without writing one file of it",
        "move /t/KELVO-VEXLOR-SETUP.json into .vexlor-setup-system/adopted, where the old program no longer sees it"}},
      {"write bundle", WriteBundleEffect{three_files()}, std::nullopt,
       {std::string(kCapture), "write the 3 files the bundle declares"}},
      {"write empty bundle", WriteBundleEffect{}, std::nullopt,
       {std::string(kCapture), "write the 0 files the bundle declares"}},
      {"patch", PatchInstructionRegionEffect{instruction_change()}, std::nullopt,
       {std::string(kCapture), "patch instruction region at VEXLOR.md"}},
      {"detach", DetachInstructionRegionEffect{instruction_change()}, std::nullopt,
       {std::string(kCapture), "detach instruction region at VEXLOR.md"}},
  };
  // Whole vectors are compared, so both the order and the number of texts matter; the case name
  // labels any failure.
  for (const Case& c : cases) EXPECT_EQ(describe_effects(c.effect, c.setup_name), c.texts) << c.name;
}

// The tags 0 through 9 fix each kind's numeric value in declaration order, and each display name
// matches the enum spelling.
TEST(ApplyEffectKinds, TagsAndNames) {
  struct Case {
    ApplyEffect effect;
    ApplyEffectKind kind;
    std::uint8_t tag;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {CaptureEffect{}, ApplyEffectKind::capture, 0, "capture"},
      {RestoreEffect{}, ApplyEffectKind::restore, 1, "restore"},
      {RemoveEffect{}, ApplyEffectKind::remove, 2, "remove"},
      {ResetEffect{}, ApplyEffectKind::reset, 3, "reset"},
      {RemoveWithEndStateEffect{}, ApplyEffectKind::remove_with_end_state, 4, "remove_with_end_state"},
      {WriteSetupEffect{}, ApplyEffectKind::write_setup, 5, "write_setup"},
      {AdoptEffect{}, ApplyEffectKind::adopt, 6, "adopt"},
      {WriteBundleEffect{}, ApplyEffectKind::write_bundle, 7, "write_bundle"},
      {PatchInstructionRegionEffect{}, ApplyEffectKind::patch_instruction_region, 8, "patch_instruction_region"},
      {DetachInstructionRegionEffect{}, ApplyEffectKind::detach_instruction_region, 9, "detach_instruction_region"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_effect_kind(c.effect), c.kind) << c.name;
    EXPECT_EQ(static_cast<std::uint8_t>(c.kind), c.tag) << c.name;
    EXPECT_EQ(display_apply_effect_kind(c.kind), c.name);
  }
}

// The bundle and the local shared_ptr go out of scope before the files are read. The five-byte
// view must still read "bytes", which shows that payload_files_of carries shared ownership of the
// artifact into the payload.
TEST(ApplyEffectPayload, FilesKeepTheirArtifactAlive) {
  PayloadFiles payload;
  {
    bundle::VerifiedBundle bundle;
    auto artifact = std::make_shared<const std::string>("bytes of a file");
    bundle.artifact = artifact;
    bundle.files.emplace("settings.json", bundle::VerifiedFile{std::string_view(*artifact).substr(0, 5), 0644});
    payload = payload_files_of(bundle);
  }
  ASSERT_EQ(payload.files.size(), 1u);
  EXPECT_EQ(payload.files.at("settings.json").bytes, "bytes");
  EXPECT_EQ(payload.files.at("settings.json").mode, 0644u);
}

}  // namespace
}  // namespace vss
