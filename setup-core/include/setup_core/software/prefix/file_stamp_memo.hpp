// What one walk of a tree learned of each regular file it read, kept for a
// later walk of the same tree in the same run: the file's stamp and the
// digest of its bytes. A file whose stamp is found unchanged is taken at its
// remembered digest instead of being read again, so a walk that only has to
// prove a tree unchanged costs one metadata read per file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "setup_core/digest/sha256.hpp"

namespace vss::software {

// How far a file's change time must lie before the first walk began for its
// stamp to count: more than the coarsest timestamp step of a file system a
// prefix may sit on (two seconds), so that a write landing in the same step as
// the file's last change, after it was read, cannot go unseen.
inline constexpr std::int64_t kStampSettledNanoseconds = 2'000'000'000;

class FileStampMemo {
 public:
  // REQUIRES: made before the first walk it serves begins; the system clock
  // read now is what a stamp's change time is held against.
  FileStampMemo();

  // Keeps the file at `path` (relative to the walked root) as read: its
  // metadata taken after the bytes, and their digest. A file changed less than
  // kStampSettledNanoseconds before this memo was made is not kept.
  void remember(const std::string& path, const struct stat& metadata, const Sha256Digest& digest);

  // The remembered digest of the file at `path` when `metadata` still shows
  // the same device, inode, type and permission bits, size, modification and
  // change time, to the nanosecond; nullptr otherwise.
  [[nodiscard]] const Sha256Digest* recall(const std::string& path, const struct stat& metadata) const;

 private:
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Remembered {
    Stamp stamp;
    Sha256Digest digest{};
  };

  static Stamp stamp_of(const struct stat& metadata);

  // The instant a kept change time must lie before, since the epoch.
  std::int64_t settled_before_seconds_ = 0;
  std::int64_t settled_before_nanoseconds_ = 0;
  std::unordered_map<std::string, Remembered> files_;
};

}  // namespace vss::software
