/*
 * Extracts or lists a zip archive read through a VerifiedArtifact. Both public entry points first
 * parse the end-of-central-directory record and the central directory into CentralRecords. That
 * parse refuses Zip64, multi-disk, encrypted and data-descriptor entries, and checks the sum of
 * stated sizes against a byte budget. Extraction then checks each name against the destination and
 * creates directories. For each file it seeks past the local header, streams the data through the
 * stored or deflate path, and compares the CRC-32 and length with the directory's values. Each
 * file is hashed with SHA-256 as it is written, and its hex digest is returned with the entry.
 */
#include "setup_core/archive/zip_extract.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/numbers.hpp"
#include "archive/raw_inflate.hpp"
#include "archive/refusal.hpp"
#include "setup_core/digest/crc32.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

using archive::le16;
using archive::le32;
using archive::saturating_add;
using archive::crc32_text;

using archive::kIntegrity;
using archive::kState;
using archive::refuse;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kInflateOutput = 262144;

// One central-directory entry after validation: its name has trailing slashes stripped and has
// passed check_entry_path, and its 32-bit sizes and offset are widened to 64 bits.
struct CentralRecord {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  bool is_directory = false;
};

// Finds the end record in the archive's tail, reads the whole central directory in one piece, and
// parses entries until the first malformed or unsupported one. Finally it rejects the archive if
// the stated uncompressed sizes add up to more than budget.
Result<std::vector<CentralRecord>> read_central_directory(VerifiedArtifact& artifact, std::uint64_t budget) {
  const std::uint64_t length = artifact.verified_length;
  const std::uint64_t tail_size = std::min(length, kZipTailSearch);
  std::string tail(static_cast<std::size_t>(tail_size), '\0');
  seek_verified_artifact(artifact, length - tail_size);
  if (auto read = read_exact_verified(artifact, tail.data(), tail.size()); !read) {
    return fail_with_io_cause(kIntegrity, "zip tail could not be read", read.error());
  }
  const std::size_t t = tail.size();
  std::optional<std::size_t> match;
  if (length > kEndRecordSize) {
    // Scans backward from the last offset where a full 22-byte record fits, so the signature
    // nearest the end wins; with t = 100 the first position tried is 78.
    for (std::size_t at = t - kEndRecordSize + 1; at-- > 0;) {
      if (le32(tail, at) == kEndSignature) {
        match = at;
        break;
      }
    }
  } else if (t >= 4 && le32(tail, 0) == kEndSignature) {
    match = 0;
  }
  if (!match) return refuse("not a zip archive: no end-of-central-directory record");
  const std::string_view end = std::string_view(tail).substr(*match);
  // The fields read next end at offset 20, since the directory offset occupies bytes 16 to 19.
  if (end.size() < 20) return refuse("zip record ends inside a field");
  const std::uint16_t this_disk = le16(end, 4);
  const std::uint16_t directory_disk = le16(end, 6);
  const std::uint16_t count = le16(end, 10);
  const std::uint32_t directory_size = le32(end, 12);
  const std::uint32_t directory_offset = le32(end, 16);
  if (directory_offset == 0xFFFFFFFFu || count == 0xFFFF) {
    return refuse("zip uses the Zip64 format, which this reader does not accept");
  }
  if (this_disk != 0 || directory_disk != 0) return refuse("zip spans multiple disks");
  if (directory_size > kZipLargestCentralDirectory) return refuse("zip central directory is implausibly large");

  std::string directory(directory_size, '\0');
  seek_verified_artifact(artifact, directory_offset);
  if (auto read = read_exact_verified(artifact, directory.data(), directory.size()); !read) {
    return fail_with_io_cause(kIntegrity, "zip central directory could not be read", read.error());
  }

  std::vector<CentralRecord> records;
  records.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each step adds at most 46 + 3 × 65535 bytes, so offset cannot overflow, and the checks below
    // are measured against the r bytes still left.
    if (offset > directory.size()) return refuse("zip central directory ends early");
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t r = directory.size() - at;
    const std::string_view header = std::string_view(directory).substr(at);
    // Each threshold is the end of the field about to be read: 4 bytes for the signature, 10 for
    // the flags at 8, 34 for the comment length at 32.
    if (r <= 3 || le32(header, 0) != kCentralSignature) return refuse("zip central directory header is malformed");
    if (r <= 9) return refuse("zip record ends inside a field");
    const std::uint16_t flags = le16(header, 8);
    if ((flags & 0x1) != 0) return refuse("zip entry is encrypted");
    if ((flags & 0x8) != 0) return refuse("zip entry carries a data descriptor, whose sizes this reader will not trust");
    if (r <= 33) return refuse("zip record ends inside a field");
    const std::size_t name_length = le16(header, 28);
    const std::size_t extra_length = le16(header, 30);
    const std::size_t comment_length = le16(header, 32);
    // Besides bounding the name, this guarantees r >= 46, so every fixed field read below, up to
    // the local header offset at 42, lies inside the directory.
    if (kCentralHeaderSize + name_length > r) return refuse("zip entry name is truncated");
    const std::string_view raw_name = header.substr(kCentralHeaderSize, name_length);
    if (!text::is_valid_utf8(raw_name)) return refuse("zip entry name is not valid UTF-8");
    CentralRecord record;
    record.method = le16(header, 10);
    record.crc32 = le32(header, 16);
    const std::uint32_t compressed = le32(header, 20);
    const std::uint32_t uncompressed = le32(header, 24);
    const std::uint32_t local = le32(header, 42);
    if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu || local == 0xFFFFFFFFu) {
      return refuse("zip entry uses a Zip64 extended field, which this reader does not accept");
    }
    record.compressed_size = compressed;
    record.uncompressed_size = uncompressed;
    record.local_header_offset = local;
    std::string_view name = raw_name;
    // A trailing slash marks a directory; all trailing slashes are dropped before the path check,
    // so "docs//" is checked and stored as "docs".
    record.is_directory = name.ends_with('/');
    while (name.ends_with('/')) name.remove_suffix(1);
    auto checked = check_entry_path(name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    record.name = std::move(*checked);
    records.push_back(std::move(record));
    // Extra and comment lengths are taken as given here; if they overrun, the next iteration's
    // bounds checks refuse.
    offset += kCentralHeaderSize + name_length + extra_length + comment_length;
  }

  // Saturating addition keeps a huge total from wrapping below the budget. This bounds stated
  // sizes only; write_entry_bytes holds each entry to its stated size while writing.
  std::uint64_t total = 0;
  for (const CentralRecord& record : records) total = saturating_add(total, record.uncompressed_size);
  if (total > budget) {
    return refuse("archive inflates past the " + std::to_string(budget) + " bytes this extraction allows");
  }
  return records;
}

