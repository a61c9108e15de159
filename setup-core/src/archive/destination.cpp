/*
 * Checks archive entry paths and names, then creates extracted files beneath a destination
 * directory handle, never resolving a path from the root. Each directory component must pass
 * check_portable_name and is opened beneath the handle reached so far, being made with mode 0755
 * only when missing. The final leaf is always created with O_EXCL. DestinationDirectories keeps
 * the last parent directory it opened, so consecutive files in one directory reuse that handle.
 * extract_executable streams verified artifact blocks into a new file, counting the bytes and
 * hashing them with SHA-256.
 */
#include "setup_core/archive/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Every name refusal is this same invalid_data error, so a caller cannot tell which rule a
// component broke.
std::unexpected<IoError> not_plain() {
  return io_failure(IoErrorKind::invalid_data, std::string(kNotPlainDestination));
}

std::unexpected<RuntimeError> path_refusal(std::string message) {
  return runtime_error(RuntimeErrorKind::integrity_mismatch, std::move(message));
}

// Only ASCII letters change; bytes of multibyte UTF-8 pass through as they are, so the
// reserved-stem match ignores case for ASCII only.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_reserved_device_stem(std::string_view component) {
  // The stem is everything before the first dot, or the whole component when there is none:
  // "con.txt" gives "CON", and "Com1.log" gives "COM1", both reserved.
  const std::string stem = ascii_upper(component.substr(0, component.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view reserved : kPlain) {
    if (stem == reserved) return true;
  }
  // A size of at least 4 rules out a bare "COM" or "LPT". A longer suffix such as "COM10" then
  // fails both tests below and passes.
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view suffix = std::string_view(stem).substr(3);
  if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9') return true;
  // Superscript one, two and three in UTF-8.
  return suffix == "\xC2\xB9" || suffix == "\xC2\xB2" || suffix == "\xC2\xB3";
}

}  // namespace

// Refusals come in this order: empty, leading slash or backslash, any backslash, NUL (whose
// message leaves the name out), a ':' as second character (which catches "C:x" and also "a:b"),
// and then any ".." component. Empty and "." pieces, as in "a//./b", pass. On success the name is
// returned unchanged.
Result<std::string> check_entry_path(std::string_view name) {
  if (name.empty()) return path_refusal("archive entry has an empty path");
  const std::string shown(name);
  if (name.front() == '/' || name.front() == '\\') return path_refusal("archive entry " + shown + " is an absolute path");
  if (name.find('\\') != std::string_view::npos) {
    return path_refusal("archive entry " + shown + " contains a backslash, which names a different file on each system");
  }
  if (name.find('\0') != std::string_view::npos) return path_refusal("archive entry path contains a NUL byte");
  if (name.size() >= 2 && name[1] == ':') return path_refusal("archive entry " + shown + " carries a drive letter");
  std::size_t start = 0;
  // Every piece between slashes is checked, the last one included, so "a/.." is caught when the
  // loop breaks on npos.
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (piece == "..") return path_refusal("archive entry " + shown + " climbs out of the destination");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return shown;
}

// The two paths are compared as component lists, not as text. Both must be absolute or both
// relative, joined needs at least as many components, its leading ones must equal the
// destination's, and a ".." anywhere refuses it. For example, with "out" as the destination,
// "out/a/b" passes and "outer/x" is refused.
Status check_inside_destination(std::string_view destination_path, std::string_view joined_path) {
  const auto base = path_components(destination_path);
  const auto joined = path_components(joined_path);
  bool inside = joined.size() >= base.size() && (destination_path.starts_with('/') == joined_path.starts_with('/'));
  for (std::size_t i = 0; inside && i < joined.size(); ++i) {
    if (joined[i] == "..") inside = false;
    else if (i < base.size() && joined[i] != base[i]) inside = false;
  }
  if (inside) return {};
  return path_refusal(std::string(joined_path) + " is not inside " + std::string(destination_path));
}

// The rules hold whatever the system: empty or invalid UTF-8, a trailing space or dot, bytes below
// 0x20, any of <>:"/\|?*, and reserved device stems are all refused.
IoStatus check_portable_name(std::string_view component) {
  if (component.empty() || !text::is_valid_utf8(component)) return not_plain();
  if (component.back() == ' ' || component.back() == '.') return not_plain();
  for (char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return not_plain();
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return not_plain();
  }
  if (is_reserved_device_stem(component)) return not_plain();
  return {};
}

// Walks relative_path one component at a time. Empty and "." components are skipped, so "" or "./"
// returns a duplicate of destination itself. A leading slash or any ".." is refused.
IoResult<os::UniqueFd> open_destination_directory(int destination, std::string_view relative_path) {
  // Working on a duplicate means that replacing *current never closes the caller's destination
  // handle.
  auto current = os::duplicate_fd(destination);
  if (!current) return io_os_failure(current.error());
  if (relative_path.starts_with('/')) return not_plain();
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos) slash = relative_path.size();
    const std::string name(relative_path.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return not_plain();
    if (auto portable = check_portable_name(name); !portable) return std::unexpected(std::move(portable.error()));
    // Most entries land in a directory an earlier entry made, so it is
    // opened first and made only when missing.
    bool created = false;
    auto next = os::open_beneath(current->get(), name, O_RDONLY | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      // EEXIST means the directory appeared between the failed open and this call; the reopen
      // below handles it, and created stays false so that its mode is left alone.
      if (auto made = os::make_directory_at(current->get(), name, 0777); !made) {
        if (made.error() != EEXIST) return io_os_failure(made.error());
      } else {
        created = true;
      }
      next = os::open_beneath(current->get(), name, O_RDONLY | O_DIRECTORY);
    }
    // A link, a file or a vanished entry in place of the directory fails
    // here; O_DIRECTORY already proves what was opened is a directory.
    if (!next) return io_os_failure(next.error());
    // Only directories this call made get their mode set; directories that already existed keep
    // theirs.
    if (created) {
      // The umask has no say in what an installed tree looks like.
      if (auto moded = os::change_mode_fd(next->get(), 0755); !moded) return io_os_failure(moded.error());
    }
    *current = std::move(*next);
  }
  return std::move(*current);
}

