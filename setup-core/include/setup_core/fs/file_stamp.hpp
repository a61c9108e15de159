// What identifies a file and the state of its bytes without reading them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace vss {

// A file's stamp: the file object, its type and permission bits, its size
// and its two change times, to the nanosecond. A later look whose stamp is
// equal is taken to see the same bytes: every change to them moves the
// change time, which no call can set back.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileStamp of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_mode),
                     static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

}  // namespace vss
