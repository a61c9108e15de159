// Test bundles made by make_bundle.py (Python's zipfile or Info-ZIP), so
// that the reader is checked against archives it did not write itself.
#pragma once

#include <string>

#include "provider_v3/argv/protocol_request.hpp"

namespace vss::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct MadeBundle {
  std::string path;
  BundleReference reference;  // the claim that names the bundle exactly
};

// Writes the bundle that spec_json describes (see make_bundle.py) to
// dir/name; aborts the test run when the maker fails.
[[nodiscard]] MadeBundle make_test_bundle(const std::string& dir, const std::string& name, const std::string& spec_json);

[[nodiscard]] std::string read_whole_file(const std::string& path);

}  // namespace vss::testing
