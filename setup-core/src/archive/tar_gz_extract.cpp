/*
 * Reads a tar archive out of one verified gzip member, either writing its regular files and
 * directories beneath a destination or only listing them. Each 512-byte header is checksum-checked
 * and its magic, size and mode parsed. Pax headers are scanned for keys that would change names or
 * sizes, and a GNU long name is carried to the next entry. Each entry passes the path checks, the
 * entry limit and the byte budget before its content is touched. After the end block, the rest of
 * the member is drained so the gzip trailer is compared.
 */
#include "setup_core/archive/tar_gz_extract.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "archive/gzip_reader.hpp"
#include "archive/numbers.hpp"
#include "archive/refusal.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

using archive::kIntegrity;
using archive::kState;
using archive::refuse;
// This is the tar record size: a header is one block, and content is padded to a multiple of it.
constexpr std::size_t kBlock = 512;
// Content is copied, hashed or skipped through one buffer of this size, reused for every entry.
constexpr std::size_t kContentBuffer = 65536;
constexpr std::size_t kDrainBuffer = 8192;

// Fills up to n bytes; the count is short only where the stream ended.
IoResult<std::size_t> fill(archive::GzipReader& reader, char* buffer, std::size_t n) {
  // reader.read may return fewer bytes than asked, so it is repeated until n bytes are in or a
  // read returns 0 at the member's end.
  std::size_t filled = 0;
  while (filled < n) {
    auto got = reader.read(buffer + filled, n - filled);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

IoStatus skip_padding(archive::GzipReader& reader, std::size_t padding) {
  char discard[kBlock];
  // padding_of always gives less than 512, so the one-block discard array is large enough.
  auto got = fill(reader, discard, padding);
  if (!got) return std::unexpected(std::move(got.error()));
  // Running out inside the padding is reported as an unexpected end, like any short fixed-size
  // read.
  if (*got < padding) return io_failure(IoErrorKind::unexpected_eof, std::string(kFailedToFillWholeBuffer));
  return {};
}

// This is the count of bytes to the next 512 boundary: size 1000 gives 512 - 488 = 24, and size
// 1024 gives (512 - 0) % 512 = 0, so aligned content has no padding.
std::size_t padding_of(std::uint64_t size) { return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock); }

// The content of a pax or long-name header and its padding.
Result<std::string> read_metadata_content(archive::GzipReader& reader, std::uint64_t size) {
  // Held whole in memory: a stated size past the bound is refused before
  // anything is allocated for it.
  if (size > kTarLargestMetadataContent) {
    return refuse("tar metadata header of " + std::to_string(size) + " bytes exceeds the " +
                  std::to_string(kTarLargestMetadataContent) + " bytes this reader holds in memory");
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  auto got = fill(reader, content.data(), content.size());
  if (!got) return fail_with_io_cause(kIntegrity, "archive content could not be read", got.error());
  // The buffer was zero-filled to the stated size; a short fill is refused rather than returned
  // with its zero tail.
  if (*got < content.size()) return refuse("archive ended in the middle of an entry");
  if (auto padded = skip_padding(reader, padding_of(size)); !padded) {
    return fail_with_io_cause(kIntegrity, "archive padding could not be read", padded.error());
  }
  return content;
}

// Text of a zero-terminated header field.
std::string_view field_text(std::string_view field) { return field.substr(0, field.find('\0')); }

// The type flag as a quoted character, e.g. '2'.
std::string quoted_flag(char flag) {
  const auto byte = static_cast<unsigned char>(flag);
  std::string out = "'";
  switch (flag) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (byte < 0x20 || byte >= 0x7f) {
        char text[16];
        std::snprintf(text, sizeof text, "\\u{%x}", byte);
        out += text;
      } else {
        out += flag;
      }
  }
  out += '\'';
  return out;
}

// These keys would rename an entry, resize it, give it a link target or a file type, or make it
// sparse; every other key passes unread.
bool is_refused_pax_key(std::string_view key) {
  return key == "path" || key == "size" || key == "linkpath" || key == "SCHILY.filetype" ||
         key.starts_with("GNU.sparse.");
}

// Parses a decimal number with an optional leading '+' that fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before multiplying: value * 10 + digit fits only while value <=
    // (UINT64_MAX - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A non-owning view over one header at the ustar field offsets; the string it points to must
// outlive it and hold all 512 bytes.
struct TarHeaderView {
  std::string_view bytes;
  [[nodiscard]] std::string_view name() const { return bytes.substr(0, 100); }
  [[nodiscard]] std::string_view mode() const { return bytes.substr(100, 8); }
  [[nodiscard]] std::string_view size() const { return bytes.substr(124, 12); }
  [[nodiscard]] std::string_view checksum() const { return bytes.substr(148, 8); }
  [[nodiscard]] char type_flag() const { return bytes[156]; }
  [[nodiscard]] std::string_view magic() const { return bytes.substr(257, 6); }
  [[nodiscard]] std::string_view prefix() const { return bytes.substr(345, 155); }
  // POSIX ustar has "ustar" plus a NUL in the six magic bytes, while GNU tar has "ustar" plus a
  // space, so at most one of the two tests matches.
  [[nodiscard]] bool is_posix() const { return magic() == std::string_view("ustar\0", 6); }
  [[nodiscard]] bool is_gnu() const { return magic() == "ustar "; }
};

Result<std::string> header_name(const TarHeaderView& header) {
  const std::string_view name = field_text(header.name());
  if (!text::is_valid_utf8(name)) return refuse("tar name field is not valid UTF-8");
  // Only a POSIX header's prefix is joined, with a slash, in front of the name; under GNU magic
  // those bytes are ignored.
  if (header.is_posix()) {
    const std::string_view prefix = field_text(header.prefix());
    if (!text::is_valid_utf8(prefix)) return refuse("tar prefix field is not valid UTF-8");
    if (!prefix.empty()) return std::string(prefix) + "/" + std::string(name);
  }
  return std::string(name);
}

// Copies exactly size bytes of the entry into fd; returns the hex SHA-256 of
// what was written.
Result<std::string> copy_entry_content(archive::GzipReader& reader, int fd, std::uint64_t size,
                                       std::string& buffer) {
  std::uint64_t remaining = size;
  Sha256 hasher;
  while (remaining > 0) {
    // Each round asks for at most one buffer's worth: with 100000 bytes left and a 65536-byte
    // buffer, it asks for 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto got = fill(reader, buffer.data(), want);
    if (!got) return fail_with_io_cause(kIntegrity, "archive content could not be read", got.error());
    if (*got > 0) {
      // Whatever arrived is written and hashed before a short count is judged, so an entry cut off
      // mid-way still leaves its partial bytes in the file.
      if (auto put = os::write_all(fd, std::string_view(buffer.data(), *got)); !put) {
        return fail_with_io_cause(kState, "archive content could not be written", io_error_from_os(put.error()));
      }
      hasher.update(buffer.data(), *got);
    }
    if (*got < want) return refuse("archive ended in the middle of an entry");
    remaining -= *got;
  }
  return hex_lower(hasher.finish());
}

// Returns the hex SHA-256 of the content written.
// `buffer` is the content buffer, reused from entry to entry.
Result<std::string> write_file_entry(archive::GzipReader& reader, DestinationDirectories& directories,
                                     const std::string& name, std::uint64_t size, std::uint32_t mode,
                                     std::string& buffer) {
  // The order is fixed: create the file, copy exactly size bytes, skip the padding so the reader
  // stands at the next header, and only then set the mode.
  auto file = directories.create_file(name);
  if (!file) return fail_with_io_cause(kState, "archive file could not be created", file.error());
  auto copied = copy_entry_content(reader, file->get(), size, buffer);
  if (!copied) return copied;
  if (auto padded = skip_padding(reader, padding_of(size)); !padded) {
    return fail_with_io_cause(kIntegrity, "archive padding could not be read", padded.error());
  }
  if (auto moded = set_extracted_file_mode(file->get(), mode); !moded) return std::unexpected(std::move(moded.error()));
  return copied;
}

// Reads past exactly size bytes of the entry and its padding, writing
// nothing.
Status skip_file_entry(archive::GzipReader& reader, std::uint64_t size, std::string& buffer) {
  std::uint64_t remaining = size;
  // These are the same reads as in copy_entry_content without writing or hashing, so listing walks
  // the stream exactly as extraction does.
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto got = fill(reader, buffer.data(), want);
    if (!got) return fail_with_io_cause(kIntegrity, "archive content could not be read", got.error());
    if (*got < want) return refuse("archive ended in the middle of an entry");
    remaining -= *got;
  }
  if (auto padded = skip_padding(reader, padding_of(size)); !padded) {
    return fail_with_io_cause(kIntegrity, "archive padding could not be read", padded.error());
  }
  return {};
}

