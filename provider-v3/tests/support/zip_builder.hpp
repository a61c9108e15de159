// Builds stored ZIP archives in the one form bundles use, and offers byte
// patches so that each test can break exactly one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vss::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0100644;  // full st_mode; placed in the upper half of the attributes
};

// Local headers in entry order, then the central directory, then the end
// record; CRC-32 from zlib, so the reader's own CRC is checked independently.
[[nodiscard]] std::string build_zip(const std::vector<ZipEntry>& entries);

// Offsets of the parts of an archive built by build_zip.
[[nodiscard]] std::uint64_t end_record_offset(const std::string& zip);
[[nodiscard]] std::uint64_t central_entry_offset(const std::string& zip, std::size_t index);
[[nodiscard]] std::uint64_t local_header_offset(const std::string& zip, std::size_t index);

[[nodiscard]] std::uint16_t get_u16(const std::string& bytes, std::uint64_t offset);
[[nodiscard]] std::uint32_t get_u32(const std::string& bytes, std::uint64_t offset);
void put_u16(std::string& bytes, std::uint64_t offset, std::uint16_t value);
void put_u32(std::string& bytes, std::uint64_t offset, std::uint32_t value);

[[nodiscard]] std::uint32_t zlib_crc32(const std::string& bytes);

}  // namespace vss::testing
