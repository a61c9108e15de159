/*
 * Writes stored (uncompressed) ZIP archives byte by byte and reads fixed offsets back so tests can
 * patch single fields. All integers are little-endian; put_* overwrite bytes in place and append_*
 * grow the string. build_zip lays out local headers with their data, then the central directory,
 * then a 22-byte end record with no comment. The offset helpers rely on that exact layout: they
 * find the end record from the archive's tail and walk central entries assuming no extra field or
 * comment.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

namespace vss::testing {

// REQUIRES: offset + 2 <= bytes.size(), since operator[] is unchecked. Bytes 0x50 0x4B read as
// 0x4B50.
std::uint16_t get_u16(const std::string& bytes, std::uint64_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

std::uint32_t get_u32(const std::string& bytes, std::uint64_t offset) {
  return get_u16(bytes, offset) | (static_cast<std::uint32_t>(get_u16(bytes, offset + 2)) << 16);
}

void put_u16(std::string& bytes, std::uint64_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
  put_u16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t zlib_crc32(const std::string& bytes) {
  // A starting value of 0 gives a fresh CRC-32 rather than continuing an earlier one.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

namespace {

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, std::uint32_t value) {
  append_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append_u16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const ZipEntry& e : entries) {
    // Each local header's start is kept for the central entry's offset field written below.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    append_u32(out, 0x04034b50);
    append_u16(out, 10);      // version needed
    append_u16(out, 0);       // flags
    append_u16(out, 0);       // stored
    append_u16(out, 0);       // 00:00:00
    append_u16(out, 0x0021);  // 1980-01-01
    append_u32(out, zlib_crc32(e.data));
    // Compressed and uncompressed sizes are equal because entries are stored.
    append_u32(out, static_cast<std::uint32_t>(e.data.size()));
    append_u32(out, static_cast<std::uint32_t>(e.data.size()));
    append_u16(out, static_cast<std::uint16_t>(e.name.size()));
    append_u16(out, 0);
    out += e.name;
    out += e.data;
  }
  const auto central = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    append_u32(out, 0x02014b50);
    append_u16(out, 0x031E);  // Unix, 3.0
    append_u16(out, 10);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0x0021);
    append_u32(out, zlib_crc32(e.data));
    append_u32(out, static_cast<std::uint32_t>(e.data.size()));
    append_u32(out, static_cast<std::uint32_t>(e.data.size()));
    append_u16(out, static_cast<std::uint16_t>(e.name.size()));
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0);
    // External attributes carry the mode in the upper 16 bits: 0100644 (0x81A4) becomes
    // 0x81A40000.
    append_u32(out, e.unix_mode << 16);
    append_u32(out, offsets[i]);
    out += e.name;
  }
  const auto central_size = static_cast<std::uint32_t>(out.size() - central);
  append_u32(out, 0x06054b50);
  // Disk numbers are zero; the two counts that follow are entries on this disk and in total.
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, static_cast<std::uint16_t>(entries.size()));
  append_u16(out, static_cast<std::uint16_t>(entries.size()));
  append_u32(out, central_size);
  append_u32(out, central);
  // A zero comment length keeps the end record exactly 22 bytes, which end_record_offset depends
  // on.
  append_u16(out, 0);
  return out;
}

std::uint64_t end_record_offset(const std::string& zip) { return zip.size() - 22; }

std::uint64_t central_entry_offset(const std::string& zip, std::size_t index) {
  // Offset 16 of the end record holds where the central directory starts.
  std::uint64_t at = get_u32(zip, end_record_offset(zip) + 16);
  // Each central entry is 46 fixed bytes plus its name length at offset 28; with entry 0 named
  // "a.txt", index 1 is at central + 51.
  for (std::size_t i = 0; i < index; ++i) at += 46 + get_u16(zip, at + 28);
  return at;
}

std::uint64_t local_header_offset(const std::string& zip, std::size_t index) {
  // Offset 42 of a central entry holds its local header's offset.
  return get_u32(zip, central_entry_offset(zip, index) + 42);
}

}  // namespace vss::testing