// Where the entries go: written beneath `destination`, or only listed.
enum class Pass : std::uint8_t { extract, list };

Result<std::vector<ExtractedEntry>> read_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget, int destination, Pass pass);

}  // namespace

// A field that is empty or starts with NUL or space counts as 0. Otherwise the digits run to the
// first NUL or space, whichever find is smaller, after an optional '+': "0000644\0" gives 420. Any
// non-octal character, or a value that would pass 64 bits, is refused.
Result<std::uint64_t> parse_tar_octal(std::string_view field, std::string_view field_name) {
  if (field.empty() || field.front() == '\0' || field.front() == ' ') return 0;
  const std::string_view taken = field.substr(0, std::min(field.find('\0'), field.find(' ')));
  // The UTF-8 check comes first so that the text quoted in the later message is valid.
  if (!text::is_valid_utf8(taken)) return refuse("tar " + std::string(field_name) + " field is not ASCII octal");
  std::string_view digits = taken;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool valid = !digits.empty();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!valid) break;
    // Above UINT64_MAX >> 3, one more octal digit would shift bits out of the top.
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) {
      valid = false;
      break;
    }
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  if (!valid) {
    return refuse("tar " + std::string(field_name) + " field " + text::quote_text(taken) + " is not octal");
  }
  return value;
}

