#include "setup_core/software/prefix/file_stamp_memo.hpp"

#include <algorithm>
#include <tuple>

namespace vss::software {
namespace {

template <typename Entry>
bool file_before(const Entry& a, const Entry& b) {
  return std::tie(a.stamp.device, a.stamp.inode) < std::tie(b.stamp.device, b.stamp.inode);
}

template <typename Entry>
bool same_file(const Entry& a, const Entry& b) {
  return a.stamp.device == b.stamp.device && a.stamp.inode == b.stamp.inode;
}

}  // namespace

bool is_settled_change_time(const struct timespec& changed, std::int64_t clock_before) {
  constexpr std::int64_t kFineStep = 10'000'000;
  constexpr std::int64_t kCoarseStep = 2'000'000'000;
  const std::int64_t step = changed.tv_nsec != 0 ? kFineStep : kCoarseStep;
  const std::int64_t at = static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
  return at <= clock_before - step;
}

void FileStampMemo::begin_walk() {
  if (learned_.empty()) return;
  // What this walk learned of a file replaces what was known of it.
  learned_.insert(learned_.end(), known_.begin(), known_.end());
  std::stable_sort(learned_.begin(), learned_.end(), file_before<Remembered>);
  known_.clear();
  for (const Remembered& entry : learned_) {
    if (known_.empty() || !same_file(known_.back(), entry)) known_.push_back(entry);
  }
  learned_.clear();
}

void FileStampMemo::remember(const struct stat& metadata, const Sha256Digest& digest, std::int64_t clock_before) {
  // A change made after the status was taken carries a change time at or
  // after the clock read before it, rounded down to the file system's step.
  // One lying a whole step before that clock shows that the bytes read are
  // the bytes of the whole span; a later walk that finds the same stamp
  // finds them still.
  if (is_settled_change_time(metadata.st_ctim, clock_before)) learned_.push_back(Remembered{FileStamp::of(metadata), digest});
}

const Sha256Digest* FileStampMemo::recall(const struct stat& metadata) const {
  const Remembered wanted{FileStamp::of(metadata), {}};
  auto found = std::lower_bound(known_.begin(), known_.end(), wanted, file_before<Remembered>);
  if (found == known_.end() || found->stamp != wanted.stamp) return nullptr;
  return &found->digest;
}

}  // namespace vss::software