namespace {

// parent views into the caller's relative_path and must not outlive it.
struct SplitDestination {
  std::string_view parent;
  std::string name;
};

// The split is at the last slash: "a/b/c" gives parent "a/b" and name "c", and "c" gives an empty
// parent, meaning the destination itself. A trailing slash leaves the name empty, which is
// refused. Parent components are checked later, in open_destination_directory.
IoResult<SplitDestination> split_destination(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  SplitDestination split{slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash),
                         std::string(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1))};
  if (split.name.empty() || split.name == "." || split.name == "..") return not_plain();
  if (auto portable = check_portable_name(split.name); !portable) return std::unexpected(std::move(portable.error()));
  return split;
}

// O_CREAT with O_EXCL (and never following a link) only ever makes a new
// regular file, so what is opened needs no type check.
IoResult<os::UniqueFd> create_new_file(int directory, const std::string& name) {
  // With O_EXCL an existing name fails with EEXIST, so an entry never overwrites anything. Mode
  // 0666 is narrowed by the umask; callers set the final mode.
  auto file = os::open_at(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
  if (!file) return io_os_failure(file.error());
  return std::move(*file);
}

}  // namespace

// Opens every parent directory afresh on each call; DestinationDirectories::create_file is the
// variant that reuses them.
IoResult<os::UniqueFd> open_archive_destination(int destination, std::string_view relative_path) {
  auto split = split_destination(relative_path);
  if (!split) return std::unexpected(std::move(split.error()));
  auto directory = open_destination_directory(destination, split->parent);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return create_new_file(directory->get(), split->name);
}

IoResult<os::UniqueFd> DestinationDirectories::create_file(std::string_view relative_path) {
  auto split = split_destination(relative_path);
  if (!split) return std::unexpected(std::move(split.error()));
  // The match is on the parent's text, so "a/./b" and "a/b" count as different and just cause a
  // reopen. held_ is reset first, so a failed open leaves nothing held and the next call opens
  // again.
  if (!held_ || held_path_ != split->parent) {
    held_.reset();
    auto directory = open_destination_directory(destination_, split->parent);
    if (!directory) return std::unexpected(std::move(directory.error()));
    held_ = std::move(*directory);
    held_path_ = std::string(split->parent);
  }
  return create_new_file(held_.get(), split->name);
}

// Any execute bit gives 0755, otherwise 0644: 0700 becomes 0755 and 0600 becomes 0644. Setuid,
// setgid and sticky bits are always dropped.
std::uint32_t extracted_file_mode(std::uint32_t mode) { return (mode & 0111) != 0 ? 0755 : 0644; }

Status set_extracted_file_mode(int fd, std::uint32_t mode) {
  if (auto changed = os::change_mode_fd(fd, extracted_file_mode(mode)); !changed) {
    return fail_with_io_cause(RuntimeErrorKind::state_unavailable, "archive file permissions could not be set",
                              io_error_from_os(changed.error()));
  }
  return {};
}

// A linear scan that only matches files; a directory entry with the same path does not count.
bool find_extracted_file(const std::vector<ExtractedEntry>& entries, std::string_view path) {
  for (const ExtractedEntry& entry : entries) {
    if (!entry.is_directory && entry.entry_path == path) return true;
  }
  return false;
}

// Reads verified blocks until a read returns 0. The digest and the byte count cover exactly what
// was written. The mode is always 0755, whatever the archive says. The result is the path, the
// size written, 0755, not a directory, and the lowercase hex SHA-256.
Result<ExtractedEntry> extract_executable(VerifiedArtifact& artifact, std::string_view relative_path, int destination) {
  constexpr auto kState = RuntimeErrorKind::state_unavailable;
  auto file = open_archive_destination(destination, relative_path);
  if (!file) return fail_with_io_cause(kState, "executable could not be created", file.error());
  std::array<char, 8192> buffer{};
  std::uint64_t written = 0;
  Sha256 hasher;
  for (;;) {
    auto got = read_verified_block(artifact, buffer.data(), buffer.size());
    if (!got) return fail_with_io_cause(kState, "executable could not be written", got.error());
    if (*got == 0) break;
    if (auto put = os::write_all(file->get(), std::string_view(buffer.data(), *got)); !put) {
      return fail_with_io_cause(kState, "executable could not be written", io_error_from_os(put.error()));
    }
    hasher.update(buffer.data(), *got);
    written += *got;
  }
  if (auto changed = os::change_mode_fd(file->get(), 0755); !changed) {
    return fail_with_io_cause(kState, "archive file permissions could not be set", io_error_from_os(changed.error()));
  }
  return ExtractedEntry{std::string(relative_path), written, 0755, false, hex_lower(hasher.finish())};
}

}  // namespace vss
