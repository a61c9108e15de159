// What walks of a tree learned of each regular file they read, kept for a
// later walk of the same tree in the same run: the file's stamp and the
// digest of its bytes. A file whose stamp is found unchanged is taken at its
// remembered digest instead of being read again, so a walk that only has to
// prove a tree unchanged costs one metadata read per file.
//
// A stamp is the file's device and inode, type and permission bits, size,
// modification and change time, to the nanosecond. Every change to a file's
// bytes gives it a new change time, which no call can set back; the walk
// already holds a file unchanged while it reads it on less than that.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "setup_core/digest/sha256.hpp"

namespace vss::software {

// How far a file's change time must lie before the memo was made for its
// stamp to count: more than the coarsest timestamp step of a file system a
// prefix may sit on (two seconds), so that a write landing in the same step as
// the file's last change, after it was read, cannot go unseen.
inline constexpr std::int64_t kStampSettledNanoseconds = 2'000'000'000;

class FileStampMemo {
 public:
  // REQUIRES: made before the first walk it serves begins; the system clock
  // read now is what a stamp's change time is held against.
  FileStampMemo();

  // Marks the start of a walk: from here on, recall answers from what the
  // walks before this one remembered.
  void begin_walk();

  // Keeps a file as read: its metadata taken after the bytes, and their
  // digest. A file changed less than kStampSettledNanoseconds before the memo
  // was made is not kept.
  void remember(const struct stat& metadata, const Sha256Digest& digest);

  // The remembered digest of the file when `metadata` shows the stamp it was
  // remembered with; nullptr otherwise.
  [[nodiscard]] const Sha256Digest* recall(const struct stat& metadata) const;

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
  std::vector<Remembered> known_;    // from earlier walks, sorted by device and inode, one per file
  std::vector<Remembered> learned_;  // in the walk under way, in the order read
};

}  // namespace vss::software
