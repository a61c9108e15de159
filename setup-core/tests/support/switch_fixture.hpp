// A prefix with two version trees, 2.1.296 exposed and 2.1.288 beside it,
// and what a switch of its command to 2.1.288 must leave in `bin`.
#pragma once

#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "support/installed_prefix.hpp"

namespace vss::testing {

inline constexpr char kOtherVersion[] = "2.1.288";

// The launch manifest a switch to `version` writes, its program holding
// the bytes `program`.
[[nodiscard]] std::string manifest_for(const std::string& version, const std::string& program);

class TwoVersionPrefix {
 public:
  TwoVersionPrefix();

  [[nodiscard]] const InstalledPrefix& layout() const { return layout_; }
  [[nodiscard]] const software::Snapshot& predecessor() const { return predecessor_; }
  void retake_predecessor() { predecessor_ = layout_.snapshot(); }
  [[nodiscard]] std::string executable(const std::string& version) const {
    return layout_.path(version + "/package/vexlor");
  }

  // expose_command of `version` from the predecessor taken at construction.
  [[nodiscard]] Status switch_to(const std::string& version) const;

  // The names in `bin`, sorted.
  [[nodiscard]] std::vector<std::string> bin_names() const;
  // Whether the store holds a preparation row of "vexlor".
  [[nodiscard]] bool has_preparation_row() const;
  // Fails the test unless `bin` holds exactly the switched set of `version`
  // (link, version file, manifest, their modes), no record is left, and the
  // installed command observes as that version.
  void expect_exposed(const std::string& version, const std::string& program, const std::string& context) const;

 private:
  InstalledPrefix layout_;
  software::Snapshot predecessor_;
};

}  // namespace vss::testing
