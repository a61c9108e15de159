/*
 * Tests check_capture_mode, which decides whether an operation needs a native capture and, if so,
 * binds the digests of the measured surface. The fixture writes a small target with VEXLOR.md and
 * skills/a.md and opens a backup pool under the target's state directory. It also supplies a
 * measure callback that walks roots_ and counts its calls, so a test can alter the declared
 * coverage and check whether any measuring happened. add_native_slot stores a completed slot
 * carrying the target's current snapshot and payload, and check forwards to the function with
 * TargetScope::none and that callback.
 */
#include "harness_runtime/config/capture_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "provider_v3/state/backup_ref.hpp"
#include "support/scratch.hpp"
#include "support/slot_fixture.hpp"

namespace vss {
namespace {

using testing::slot_ref;

// A small native surface: two roots, the state directory left out.
const std::vector<std::string> kSurfaceRoots = {"VEXLOR.md", "skills"};
// Leaving the state directory out keeps the pool's own slots from entering any snapshot of the
// target.
const std::vector<std::string> kSurfaceExcluded = {".vexlor-setup-system"};

class CaptureModeTest : public ::testing::Test {
 protected:
  CaptureModeTest()
      : target_(dir_ / "target"), pool_(backup_pool_of(target_ + "/.vexlor-setup-system")) {
    testing::write_file(target_ + "/VEXLOR.md", "# notes\n");
    testing::write_file(target_ + "/skills/a.md", "a");
    // The callback walks roots_ rather than kSurfaceRoots, so a test that reassigns roots_ acts as
    // a provider with different coverage; a walk failure is converted into a provider error.
    measure_ = [this](const std::string& target, TargetScope) -> ProviderResult<NativeSnapshot> {
      ++measurements_;
      auto snapshot = walk_native_roots(target, roots_, kSurfaceExcluded);
      if (!snapshot) return std::unexpected(to_provider_error(std::move(snapshot.error())));
      return std::move(*snapshot);
    };
  }

  // A completed native slot whose snapshot is the target as it is now.
  NativeSnapshot add_native_slot(std::uint64_t number) {
    const std::string slot = pool_.path + "/" + slot_ref(number);
    auto snapshot = walk_native_roots(target_, kSurfaceRoots, kSurfaceExcluded);
    EXPECT_TRUE(snapshot);
    testing::make_dir(slot + "/payload");
    // The payload is materialised from the same snapshot that goes into the record, so the two
    // agree until a test alters the payload.
    EXPECT_TRUE(materialise_native_members(*snapshot, target_, slot + "/payload"));
    SlotRecord record = testing::sample_record(slot_ref(number));
    // Schema version 2 together with native_snapshot makes this a native slot; slots from
    // add_completed_slot lack both and act as plain ones.
    record.schema_version = 2;
    record.native_snapshot = *snapshot;
    EXPECT_TRUE(complete_slot(pool_, slot, record));
    return *snapshot;
  }

  ProviderResult<std::optional<NativeCapture>> check(OperationKind operation, std::optional<std::string_view> mode,
                                                     std::optional<std::string_view> reference = std::nullopt) {
    return check_capture_mode(target_, TargetScope::none, operation, mode, reference, pool_, measure_);
  }

