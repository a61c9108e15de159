/*
 * Checks that an installed command's bin files agree with each other and with the executable in
 * the prefix. The command, version and manifest entries must either all be present or all be
 * absent, and absent means no command is installed. The version and manifest files are read within
 * their caps, the manifest must parse at schema 1 and hold with the version file, and the
 * executable's digest must match the manifest. The command entry must be either a link that
 * resolves to that executable or an entry whose content equals its digest. Each failure becomes a
 * Fault that names the step, plus the manifest and the digest found once they are known.
 */
#include <sys/stat.h>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

using Fault = InstalledCommandFault;
using Step = InstalledCommandStep;
using Inspection = std::expected<std::optional<InstalledCommand>, Fault>;

// Wraps a step and an error as a failed Inspection. The manifest and the found digest default to
// empty for steps before they are known.
std::unexpected<Fault> fault(Step step, RuntimeError error, std::optional<LaunchManifest> manifest = std::nullopt,
                             std::string found_digest = {}) {
  return std::unexpected(Fault{step, std::move(error), std::move(manifest), std::move(found_digest)});
}

// `base` joined with the normal components of a plain relative path.
std::string join_components(std::string base, std::string_view relative) {
  // Empty and "." components are skipped, and ".." is kept as text. For example, base "/p" and
  // relative "bin//x/./y" give "/p/bin/x/y", base "/p/" and "bin" give "/p/bin" with no doubled
  // slash, and an empty relative returns base unchanged.
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (base.empty() || base.back() != '/') base += '/';
    base += component;
  }
  return base;
}

// The command link must lead, with every link on the way followed, to the
// canonical prefix joined with the executable path, and end at the very file
// whose bytes were digested. Its target text may be absolute or relative to
// `bin`; only where it leads counts.
Status check_command_link(const std::string& prefix_path, int prefix, const std::string& target,
                          const LaunchManifest& manifest, const Identity& executable) {
  auto canonical_prefix = os::canonicalize(prefix_path);
  if (!canonical_prefix) return std::unexpected(software_store_error_from_os(canonical_prefix.error()));
  // The canonical path is resolved afresh; it must still name the prefix
  // that was opened and observed.
  auto named = os::stat_at(os::kWorkingDirectory, *canonical_prefix, os::Follow::no);
  if (!named) return std::unexpected(software_store_error_from_os(named.error()));
  auto opened = read_handle_identity(prefix);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (store::identity_of(*named) != *opened) {
    return store_error();
  }
  const std::string link_path =
      !target.empty() && target.front() == '/' ? target : join_components(*canonical_prefix, "bin") + "/" + target;
  auto resolved = os::canonicalize(link_path);
  if (!resolved) return std::unexpected(software_store_error_from_os(resolved.error()));
  if (*resolved != join_components(*canonical_prefix, manifest.executable)) {
    return store_error();
  }
  // The resolved path is stat'ed with links followed, and it must reach the same identity as the
  // file whose bytes were digested, not merely a file at the same path.
  auto reached = os::stat_at(os::kWorkingDirectory, *resolved, os::Follow::yes);
  if (!reached) return std::unexpected(software_store_error_from_os(reached.error()));
  if (store::identity_of(*reached) !=
      executable) {
    return store_error();
  }
  return {};
}

}  // namespace

