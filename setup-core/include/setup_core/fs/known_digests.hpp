// What a writer knows of files it has just written, so that a measurement
// right after can take their digests without reading them back.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "setup_core/fs/file_stamp.hpp"

namespace vss {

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
