// Read-only observations of a prefix's files through directory handles: the
// digest of a payload reached along plain directories (observe_exposure) and
// the stamp of one directory entry (file_stamp). Both look twice and refuse
// anything that changed in between; neither follows a link, waits on a FIFO
// or reads without end.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/result.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/input/io_error.hpp"

namespace vss::software {

// Largest payload observed (8 GiB) and the monotonic read budget.
inline constexpr std::uint64_t kExposurePayloadLimit = 8589934592ULL;
inline constexpr std::int64_t kExposureReadBudgetNanoseconds = 20'000'000'000;

// The own refusal of observe_exposure: an I/O error without a system error.
inline constexpr std::string_view kExposureErrorText =
    "software exposure is not a stable regular payload and plain bin directory";

[[nodiscard]] IoError exposure_error();
[[nodiscard]] bool is_exposure_error(const IoError& error);

// A payload read whole and found stable. The caller owns both handles.
struct ObservedPayload {
  os::UniqueFd parent;  // the directory that holds the file
  os::UniqueFd file;    // the file itself, read-only
  std::string digest;   // "sha256:" and 64 lowercase hex digits
};

// A directory `name` beneath `directory`, opened path-only, never through a
// link and never outside `directory`.
[[nodiscard]] os::OsResult<os::UniqueFd> open_read_at(int directory, const std::string& name);

// Digests the regular file at `relative_path` beneath `directory`, walking
// plain directories only (no link, no "..", no absolute path). Refuses with
// the exposure error anything but a regular file of at most 8 GiB read in
// 20 s whose metadata and name stayed the same; system errors come back as
// they are. On failure every handle it opened is closed.
[[nodiscard]] IoResult<ObservedPayload> observe_exposure(int directory, std::string_view relative_path);

// The stamp of the entry `name` of `directory` (a link is stamped as itself);
// nullopt when no entry of that name exists. A directory is stamped by its
// identity and mode alone (length 0, content kDirectoryStampContent), without
// reading it: one standing where a file belongs is someone's own, moved aside
// whole. A FIFO, socket or device is stamped the same way, with content
// kSpecialStampContent, and never opened. A file or link longer than `cap`,
// a link target that is not UTF-8, or a change between the two metadata
// readings is the software store error.
[[nodiscard]] Result<std::optional<PrefixStamp>> file_stamp(int directory, const std::string& name,
                                                            std::uint64_t cap);

// Whether two stamps show the same thing: its kind, mode, length and bytes
// (a link's target). A file's or link's device and inode are left out: a
// person who puts back the very link or file that stood there cannot put
// back its inode. A directory or special entry, never read, is told by them.
[[nodiscard]] bool same_stamp(const PrefixStamp& a, const PrefixStamp& b);

// Each name with its stamp (cap 8 GiB) or nullopt, in order; the first
// failure instead of a partial list.
[[nodiscard]] Result<std::vector<SnapshotEntry>> stamp_bin_entries(int bin, const std::vector<std::string>& names);

// The software store error carrying an I/O error (of observe_exposure, or of
// any other call) as its cause.
[[nodiscard]] RuntimeError exposure_to_store_error(const IoError& error);
template <typename T>
[[nodiscard]] Result<T> exposure_to_store_error(IoResult<T> result) {
  if (!result) return std::unexpected(exposure_to_store_error(result.error()));
  return std::move(*result);
}

// Modification times compare seconds and nanoseconds.
[[nodiscard]] bool same_modification_time(const struct stat& a, const struct stat& b);

}  // namespace vss::software
