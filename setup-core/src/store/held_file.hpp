// What every file a held directory keeps must be, said once for the store
// and its VFS.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "setup_core/store/held_store.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::store {

// A regular file with exactly one link and at most 256 MiB.
[[nodiscard]] inline bool is_held_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kStoreFileLimit;
}

}  // namespace vss::store
