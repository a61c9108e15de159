// FIPS 180-4 SHA-256: one-shot and incremental. The block function runs on
// the processor's SHA extensions when present (checked once per process),
// else on the portable implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vss {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  [[nodiscard]] Sha256Digest finish();
  // The same bytes into two hashers, as two update() calls would; when both
  // stand at a block boundary the whole blocks cost little more than one.
  static void update_both(Sha256& first, Sha256& second, const void* data, std::size_t size);

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// Which block function hashes; exposed so tests can drive both paths.
enum class Sha256Engine : std::uint8_t { portable, sha_extensions };
[[nodiscard]] bool sha256_extensions_available();
// Forces an engine for the process (tests only). Returns false when the
// processor lacks the asked one.
bool sha256_force_engine(Sha256Engine engine);

// Lowercase hexadecimal of the 32 bytes.
[[nodiscard]] std::string hex_lower(const Sha256Digest& digest);

}  // namespace vss
