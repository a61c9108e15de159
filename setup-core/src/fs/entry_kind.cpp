/*
 * Names the kind of a special file from its mode. Regular files, directories and links give an
 * empty view.
 */
#include "setup_core/fs/entry_kind.hpp"

#include <sys/stat.h>

namespace vss {

std::string_view special_entry_kind(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return {};
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  // Any other mode not tested above is called a device.
  return "a device";
}

}  // namespace vss
