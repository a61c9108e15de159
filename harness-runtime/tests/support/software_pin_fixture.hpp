// A small pin with literal release data, so that tests can state every text
// the software planning produces byte for byte.
#pragma once

#include <array>
#include <string_view>

#include "provider_v3/info/software_pin.hpp"

namespace vss::testing {

// The linux/x86_64 checksums are named, so tests can compare planned artifacts with them directly.
inline constexpr std::string_view current_linux_x86_64_sha256 =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr std::string_view previous_linux_x86_64_sha256 =
    "sha256:2222222222222222222222222222222222222222222222222222222222222222";

// There are three current rows, in the order arm64, x86_64 and windows. Only the x86_64 row uses
// the named checksum. The byte lengths 7, 123456789 and 9 all differ, so a wrong row shows in the
// planned text, and the windows row is a zip whose member ends in .exe.
inline constexpr std::array<PinnedArtifact, 3> fixture_current_rows{{
    {"linux/arm64", "https://pins.test/9.0.2/arm64.tar.gz",
     "sha256:3333333333333333333333333333333333333333333333333333333333333333", "pkg/tool", 7, ArtifactKind::tar_gz},
    {"linux/x86_64", "https://pins.test/9.0.2/x86_64.tar.gz", current_linux_x86_64_sha256, "pkg/tool", 123456789,
     ArtifactKind::tar_gz},
    {"windows/x86_64", "https://pins.test/9.0.2/windows.zip",
     "sha256:4444444444444444444444444444444444444444444444444444444444444444", "pkg/tool.exe", 9, ArtifactKind::zip},
}};

// The previous release has a single row, a bare executable whose member is just the program name
// with no package directory.
inline constexpr std::array<PinnedArtifact, 1> fixture_previous_rows{{
    {"linux/x86_64", "https://pins.test/9.0.1/x86_64", previous_linux_x86_64_sha256, "tool", 42,
     ArtifactKind::executable},
}};

// Current 9.0.2 (archives), previous 9.0.1 (a bare executable), program "tool".
inline constexpr SoftwarePin fixture_pin{
    .version = "9.0.2",
    .program = "tool",
    .distribution = {.form = PinDistribution::Form::published,
                     .artifacts = fixture_current_rows,
                     .delivered_by = {},
                     .delivery_note = {}},
    .previous = PreviousPin{.version = "9.0.1", .artifacts = fixture_previous_rows},
};

}  // namespace vss::testing
