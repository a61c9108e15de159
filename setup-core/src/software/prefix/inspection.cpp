#include "setup_core/software/prefix/inspection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

bool is_version_name(std::string_view name) {
  return !name.empty() && name != "bin" && name.front() != '.' && text::is_valid_utf8(name);
}

// The version directories and the kept-aside directories of the prefix held
// open. A listing cut short by an error is unread as a whole: a part of the
// versions could name the wrong one current.
void list_directories(int directory, const std::string& command, PrefixInspection& inspection) {
  const std::string kept = ".kept-" + command + "-";
  os::PartialListing listing = os::list_directory_partial(directory);
  if (listing.error != 0) {
    inspection.unread_cause = listing.error;
    return;
  }
  for (os::DirectoryEntry& entry : listing.entries) {
    const bool version = is_version_name(entry.name);
    if (!version && !(entry.name.starts_with(kept) && text::is_valid_utf8(entry.name))) continue;
    auto metadata = os::stat_at(directory, entry.name, os::Follow::yes);
    if (!metadata || !S_ISDIR(metadata->st_mode)) continue;
    (version ? inspection.versions : inspection.kept_aside).push_back(std::move(entry.name));
  }
  std::sort(inspection.versions.begin(), inspection.versions.end());
  std::sort(inspection.kept_aside.begin(), inspection.kept_aside.end());
}

bool is_listed(const std::vector<std::string>& versions, std::string_view name) {
  return std::binary_search(versions.begin(), versions.end(), name, std::less<>());
}

// The version file beneath `bin`, read only when the command resolves and
// the file itself is no link: a link there is noted and not read through.
std::optional<std::string> version_from_file(int bin, const std::string& command, PrefixInspection& inspection) {
  if (!os::stat_at(bin, command, os::Follow::yes)) return std::nullopt;
  const std::string name = "." + command + ".version";
  if (auto status = os::stat_at(bin, name, os::Follow::no); status && S_ISLNK(status->st_mode)) {
    inspection.unfollowed_link = "bin/" + name;
    return std::nullopt;
  }
  // Bounded and non-blocking: a FIFO or a huge file here is simply unread.
  auto text = os::read_file_bounded(bin, name, kVersionFileCap, os::Follow::no);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_space(*text);
  if (!is_listed(inspection.versions, trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Where the command link leads, read beneath `bin`: the first component
// below the canonical prefix, when that is a version.
std::optional<std::string> version_from_link(const std::string& prefix, int bin, const std::string& command,
                                             const std::vector<std::string>& versions) {
  auto target = os::read_link_at(bin, command);
  auto root = os::canonicalize(prefix);
  if (!target || !root) return std::nullopt;
  auto resolved = os::canonicalize(bin_link_path(*root, *target));
  if (!resolved) return std::nullopt;
  const std::string base = root->back() == '/' ? *root : *root + "/";
  if (!resolved->starts_with(base)) return std::nullopt;
  const std::string_view remainder = std::string_view(*resolved).substr(base.size());
  const std::string first = lossy_utf8(remainder.substr(0, remainder.find('/')));
  if (first.empty() || !is_listed(versions, first)) return std::nullopt;
  return first;
}

// The exposed version, reading `bin` beneath the prefix held open: `bin`
// as a link is noted and never read through.
void read_exposure(const std::string& prefix, int directory, const std::string& command,
                   PrefixInspection& inspection) {
  auto status = os::stat_at(directory, "bin", os::Follow::no);
  if (!status) return;
  if (S_ISLNK(status->st_mode)) {
    inspection.unfollowed_link = "bin";
    return;
  }
  auto bin = os::open_directory(directory, "bin", os::DirectoryHandle::path_only, os::Follow::no);
  if (!bin) return;
  inspection.current = version_from_file(bin->get(), command, inspection);
  if (!inspection.current) inspection.current = version_from_link(prefix, bin->get(), command, inspection.versions);
}

}  // namespace

PrefixInspection inspect_software_prefix(const std::string& prefix, const std::string& command) {
  PrefixInspection inspection;
  auto directory = os::open_directory(os::kWorkingDirectory, prefix, os::DirectoryHandle::readable);
  if (!directory) {
    // Nothing at the path holds no version; anything else there is unread.
    if (directory.error() != ENOENT) inspection.unread_cause = directory.error();
    return inspection;
  }
  list_directories(directory->get(), command, inspection);
  if (inspection.unread_cause) return inspection;
  read_exposure(prefix, directory->get(), command, inspection);
  return inspection;
}

Result<std::vector<TreeEntry>> check_recorded_tree(int directory, const std::vector<TreeEntry>& recorded,
                                                   const TreePlace& place) {
  if (!stage_digest_of_entries(recorded)) return store_error();
  auto live = observe_stage_digest(directory);
  if (!live) return std::unexpected(std::move(live.error()));
  const auto difference = first_difference(recorded, live->entries, Removed::accepted);
  if (!difference) return std::move(live->entries);
  // A recorded entry gone is accepted, so moving the differing one aside is
  // a way on; the root itself cannot be moved out of its own tree.
  std::string way_on;
  if (!difference->path.empty()) {
    auto line = move_aside_line(place, *difference);
    if (!line) return std::unexpected(std::move(line.error()));
    way_on = "Move it aside (it stays in the prefix), then apply the same plan again: " + *line;
  }
  return std::unexpected(prefix_difference_error(place.path(), *difference, way_on));
}

Result<std::pair<std::string, std::string>> command_version_key(std::string_view command, std::string_view version) {
  if (!is_single_component_name(command) || !is_single_component_name(version)) {
    return store_error();
  }
  return std::pair<std::string, std::string>(command, version);
}

}  // namespace vss::software