// Creates and fills one file entry; the descriptor is closed on return.
// Returns the hex SHA-256 of the content written.
Result<std::string> write_file_entry(VerifiedArtifact& artifact, const CentralRecord& record,
                                     DestinationDirectories& directories) {
  auto file = directories.create_file(record.name);
  if (!file) return fail_with_io_cause(kState, "archive file could not be created", file.error());
  std::string local(kLocalHeaderSize, '\0');
  seek_verified_artifact(artifact, record.local_header_offset);
  if (auto read = read_exact_verified(artifact, local.data(), local.size()); !read) {
    return fail_with_io_cause(kIntegrity, "zip local header could not be read", read.error());
  }
  if (le32(local, 0) != kLocalSignature) return refuse(record.name + " does not start with a local file header");
  // Data begins after the local header's own name and extra fields, whose lengths at offsets 26
  // and 28 can differ from the central directory's.
  seek_verified_artifact(artifact, record.local_header_offset + kLocalHeaderSize + le16(local, 26) + le16(local, 28));
  ZipEntryReader reader(artifact, record.name, record.compressed_size, record.uncompressed_size);
  Result<ZipEntryOutput> output;
  if (record.method == 0) {
    output = copy_zip_stored(reader, file->get());
  } else if (record.method == 8) {
    output = inflate_zip_entry(reader, file->get());
  } else {
    return refuse(record.name + " uses zip compression method " + std::to_string(record.method) +
                  ", and this reader accepts only stored and deflate");
  }
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->crc32 != record.crc32) {
    return refuse(record.name + " fails its CRC-32: the archive states " + crc32_text(record.crc32) +
                  " and the bytes give " + crc32_text(output->crc32));
  }
  // Longer output was already refused during writing, so this catches entries that came out
  // shorter than stated.
  if (output->written != record.uncompressed_size) {
    return refuse(record.name + " is " + std::to_string(output->written) + " bytes and the archive states " +
                  std::to_string(record.uncompressed_size));
  }
  if (auto moded = set_extracted_file_mode(file->get(), 0644); !moded) return std::unexpected(std::move(moded.error()));
  return std::move(output->sha256);
}

