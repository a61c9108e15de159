/*
 * Reads the members of a stored ZIP artifact that must follow a narrow, reproducible layout.
 * read_zip_directory takes the end record from the last 22 bytes and walks each central directory
 * entry, following it to its local header through read_local_member and checking its CRC. It
 * returns members whose data are views into the artifact, so the artifact must outlive them.
 * Flags, compression, extra fields, comments, an unpinned timestamp or several disks are refused,
 * not tolerated. check_required_members then checks the names and order of the leading members and
 * rejects duplicate names.
 */
#include "provider_v3/bundle/zip_reader.hpp"

#include <algorithm>
#include <set>

#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"
#include "setup_core/digest/crc32.hpp"

namespace vss::bundle {
namespace {

constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint64_t end_record_size = 22;
constexpr std::uint64_t central_header_size = 46;
constexpr std::uint64_t local_header_size = 30;
constexpr std::uint16_t pinned_date = 0x0021;  // 1980-01-01
constexpr std::uint8_t unix_creator = 3;

// Every layout failure in this file reports unsupported_bundle_format; only a CRC mismatch and a
// duplicate name use other codes.
std::unexpected<ProviderError> malformed(std::string message) {
  return refusal(ProviderErrorCode::unsupported_bundle_format, std::move(message));
}

std::unexpected<ProviderError> truncated() { return malformed("the artifact is truncated"); }

std::unexpected<ProviderError> malformed_entry(std::uint32_t index) {
  return malformed("central directory entry " + std::to_string(index) + " is malformed");
}

// The name bytes at offset, checked for bounds and UTF-8; a view into the
// artifact.
ProviderResult<std::string_view> name_at(std::string_view artifact, std::uint64_t offset, std::uint64_t length) {
  // The offset comes from a 32-bit field plus a header size, and the length comes from a 16-bit
  // field, so the 64-bit sum cannot wrap.
  if (offset + length > artifact.size()) return malformed("a member name runs past the end of the artifact");
  const std::string_view name = artifact.substr(offset, length);
  if (!text::is_valid_utf8(name)) return malformed("a member name is not valid UTF-8");
  return name;
}

// A copy of the name bytes as text.
ProviderResult<std::string> read_member_name(std::string_view artifact, std::uint64_t offset, std::uint64_t length) {
  auto name = name_at(artifact, offset, length);
  if (!name) return std::unexpected(std::move(name.error()));
  return std::string(*name);
}

// Checks the local header at offset and returns a view of the size bytes
// that follow it.
ProviderResult<std::string_view> read_local_member(std::string_view artifact, std::uint64_t offset,
                                                   std::string_view central_name, std::uint64_t size) {
  // Quoted only on the way out: most members pass.
  const auto member = [&](const char* what) { return malformed("member " + text::quote_text(central_name) + what); };
  auto signature = read_zip_u32(artifact, offset);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (*signature != local_signature) return member(" has no local header");
  auto method = read_zip_u16(artifact, offset + 8);
  if (!method) return std::unexpected(std::move(method.error()));
  if (*method != 0) return member(" is compressed");
  auto time = read_zip_u16(artifact, offset + 10);
  if (!time) return std::unexpected(std::move(time.error()));
  auto date = read_zip_u16(artifact, offset + 12);
  if (!date) return std::unexpected(std::move(date.error()));
  if (auto pinned = check_pinned_timestamp(*time, *date); !pinned) return std::unexpected(std::move(pinned.error()));
  auto name_length = read_zip_u16(artifact, offset + 26);
  if (!name_length) return std::unexpected(std::move(name_length.error()));
  auto extra_length = read_zip_u16(artifact, offset + 28);
  if (!extra_length) return std::unexpected(std::move(extra_length.error()));
  if (*extra_length != 0) return member(" carries a local extra field");
  auto local_name = name_at(artifact, offset + local_header_size, *name_length);
  if (!local_name) return std::unexpected(std::move(local_name.error()));
  // The local name is compared byte for byte with the central directory name, so a member that the
  // two headers name differently is refused rather than read under either name.
  if (*local_name != central_name) return member(" is named differently in its local header");
  const std::uint64_t data_offset = offset + local_header_size + *name_length;
  // The data length comes from the central directory; the local header's own size fields are not
  // read.
  if (data_offset + size > artifact.size()) return member(" is truncated");
  return artifact.substr(data_offset, size);
}

}  // namespace

ProviderResult<std::uint16_t> read_zip_u16(std::string_view artifact, std::uint64_t offset) {
  if (offset + 2 > artifact.size()) return truncated();
  const auto* p = reinterpret_cast<const unsigned char*>(artifact.data() + offset);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

ProviderResult<std::uint32_t> read_zip_u32(std::string_view artifact, std::uint64_t offset) {
  if (offset + 4 > artifact.size()) return truncated();
  const auto* p = reinterpret_cast<const unsigned char*>(artifact.data() + offset);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

ProviderResult<void> check_pinned_timestamp(std::uint16_t time, std::uint16_t date) {
  // Both the DOS time and the DOS date must equal the fixed values exactly; any other stamp, even
  // a valid one, is refused.
  if (time == 0 && date == pinned_date) return {};
  return malformed(
      "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would make "
      "the same input produce different bytes");
}

ProviderResult<std::vector<BundleMember>> read_zip_directory(std::string_view artifact) {
  // Every offset is 64-bit so that a 32-bit offset plus a length can never wrap.
  const std::uint64_t length = artifact.size();
  if (length < end_record_size) return malformed("the artifact is too short to be a ZIP");
  // The end record is looked for only in the last 22 bytes, so an archive with a trailing comment
  // fails the signature test.
  const std::uint64_t end = length - end_record_size;
  const auto u16 = [&](std::uint64_t at) { return read_zip_u16(artifact, at); };
  const auto u32 = [&](std::uint64_t at) { return read_zip_u32(artifact, at); };

  // These reads cannot fail, because the deepest one, the two bytes at end + 20, ends exactly at
  // the artifact's length.
  if (*u32(end) != end_record_signature)
    return malformed("the artifact does not end with a comment-free end-of-central-directory record");
  // These four bytes cover both the current disk number and the number of the disk holding the
  // central directory, and both must be zero.
  if (*u32(end + 4) != 0) return malformed("a bundle is a single-disk archive");
  const std::uint16_t count = *u16(end + 10);
  if (*u16(end + 8) != count) return malformed("the central directory spans disks");
  if (*u16(end + 20) != 0) return malformed("a bundle carries no archive comment");
  // This is where the central directory starts. An offset or entry running past the artifact
  // surfaces as a truncated error from the reads below.
  std::uint64_t position = *u32(end + 16);

  std::vector<BundleMember> members;
  // Each central entry takes at least 46 bytes of the artifact, so a claimed
  // count beyond that cannot be real and must not size the reservation.
  members.reserve(std::min<std::uint64_t>(count, length / central_header_size));
  std::uint64_t data_total = 0;

// Declares var from expr and, when it failed, returns its error from the enclosing function; the
// macro is undefined again after the loop.
#define VSS_TRY_READ(var, expr)                           \
  auto var = (expr);                                      \
  if (!var) return std::unexpected(std::move(var.error()))

  for (std::uint32_t index = 0; index < count; ++index) {
    VSS_TRY_READ(signature, u32(position));
    if (*signature != central_signature) return malformed_entry(index);
    VSS_TRY_READ(made_by, u16(position + 4));
    // The high byte of version-made-by names the creating system. Requiring Unix also makes the
    // attribute bits read below Unix mode bits.
    if ((*made_by >> 8) != unix_creator) return malformed("every bundle member is written by a Unix creator");
    VSS_TRY_READ(flags, u16(position + 8));
    if (*flags != 0) return malformed("a bundle member sets no general-purpose flags");
    VSS_TRY_READ(method, u16(position + 10));
    if (*method != 0) return malformed("a bundle member is stored, never compressed");
    VSS_TRY_READ(time, u16(position + 12));
    VSS_TRY_READ(date, u16(position + 14));
    if (auto pinned = check_pinned_timestamp(*time, *date); !pinned) return std::unexpected(std::move(pinned.error()));
    VSS_TRY_READ(crc, u32(position + 16));
    VSS_TRY_READ(compressed_size, u32(position + 20));
    VSS_TRY_READ(size, u32(position + 24));
    if (*compressed_size != *size) return malformed("a stored member's two sizes disagree");
    VSS_TRY_READ(name_length, u16(position + 28));
    VSS_TRY_READ(extra_length, u16(position + 30));
    VSS_TRY_READ(comment_length, u16(position + 32));
    if (*extra_length != 0 || *comment_length != 0)
      return malformed("a bundle member carries no extra or comment field");
    VSS_TRY_READ(attributes, u32(position + 38));
    VSS_TRY_READ(local_offset, u32(position + 42));
    VSS_TRY_READ(name, read_member_name(artifact, position + central_header_size, *name_length));
    // The local header is found through the central entry's offset rather than by scanning, so
    // local headers that no entry names are never read.
    VSS_TRY_READ(data, read_local_member(artifact, *local_offset, *name, *size));
    // Entries may point at the same bytes; together they may not claim more
    // data than the artifact holds, or a small artifact could demand CRC work
    // many times its size.
    data_total += *size;
    // With a 1000-byte artifact, three 400-byte entries pointing at the same data reach 1200 on
    // the third entry and are refused.
    if (data_total > length) return malformed_entry(index);
    if (compute_crc32(*data) != *crc)
      return refusal(ProviderErrorCode::digest_mismatch, "member " + text::quote_text(*name) + " does not match its recorded CRC");
    // The high 16 bits of the external attributes hold the Unix mode. The mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file type. A mode of zero is stored
    // as no mode.
    const std::uint32_t mode = (*attributes >> 16) & 0x0FFFu;
    members.push_back(BundleMember{std::move(*name), *data, mode == 0 ? std::nullopt : std::optional(mode)});
    // Advances exactly past the fixed header and the name, since the extra and comment lengths
    // were required to be zero.
    position += central_header_size + *name_length;
  }
#undef VSS_TRY_READ
  return members;
}

ProviderResult<std::string_view> check_required_members(const std::vector<BundleMember>& members) {
  // The leading names must be the first members, in exactly this order; a shorter member list is
  // reported as missing the first absent name.
  for (std::size_t k = 0; k < leading_member_names.size(); ++k) {
    const std::string_view expected = leading_member_names[k];
    if (members.size() == k) return malformed("the bundle has no " + text::quote_text(expected));
    if (members[k].name != expected)
      return malformed("member " + std::to_string(k) + " is " + text::quote_text(members[k].name) + ", not " + text::quote_text(expected));
  }
  // Duplicates are found by exact bytes across all members, so names that differ only in case pass
  // here.
  std::set<std::string_view> seen;
  for (const BundleMember& member : members) {
    if (!seen.insert(member.name).second)
      return refusal(ProviderErrorCode::path_duplicate, "member " + text::quote_text(member.name) + " appears twice");
  }
  // On success the first member carries the first leading name, and its data is what is returned.
  return members.front().data;
}

}  // namespace vss::bundle
