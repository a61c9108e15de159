#include "setup_core/software/prefix/prefix_identity.hpp"

#include <fcntl.h>

#include <cerrno>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/store/held_store.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

inline constexpr std::size_t kLongestPrefix = 8192;

std::unexpected<RuntimeError> refuse() { return std::unexpected(prefix_observation_error()); }

// A prefix path where no folder can be: what stands there and the way on,
// when it is said; else the bare refusal.
std::unexpected<RuntimeError> refuse_not_a_folder(const std::string& path) {
  const std::optional<PrefixNotAFolder> found = find_prefix_not_a_folder(path);
  if (!found) return refuse();
  return std::unexpected(prefix_not_a_folder_error(path, *found));
}

bool is_normal_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A path-only handle of the prefix beneath its parent, never through a link.
os::OsResult<os::UniqueFd> open_prefix_beneath(int parent, const std::string& leaf) {
  return os::open_beneath(parent, leaf, O_PATH | O_DIRECTORY);
}

// The walk of a present prefix, proving afterwards that the directory at
// the path is still the one walked, unchanged.
Status walk_present_prefix(WalkContext& context, const std::string& parent_path, const std::string& leaf,
                           std::string_view control) {
  auto parent = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent) return refuse();
  auto prefix = open_prefix_beneath(parent->get(), leaf);
  if (!prefix) return refuse();
  if (auto checked = store::check_metadata_dir(prefix->get()); !checked) return checked;
  if (auto walked = walk_prefix_tree(context, prefix->get(), "", 0, control); !walked) return walked;
  auto again = open_prefix_beneath(parent->get(), leaf);
  if (!again) return refuse();
  auto before = os::stat_fd(prefix->get());
  auto after = os::stat_fd(again->get());
  if (!before || !after || !same_file_metadata(*before, *after)) return refuse();
  return {};
}

Result<std::string> measure_prefix(std::string_view prefix, std::string_view control, FileStampMemo* files) {
  if (prefix.empty() || prefix.front() != '/' || prefix.size() > kLongestPrefix || !text::is_valid_utf8(prefix) ||
      prefix.find('\0') != std::string_view::npos || !is_normal_name(control)) {
    return refuse();
  }
  const std::optional<std::string> leaf = file_name(prefix);
  const std::optional<std::string> parent_path = vss::parent_path(prefix);
  if (!leaf || !parent_path) return refuse();

  WalkContext context(false, os::monotonic_nanoseconds());
  context.walk_with(files);
  hash_length_prefixed(context.hasher, kPrefixIdentityTag);
  // Trailing separators dropped, so that a link as the last component is
  // looked at itself rather than followed.
  const std::string path = *parent_path == "/" ? "/" + *leaf : *parent_path + "/" + *leaf;
  auto metadata = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
  if (!metadata) {
    if (metadata.error() != ENOENT) return refuse_not_a_folder(path);
    hash_length_prefixed(context.hasher, "absent");
  } else {
    if (!S_ISDIR(metadata->st_mode)) return refuse_not_a_folder(path);
    hash_length_prefixed(context.hasher, "present");
    if (auto walked = walk_present_prefix(context, *parent_path, *leaf, control); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return format_content_digest(context.hasher.finish());
}

}  // namespace

Result<std::string> software_prefix_identity(std::string_view prefix, std::string_view control) {
  return measure_prefix(prefix, control, nullptr);
}

Result<std::string> software_prefix_identity(std::string_view prefix, std::string_view control,
                                             FileStampMemo& files) {
  return measure_prefix(prefix, control, &files);
}

}  // namespace vss::software
