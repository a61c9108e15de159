// Replays a fuzz target's corpus without libFuzzer: every regular file under
// each directory given (sorted, so a failure names the same file each time)
// goes to LLVMFuzzerTestOneInput once. The first directory is the target's
// committed corpus and must hold at least one file; a fault aborts the run
// under the sanitizers like the fuzzer itself would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> corpus_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) files.push_back(it->path());
  if (error) std::fprintf(stderr, "cannot list %s: %s\n", directory.c_str(), error.message().c_str());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MORE_DIRS...]\n", argv[0]);
    return 2;
  }
  for (int arg = 1; arg < argc; ++arg) {
    const auto files = corpus_files(argv[arg]);
    if (arg == 1 && files.empty()) {
      std::fprintf(stderr, "no inputs in the committed corpus %s\n", argv[arg]);
      return 1;
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", file.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs from %s\n", files.size(), argv[arg]);
  }
  return 0;
}