Inspection inspect_installed_command(const std::string& prefix_path, int prefix, int bin, std::string_view command) {
  const BinFileNames names = bin_file_names(command);
  std::array<std::optional<PrefixStamp>, kBinFileCount> stamps;
  // Every entry is stamped before anything else is judged, so `present` counts all the bin names
  // that exist.
  std::size_t present = 0;
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    auto stamp = file_stamp(bin, names[index], kBinFileCaps[index]);
    if (!stamp) return fault(Step::stamp, std::move(stamp.error()));
    stamps[index] = std::move(*stamp);
    if (stamps[index]) ++present;
  }
  // No bin entries at all means no command is installed, which is an empty result, not a fault.
  if (present == 0) return std::optional<InstalledCommand>();
  if (present != kBinFileCount) return fault(Step::incomplete, store::software_store_error());

  auto version_file = read_capped_file_at(bin, names[kVersionFileIndex], kBinFileCaps[kVersionFileIndex]);
  if (!version_file) return fault(Step::version_file, std::move(version_file.error()));
  // An empty result from the capped read also fails the version_file step.
  if (!*version_file) return fault(Step::version_file, store::software_store_error());
  auto manifest_bytes = read_capped_file_at(bin, names[kManifestFileIndex], kBinFileCaps[kManifestFileIndex]);
  if (!manifest_bytes) return fault(Step::manifest_file, std::move(manifest_bytes.error()));
  if (!*manifest_bytes) return fault(Step::manifest_file, store::software_store_error());
  auto read = read_manifest(**manifest_bytes);
  if (!read) return fault(Step::manifest_format, store::software_store_error());
  LaunchManifest& manifest = *read;
  if (manifest.schema_version != 1) return fault(Step::manifest_schema, store::software_store_error(), manifest);
  if (!manifest_values_hold(manifest, **version_file)) {
    return fault(Step::manifest_values, store::software_store_error(), manifest);
  }

  // From here on, each fault carries the manifest, so fault_names_other_version can compare its
  // version.
  auto observed = observe_exposure(prefix, manifest.executable);
  if (!observed) return fault(Step::executable_read, exposure_to_store_error(observed.error()), manifest);
  auto metadata = os::stat_fd(observed->file.get());
  if (!metadata) return fault(Step::executable_read, software_store_error_from_os(metadata.error()), manifest);
  // The identity, owner, permission bits and digest are taken from the same open descriptor the
  // digest was computed through.
  ObservedExecutable executable{
      store::identity_of(*metadata),
      metadata->st_uid, static_cast<std::uint32_t>(metadata->st_mode & 07777), std::move(observed->digest)};
  // Both descriptors are closed once they are no longer needed, because the checks below work by
  // path.
  observed->file.reset();
  observed->parent.reset();
  if (executable.digest != manifest.executable_sha256) {
    return fault(Step::executable_digest, store::software_store_error(), manifest, executable.digest);
  }

  const PrefixStamp& command_stamp = *stamps[kCommandIndex];
  if (command_stamp.link) {
    if (auto linked = check_command_link(prefix_path, prefix, command_stamp.content, manifest, executable.identity);
        !linked) {
      return fault(Step::command_target, std::move(linked.error()), manifest, executable.digest);
    }
  } else if (command_stamp.content != executable.digest) {
    return fault(Step::command_digest, store::software_store_error(), manifest, executable.digest);
  }

  InstalledCommand installed;
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    installed.entries[index] = NamedStamp{names[index], std::move(*stamps[index])};
  }
  installed.manifest = std::move(manifest);
  installed.executable = std::move(executable);
  return std::optional<InstalledCommand>(std::move(installed));
}

// True only for faults about the executable or the command entry, and only when a manifest was
// read and it names a version other than `version`. Every other step gives false.
bool fault_names_other_version(const InstalledCommandFault& fault, std::string_view version) {
  switch (fault.step) {
    case Step::executable_read:
    case Step::executable_digest:
    case Step::command_target:
    case Step::command_digest:
      return fault.manifest && fault.manifest->version != version;
    default:
      return false;
  }
}

// Keeps only the RuntimeError of a fault and discards the step, manifest and digest.
Result<std::optional<InstalledCommand>> observe_installed_command(const std::string& prefix_path, int prefix, int bin,
                                                                  std::string_view command) {
  auto inspected = inspect_installed_command(prefix_path, prefix, bin, command);
  if (!inspected) return std::unexpected(std::move(inspected.error().error));
  return std::move(*inspected);
}

}  // namespace vss::software
