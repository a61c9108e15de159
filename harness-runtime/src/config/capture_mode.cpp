/*
 * Decides whether a native configuration operation runs with a complete native capture, and if so
 * measures and digests the native surface. A requested capture mode is checked against the
 * operation first. A restore loads the snapshot saved in its slot and must see the same base root,
 * roots and exclusions in the current measure. The result carries the current digest and, for a
 * restore, the saved snapshot's digest.
 */
#include "harness_runtime/config/capture_mode.hpp"

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/restore_slot.hpp"
#include "provider_v3/state/backup_ref.hpp"

namespace vss {
namespace {

// Restore is not in this list: it gets a capture through its saved snapshot, never through a
// requested mode.
bool admits_capture_mode(OperationKind operation) {
  switch (operation) {
    case OperationKind::install:
    case OperationKind::replace:
    case OperationKind::backup:
    case OperationKind::remove:
    case OperationKind::reset:
      return true;
    default:
      return false;
  }
}

// The native snapshot the restore's slot saved, if any.
ProviderResult<std::optional<NativeSnapshot>> saved_native_state(const BackupPool& pool,
                                                                 std::optional<std::string_view> backup_ref) {
  auto slot = select_restore_slot(pool, backup_ref);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto reference = check_backup_reference(slot->backup_ref);
  if (!reference) return std::unexpected(to_provider_error(std::move(reference.error())));
  auto loaded = load_slot(pool.path, *reference);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  return std::move(loaded->record.native_snapshot);
}

}  // namespace

ProviderResult<std::optional<NativeCapture>> check_capture_mode(
    const std::string& target, TargetScope scope, OperationKind operation,
    std::optional<std::string_view> capture_mode, std::optional<std::string_view> backup_ref,
    const BackupPool& pool, const NativeStateMeasure& measure) {
  // Any mode other than complete_native is refused, and so is complete_native on any operation
  // outside the list above.
  if (capture_mode && (*capture_mode != kCompleteNativeCaptureMode || !admits_capture_mode(operation))) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "capture-mode complete_native is supported only for native configuration mutations");
  }
  std::optional<NativeSnapshot> saved;
  if (operation == OperationKind::restore) {
    auto found = saved_native_state(pool, backup_ref);
    if (!found) return std::unexpected(std::move(found.error()));
    saved = std::move(*found);
  }
  // With no requested mode and no saved snapshot, nothing is measured and no capture is returned.
  if (!capture_mode && !saved) return std::optional<NativeCapture>();

  auto measured = measure(target, scope);
  if (!measured) return std::unexpected(std::move(measured.error()));
  // A surface that differs from the saved one is refused, because the two digests would not
  // describe the same paths.
  if (saved && (saved->base_root != measured->base_root || saved->roots != measured->roots ||
                saved->excluded != measured->excluded)) {
    return refusal(ProviderErrorCode::unsupported_native_surface,
                   "the saved native surface differs from this provider's declared coverage");
  }

  auto current_digest = native_snapshot_digest(*measured);
  if (!current_digest) return std::unexpected(to_provider_error(std::move(current_digest.error())));
  std::optional<std::string> restore_digest;
  if (saved) {
    auto digest = native_snapshot_digest(*saved);
    if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
    restore_digest = std::move(*digest);
  }
  // When restoring, the saved base root is used; it already equals the measured one after the
  // check above.
  return std::optional<NativeCapture>(NativeCapture{
      saved ? saved->base_root : measured->base_root,
      std::move(measured->roots),
      std::move(measured->excluded),
      std::move(*current_digest),
      std::move(restore_digest),
  });
}

}  // namespace vss
