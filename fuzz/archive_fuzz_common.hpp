// Shared body of the archive extractor fuzz targets: each input is written
// as an artifact file, verified, and extracted into a fresh stage on tmpfs
// where there is one. Whatever the input, nothing may appear outside the
// stage, and every file the extractor reports must be there with its size.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/archive/destination.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss::fuzzing {

// Keeps inflation bombs cheap; the limit logic is the same at any size.
inline constexpr std::uint64_t kFuzzBudget = 1 << 20;

// A private scratch directory, removed with its contents when the process exits.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
    path_ = base + "/vss-archive-fuzz-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ScratchDirectory() {
    auto parent = os::open_directory(os::kWorkingDirectory, path_ + "/..", os::DirectoryHandle::readable);
    const auto slash = path_.rfind('/');
    if (parent) (void)os::remove_tree_at(parent->get(), path_.substr(slash + 1));
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& scratch_directory() {
  static const ScratchDirectory scratch;
  return scratch.path();
}

template <typename Extract>
int run_archive_input(const std::uint8_t* data, std::size_t size, Extract extract) {
  const std::string& scratch = scratch_directory();
  auto scratch_fd = os::open_directory(os::kWorkingDirectory, scratch, os::DirectoryHandle::readable);
  if (!scratch_fd) std::abort();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    auto file = os::open_at(scratch_fd->get(), "artifact", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file || !os::write_all(file->get(), bytes)) std::abort();
  }
  if (!os::make_directory_at(scratch_fd->get(), "stage", 0700)) std::abort();
  const std::string digest = digest_bytes(bytes);
  auto artifact = verify_artifact(ArtifactExpectation{digest, size}, scratch + "/artifact");
  if (!artifact) std::abort();
  auto stage = os::open_directory(scratch_fd->get(), "stage", os::DirectoryHandle::readable);
  if (!stage) std::abort();
  rewind_verified_artifact(*artifact);
  Result<std::vector<ExtractedEntry>> entries = extract(*artifact, scratch + "/stage", stage->get());
  if (entries) {
    for (const ExtractedEntry& entry : *entries) {
      auto st = os::stat_at(stage->get(), entry.entry_path, os::Follow::no);
      if (!st) std::abort();
      if (entry.is_directory != S_ISDIR(st->st_mode)) std::abort();
      if (!entry.is_directory && static_cast<std::uint64_t>(st->st_size) != entry.stated_size) std::abort();
    }
  }
  drop_verified_artifact(std::move(*artifact));
  auto listing = os::list_directory(scratch_fd->get());
  if (!listing || listing->size() != 2) std::abort();  // "artifact" and "stage" only
  if (!os::remove_tree_at(scratch_fd->get(), "stage")) std::abort();
  return 0;
}

}  // namespace vss::fuzzing