// Writes the next bytes of the entry unless they would take it past its
// stated size, so that a small stated size bounds what reaches the disk.
Status write_entry_bytes(const ZipEntryReader& reader, std::uint64_t written_before, int fd, const char* data,
                         std::size_t size) {
  // With stated size 100, 90 bytes already written and a 20-byte block, the total of 110 is
  // refused and none of those 20 bytes are written.
  const std::uint64_t total = saturating_add(written_before, size);
  if (total > reader.stated_size()) {
    return refuse(std::string(reader.name()) + " is " + std::to_string(total) + " bytes and the archive states " +
                  std::to_string(reader.stated_size()));
  }
  if (auto put = os::write_all(fd, std::string_view(data, size)); !put) {
    return fail_with_io_cause(kState, "zip entry could not be written", io_error_from_os(put.error()));
  }
  return {};
}

}  // namespace

// Clamps each request to remaining_ so reads never pass the entry's compressed bytes; remaining_
// falls only by what was actually read.
IoResult<std::size_t> ZipEntryReader::read(char* buffer, std::size_t n) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
  auto got = read_verified_block(artifact_, buffer, wanted);
  if (got) remaining_ -= *got;
  return got;
}

// Each chunk updates the CRC and goes through write_entry_bytes before it feeds the SHA-256 and
// the written count, so the digest covers exactly the bytes that reached fd.
Result<ZipEntryOutput> copy_zip_stored(ZipEntryReader& reader, int fd) {
  std::string buffer(kChunk, '\0');
  Crc32 crc;
  Sha256 hasher;
  ZipEntryOutput output;
  while (reader.remaining() > 0) {
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got) return fail_with_io_cause(kIntegrity, "zip entry could not be read", got.error());
    if (*got == 0) break;  // the size comparison of the caller reports the short entry
    crc.update(std::string_view(buffer.data(), *got));
    if (auto put = write_entry_bytes(reader, output.written, fd, buffer.data(), *got); !put) {
      return std::unexpected(std::move(put.error()));
    }
    hasher.update(buffer.data(), *got);
    output.written = saturating_add(output.written, *got);
  }
  output.crc32 = crc.value();
  output.sha256 = hex_lower(hasher.finish());
  return output;
}

