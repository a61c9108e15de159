#include "setup_core/software/prefix/file_stamp_memo.hpp"

#include "setup_core/os/clock.hpp"

namespace vss::software {

FileStampMemo::FileStampMemo() {
  const std::int64_t limit = os::realtime_nanoseconds() - kStampSettledNanoseconds;
  // Floor division, so that an instant before the epoch still splits right.
  settled_before_seconds_ = limit / 1'000'000'000 - (limit % 1'000'000'000 < 0 ? 1 : 0);
  settled_before_nanoseconds_ = limit - settled_before_seconds_ * 1'000'000'000;
}

FileStampMemo::Stamp FileStampMemo::stamp_of(const struct stat& metadata) {
  return Stamp{.device = static_cast<std::uint64_t>(metadata.st_dev),
               .inode = static_cast<std::uint64_t>(metadata.st_ino),
               .mode = static_cast<std::uint64_t>(metadata.st_mode),
               .size = static_cast<std::int64_t>(metadata.st_size),
               .modified_seconds = static_cast<std::int64_t>(metadata.st_mtim.tv_sec),
               .modified_nanoseconds = static_cast<std::int64_t>(metadata.st_mtim.tv_nsec),
               .changed_seconds = static_cast<std::int64_t>(metadata.st_ctim.tv_sec),
               .changed_nanoseconds = static_cast<std::int64_t>(metadata.st_ctim.tv_nsec)};
}

void FileStampMemo::remember(const std::string& path, const struct stat& metadata, const Sha256Digest& digest) {
  // Any change made to the file from the moment the memo was made on carries
  // a change time at or after that moment, less the file system's step; one
  // lying well before it shows that the bytes read are the bytes of the whole
  // span, and a later walk that finds the same change time finds them still.
  const Stamp stamp = stamp_of(metadata);
  const bool settled = stamp.changed_seconds < settled_before_seconds_ ||
                       (stamp.changed_seconds == settled_before_seconds_ &&
                        stamp.changed_nanoseconds < settled_before_nanoseconds_);
  if (!settled) {
    files_.erase(path);
    return;
  }
  files_.insert_or_assign(path, Remembered{stamp, digest});
}

const Sha256Digest* FileStampMemo::recall(const std::string& path, const struct stat& metadata) const {
  auto found = files_.find(path);
  if (found == files_.end() || found->second.stamp != stamp_of(metadata)) return nullptr;
  return &found->second.digest;
}

}  // namespace vss::software
