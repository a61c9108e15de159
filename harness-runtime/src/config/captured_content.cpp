/*
 * Tracks what a running change should find at each destination under a target, so staged writes
 * can check the content before replacing it. A CapturedContent is built either from one capture's
 * payload, limited to its entries, or from several known slots' payloads with no entry limit.
 * Writes and tree removals made during the change are recorded over the payloads' view.
 * RunningChange installs one per thread, restoring any outer one when it ends, and the free
 * functions act on whichever is installed.
 */
#include "harness_runtime/config/captured_content.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// A captured file larger than this cannot have been a target file.
constexpr std::size_t kCapturedFileLimit = std::size_t{64} << 20;

// One CapturedContent per thread at a time; RunningChange nests them by saving the outer pointer.
thread_local CapturedContent* t_running_capture = nullptr;

// destination's path relative to target, none when it lies elsewhere.
std::optional<std::string> beneath(const std::string& target, const std::string& destination) {
  // Example: with target "/t", "/t/a" gives "a", while "/t", "/t/" and "/tx/a" give none.
  if (destination.size() <= target.size() + 1 || !destination.starts_with(target) ||
      destination[target.size()] != '/') {
    return std::nullopt;
  }
  return destination.substr(target.size() + 1);
}

}  // namespace

CapturedContent::CapturedContent(std::string target, std::vector<std::string> payloads,
                                 std::optional<std::vector<std::string>> entries)
    : target_(std::move(target)), payloads_(std::move(payloads)), entries_(std::move(entries)) {}

CapturedContent CapturedContent::of_capture(std::string target, std::string payload, std::vector<std::string> entries) {
  return CapturedContent(std::move(target), {std::move(payload)}, std::move(entries));
}

CapturedContent CapturedContent::of_known_slots(std::string target, std::vector<std::string> payloads) {
  return CapturedContent(std::move(target), std::move(payloads), std::nullopt);
}

std::optional<std::string> CapturedContent::relative_of(const std::string& destination) const {
  std::optional<std::string> relative = beneath(target_, destination);
  if (!relative) return std::nullopt;
  // Without an entry list, every path beneath the target is covered.
  const bool covered = !entries_ || std::ranges::any_of(*entries_, [&](const std::string& entry) {
    return is_at_or_below(*relative, entry);
  });
  if (!covered) return std::nullopt;
  return relative;
}

std::optional<ExpectedContent> CapturedContent::expected(const std::string& destination) const {
  const std::optional<std::string> relative = relative_of(destination);
  if (!relative) return std::nullopt;
  // A write made during the change wins over the payloads. A removal clears the writes beneath it,
  // so a later write still wins.
  if (const auto found = written_.find(*relative); found != written_.end()) return found->second;
  if (std::ranges::any_of(removed_trees_, [&](const std::string& tree) { return is_at_or_below(*relative, tree); })) {
    return ExpectedContent::nothing();
  }
  ExpectedContent expected;
  // Each payload adds the digest of its file, or marks the path as possibly absent. A non-regular
  // entry, a failed stat or an unreadable file gives no expectation at all.
  for (const std::string& payload : payloads_) {
    const std::string captured = join_path(payload, *relative);
    auto st = os::stat_at(os::kWorkingDirectory, captured, os::Follow::no);
    if (!st) {
      if (st.error() != ENOENT && st.error() != ENOTDIR) return std::nullopt;
      expected.absent = true;
      continue;
    }
    // A captured directory is put back by a copy of the tree, which
    // compares nothing.
    if (!S_ISREG(st->st_mode)) return std::nullopt;
    auto bytes = os::read_file_bounded(os::kWorkingDirectory, captured, kCapturedFileLimit, os::Follow::no);
    if (!bytes) return std::nullopt;
    expected.digests.push_back(digest_bytes(*bytes));
  }
  // What a recovery puts back may go where nothing stands, whatever its
  // slots held there.
  if (!entries_) expected.absent = true;
  return expected;
}

void CapturedContent::wrote(const std::string& destination, std::optional<std::string> digest) {
  if (const std::optional<std::string> relative = relative_of(destination)) {
    written_.insert_or_assign(*relative,
                              digest ? ExpectedContent::file(std::move(*digest)) : ExpectedContent::nothing());
  }
}

void CapturedContent::removed_tree(const std::string& destination) {
  const std::optional<std::string> relative = beneath(target_, destination);
  if (!relative) return;
  // Removing a tree drops any write recorded at or below it, so expected() answers nothing for
  // those paths.
  std::erase_if(written_, [&](const auto& entry) { return is_at_or_below(entry.first, *relative); });
  removed_trees_.push_back(*relative);
}

// The outer capture is saved and put back by the destructor, so nested changes must end in reverse
// order.
RunningChange::RunningChange(CapturedContent& capture) : outer_(t_running_capture) { t_running_capture = &capture; }

RunningChange::~RunningChange() { t_running_capture = outer_; }

CapturedContent* running_change_capture() { return t_running_capture; }

StagedWriteOptions expecting_captured(const std::string& destination, StagedWriteOptions options) {
  // With no change running, the options are returned unchanged.
  if (const CapturedContent* capture = running_change_capture()) options.expected = capture->expected(destination);
  return options;
}

void note_change_wrote(const std::string& destination, std::string_view bytes) {
  if (CapturedContent* capture = running_change_capture()) capture->wrote(destination, digest_bytes(bytes));
}

void note_change_removed(const std::string& destination) {
  if (CapturedContent* capture = running_change_capture()) capture->removed_tree(destination);
}

}  // namespace vss
