#include "setup_core/software/store/prefix_allocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/store/held_store.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

std::unexpected<RuntimeError> store_error() { return std::unexpected(store::software_store_error()); }
std::unexpected<RuntimeError> os_error(int error) { return std::unexpected(software_store_error_from_os(error)); }

}  // namespace

Status check_allocation_binding(const Allocation& allocation, const std::string& prefix_path) {
  if (auto s = check_prefix_marker(allocation); !s) return s;
  const std::size_t slash = prefix_path.rfind('/');
  if (slash == std::string::npos) return store_error();
  const std::string last = prefix_path.substr(slash + 1);
  if (!is_single_component_name(last) || !text::is_valid_utf8(last)) return store_error();
  const std::string parent_path = slash == 0 ? std::string("/") : prefix_path.substr(0, slash);
  auto parent = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent) return os_error(parent.error());
  if (last != allocation.leaf && last != allocation.stage) return store_error();
  auto identity = read_handle_identity(parent->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != allocation.parent) return store_error();
  return {};
}

Status check_allocation_pending(const PrefixAllocation& allocation) {
  if (auto s = check_allocation_binding(allocation.allocation, allocation.prefix); !s) return s;
  auto held = read_handle_identity(allocation.parent.get());
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held != allocation.allocation.parent) return store_error();
  auto leaf = os::stat_at(allocation.parent.get(), allocation.allocation.leaf, os::Follow::no);
  if (leaf) return store_error();
  if (leaf.error() != ENOENT) return os_error(leaf.error());
  return {};
}

Result<std::optional<os::UniqueFd>> open_allocated_stage(const PrefixAllocation& allocation) {
  if (auto s = check_allocation_pending(allocation); !s) return std::unexpected(std::move(s.error()));
  auto stage = open_child_directory(allocation.parent.get(), allocation.allocation.stage);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!*stage) return std::optional<os::UniqueFd>();
  auto status = os::stat_fd((*stage)->get());
  if (!status) return os_error(status.error());
  if ((status->st_mode & 07777) != kStageDirectoryMode || status->st_uid != os::effective_user_id()) {
    return store_error();
  }
  auto entries = os::list_directory((*stage)->get());
  if (!entries) return os_error(entries.error());
  for (const os::DirectoryEntry& entry : *entries) {
    if (entry.name != store::kSoftwareStoreDirectory) return store_error();
  }
  if (auto s = store::check_metadata_dir((*stage)->get()); !s) return std::unexpected(std::move(s.error()));
  return std::move(*stage);
}

Status rename_no_replace(int directory, const std::string& from, const std::string& to) {
  if (auto renamed = os::rename_at_noreplace(directory, from, directory, to); !renamed) {
    return os_error(renamed.error());
  }
  return {};
}

}  // namespace vss::software
