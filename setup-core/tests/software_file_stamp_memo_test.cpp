// The stamp memo answers a remembered digest only for the very stamp it was
// remembered with, and only for files whose last change lies a timestamp
// step before the clock read ahead of their status.
#include "setup_core/software/prefix/file_stamp_memo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

namespace vss::software {
namespace {

constexpr time_t kNowSeconds = 1'700'000'000;
constexpr std::int64_t kNow = std::int64_t{kNowSeconds} * 1'000'000'000;

struct stat file_stat(time_t changed_seconds, long changed_nanoseconds) {
  struct stat metadata{};
  metadata.st_dev = 7;
  metadata.st_ino = 42;
  metadata.st_mode = S_IFREG | 0644;
  metadata.st_size = 10485;
  metadata.st_mtim = {kNowSeconds - 100, 5};
  metadata.st_ctim = {changed_seconds, changed_nanoseconds};
  return metadata;
}

Sha256Digest digest_of(std::uint8_t byte) {
  Sha256Digest digest{};
  digest.fill(byte);
  return digest;
}

// A change time with a fraction of a second comes from a file system with
// fine steps (10 ms at most); a whole second may come from one that keeps
// whole seconds or two, so it must lie two seconds back.
TEST(FileStampMemo, KeepsOnlyFilesWhoseChangeTimeLiesAStepBeforeTheClock) {
  struct Case {
    const char* name;
    time_t seconds;
    long nanoseconds;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"an hour before", kNowSeconds - 3600, 0, true},
      {"10 ms before, with a fraction", kNowSeconds - 1, 990'000'000, true},
      {"9 ms before, with a fraction", kNowSeconds - 1, 991'000'000, false},
      {"one second before, whole", kNowSeconds - 1, 0, false},
      {"two seconds before, whole", kNowSeconds - 2, 0, true},
      {"at the clock", kNowSeconds, 0, false},
      {"after the clock", kNowSeconds + 5, 1, false},
      {"before the epoch", -5, 1, true},
  };
  for (const Case& c : cases) {
    FileStampMemo memo;
    const struct stat metadata = file_stat(c.seconds, c.nanoseconds);
    EXPECT_EQ(is_settled_change_time(metadata.st_ctim, kNow), c.kept) << c.name;
    memo.begin_walk();
    memo.remember(metadata, digest_of(1), kNow);
    EXPECT_EQ(memo.recall(metadata), nullptr) << c.name << ": answered within the walk that learned it";
    memo.begin_walk();
    const Sha256Digest* recalled = memo.recall(metadata);
    ASSERT_EQ(recalled != nullptr, c.kept) << c.name;
    if (recalled) {
      EXPECT_EQ(*recalled, digest_of(1)) << c.name;
    }
  }
}

TEST(FileStampMemo, AnyStampFieldThatMovedIsNotRecalled) {
  struct Case {
    const char* name;
    std::function<void(struct stat&)> move;
  };
  const std::vector<Case> cases = {
      {"device", [](struct stat& m) { m.st_dev += 1; }},
      {"inode", [](struct stat& m) { m.st_ino += 1; }},
      {"permission bits", [](struct stat& m) { m.st_mode = S_IFREG | 0600; }},
      {"type", [](struct stat& m) { m.st_mode = S_IFLNK | 0644; }},
      {"size", [](struct stat& m) { m.st_size += 1; }},
      {"modification second", [](struct stat& m) { m.st_mtim.tv_sec += 1; }},
      {"modification nanosecond", [](struct stat& m) { m.st_mtim.tv_nsec += 1; }},
      {"change second", [](struct stat& m) { m.st_ctim.tv_sec += 1; }},
      {"change nanosecond", [](struct stat& m) { m.st_ctim.tv_nsec += 1; }},
  };
  FileStampMemo memo;
  const struct stat remembered = file_stat(kNowSeconds - 60, 1);
  memo.begin_walk();
  memo.remember(remembered, digest_of(2), kNow);
  memo.begin_walk();
  ASSERT_NE(memo.recall(remembered), nullptr);
  for (const Case& c : cases) {
    struct stat moved = remembered;
    c.move(moved);
    EXPECT_EQ(memo.recall(moved), nullptr) << c.name;
  }
}

TEST(FileStampMemo, WhatALaterWalkLearnsReplacesWhatWasKnown) {
  FileStampMemo memo;
  const struct stat first = file_stat(kNowSeconds - 60, 0);
  struct stat other = first;
  other.st_ino = 43;
  const struct stat changed = file_stat(kNowSeconds - 30, 0);
  memo.begin_walk();
  memo.remember(first, digest_of(1), kNow);
  memo.remember(other, digest_of(3), kNow);
  memo.begin_walk();
  memo.remember(changed, digest_of(2), kNow);
  memo.begin_walk();
  ASSERT_NE(memo.recall(changed), nullptr);
  EXPECT_EQ(*memo.recall(changed), digest_of(2));
  EXPECT_EQ(memo.recall(first), nullptr);
  ASSERT_NE(memo.recall(other), nullptr) << "a file the later walk did not read stays known";
  EXPECT_EQ(*memo.recall(other), digest_of(3));
}

}  // namespace
}  // namespace vss::software
