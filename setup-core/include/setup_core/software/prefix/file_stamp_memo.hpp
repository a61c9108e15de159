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

// Whether a change time read in a status lies far enough before
// `clock_before` (the file-time clock read before that status was taken)
// that any later change to the file must carry a later one. A file system
// keeps change times in steps of its own: a time with a fraction of a second
// shows a fine one (10 ms at most on any a prefix may sit on); a whole second
// may come from one that keeps whole seconds, or two.
[[nodiscard]] bool is_settled_change_time(const struct timespec& changed, std::int64_t clock_before);

class FileStampMemo {
 public:
  // Marks the start of a walk: from here on, recall answers from what the
  // walks before this one remembered.
  void begin_walk();

  // Keeps a file as read: its status, the same before and after its bytes
  // were read (change time included); the digest of those bytes; and the
  // file-time clock read before that status. A file whose change time is
  // not settled against that clock is not kept.
  void remember(const struct stat& metadata, const Sha256Digest& digest, std::int64_t clock_before);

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

  std::vector<Remembered> known_;    // from earlier walks, sorted by device and inode, one per file
  std::vector<Remembered> learned_;  // in the walk under way, in the order read
};

}  // namespace vss::software
