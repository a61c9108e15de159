// What an installation's stage holds beyond what the installation wrote
// there. A resume goes back over a stage by deleting it; before it does, it
// tells its own entries (the artifact's, as the extraction writes them) from
// anything a person put there, which it never deletes: that is named with
// the line that moves it aside into a kept-aside folder of the prefix.
#pragma once

#include <string>

#include "setup_core/error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/pending_installation.hpp"

namespace vss::software {

// The paths the extraction of `artifact` (of the kind `row` gives) writes,
// read with every check the extraction makes and nothing written. The
// artifact is rewound before and after.
[[nodiscard]] Result<StagePaths> artifact_stage_paths(const ArtifactRow& row, VerifiedArtifact& artifact,
                                                      const std::string& stage_path, const std::string& command);

// Refuses, before anything is changed, a stage whose walk (no link
// followed) meets an entry `own` does not hold, or holds as another kind:
// named with the line that moves it aside. Nothing is written.
[[nodiscard]] Status refuse_foreign_stage_entry(const std::string& prefix_path, const std::string& command,
                                                const std::string& version, const std::string& stage_name,
                                                int stage, const StagePaths& own);

}  // namespace vss::software
