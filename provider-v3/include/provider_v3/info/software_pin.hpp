// The pinned builds of the harness program that this provider installs.
// The program never downloads: a plan names the pinned artifact, the consumer
// fetches it and hands the file back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vss {

enum class ArtifactKind : std::uint8_t {
  executable = 0,  // the artifact is the program itself
  tar_gz = 1,      // gzip-compressed tar archive
  zip = 2,         // ZIP archive
};

// One published build of a pin for one platform ("{os}/{arch}").
struct PinnedArtifact {
  std::string_view platform;
  std::string_view url;
  std::string_view sha256;  // content digest of the artifact's bytes
  std::string_view member;  // the program's relative path inside the extracted tree
  std::uint64_t byte_length = 0;
  ArtifactKind kind = ArtifactKind::tar_gz;
};

// How a pin's program is obtained: published artifacts (installed by this
// provider), or delivered by someone else (never installed here).
struct PinDistribution {
  enum class Form : std::uint8_t { published, delivered };
  Form form = Form::published;
  std::span<const PinnedArtifact> artifacts;  // published only, in fixed order
  std::string_view delivered_by;              // delivered only
  std::string_view delivery_note;             // delivered only
};

// The pin before the current one; always published, same program.
struct PreviousPin {
  std::string_view version;
  std::span<const PinnedArtifact> artifacts;
};

struct SoftwarePin {
  std::string_view version;  // also the name of the version tree in a prefix
  std::string_view program;  // the command name exposed under bin/
  PinDistribution distribution;
  std::optional<PreviousPin> previous;
};

}  // namespace vss
