// Reading the setups of a catalog, and counting the files of a setup's home.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_system/catalog/setup_catalog.hpp"

namespace vss::catalog {
namespace {

// setup.json is a few kilobytes; anything near this bound is not a manifest.
constexpr std::size_t kManifestBound = 1024 * 1024;

// One entry of the catalog as a setup, or nothing when any check fails.
// The definition digest covers the very bytes that were checked.
std::optional<CatalogSetup> read_catalog_entry(int catalog_fd, const std::string& catalog_path,
                                               const std::string& name,
                                               const std::shared_ptr<const CatalogCopy>& copy) {
  auto status = os::stat_at(catalog_fd, name, os::Follow::yes);
  if (!status || !S_ISDIR(status->st_mode)) return std::nullopt;
  auto setup_fd = os::open_directory(catalog_fd, name, os::DirectoryHandle::path_only);
  if (!setup_fd) return std::nullopt;
  // Links are followed here as in the search, which qualifies a catalog by a
  // setup.json that is a regular file once links are followed.
  auto bytes = os::read_file_bounded(setup_fd->get(), "setup.json", kManifestBound, os::Follow::yes);
  if (!bytes) return std::nullopt;
  auto manifest = parse_setup_manifest(*bytes);
  if (!manifest || manifest->schema_version != 1 || manifest->id != name) return std::nullopt;
  auto home_status = os::stat_at(setup_fd->get(), "home", os::Follow::yes);
  if (!home_status || !S_ISDIR(home_status->st_mode)) return std::nullopt;
  const std::string home = join_path(join_path(catalog_path, name), "home");
  auto home_digest = digest_directory_tree(home);
  if (!home_digest) return std::nullopt;
  auto file_count = count_setup_files(home);
  if (!file_count) return std::nullopt;
  return CatalogSetup{std::move(*manifest), home, std::move(*home_digest), digest_bytes(*bytes), *file_count,
                      copy};
}

}  // namespace

Result<std::uint64_t> count_setup_files(const std::string& home) {
  std::uint64_t count = 0;
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::string> stack{home};
  while (!stack.empty()) {
    const std::string directory = std::move(stack.back());
    stack.pop_back();
    auto fd = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable);
    if (!fd) {
      return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable,
                                          "cannot list " + directory + ": " + describe_os_error(fd.error()),
                                          os::os_cause(fd.error())));
    }
    auto identity = os::stat_fd(fd->get());
    if (identity && !entered.insert({identity->st_dev, identity->st_ino}).second) continue;
    // A listing that fails midway ends that directory quietly; what it listed counts.
    for (const os::DirectoryEntry& entry : os::list_directory_partial(fd->get()).entries) {
      auto status = os::stat_at(fd->get(), entry.name, os::Follow::yes);
      if (status && S_ISDIR(status->st_mode)) {
        stack.push_back(join_path(directory, entry.name));
      } else if (count < std::numeric_limits<std::uint64_t>::max()) {
        ++count;
      }
    }
  }
  return count;
}

ProviderResult<std::vector<CatalogSetup>> read_setup_catalog(const SetupCatalog& catalog) {
  auto catalog_fd = os::open_directory(os::kWorkingDirectory, catalog.directory, os::DirectoryHandle::readable);
  if (!catalog_fd) {
    if (catalog_fd.error() == ENOENT) return std::vector<CatalogSetup>{};
    return std::unexpected(ProviderError::refusal(
        ProviderErrorCode::provider_unavailable,
        "cannot list the setup catalog at " + catalog.directory + ": " + describe_os_error(catalog_fd.error())));
  }
  // A listing that fails midway ends it quietly; the setups listed before stay.
  std::vector<CatalogSetup> setups;
  for (const os::DirectoryEntry& entry : os::list_directory_partial(catalog_fd->get()).entries) {
    if (auto setup = read_catalog_entry(catalog_fd->get(), catalog.directory, entry.name, catalog.copy)) {
      setups.push_back(std::move(*setup));
    }
  }
  std::stable_sort(setups.begin(), setups.end(), [](const CatalogSetup& a, const CatalogSetup& b) {
    return a.manifest.id < b.manifest.id;  // std::string compares bytes as unsigned char
  });
  return setups;
}

}  // namespace vss::catalog
