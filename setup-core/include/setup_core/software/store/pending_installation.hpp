// An installation cut short, loaded back from its record and either carried
// to the point where its new version tree stands under the version's name,
// or undone so that the prefix holds exactly the trees it held before.
// REQUIRES (resolving): the caller holds the prefix writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

// nullopt when the prefix, its store or the command's installation row does
// not exist; otherwise the record, checked against the command and the live
// prefix. A row too long to load is the software store error.
[[nodiscard]] Result<std::optional<Installation>> load_pending_installation(const std::string& prefix_path,
                                                                          const std::string& command);

// Puts the version's tree under its name anew from the verified artifact,
// for an installation promoted and then taken away (see below).
using PutTreeAnew = std::function<Status(Installation&)>;

// The paths an extraction writes beneath a stage: its files, and its
// folders with every folder on the way to a file ("" the stage itself).
struct StagePaths {
  std::set<std::string> files;
  std::set<std::string> folders{""};
};

// The paths the extraction of the verified artifact writes into the stage
// at the path given: what a resume may delete of a stage as its own.
using OwnStagePaths = std::function<Result<StagePaths>(const std::string& stage_path)>;

// Which way an installation sealed but not yet promoted may go when the
// tree it kept aside was deleted: back is impossible then; forward promotes
// the sealed stage. Every other state goes the one way its record allows.
enum class Resolve : std::uint8_t { back, forward };

// True: the new tree stands under the version's name, and the caller
// exposes it and finishes the installation. False: the installation was
// undone and its row deleted. A state the record does not explain is the
// software store error with nothing changed.
//
// Going forward, an installation whose tree was taken away (or moved aside
// as a refusal asks) once the switch of bin to it had begun has no way back:
// `anew` puts the tree in place anew from the verified artifact, and without
// it the refusal says that the same apply with its artifact does.
//
// A stage that holds anything the installation did not write there is
// refused before any change, naming the first such entry with the line that
// moves it aside: in the phase preparing every entry, and with `own` (the
// artifact at hand) every entry `own` does not hold. Without `own` a stage
// the extraction had begun to fill is deleted as the installation's own.
[[nodiscard]] Result<bool> resolve_pending_installation(Installation& installation,
                                                        Resolve direction = Resolve::back,
                                                        const PutTreeAnew* anew = nullptr,
                                                        const OwnStagePaths* own = nullptr);

// nullopt for no handle; else the handle's device and inode.
[[nodiscard]] Result<std::optional<store::Identity>> optional_directory_identity(const std::optional<os::UniqueFd>& handle);

}  // namespace vss::software
