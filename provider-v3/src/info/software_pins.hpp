// The two pinned releases of the harness program. What a release is made of
// (versions, program, platforms, members, kinds) is fixed here; the url,
// sha256 and byte_length of each platform's file are the vendor's release
// data and come from the pins file the build was configured with
// (VSS_PINS_FILE), checked and turned into constants at configure time.
// The repository's default pins file holds stand-ins of the right form under
// a reserved domain; see README "Building by hand".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "info/pinned_build_data.hpp"
#include "provider_v3/info/software_pin.hpp"

namespace vss {

struct PinnedPlatform {
  std::string_view platform;
  std::string_view member;
};

// Every pinned release publishes one build per platform, in this order.
inline constexpr std::array<PinnedPlatform, 6> pinned_platforms{{
    {"linux/arm64", "package/vexlor"},
    {"linux/x86_64", "package/vexlor"},
    {"macos/arm64", "package/vexlor"},
    {"macos/x86_64", "package/vexlor"},
    {"windows/arm64", "package/vexlor.exe"},
    {"windows/x86_64", "package/vexlor.exe"},
}};

// The configure step checks the platform order of the pins file against its
// own list; this keeps that list and the one above from drifting apart.
constexpr bool rows_follow_pinned_platforms(const std::array<pinned_build_data::Row, 6>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].platform != pinned_platforms[i].platform) return false;
  return true;
}
static_assert(rows_follow_pinned_platforms(pinned_build_data::current));
static_assert(rows_follow_pinned_platforms(pinned_build_data::previous));

constexpr std::array<PinnedArtifact, 6> pinned_artifacts(const std::array<pinned_build_data::Row, 6>& rows) {
  std::array<PinnedArtifact, 6> artifacts{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    artifacts[i] = PinnedArtifact{.platform = pinned_platforms[i].platform,
                                  .url = rows[i].url,
                                  .sha256 = rows[i].sha256,
                                  .member = pinned_platforms[i].member,
                                  .byte_length = rows[i].byte_length,
                                  .kind = ArtifactKind::tar_gz};
  }
  return artifacts;
}

inline constexpr std::array<PinnedArtifact, 6> vexlor_2_1_296_artifacts =
    pinned_artifacts(pinned_build_data::current);
inline constexpr std::array<PinnedArtifact, 6> vexlor_2_1_288_artifacts =
    pinned_artifacts(pinned_build_data::previous);

inline constexpr SoftwarePin vexlor_software_pin{
    .version = "2.1.296",
    .program = "vexlor",
    .distribution = {.form = PinDistribution::Form::published,
                     .artifacts = vexlor_2_1_296_artifacts,
                     .delivered_by = {},
                     .delivery_note = {}},
    .previous = PreviousPin{.version = "2.1.288", .artifacts = vexlor_2_1_288_artifacts},
};

}  // namespace vss
