// libFuzzer target: gzip and tar extraction of any bytes.
#include "archive_fuzz_common.hpp"
#include "setup_core/archive/tar_gz_extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vss::fuzzing::run_archive_input(data, size, [](vss::VerifiedArtifact& artifact, const std::string& path, int fd) {
    return vss::extract_tar_gz(artifact, path, vss::fuzzing::kFuzzBudget, fd);
  });
}
