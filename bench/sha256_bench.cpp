// SHA-256 throughput beside `openssl dgst -sha256` on the same bytes.
//
//   sha256_bench [MiB]      benchmark (default 256 MiB)
//   sha256_bench hash FILE  print the SHA-256 of FILE (used by the benchmark
//                           so that both sides pay for a process and a read)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "setup_core/digest/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures elapsed time on the steady clock, so wall-clock adjustments during a round cannot skew
// the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Streams the file through the hasher in 64 KiB reads, then prints the lowercase hex digest on one
// line. If the file cannot be opened, it reports the error through perror and returns 1.
int hash_file(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror(path);
    return 1;
  }
  std::vector<char> buffer(64 << 10);
  vss::Sha256 hasher;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) hasher.update(buffer.data(), got);
  std::fclose(file);
  std::printf("%s\n", vss::hex_lower(hasher.finish()).c_str());
  return 0;
}

// Runs a command and returns the first 64 characters it prints (a hex digest).
std::string run_for_digest(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  std::string out;
  // Only the first line is kept. With openssl's -r flag that line starts with the digest, so the
  // first 64 characters are the hex digest for both commands. If nothing is printed, out stays
  // empty and the digest comparison below fails.
  if (std::fgets(line, sizeof line, pipe) != nullptr) out = line;
  ::pclose(pipe);
  return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  // The "hash FILE" form is what the benchmark itself launches through argv[0], so this build pays
  // for a process and a file read just as openssl does.
  if (argc == 3 && std::string(argv[1]) == "hash") return hash_file(argv[2]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // The MiB count shifted by 20 gives bytes: the default 256 becomes 268435456.
  const std::size_t size = mib << 20;

  std::string data(size, '\0');
  // The fixed seed makes the data identical on every run. Each 64-bit draw fills 8 bytes, lowest
  // byte first. Because size is a whole number of MiB, no tail bytes stay zero.
  std::mt19937_64 generator(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    for (int b = 0; b < 8; ++b) data[i + b] = static_cast<char>(word >> (8 * b));
  }
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps concurrent runs from sharing a file.
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/sha256_bench." + std::to_string(::getpid());
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data.data(), 1, size, file) != size || std::fclose(file) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }

  std::printf("engine: %s\n", vss::sha256_extensions_available() ? "sha_extensions" : "portable");
  // The path is wrapped in single quotes for the shell that popen starts.
  const std::string ours_command = std::string(argv[0]) + " hash '" + path + "'";
  const std::string openssl_command = "openssl dgst -sha256 -r '" + path + "'";
  double best_memory = 1e9, best_ours = 1e9, best_openssl = 1e9;
  std::string memory_digest, ours_digest, openssl_digest;
  // Each measure keeps its fastest of five rounds; the digests compared afterwards are those from
  // the last round.
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    memory_digest = vss::hex_lower(vss::sha256(data));
    best_memory = std::min(best_memory, seconds_since(start));

    start = Clock::now();
    ours_digest = run_for_digest(ours_command);
    best_ours = std::min(best_ours, seconds_since(start));

    start = Clock::now();
    openssl_digest = run_for_digest(openssl_command);
    best_openssl = std::min(best_openssl, seconds_since(start));
  }
  std::remove(path.c_str());

  // Rates are in decimal MB: 256 MiB is 268.435456 MB, so a best time of 0.5 s prints 536.9 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("bytes: %zu (%zu MiB), best of 5 rounds\n", size, mib);
  std::printf("in memory, one call:        %8.1f MB/s\n", mb / best_memory);
  std::printf("this build, process + file: %8.1f MB/s\n", mb / best_ours);
  std::printf("openssl, process + file:    %8.1f MB/s\n", mb / best_openssl);
  // A ratio above 1 means this build beat openssl.
  std::printf("ratio this build / openssl: %.3f (process + file), %.3f (in memory vs openssl)\n",
              best_openssl / best_ours, best_openssl / best_memory);
  if (memory_digest != ours_digest || ours_digest != openssl_digest) {
    std::printf("DIGESTS DIFFER: memory %s, file %s, openssl %s\n", memory_digest.c_str(), ours_digest.c_str(),
                openssl_digest.c_str());
    return 1;
  }
  std::printf("digests agree: %s\n", ours_digest.c_str());
  return 0;
}
