// Whether a plan carries a complete native capture, and what it binds: the
// coverage and digest of the target's native surface now and, for a restore
// of a native slot, the digest of the state it puts back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"

namespace vss {

inline constexpr std::string_view kCompleteNativeCaptureMode = "complete_native";

// Measures the live native surface of a target for its scope (base root,
// roots, exclusions and entries). Passed in so that planning and the
// executor measure with the one measurement the capture itself uses.
using NativeStateMeasure = std::function<ProviderResult<NativeSnapshot>(const std::string& target, TargetScope scope)>;

// Absent when nothing is to be captured natively: no capture mode was asked
// for and the operation is not a restore of a slot that saved a native
// snapshot. A capture mode is "complete_native" for install, replace,
// backup, remove or reset only (unsupported_operation otherwise); a saved
// snapshot whose coverage differs from the measured one is refused with
// unsupported_native_surface. Reads only.
[[nodiscard]] ProviderResult<std::optional<NativeCapture>> check_capture_mode(
    const std::string& target, TargetScope scope, OperationKind operation,
    std::optional<std::string_view> capture_mode, std::optional<std::string_view> backup_ref,
    const BackupPool& pool, const NativeStateMeasure& measure);

}  // namespace vss
