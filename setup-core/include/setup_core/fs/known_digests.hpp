// What a writer knows of files it has just written, so that a measurement
// right after can take their digests without reading them back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vss {

// A file's stamp: the file object, its size and its two change times. A
// later look whose stamp is equal is taken to see the same bytes, as other
// walks of this system take it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileStamp of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file as its writer left it: the stamp it had once in place, and the
// content digest of the bytes written.
struct KnownFile {
  FileStamp stamp;
  std::string digest;
};

// Known files by their manifest path (relative to the measured root, "/"
// between components).
using KnownDigests = std::map<std::string, KnownFile, std::less<>>;

}  // namespace vss