Status check_tar_checksum(std::string_view header) {
  // The checksum's own eight bytes count as spaces. The header matches if the stated value equals
  // the sum of its bytes read as unsigned, or, when the value is not negative as a signed 64-bit
  // number, the sum read as signed.
  auto stated = parse_tar_octal(header.substr(148, 8), "checksum");
  if (!stated) return std::unexpected(std::move(stated.error()));
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (*stated == unsigned_sum) return {};
  const auto as_signed = static_cast<std::int64_t>(*stated);
  if (as_signed >= 0 && as_signed == signed_sum) return {};
  // Only the unsigned sum appears in the message.
  return refuse("tar header checksum mismatch: stated " + std::to_string(*stated) + ", computed " +
                std::to_string(unsigned_sum));
}

std::string tar_entry_type_name(char type_flag) {
  std::string_view name;
  switch (type_flag) {
    case '1': name = "a hard link"; break;
    case '2': name = "a symbolic link"; break;
    case '3': name = "a character device"; break;
    case '4': name = "a block device"; break;
    case '6': name = "a FIFO"; break;
    case '7': name = "a contiguous file"; break;
    case 'K': name = "a GNU long link name"; break;
    default: name = "an entry type outside the format this reader accepts"; break;
  }
  // Every flag reaching this function is refused; the message names the type when it is a known
  // one and quotes the raw flag either way.
  return "refusing " + std::string(name) + " (type flag " + quoted_flag(type_flag) +
         "): extraction here writes regular files and directories and nothing else, so that no entry can redirect a "
         "later write outside the destination";
}

