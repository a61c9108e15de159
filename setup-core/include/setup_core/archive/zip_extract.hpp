// Extraction of a single-disk ZIP artifact (stored and DEFLATE entries, no
// Zip64, encryption or data descriptors) into a destination directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/archive/destination.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss {

inline constexpr std::uint64_t kZipTailSearch = 65557;           // largest comment and the end record
inline constexpr std::uint64_t kZipLargestCentralDirectory = 16777216;  // 16 MiB

// Reads one entry's data from the artifact's current position and stops
// after its compressed size; also carries the size the entry states, past
// which nothing of it is written.
class ZipEntryReader {
 public:
  ZipEntryReader(VerifiedArtifact& artifact, std::string_view name, std::uint64_t compressed_size,
                 std::uint64_t stated_size)
      : artifact_(artifact), name_(name), remaining_(compressed_size), stated_size_(stated_size) {}
  // Up to n bytes of the entry; 0 once its compressed size is used up or the
  // artifact ends.
  [[nodiscard]] IoResult<std::size_t> read(char* buffer, std::size_t n);
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }
  [[nodiscard]] std::uint64_t stated_size() const { return stated_size_; }
  [[nodiscard]] std::string_view name() const { return name_; }

 private:
  VerifiedArtifact& artifact_;
  std::string_view name_;
  std::uint64_t remaining_;
  std::uint64_t stated_size_;
};

struct ZipEntryOutput {
  std::uint32_t crc32 = 0;
  std::uint64_t written = 0;
  std::string sha256;  // lowercase hex of the bytes written
};

// Writes the entries in central directory order; the stated sizes together
// must fit budget before anything is created. The caller has rewound the
// artifact. Entries written before a failure stay.
[[nodiscard]] Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifact& artifact,
                                                              std::string_view destination_path, std::uint64_t budget,
                                                              int destination);

// The entries extract_zip would write, from the central directory alone,
// writing nothing: files carry no digest.
[[nodiscard]] Result<std::vector<ExtractedEntry>> list_zip(VerifiedArtifact& artifact, std::string_view destination_path,
                                                           std::uint64_t budget);

// Both stop before writing past the stated size: "{} is {} bytes and the
// archive states {}" with the bytes produced so far.
[[nodiscard]] Result<ZipEntryOutput> copy_zip_stored(ZipEntryReader& reader, int fd);
[[nodiscard]] Result<ZipEntryOutput> inflate_zip_entry(ZipEntryReader& reader, int fd);

}  // namespace vss
