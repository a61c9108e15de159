/*
 * Makes scratch directories and ZIP test bundles for the reader's tests. make_test_bundle writes
 * the JSON spec next to the target, runs make_bundle.py through a shell pipe, and reads the single
 * line it prints. It then fills a BundleReference from that line's size and two digests and
 * removes the spec file. ScratchDirectory supplies a directory for these calls and deletes it on
 * destruction.
 */
#include "support/bundle_maker.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vss::testing {

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/vss-bundle-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path; without a
  // directory no test can run, hence the abort.
  if (!mkdtemp(pattern)) std::abort();
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

MadeBundle make_test_bundle(const std::string& dir, const std::string& name, const std::string& spec_json) {
  const std::string spec_path = dir + "/" + name + ".spec.json";
  {
    // The inner scope closes the stream so the spec is flushed to disk before the script opens it.
    std::ofstream spec(spec_path, std::ios::binary);
    spec << spec_json;
  }
  MadeBundle made;
  made.path = dir + "/" + name;
  const std::string command = std::string("python3 ") + VSS_SOURCE_DIR + "/provider-v3/tests/bundle/make_bundle.py '" +
                              spec_path + "' '" + made.path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) std::abort();
  char line[512] = {};
  // Only the first output line is read; it must fit in 511 bytes.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !got) {
    std::fprintf(stderr, "make_bundle.py failed for %s\n", spec_json.c_str());
    std::abort();
  }
  std::istringstream fields(line);
  made.reference.bundle = made.path;
  made.reference.bundle_format = "zotrel-bundle/2";
  // The line's fields are read in order: size, artifact digest, bundle digest.
  fields >> made.reference.bundle_size >> made.reference.artifact_digest >> made.reference.bundle_digest;
  std::filesystem::remove(spec_path);
  return made;
}

}  // namespace vss::testing