// Each record is "length key=value", where length counts the whole record including its own
// digits: "12 path=abc\n" is 2 + 1 + 8 + 1 = 12 bytes. Only the keys are returned, converted
// lossily to UTF-8; values are never looked at.
Result<std::vector<std::string>> parse_pax_records(std::string_view content) {
  std::vector<std::string> keys;
  std::size_t position = 0;
  while (position < content.size()) {
    const std::string_view rest = content.substr(position);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return refuse("a pax record has no length field");
    const std::string_view length_text = rest.substr(0, space);
    if (!text::is_valid_utf8(length_text)) return refuse("a pax record length is not text");
    const auto length = parse_decimal(length_text);
    if (!length) return refuse("a pax record length " + text::quote_text(length_text) + " is not a number");
    // The length must cover more than the digits and the space, and must not run past the content,
    // so position always advances and stays in range.
    if (*length <= space + 1 || *length > rest.size()) {
      return refuse("a pax record claims " + std::to_string(*length) + " bytes, which does not fit what remains");
    }
    const std::string_view record = rest.substr(0, static_cast<std::size_t>(*length));
    // The key runs from after the space to the first '=' inside this record, and it may be empty.
    const std::size_t equals = record.find('=', space + 1);
    if (equals == std::string_view::npos) return refuse("a pax record has no key");
    keys.push_back(lossy_utf8(record.substr(space + 1, equals - space - 1)));
    position += static_cast<std::size_t>(*length);
  }
  return keys;
}

Result<std::vector<ExtractedEntry>> extract_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                   std::uint64_t budget, int destination) {
  return read_tar_gz(artifact, destination_path, budget, destination, Pass::extract);
}

Result<std::vector<ExtractedEntry>> list_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget) {
  // The list pass creates nothing, so it passes -1 as its descriptor.
  return read_tar_gz(artifact, destination_path, budget, -1, Pass::list);
}