  testing::TempDir dir_;
  std::string target_;
  BackupPool pool_;
  std::vector<std::string> roots_ = kSurfaceRoots;
  int measurements_ = 0;
  NativeStateMeasure measure_;
};

// value() ends the test at once if a digest cannot be computed.
std::string digest_of(const NativeSnapshot& snapshot) { return native_snapshot_digest(snapshot).value(); }

TEST_F(CaptureModeTest, NothingToCaptureMeasuresNothing) {
  testing::add_completed_slot(pool_, 1);
  struct Case {
    std::string name;
    OperationKind operation;
    std::optional<std::string> reference;
  };
  const std::vector<Case> cases = {
      {"install without a mode", OperationKind::install, std::nullopt},
      {"backup without a mode", OperationKind::backup, std::nullopt},
      {"restore of the newest plain slot", OperationKind::restore, std::nullopt},
      {"restore of a named plain slot", OperationKind::restore, slot_ref(1)},
  };
  // None of these cases has a mode, and none restores a native slot, so each returns no capture
  // and the measure callback is never run.
  for (const Case& c : cases) {
    auto capture = check(c.operation, std::nullopt, c.reference);
    ASSERT_TRUE(capture) << c.name << ": " << capture.error().message;
    EXPECT_EQ(*capture, std::nullopt) << c.name;
  }
  EXPECT_EQ(measurements_, 0);
}

TEST_F(CaptureModeTest, CompleteNativeBindsTheMeasuredSurface) {
  const NativeSnapshot now = walk_native_roots(target_, kSurfaceRoots, kSurfaceExcluded).value();
  for (OperationKind operation : {OperationKind::install, OperationKind::replace, OperationKind::backup,
                                  OperationKind::remove, OperationKind::reset}) {
    // Each of the five mutation kinds accepts the mode and binds the target base root, the
    // declared roots and exclusions, and the digest of the current state. There is no restore
    // digest because nothing is being restored.
    auto capture = check(operation, "complete_native");
    ASSERT_TRUE(capture) << display_operation_kind(operation) << ": " << capture.error().message;
    ASSERT_TRUE(capture->has_value()) << display_operation_kind(operation);
    const NativeCapture& bound = **capture;
    EXPECT_EQ(bound.base_root, BaseRoot::target);
    EXPECT_EQ(bound.roots, kSurfaceRoots);
    EXPECT_EQ(bound.excluded, kSurfaceExcluded);
    EXPECT_EQ(bound.current_digest, digest_of(now));
    EXPECT_EQ(bound.restore_digest, std::nullopt);
  }
}

TEST_F(CaptureModeTest, RestoreOfNativeSlotBindsBothStates) {
  const NativeSnapshot saved = add_native_slot(1);
  // Slot 1 is native and slot 2 is plain and newer; adding b.md afterwards makes the current
  // digest differ from the saved one.
  testing::add_completed_slot(pool_, 2);
  testing::write_file(target_ + "/skills/b.md", "b");
  const NativeSnapshot now = walk_native_roots(target_, kSurfaceRoots, kSurfaceExcluded).value();
  ASSERT_NE(digest_of(saved), digest_of(now));

  auto capture = check(OperationKind::restore, std::nullopt, slot_ref(1));
  ASSERT_TRUE(capture) << capture.error().message;
  ASSERT_TRUE(capture->has_value());
  EXPECT_EQ((*capture)->current_digest, digest_of(now));
  EXPECT_EQ((*capture)->restore_digest, digest_of(saved));
  EXPECT_EQ((*capture)->roots, kSurfaceRoots);
  // Only the current state is measured, once; the restore digest comes from slot 1's stored
  // snapshot.
  EXPECT_EQ(measurements_, 1);

  // The newest slot is plain, so a restore naming none captures nothing.
  auto newest = check(OperationKind::restore, std::nullopt);
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(*newest, std::nullopt);
}

TEST_F(CaptureModeTest, Refusals) {
  add_native_slot(1);
  struct Case {
    std::string name;
    OperationKind operation;
    std::optional<std::string> mode;
    std::optional<std::string> reference;
    std::vector<std::string> measured_roots;
    std::string message;
    ProviderErrorCode code;
  };
  // The mode word must match exactly, including case. The same message covers restores, software
  // operations, launch and instruction patches.
  const std::string mode_message = "capture-mode complete_native is supported only for native configuration mutations";
  const std::vector<Case> cases = {
      {"restore with the mode", OperationKind::restore, "complete_native", slot_ref(1), kSurfaceRoots, mode_message,
       ProviderErrorCode::unsupported_operation},
      {"another mode word", OperationKind::install, "complete", std::nullopt, kSurfaceRoots, mode_message,
       ProviderErrorCode::unsupported_operation},
      {"the mode in another case", OperationKind::install, "Complete_native", std::nullopt, kSurfaceRoots, mode_message,
       ProviderErrorCode::unsupported_operation},
      {"software operation", OperationKind::software_install, "complete_native", std::nullopt, kSurfaceRoots,
       mode_message, ProviderErrorCode::unsupported_operation},
      {"launch", OperationKind::launch, "complete_native", std::nullopt, kSurfaceRoots, mode_message,
       ProviderErrorCode::unsupported_operation},
      {"instruction patch", OperationKind::patch_instruction_region, "complete_native", std::nullopt, kSurfaceRoots,
       mode_message, ProviderErrorCode::unsupported_operation},
      {"saved coverage differs from the measured one", OperationKind::restore, std::nullopt, slot_ref(1),
       {"VEXLOR.md", "agents", "skills"}, "the saved native surface differs from this provider's declared coverage",
       ProviderErrorCode::unsupported_native_surface},
      {"named slot absent", OperationKind::restore, std::nullopt, slot_ref(7), kSurfaceRoots,
       "slot-000000000007 is not a completed backup of this target", ProviderErrorCode::provider_unavailable},
  };
  for (const Case& c : cases) {
    // Only the coverage case measures roots other than kSurfaceRoots; there, restoring slot 1 is
    // refused because its saved roots differ from the measured ones.
    roots_ = c.measured_roots;
    auto capture = check(c.operation, c.mode, c.reference);
    ASSERT_FALSE(capture) << c.name;
    EXPECT_EQ(capture.error().message, c.message) << c.name;
    EXPECT_EQ(capture.error().code, c.code) << c.name;
  }
}

TEST_F(CaptureModeTest, SlotAndMeasurementFailuresPassThrough) {
  testing::TempDir other;
  // A pool in a separate, empty directory has no slot, so a restore without a reference has
  // nothing to pick.
  const BackupPool empty = backup_pool_of(other / ".vexlor-setup-system");
  auto no_backup = check_capture_mode(target_, TargetScope::none, OperationKind::restore, std::nullopt, std::nullopt,
                                      empty, measure_);
  ASSERT_FALSE(no_backup);
  EXPECT_EQ(no_backup.error().message, "this target has no backup to restore");

  // A native slot whose payload no longer matches its snapshot.
  add_native_slot(1);
  // The file is overwritten after the slot was completed, so the payload no longer matches the
  // stored inventory and restoring slot 1 is refused with digest_mismatch.
  testing::write_file(pool_.path + "/" + slot_ref(1) + "/payload/skills/a.md", "changed");
  auto tampered = check(OperationKind::restore, std::nullopt, slot_ref(1));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "native snapshot inventory does not match");
  EXPECT_EQ(tampered.error().code, ProviderErrorCode::digest_mismatch);

  // A refusal from the measure step comes back unchanged, in both message and code, here with
  // TargetScope::project.
  const NativeStateMeasure failing = [](const std::string&, TargetScope) -> ProviderResult<NativeSnapshot> {
    return refusal(ProviderErrorCode::unsupported_native_surface, "the Vexlor target has no companion directory");
  };
  auto unmeasured = check_capture_mode(target_, TargetScope::project, OperationKind::install, "complete_native",
                                       std::nullopt, pool_, failing);
  ASSERT_FALSE(unmeasured);
  EXPECT_EQ(unmeasured.error().message, "the Vexlor target has no companion directory");
  EXPECT_EQ(unmeasured.error().code, ProviderErrorCode::unsupported_native_surface);
}

}  // namespace
}  // namespace vss
