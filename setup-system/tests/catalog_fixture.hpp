// Scratch directories, small files and program runs for the catalog tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vss::catalog_testing {

namespace fs = std::filesystem;

// Creates a unique directory under the system temp directory and removes it with everything inside
// on destruction; copying is disabled so only one object owns it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vss-catalog-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    const char* made = ::mkdtemp(pattern.data());
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a constructor.
    EXPECT_NE(made, nullptr);
    // canonical resolves symlinks, so path_ is absolute and has no symlinked parts.
    path_ = fs::canonical(pattern).string();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    // Owner permissions are restored first so remove_all can enter directories a test made
    // unreadable or unwritable. Errors go to ignored, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Joins plain text with "/" and does not normalize, e.g. dir / "a/b" gives "<path>/a/b".
  [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  // Parent directories are created first, so callers can name nested paths directly.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // A failed ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // A file that cannot be opened yields an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

// A setup directory with a manifest and the given files under home.
inline void make_setup(const std::string& catalog, const std::string& id, const std::string& manifest,
                       std::initializer_list<std::string> home_files = {"VEXLOR.md"}) {
  write_file(catalog + "/" + id + "/setup.json", manifest);
  // home is created even when home_files is empty.
  fs::create_directories(catalog + "/" + id + "/home");
  // Each file's content is its own name plus a newline, e.g. "VEXLOR.md\n".
  for (const std::string& file : home_files) write_file(catalog + "/" + id + "/home/" + file, file + "\n");
}

inline std::string manifest_for(const std::string& id, const std::string& description = "a setup") {
  // Values are inserted without escaping, so id and description must not contain quotes or
  // backslashes for the result to stay valid JSON.
  return "{\"schema_version\": 1, \"id\": \"" + id + "\", \"description\": \"" + description + "\"}\n";
}

// Runs a shell command and collects its standard output and exit status.
struct ProgramRun {
  std::string out;
  std::string err;
  // Stays -1 when popen fails or the child does not exit normally.
  int status = -1;
};

inline ProgramRun run_shell(const std::string& command, const std::string& scratch) {
  ProgramRun run;
  const std::string err_path = scratch + "/.stderr";
  // popen only captures stdout, so the shell sends stderr to a file in the scratch directory,
  // which is read back after the run.
  FILE* pipe = ::popen((command + " 2>" + err_path).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.err = read_file(err_path);
  fs::remove(err_path);
  return run;
}

// SHA-256 of a file by an independent tool, as a content digest.
inline std::string sha256sum_digest(const std::string& path) {
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  char hex[65] = {};
  const std::size_t n = pipe ? std::fread(hex, 1, 64, pipe) : 0;
  if (pipe) ::pclose(pipe);
  // sha256sum prints 64 hex digits before the file name, so any shorter read or a failed popen
  // returns an empty string.
  return n == 64 ? "sha256:" + std::string(hex, 64) : "";
}

}  // namespace vss::catalog_testing
