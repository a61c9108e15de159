// Finding the catalog: the environment, the search beside the program and in
// the working directory, else the built-in copy.
#include <sys/stat.h>

#include <cctype>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/text/utf8.hpp"
#include "setup_system/catalog/setup_catalog.hpp"

namespace vss::catalog {
namespace {

// Links are followed here, so a symbolic link to a directory counts as a directory.
bool is_directory(int dirfd, const std::string& path) {
  auto status = os::stat_at(dirfd, path, os::Follow::yes);
  return status && S_ISDIR(status->st_mode);
}

// True when some entry of the candidate holds a regular file setup.json; the
// entries listed before a listing that fails midway still count.
bool holds_a_setup(const std::string& candidate) {
  // A candidate that cannot be opened for reading counts as holding no setup, and the search moves
  // on.
  auto fd = os::open_directory(os::kWorkingDirectory, candidate, os::DirectoryHandle::readable);
  if (!fd) return false;
  for (const os::DirectoryEntry& entry : os::list_directory_partial(fd->get()).entries) {
    // Entries that are plain files or broken links make this stat fail and are passed over, so
    // only a subdirectory with a regular setup.json matches.
    auto status = os::stat_at(fd->get(), entry.name + "/setup.json", os::Follow::yes);
    if (status && S_ISREG(status->st_mode)) return true;
  }
  return false;
}

}  // namespace

std::string catalog_environment_variable(const ProviderDescriptor& descriptor) {
  std::string name(descriptor.provider_id);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "_SETUP_CATALOG";
}

std::vector<std::string> catalog_candidates(const std::optional<std::string>& executable,
                                            const std::optional<std::string>& working_directory,
                                            std::string_view harness_id) {
  std::vector<std::string> bases;
  if (executable) {
    std::optional<std::string> base = parent_path(*executable);
    // This takes the executable's directory and at most three ancestors, stopping early at the
    // root. For example, /a/b/c/d/prog gives /a/b/c/d, /a/b/c, /a/b and /a.
    for (int i = 0; i < 4 && base; ++i) {
      bases.push_back(*base);
      base = parent_path(*base);
    }
  }
  if (working_directory) bases.push_back(*working_directory);
  std::vector<std::string> candidates;
  for (const std::string& base : bases) {
    const std::string setups = join_path(base, kSetupsDirectoryName);
    // Each base gives two candidates, the harness-specific one first, so five bases give ten
    // candidates.
    candidates.push_back(join_path(setups, harness_id));
    candidates.push_back(setups);
  }
  return candidates;
}

std::optional<std::string> find_catalog_directory(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    // The first match wins and is returned exactly as built, not canonicalized.
    if (is_directory(os::kWorkingDirectory, candidate) && holds_a_setup(candidate)) return candidate;
  }
  return std::nullopt;
}

ProviderResult<SetupCatalog> locate_setup_catalog(const ProviderDescriptor& descriptor) {
  bool search = true;
  const std::optional<std::string> named = os::environment_variable(catalog_environment_variable(descriptor));
  // A value that is not valid UTF-8 is treated as unset, so the search still runs.
  if (named && text::is_valid_utf8(*named)) {
    // The named directory is accepted without checking for any setup.json, and it gets no copy
    // because nothing needs removing.
    if (is_directory(os::kWorkingDirectory, *named)) return SetupCatalog{*named, nullptr};
    search = false;  // a name that is no directory skips the search
  }
  if (search) {
    std::optional<std::string> executable;
    // If either path cannot be found, that base is left out of the search.
    if (auto path = os::self_executable_path()) executable = std::move(*path);
    std::optional<std::string> working_directory;
    if (auto path = os::canonicalize(".")) working_directory = std::move(*path);
    const std::vector<std::string> candidates =
        catalog_candidates(executable, working_directory, descriptor.harness_id);
    if (auto found = find_catalog_directory(candidates)) return SetupCatalog{std::move(*found), nullptr};
  }
  // An unset TMPDIR falls back to /tmp, but an empty TMPDIR is passed on as "", which unpack reads
  // as the working directory.
  const std::optional<std::string> temp_dir = os::environment_variable("TMPDIR");
  return unpack_builtin_catalog(descriptor, temp_dir.value_or("/tmp"));
}

}  // namespace vss::catalog
