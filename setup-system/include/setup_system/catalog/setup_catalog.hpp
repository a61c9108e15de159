// The setup catalog of the maintenance commands: found on disk, named by the
// environment, or the built-in setups unpacked into a private temporary copy
// that lives as long as anything read from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_system/catalog/setup_manifest.hpp"

namespace vss::catalog {

// A temporary directory holding an unpacked built-in catalog. Shared: the
// catalog and every setup read from it hold a share, and the tree is removed
// (remove_catalog_copy) when the last share goes.
class CatalogCopy {
 public:
  CatalogCopy(std::string parent, std::string name) : parent_(std::move(parent)), name_(std::move(name)) {}
  CatalogCopy(const CatalogCopy&) = delete;
  CatalogCopy& operator=(const CatalogCopy&) = delete;
  ~CatalogCopy();

  // The copy's path: the temporary directory joined with the copy's name.
  [[nodiscard]] std::string path() const;

 private:
  std::string parent_;  // the temporary directory as given ("" for the working directory)
  std::string name_;
};

struct SetupCatalog {
  std::string directory;
  std::shared_ptr<const CatalogCopy> copy;  // set only for an unpacked built-in catalog
};

struct CatalogSetup {
  SetupManifest manifest;
  std::string home;
  std::string home_digest;
  std::string definition_digest;
  std::uint64_t file_count = 0;
  std::shared_ptr<const CatalogCopy> copy;
};

// The directory a tree ships its catalog in, beside the program or in the
// working directory.
inline constexpr std::string_view kSetupsDirectoryName = "setups";

// "VEXLOR_SETUP_SYSTEM_SETUP_CATALOG": the provider id in capitals with '-'
// turned into '_', then "_SETUP_CATALOG".
[[nodiscard]] std::string catalog_environment_variable(const ProviderDescriptor& descriptor);

// The candidate directories of the search, in the order they are tried: for
// the executable's directory, its three nearest ancestors and then the working
// directory, "setups/<harness id>" and then "setups". A base that is unknown is
// left out.
[[nodiscard]] std::vector<std::string> catalog_candidates(const std::optional<std::string>& executable,
                                                          const std::optional<std::string>& working_directory,
                                                          std::string_view harness_id);

// The first candidate that is a directory holding at least one entry with a
// regular file setup.json (links followed); nothing is parsed.
[[nodiscard]] std::optional<std::string> find_catalog_directory(std::span<const std::string> candidates);

// The environment's catalog, else one found by the search, else a fresh copy
// of the built-in setups. Refuses (provider_unavailable) only when the copy
// cannot be made.
[[nodiscard]] ProviderResult<SetupCatalog> locate_setup_catalog(const ProviderDescriptor& descriptor);

// Unpacks the built-in setups into a new private directory under temp_dir
// ("" stands for the working directory). On failure nothing is left behind.
[[nodiscard]] ProviderResult<SetupCatalog> unpack_builtin_catalog(const ProviderDescriptor& descriptor,
                                                                  const std::string& temp_dir);

// The valid setups of the catalog, sorted by id. Invalid setups are left out
// without a report; an absent catalog directory reads as empty.
[[nodiscard]] ProviderResult<std::vector<CatalogSetup>> read_setup_catalog(const SetupCatalog& catalog);

// Non-directory entries under home, links followed; a directory reached twice
// (a link cycle, or two links to one place) is entered once. Fails only when a
// directory cannot be opened.
[[nodiscard]] Result<std::uint64_t> count_setup_files(const std::string& home);

// Removes an unpacked copy's tree beneath its temporary directory, never
// following a link; errors are ignored.
void remove_catalog_copy(const std::string& parent, const std::string& name);

}  // namespace vss::catalog
