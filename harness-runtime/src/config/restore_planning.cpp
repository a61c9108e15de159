// The restore target digest: what the target will measure once a restore
// from a given slot is done, computed from the slot alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

std::unexpected<ProviderError> payload_error(std::string message, int os_error) {
  return std::unexpected(to_provider_error(
      RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message), os::os_cause(os_error))));
}

// The names a restore of a plain slot writes: each top-level entry that is
// not a directory, and the paths below each directory, sorted by bytes.
ProviderResult<std::vector<std::string>> list_payload_names(const std::string& payload) {
  auto handle = os::open_directory(os::kWorkingDirectory, payload, os::DirectoryHandle::readable, os::Follow::no);
  if (!handle) return payload_error("cannot list backup payload " + lossy_utf8(payload), handle.error());
  auto entries = os::list_directory(handle->get());
  if (!entries) return payload_error("cannot read an entry of backup payload " + lossy_utf8(payload), entries.error());
  std::vector<std::string> names;
  for (const os::DirectoryEntry& entry : *entries) {
    if (!text::is_valid_utf8(entry.name)) {
      return refusal(ProviderErrorCode::provider_unavailable, "a backup payload entry has an unrepresentable name");
    }
    auto st = os::stat_at(handle->get(), entry.name, os::Follow::no);
    if (st && S_ISDIR(st->st_mode)) {
      auto below = read_back_tree(join_path(payload, entry.name), entry.name);
      if (!below) return std::unexpected(std::move(below.error()));
      names.insert(names.end(), std::make_move_iterator(below->begin()), std::make_move_iterator(below->end()));
    } else {
      names.push_back(entry.name);
    }
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

ProviderResult<std::string> plan_restore_payload(const std::string& payload, const SlotRecord& record,
                                                 const std::string& target) {
  std::string root = payload;
  // A restore records as written what the slot says the provider had
  // written, whatever else its payload puts back; the target measures that.
  std::vector<std::string> names = record.previous_written_paths.value_or(std::vector<std::string>{});
  if (!record.native_snapshot) {
    // The payload is still listed whole: a plan is refused for a payload
    // the restore could not write.
    if (auto listed = list_payload_names(payload); !listed) return std::unexpected(std::move(listed.error()));
  } else {
    if (record.native_snapshot->base_root == BaseRoot::parent) {
      const std::optional<std::string> leaf = file_name(target);
      if (!leaf) {
        return refusal(ProviderErrorCode::unsupported_native_surface, "the native target has no leaf directory");
      }
      root = join_path(payload, *leaf);
    }
  }
  auto digest = build_tree_manifest(root, names, preserved_entry_names(provider_descriptor()));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  return std::move(*digest);
}

}  // namespace vss
