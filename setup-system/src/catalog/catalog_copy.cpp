// The built-in catalog unpacked into a private temporary directory.
//
// The temporary directory may be shared with other users (/tmp), so the copy
// is made in a way nobody else can redirect: its directory is created fresh
// with mode 0700 (a leftover of ours is removed first; anything else at that
// name is refused), and every entry inside it is created beneath the copy's
// handle with O_EXCL and without following links.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_system/catalog/setup_catalog.hpp"

namespace vss::catalog {
namespace {

std::atomic<std::uint64_t> copy_counter{0};

ProviderError catalog_not_found(const ProviderDescriptor& descriptor) {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                "no setup catalog was found; point " + catalog_environment_variable(descriptor) +
                                    " at one, or run from a tree that ships " +
                                    std::string(kSetupsDirectoryName) + "/");
}

// Makes room for a new copy at name: absent is fine; a real directory owned by
// this user is a leftover of an earlier process with our id and is removed;
// anything else (a link, a file, someone else's directory) is refused.
bool clear_leftover(int parent_fd, const std::string& name) {
  auto status = os::stat_at(parent_fd, name, os::Follow::no);
  if (!status) return status.error() == ENOENT;
  if (!S_ISDIR(status->st_mode) || status->st_uid != os::effective_user_id()) return false;
  return os::remove_tree_at(parent_fd, name).has_value();
}

// Writes one file of the catalog beneath the copy's handle, creating the
// directories on its way that this copy has not made yet.
bool write_entry(int root_fd, const EmbeddedFile& file, std::set<std::string>& made) {
  const std::string path(file.path);
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string directory = path.substr(0, slash);
    if (made.contains(directory)) continue;
    if (!os::make_directory_at(root_fd, directory, 0777)) return false;
    made.insert(std::move(directory));
  }
  if (path.find('\0') != std::string::npos) return false;
  auto fd = os::open_beneath(root_fd, path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return false;
  return os::write_all(fd->get(), file.content).has_value();
}

}  // namespace

CatalogCopy::~CatalogCopy() { remove_catalog_copy(parent_, name_); }

std::string CatalogCopy::path() const { return join_path(parent_, name_); }

void remove_catalog_copy(const std::string& parent, const std::string& name) {
  auto parent_fd = os::open_directory(os::kWorkingDirectory, parent.empty() ? "." : parent,
                                      os::DirectoryHandle::path_only);
  if (!parent_fd) return;
  (void)os::remove_tree_at(parent_fd->get(), name);
}

ProviderResult<SetupCatalog> unpack_builtin_catalog(const ProviderDescriptor& descriptor,
                                                    const std::string& temp_dir) {
  const std::string name = std::string(descriptor.provider_id) + "-" + std::to_string(os::process_id()) + "-" +
                           std::to_string(copy_counter.fetch_add(1, std::memory_order_relaxed));
  auto parent_fd = os::open_directory(os::kWorkingDirectory, temp_dir.empty() ? "." : temp_dir,
                                      os::DirectoryHandle::path_only);
  if (!parent_fd) return std::unexpected(catalog_not_found(descriptor));
  if (!clear_leftover(parent_fd->get(), name)) return std::unexpected(catalog_not_found(descriptor));
  // Only a directory this call created can hold the copy: an entry that
  // appeared since the check makes mkdir fail and the copy refuse.
  if (!os::make_directory_at(parent_fd->get(), name, 0700)) return std::unexpected(catalog_not_found(descriptor));

  auto copy = std::make_shared<const CatalogCopy>(temp_dir, name);  // removes the tree on any failure below
  auto root_fd = os::open_at(parent_fd->get(), name, O_RDONLY | O_DIRECTORY);
  if (!root_fd) return std::unexpected(catalog_not_found(descriptor));
  auto root_status = os::stat_fd(root_fd->get());
  if (!root_status || !S_ISDIR(root_status->st_mode) || root_status->st_uid != os::effective_user_id()) {
    return std::unexpected(catalog_not_found(descriptor));
  }
  std::set<std::string> made;
  if (descriptor.embedded_catalog == nullptr) return std::unexpected(catalog_not_found(descriptor));
  for (const EmbeddedFile& file : descriptor.embedded_catalog()) {
    if (!write_entry(root_fd->get(), file, made)) return std::unexpected(catalog_not_found(descriptor));
  }
  return SetupCatalog{copy->path(), std::move(copy)};
}

}  // namespace vss::catalog
