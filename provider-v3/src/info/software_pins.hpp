// The two pinned releases of the harness program. The url, sha256 and
// byte_length of every row belong to the pinned release and change together
// when a new release is pinned.
//
// STAND-INS: no published release data was at hand when these rows were
// written, so every url, sha256 and byte_length below is a placeholder of the
// right form (a vendor address per platform and version, a well-formed
// digest, a length a little over 100 MB). A consumer that downloads from
// these addresses gets nothing this provider would accept. Replace all twelve
// rows with the vendor's real values before a release.
#pragma once

#include <array>

#include "provider_v3/info/software_pin.hpp"

namespace vss {

inline constexpr std::array<PinnedArtifact, 6> vexlor_2_1_296_artifacts{{
    {"linux/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-linux-arm64.tar.gz",
     "sha256:35b7bd86d1a4c724398199d94eed2514e0927bdbfcd0adf59192cccf55af69b5",
     "package/vexlor", 108378045, ArtifactKind::tar_gz},
    {"linux/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-linux-x86_64.tar.gz",
     "sha256:f8aa71f1e12d835cb42fece83077438c2a6a9e34c387af039f59f7ec3ca67b59",
     "package/vexlor", 121154161, ArtifactKind::tar_gz},
    {"macos/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-macos-arm64.tar.gz",
     "sha256:ed2870376141c1588cac532fe0ca93343582503d9d9453a1eb676492c7869771",
     "package/vexlor", 120399984, ArtifactKind::tar_gz},
    {"macos/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-macos-x86_64.tar.gz",
     "sha256:97d33ff81e1b99cae154f5585c4bc72f9bdb689d66fb5acb5ce1af975509cc3b",
     "package/vexlor", 114807615, ArtifactKind::tar_gz},
    {"windows/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-windows-arm64.tar.gz",
     "sha256:c16e0eeeefdd80b7a7c0f7dac5544fe8efca94a636ed64eec883df401830dcc4",
     "package/vexlor.exe", 117534222, ArtifactKind::tar_gz},
    {"windows/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.296/vexlor-2.1.296-windows-x86_64.tar.gz",
     "sha256:138ee6036a0344ad94b23884e24289fa4eb7bfe030858d2bc785856a75dcbe0c",
     "package/vexlor.exe", 106139366, ArtifactKind::tar_gz},
}};

inline constexpr std::array<PinnedArtifact, 6> vexlor_2_1_288_artifacts{{
    {"linux/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-linux-arm64.tar.gz",
     "sha256:6007e5a5849b11e0132776c56c8966b343f16690cf8d429a881a536fc5b73d4b",
     "package/vexlor", 111151077, ArtifactKind::tar_gz},
    {"linux/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-linux-x86_64.tar.gz",
     "sha256:86c61f0f2897d506a552fa3e7f192568c244b58c2c6cbf1410ea5d001b81939c",
     "package/vexlor", 113690143, ArtifactKind::tar_gz},
    {"macos/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-macos-arm64.tar.gz",
     "sha256:1a17dd1969b824e0d682aa5adbecdcc33b5689f00b9c0e9704b31a6203421cb5",
     "package/vexlor", 106567645, ArtifactKind::tar_gz},
    {"macos/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-macos-x86_64.tar.gz",
     "sha256:822c6615823ab1e0c2b23f9ef6d375519da2b6e3bad224e1251dd0b8be4bac3f",
     "package/vexlor", 113388646, ArtifactKind::tar_gz},
    {"windows/arm64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-windows-arm64.tar.gz",
     "sha256:6bee929aff74894da7225f209b0b19b81ca2ac4d110b6ab968cbf05bfa12f544",
     "package/vexlor.exe", 111931026, ArtifactKind::tar_gz},
    {"windows/x86_64",
     "https://downloads.morvenick.example/vexlor/2.1.288/vexlor-2.1.288-windows-x86_64.tar.gz",
     "sha256:e7e8ee7645c964e9e77f343777361f27e1631088649fe81b4275d56e300b2d18",
     "package/vexlor.exe", 120056046, ArtifactKind::tar_gz},
}};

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
