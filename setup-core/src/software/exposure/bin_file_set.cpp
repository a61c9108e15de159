/*
 * Names, reads, checks and stamps the files a command keeps in a bin directory: the command entry,
 * a version file and a manifest. Files are read through read_capped_file_at, which accepts only a
 * single-link regular file within its cap and checks afterwards that neither the open file nor its
 * name changed meanwhile. The manifest is a small JSON record parsed by read_manifest and judged
 * by manifest_values_hold against the version file's text. Snapshot helpers turn names or stamps
 * into entries, and malformed_bin_stamp rejects stamps no valid bin file could have.
 */
#include "setup_core/software/exposure/bin_file_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

using json::assign;
using json::ReadStatus;

// Reads to the end or until `limit` bytes were taken, whichever comes first.
os::OsResult<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string bytes;
  char block[4096];
  // Ends at end of file or at limit; short reads just loop, so the result holds at most limit
  // bytes.
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, limit - bytes.size()));
    auto got = os::read_some(fd, block, want);
    if (!got) return os::os_failure(got.error());
    if (*got == 0) break;
    bytes.append(block, *got);
  }
  return bytes;
}

}  // namespace

BinFileNames bin_file_names(std::string_view command) {
  const std::string name(command);
  // For command "tool": "tool", ".tool.version" and ".tool.manifest.json", in that order.
  return BinFileNames{name, "." + name + ".version", "." + name + ".manifest.json"};
}

std::string write_manifest_json(const LaunchManifest& manifest) {
  // Members are written in a fixed order with no spaces, so one manifest always gives the same
  // bytes.
  std::string out = "{\"schema_version\":";
  out += std::to_string(manifest.schema_version);
  out += ",\"version\":";
  json::write_json_string(manifest.version, out);
  out += ",\"executable\":";
  json::write_json_string(manifest.executable, out);
  out += ",\"executable_sha256\":";
  json::write_json_string(manifest.executable_sha256, out);
  out += '}';
  return out;
}

Result<std::optional<std::string>> read_capped_file_at(int directory, const std::string& name, std::uint64_t cap) {
  auto file = os::open_beneath(directory, name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    // A missing file is no error: the result is an empty optional.
    if (file.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(software_store_error_from_os(file.error()));
  }
  auto first = os::stat_fd(file->get());
  if (!first) return std::unexpected(software_store_error_from_os(first.error()));
  // Only a regular file with exactly one link and a stated size within cap goes on; anything else
  // is a store error.
  if (!S_ISREG(first->st_mode) || first->st_nlink != 1 || static_cast<std::uint64_t>(first->st_size) > cap) {
    return store_error();
  }
  // One byte past the cap shows a file that grew since its size was read.
  auto bytes = read_up_to(file->get(), cap + 1);
  if (!bytes) return std::unexpected(software_store_error_from_os(bytes.error()));
  auto second = os::stat_fd(file->get());
  if (!second) return std::unexpected(software_store_error_from_os(second.error()));
  // The lstat by name ties the name back to the open file after reading.
  auto third = os::stat_at(directory, name, os::Follow::no);
  if (!third) return std::unexpected(software_store_error_from_os(third.error()));
  // The open file must keep its first size and modification time, the bytes read must match that
  // size, and the name must still lead, not through a link, to the same device and inode with one
  // link.
  if (second->st_size != first->st_size || bytes->size() != static_cast<std::uint64_t>(first->st_size) ||
      !same_modification_time(*first, *second) || third->st_dev != first->st_dev ||
      third->st_ino != first->st_ino || third->st_nlink != 1 || S_ISLNK(third->st_mode)) {
    return store_error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

json::ReadResult<LaunchManifest> read_manifest(std::string_view bytes) {
  // The record reader passes over unknown members without building them, so
  // the nesting bound is checked over the whole text first.
  if (auto whole = json::parse_json(bytes); !whole) return std::unexpected(std::move(whole.error()));
  static constexpr json::Field kFields[] = {
      {"schema_version", true}, {"version", true}, {"executable", true}, {"executable_sha256", true}};
  LaunchManifest manifest;
  json::Cursor cursor(bytes);
  auto read = json::read_record(cursor, {"struct Manifest", kFields, false}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      // Indices follow the order of kFields.
      case 0: return assign(cursor.read_u32(), manifest.schema_version);
      case 1: return assign(cursor.read_string(), manifest.version);
      case 2: return assign(cursor.read_string(), manifest.executable);
      default: return assign(cursor.read_string(), manifest.executable_sha256);
    }
  });
  // Only a successful record read goes on to cursor.finish, whose failure is returned like any
  // other read error.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  return manifest;
}

Result<std::optional<LaunchManifest>> read_manifest_file(int bin, const std::string& manifest_name) {
  auto bytes = read_capped_file_at(bin, manifest_name, kBinFileCaps[kManifestFileIndex]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<LaunchManifest>();
  auto manifest = read_manifest(**bytes);
  // Manifest text that does not parse becomes a store error rather than a JSON error.
  if (!manifest) return store_error();
  return std::optional<LaunchManifest>(std::move(*manifest));
}

bool manifest_values_hold(const LaunchManifest& manifest, std::string_view version_file) {
  // Version file "1.2" with version "1.2" and executable "1.2/bin/tool" holds; executable
  // "1.3/tool" does not.
  return manifest.schema_version == 1 && is_single_component_name(manifest.version) &&
         version_file == manifest.version && is_sha256_digest(manifest.executable_sha256) &&
         is_plain_relative_path(manifest.executable) &&
         manifest.executable.starts_with(manifest.version + "/");
}

std::vector<SnapshotEntry> unstamped_snapshot_entries(const BinFileNames& names) {
  std::vector<SnapshotEntry> entries;
  // Each name gets an empty stamp.
  for (const std::string& name : names) entries.emplace_back(name, std::nullopt);
  return entries;
}

std::vector<SnapshotEntry> stamped_snapshot_entries(std::span<const NamedStamp> entries) {
  std::vector<SnapshotEntry> out;
  for (const NamedStamp& entry : entries) out.emplace_back(entry.name, entry.stamp);
  return out;
}

bool malformed_bin_stamp(std::uint64_t cap, std::size_t index, const PrefixStamp& stamp) {
  // A mode above 07777 or a length above cap cannot come from a stamp of a bin file.
  if (stamp.mode > 07777 || stamp.length > cap) return true;
  // Only the command entry may be a link, and a link stamp's content is not checked further.
  if (stamp.link) return index != kCommandIndex;
  // A directory or a special file standing where a file belongs: someone's
  // own, stamped to be moved aside whole.
  if (stamp.content == kDirectoryStampContent || stamp.content == kSpecialStampContent) return stamp.length != 0;
  return !is_sha256_digest(stamp.content);
}

}  // namespace vss::software
