// What walks of a tree learned of each regular file they read, kept for a
// later walk of the same tree in the same run: the file's stamp and the
// digest of its bytes. A file whose stamp is found unchanged is taken at its
// remembered digest instead of being read again, so a walk that only has to
// prove a tree unchanged costs one metadata read per file.
//
// A stamp (fs/file_stamp.hpp) is the file's device and inode, type and
// permission bits, size, modification and change time, to the nanosecond.
// The walk already holds a file unchanged while it reads it on less than
// that.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/file_stamp.hpp"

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
  struct Remembered {
    FileStamp stamp;
    Sha256Digest digest{};
  };

  std::vector<Remembered> known_;    // from earlier walks, sorted by device and inode, one per file
  std::vector<Remembered> learned_;  // in the walk under way, in the order read
};

}  // namespace vss::software