Result<ZipEntryOutput> inflate_zip_entry(ZipEntryReader& reader, int fd) {
  archive::RawInflater inflater;
  std::string input(kChunk, '\0');
  std::string out(kInflateOutput, '\0');
  std::size_t chunk_size = 0;
  std::size_t chunk_used = 0;
  bool refilled = false;
  Crc32 crc;
  Sha256 hasher;
  ZipEntryOutput output;
  for (;;) {
    // refilled forces the first read; after that, input is refilled only when the current chunk is
    // fully consumed. Once remaining() is 0 the chunk stays empty, yet the inflater is still
    // stepped so it can flush output it holds.
    if (!refilled || chunk_used == chunk_size) {
      refilled = true;
      chunk_size = 0;
      chunk_used = 0;
      if (reader.remaining() > 0) {
        auto got = reader.read(input.data(), input.size());
        if (!got) return fail_with_io_cause(kIntegrity, "zip entry could not be read", got.error());
        chunk_size = *got;
      }
    }
    const archive::InflateStep step =
        inflater.step(input.data() + chunk_used, chunk_size - chunk_used, out.data(), out.size());
    chunk_used += step.consumed;
    if (step.produced > 0) {
      crc.update(std::string_view(out.data(), step.produced));
      if (auto put = write_entry_bytes(reader, output.written, fd, out.data(), step.produced); !put) {
        return std::unexpected(std::move(put.error()));
      }
      hasher.update(out.data(), step.produced);
      output.written = saturating_add(output.written, step.produced);
    }
    const bool chunk_empty = chunk_size == 0;
    if (step.status == archive::InflateStep::Status::error) {
      // Z_BUF_ERROR with no input left means the stream wanted more bytes than the entry holds, so
      // it is reported as truncation rather than as malformed data.
      if (chunk_empty && step.code == Z_BUF_ERROR) return refuse("zip entry ended before its DEFLATE stream did");
      return refuse("zip entry's DEFLATE stream is malformed: " + std::string(archive::inflate_error_name(step.code)));
    }
    if (step.status == archive::InflateStep::Status::stream_end) break;
    // No output and no input left means no later step can progress; refusing here keeps a
    // truncated stream from looping forever.
    if (step.produced == 0 && chunk_empty) return refuse("zip entry ended before its DEFLATE stream did");
  }
  output.crc32 = crc.value();
  output.sha256 = hex_lower(hasher.finish());
  return output;
}

// Handles records in directory order. Each joined path is checked against destination_path before
// anything is created for it, and the first failure ends extraction with that error.
Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget, int destination) {
  auto records = read_central_directory(artifact, budget);
  if (!records) return std::unexpected(std::move(records.error()));
  DestinationDirectories directories(destination);
  std::vector<ExtractedEntry> entries;
  entries.reserve(records->size());
  for (const CentralRecord& record : *records) {
    if (auto inside = check_inside_destination(destination_path, join_path(destination_path, record.name)); !inside) {
      return std::unexpected(std::move(inside.error()));
    }
    if (record.is_directory) {
      auto directory = open_destination_directory(destination, record.name);
      if (!directory) return fail_with_io_cause(kState, "archive directory could not be created", directory.error());
      entries.push_back(ExtractedEntry{record.name, 0, 0755, true, {}});
      continue;
    }
    auto written = write_file_entry(artifact, record, directories);
    if (!written) return std::unexpected(std::move(written.error()));
    // The reported size is the stated one, which write_file_entry's length check has confirmed.
    entries.push_back(ExtractedEntry{record.name, record.uncompressed_size, 0644, false, std::move(*written)});
  }
  return entries;
}

// Runs the same parsing, budget and destination checks as extract_zip without reading entry data
// or creating anything; every digest is empty.
Result<std::vector<ExtractedEntry>> list_zip(VerifiedArtifact& artifact, std::string_view destination_path,
                                             std::uint64_t budget) {
  auto records = read_central_directory(artifact, budget);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ExtractedEntry> entries;
  entries.reserve(records->size());
  for (const CentralRecord& record : *records) {
    if (auto inside = check_inside_destination(destination_path, join_path(destination_path, record.name)); !inside) {
      return std::unexpected(std::move(inside.error()));
    }
    entries.push_back(ExtractedEntry{record.name, record.is_directory ? 0 : record.uncompressed_size,
                                     record.is_directory ? 0755U : 0644U, record.is_directory, {}});
  }
  return entries;
}

}  // namespace vss