namespace {

Result<std::vector<ExtractedEntry>> read_tar_gz(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget, int destination, Pass pass) {
  // The gzip header is consumed first so that the reader, and with it the read-ahead pipeline,
  // starts at the first DEFLATE byte.
  if (auto header = archive::read_gzip_header(artifact); !header) return std::unexpected(std::move(header.error()));
  archive::GzipReader reader(artifact);
  DestinationDirectories directories(destination);
  std::vector<ExtractedEntry> entries;
  std::uint64_t total = 0;
  std::optional<std::string> long_name;
  std::string block(kBlock, '\0');
  std::string content_buffer(kContentBuffer, '\0');
  for (;;) {
    auto got = fill(reader, block.data(), kBlock);
    if (!got) return fail_with_io_cause(kIntegrity, "archive header could not be read", got.error());
    // A read of 0 at a header boundary ends the archive even without an end block, while fewer
    // than 512 bytes is refused.
    if (*got == 0) break;
    if (*got < kBlock) return refuse("archive ended in the middle of a header");
    // The first all-zero block ends the entries; any zero blocks after it are left for the drain
    // below.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
    // The checksum is checked before any field of the header is trusted.
    if (auto sum = check_tar_checksum(block); !sum) return std::unexpected(std::move(sum.error()));
    const TarHeaderView header{block};
    if (!header.is_posix() && !header.is_gnu()) {
      return refuse("tar magic " + text::quote_text(lossy_utf8(header.magic())) +
                    " is neither POSIX ustar nor GNU tar");
    }
    auto size = parse_tar_octal(header.size(), "size");
    if (!size) return std::unexpected(std::move(size.error()));
    auto mode = parse_tar_octal(header.mode(), "mode");
    if (!mode) return std::unexpected(std::move(mode.error()));
    const char flag = header.type_flag();

    // Per-entry (x) and global (g) pax headers are read and scanned the same way; when no refused
    // key appears, they change nothing.
    if (flag == 'x' || flag == 'g') {
      auto content = read_metadata_content(reader, *size);
      if (!content) return std::unexpected(std::move(content.error()));
      auto keys = parse_pax_records(*content);
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (const std::string& key : *keys) {
        if (is_refused_pax_key(key)) {
          return refuse("refusing a pax extended header carrying " + text::quote_text(key) +
                        ": it would change what this reader writes or where, and extraction here acts only on the "
                        "header fields it can see");
        }
      }
      continue;
    }
    if (flag == 'L') {
      // A long name is accepted only under GNU magic.
      if (!header.is_gnu()) return refuse("a GNU long-name header appeared in a POSIX ustar archive");
      auto content = read_metadata_content(reader, *size);
      if (!content) return std::unexpected(std::move(content.error()));
      if (!text::is_valid_utf8(*content)) return refuse("a GNU long name is not valid UTF-8");
      while (content->ends_with('\0')) content->pop_back();
      // Trailing NULs are stripped, and the name waits for the next entry header; a second L
      // before that entry replaces the first.
      long_name = std::move(*content);
      continue;
    }
    // Only regular files ('\0' or '0') and directories ('5') go further.
    if (flag != '\0' && flag != '0' && flag != '5') return refuse(tar_entry_type_name(flag));

    // A mode that does not fit in 32 bits is recorded as 0644.
    const std::uint32_t recorded_mode = *mode <= UINT32_MAX ? static_cast<std::uint32_t>(*mode) : 0644;
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      auto from_header = header_name(header);
      if (!from_header) return std::unexpected(std::move(from_header.error()));
      name = std::move(*from_header);
    }
    // A trailing slash marks a directory too. All trailing slashes are stripped before the path
    // check, so "a/b//" is checked as "a/b".
    const bool is_directory = flag == '5' || name.ends_with('/');
    while (name.ends_with('/')) name.pop_back();
    auto checked = check_entry_path(name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    name = std::move(*checked);
    // A directory stating content would leave bytes that the loop never reads, so it is refused.
    if (is_directory && *size != 0) {
      return refuse("directory " + name + " carries " + std::to_string(*size) + " bytes");
    }
    // This is checked before the push, so no more than kTarMaxEntries entries are ever collected.
    if (entries.size() >= kTarMaxEntries) {
      return refuse("archive holds more than the " + std::to_string(kTarMaxEntries) +
                    " entries this extraction allows");
    }
    // Stated sizes add up without wrapping and are compared with the budget before any content is
    // read.
    total = archive::saturating_add(total, *size);
    if (total > budget) {
      return refuse("archive inflates past the " + std::to_string(budget) + " bytes this extraction allows");
    }
    if (auto inside = check_inside_destination(destination_path, join_path(destination_path, name)); !inside) {
      return std::unexpected(std::move(inside.error()));
    }
    std::string content_sha256;
    // Listing reads past file content; directories have none to skip.
    if (pass == Pass::list) {
      if (!is_directory) {
        if (auto skipped = skip_file_entry(reader, *size, content_buffer); !skipped) {
          return std::unexpected(std::move(skipped.error()));
        }
      }
    } else if (is_directory) {
      auto directory = open_destination_directory(destination, name);
      if (!directory) return fail_with_io_cause(kState, "archive directory could not be created", directory.error());
    } else {
      auto written = write_file_entry(reader, directories, name, *size, recorded_mode, content_buffer);
      if (!written) return std::unexpected(std::move(written.error()));
      content_sha256 = std::move(*written);
    }
    // Directories are recorded with size 0, and content_sha256 stays empty for them and for every
    // listed entry.
    entries.push_back(ExtractedEntry{std::move(name), is_directory ? 0 : *size, recorded_mode, is_directory,
                                     std::move(content_sha256)});
  }

  // The rest of the member is read so that the stream's end and its trailer
  // are always checked.
  std::string drain(kDrainBuffer, '\0');
  // Reading until the reader reports 0 makes it compare the gzip trailer; any bytes still before
  // the stream's end, such as further zero blocks, are discarded.
  for (;;) {
    auto more = reader.read(drain.data(), drain.size());
    if (!more) return fail_with_io_cause(kIntegrity, "archive did not end cleanly", more.error());
    if (*more == 0) break;
  }
  return entries;
}

}  // namespace
}  // namespace vss
