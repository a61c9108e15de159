// What a configuration change may find at each path it writes over or
// removes: what its capture took there (or that nothing was there), then what
// the change itself last wrote. Anything else standing there was written by
// someone while the change ran, and is never written over: the write that
// meets it is refused with it kept in place, and the journal the change
// published leaves recovery to capture it before it puts the slot back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/fs/staged_write.hpp"

namespace vss {

class CapturedContent {
 public:
  // A change's own capture. target: the target's path as the writers join
  // paths to it; payload: the capture slot's payload directory, laid out as
  // the target; entries: the target-relative entries the capture covered (a
  // directory covers what lies beneath it). A covered path the payload
  // lacks must stay absent.
  [[nodiscard]] static CapturedContent of_capture(std::string target, std::string payload,
                                                  std::vector<std::string> entries);
  // What a recovery knows: every path beneath target may hold what any of
  // the payloads holds there, or nothing.
  [[nodiscard]] static CapturedContent of_known_slots(std::string target, std::vector<std::string> payloads);

  // What destination must hold for a write over it: none when the capture
  // did not cover it (nothing is compared), or what the capture holds there
  // is no file.
  [[nodiscard]] std::optional<ExpectedContent> expected(const std::string& destination) const;
  // What the change left at destination: bytes with this digest, or nothing.
  void wrote(const std::string& destination, std::optional<std::string> digest);
  // The change removed destination and everything beneath it.
  void removed_tree(const std::string& destination);

 private:
  CapturedContent(std::string target, std::vector<std::string> payloads,
                  std::optional<std::vector<std::string>> entries);
  [[nodiscard]] std::optional<std::string> relative_of(const std::string& destination) const;

  std::string target_;
  std::vector<std::string> payloads_;
  std::optional<std::vector<std::string>> entries_;  // none: every path is covered
  std::map<std::string, ExpectedContent, std::less<>> written_;
  std::vector<std::string> removed_trees_;
};

// While one lives, the effect this thread runs writes over captured paths
// only as its capture expects (see the writers' uses of
// running_change_capture). The writers sit several calls beneath the
// effect, and each change runs one effect at a time.
class RunningChange {
 public:
  explicit RunningChange(CapturedContent& capture);
  RunningChange(const RunningChange&) = delete;
  RunningChange& operator=(const RunningChange&) = delete;
  ~RunningChange();

 private:
  CapturedContent* outer_;
};

// The capture of the change this thread runs, or none.
[[nodiscard]] CapturedContent* running_change_capture();

// options, with the running change's expectation for destination.
[[nodiscard]] StagedWriteOptions expecting_captured(const std::string& destination, StagedWriteOptions options = {});
// Notes that destination now holds bytes written by the running change.
void note_change_wrote(const std::string& destination, std::string_view bytes);
// Notes that the running change removed destination and all beneath it.
void note_change_removed(const std::string& destination);

}  // namespace vss
