/*
 * Names apply-effect kinds and turns one effect into the readable lines a plan shows.
 * ApplyEffectKind is taken straight from the variant index, so the order of ApplyEffect's
 * alternatives, kEffectNames and the enum must agree; the static_asserts pin the count and two
 * positions. describe_effects starts every description with the capture line and then adds the
 * lines for the effect's own alternative. Some of those lines use the provider descriptor, such as
 * its native namespaces and state directory name.
 */
#include "provider_v3/plan/apply_effect.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "provider_v3/info/provider_descriptor.hpp"

namespace vss {
namespace {

// Indexed by ApplyEffectKind's numeric value, which must equal the position of the matching
// ApplyEffect alternative.
constexpr std::array<std::string_view, 10> kEffectNames = {
    "capture",     "restore", "remove",       "reset",
    "remove_with_end_state",  "write_setup",  "adopt",
    "write_bundle", "patch_instruction_region", "detach_instruction_region",
};

// Adding an alternative without a name fails to compile here. The two type checks catch a reorder
// at the write_bundle and detach_instruction_region positions.
static_assert(std::variant_size_v<ApplyEffect> == kEffectNames.size());
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ApplyEffectKind::write_bundle), ApplyEffect>,
                             WriteBundleEffect>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ApplyEffectKind::detach_instruction_region),
                                                        ApplyEffect>,
                             DetachInstructionRegionEffect>);

constexpr std::string_view kCaptureText = "capture the current target into a new backup slot";
constexpr std::string_view kRemoveText =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// Separates names with ", " and adds no trailing separator; an empty span gives an empty string.
std::string join_names(std::span<const std::string_view> names) {
  std::string joined;
  for (const std::string_view name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// Overload set for std::visit: it inherits each lambda's call operator, so one visitor dispatches
// on the alternative's type.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::string_view display_apply_effect_kind(ApplyEffectKind kind) {
  // at() throws std::out_of_range for a value beyond the ten names instead of reading past the
  // array.
  return kEffectNames.at(static_cast<std::size_t>(kind));
}

PayloadFiles payload_files_of(const bundle::VerifiedBundle& bundle) { return PayloadFiles{bundle.files, bundle.artifact}; }

ApplyEffectKind apply_effect_kind(const ApplyEffect& effect) {
  // Correct only while the variant's alternative order matches the enum's values.
  return static_cast<ApplyEffectKind>(effect.index());
}

std::vector<std::string> describe_effects(const ApplyEffect& effect, std::optional<std::string_view> setup_name) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  // Every description opens with the capture line, and a CaptureEffect adds nothing after it.
  std::vector<std::string> texts{std::string(kCaptureText)};
  // std::visit would throw on a valueless variant, so such an effect gets only the capture line.
  if (effect.valueless_by_exception()) return texts;
  std::visit(Overloaded{
                 [](const CaptureEffect&) {},
                 [&](const RestoreEffect& restore) {
                   // Without a backup_ref the line names the most recent backup instead.
                   texts.push_back(restore.backup_ref ? "restore the target from " + *restore.backup_ref
                                                      : "restore the target from the most recent backup");
                 },
                 [&](const RemoveEffect&) { texts.emplace_back(kRemoveText); },
                 [&](const ResetEffect&) {
                   // The descriptor's ten native namespaces joined, e.g. "VEXLOR.md,
                   // settings.json, skills, ...".
                   texts.push_back("these entries go whole, not file by file: " +
                                   join_names(descriptor.native_namespaces));
                 },
                 [&](const RemoveWithEndStateEffect& remove) {
                   texts.emplace_back(kRemoveText);
                   // The count is the number of files in the end state's list, e.g. two gives
                   // "leave 2 declared files behind ...".
                   texts.push_back("leave " + std::to_string(remove.end_state.files.size()) +
                                   " declared files behind at the bytes the bundle carries");
                 },
                 [&](const WriteSetupEffect& setup) {
                   texts.emplace_back(kRemoveText);
                   // A caller-supplied setup_name takes precedence over the effect's own setup_id.
                   texts.push_back("write setup " + std::string(setup_name.value_or(setup.setup_id)) + " into them");
                 },
                 [&](const AdoptEffect& adopt) {
                   texts.push_back("record " +
                                   std::string(setup_name.value_or("the setup the old stamp names")) +
                                   " as the setup this target holds, without writing one file of it");
                   // The stamp path appears as stored in the effect, followed by the descriptor's
                   // state directory plus "/adopted".
                   texts.push_back("move " + adopt.stamp_path + " into " + std::string(descriptor.state_dir_name) +
                                   "/adopted, where the old program no longer sees it");
                 },
                 [&](const WriteBundleEffect& bundle) {
                   // Counts the bundle's file list, e.g. three files give "write the 3 files the
                   // bundle declares".
                   texts.push_back("write the " + std::to_string(bundle.files.files.size()) +
                                   " files the bundle declares");
                 },
                 [&](const PatchInstructionRegionEffect& patch) {
                   texts.push_back("patch instruction region at " + patch.change.path);
                 },
                 [&](const DetachInstructionRegionEffect& detach) {
                   texts.push_back("detach instruction region at " + detach.change.path);
                 },
             },
             effect);
  return texts;
}

}  // namespace vss
