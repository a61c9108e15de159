// Where the extractors write: entry path rules, the check that a joined path
// stays inside the destination, and creation of plain directories and new
// regular files beneath the destination's directory handle, never following
// a link and never replacing an existing file. Nothing here or in the
// extractors is synced: the caller makes the whole destination durable at
// once (`os::sync_filesystem`) before it records or renames anything that
// relies on it, which costs one flush where per-file and per-directory syncs
// would cost thousands (on a kernel whose syncfs reports no failed write,
// the caller syncs each entry instead).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/input/io_error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss {

// One entry an archive extractor wrote.
struct ExtractedEntry {
  std::string entry_path;  // relative, '/'-separated, no trailing '/'
  std::uint64_t stated_size = 0;
  std::uint32_t recorded_mode = 0;
  bool is_directory = false;
  // Lowercase hex SHA-256 of the bytes written, taken while writing them, so
  // that the stage can later be held to what was written; empty for a
  // directory.
  std::string content_sha256;

  bool operator==(const ExtractedEntry&) const = default;
};

// The refusal of a component that is not a portable plain name, of "..", or
// of a last component that is no plain name.
inline constexpr std::string_view kNotPlainDestination =
    "archive destination is not a plain directory or new regular file";

// The entry path rules, applied after trailing '/' characters are removed.
[[nodiscard]] Result<std::string> check_entry_path(std::string_view name);

// The joined path holds no ".." and begins, component by component, with the
// destination path. Runs before anything is created for the entry.
[[nodiscard]] Status check_inside_destination(std::string_view destination_path, std::string_view joined_path);

// A component that a file can carry on every system.
[[nodiscard]] IoStatus check_portable_name(std::string_view component);

// The directory at relative_path beneath destination (created where missing,
// an existing directory reused unchanged); the destination handle stays open.
[[nodiscard]] IoResult<os::UniqueFd> open_destination_directory(int destination, std::string_view relative_path);

// A new regular file at relative_path beneath destination (parents created);
// an existing entry of that name, file or link, fails with EEXIST.
[[nodiscard]] IoResult<os::UniqueFd> open_archive_destination(int destination, std::string_view relative_path);

// The directory handle an extractor last wrote into, kept open so that the
// next entry in the same directory (most entries of an archive) is created
// beneath it without walking and opening every parent again. The handle is
// the one the walk gave, so an entry still never lands outside the
// destination; what is written is checked against the walked stage later.
class DestinationDirectories {
 public:
  explicit DestinationDirectories(int destination) : destination_(destination) {}

  // open_archive_destination, through the held parent where it is the same.
  [[nodiscard]] IoResult<os::UniqueFd> create_file(std::string_view relative_path);

 private:
  int destination_;
  std::string held_path_;
  os::UniqueFd held_;
};

// The mode an extracted file gets: 0o755 when mode has any execute bit,
// else 0o644.
[[nodiscard]] std::uint32_t extracted_file_mode(std::uint32_t mode);
// Gives the file extracted_file_mode(mode).
[[nodiscard]] Status set_extracted_file_mode(int fd, std::uint32_t mode);

// True when entries hold a file (not a directory) named exactly path.
[[nodiscard]] bool find_extracted_file(const std::vector<ExtractedEntry>& entries, std::string_view path);

// Writes the whole artifact as the new file relative_path with mode 0o755;
// returns its entry (stated_size: the bytes written). The caller has rewound
// the artifact.
[[nodiscard]] Result<ExtractedEntry> extract_executable(VerifiedArtifact& artifact, std::string_view relative_path,
                                                       int destination);

}  // namespace vss
