// The one effect an approved configuration apply performs, with its payload.
// Admission chooses it from the plan's operation; the maintenance road
// chooses write_setup and adopt itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider_v3/bundle/verification.hpp"

namespace vss {

// The tag of an effect; equal to its index in ApplyEffect.
enum class ApplyEffectKind : std::uint8_t {
  capture = 0,
  restore = 1,
  remove = 2,
  reset = 3,
  remove_with_end_state = 4,
  write_setup = 5,
  adopt = 6,
  write_bundle = 7,
  patch_instruction_region = 8,
  detach_instruction_region = 9,
};

[[nodiscard]] std::string_view display_apply_effect_kind(ApplyEffectKind kind);

// A verified bundle's declared files (target-relative path to bytes and
// mode, ordered by path). The bytes are views into the artifact; the share
// keeps it alive as long as the payload is.
struct PayloadFiles {
  bundle::VerifiedFiles files;
  std::shared_ptr<const std::string> artifact;
};

// The declared files of a verified bundle, sharing its artifact.
[[nodiscard]] PayloadFiles payload_files_of(const bundle::VerifiedBundle& bundle);

// Backup: capture only.
struct CaptureEffect {};

// The slot the plan names; none restores the newest completed slot.
struct RestoreEffect {
  std::optional<std::string> backup_ref;
};

struct RemoveEffect {};

struct ResetEffect {};

// The files that stay behind after the remove, at the bundle's bytes.
struct RemoveWithEndStateEffect {
  PayloadFiles end_state;
};

// A setup of the catalog: its id and its home directory. `keep_alive` holds
// whatever keeps home on disk (an unpacked built-in catalog) for as long as
// the effect lives; it may be empty.
struct WriteSetupEffect {
  std::string setup_id;
  std::string home;
  std::shared_ptr<const void> keep_alive;
};

// The legacy stamp to take over.
struct AdoptEffect {
  std::string stamp_path;
};

struct WriteBundleEffect {
  PayloadFiles files;
};

// What the plan observed of the instruction file and the text it writes.
struct InstructionRegionChange {
  std::string path;             // relative to the target
  std::string text;             // the new text of the file
  std::string observed_digest;  // content digest of the file as planned (empty bytes when absent)
  bool observed_present = false;
};

struct PatchInstructionRegionEffect {
  InstructionRegionChange change;
};

struct DetachInstructionRegionEffect {
  InstructionRegionChange change;
};

// Alternatives in tag order.
using ApplyEffect = std::variant<CaptureEffect, RestoreEffect, RemoveEffect, ResetEffect, RemoveWithEndStateEffect,
                                 WriteSetupEffect, AdoptEffect, WriteBundleEffect, PatchInstructionRegionEffect,
                                 DetachInstructionRegionEffect>;

[[nodiscard]] ApplyEffectKind apply_effect_kind(const ApplyEffect& effect);

// The human effect texts of an apply, first "capture the current target into
// a new backup slot", then the effect's own. setup_name is the name the
// caller used for the setup (write_setup, adopt). Cannot fail.
[[nodiscard]] std::vector<std::string> describe_effects(const ApplyEffect& effect,
                                                        std::optional<std::string_view> setup_name);

}  // namespace vss
