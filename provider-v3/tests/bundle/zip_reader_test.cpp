/*
 * Tests the bundle ZIP reader. read_zip_directory parses an artifact into member views with name,
 * data and mode. check_required_members then checks the leading member names and duplicates, and
 * returns bundle.json's bytes. Most tests build a valid archive with the support builder, patch
 * one header field at its ZIP-format offset, and expect one exact error message and code. The
 * order of the two calls matters: a missing or duplicated member passes the directory read and is
 * refused only by check_required_members.
 */
#include "provider_v3/bundle/zip_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/zip_builder.hpp"

namespace vss::bundle {
namespace {

using testing::build_zip;
using testing::central_entry_offset;
using testing::end_record_offset;
using testing::get_u16;
using testing::local_header_offset;
using testing::put_u16;
using testing::put_u32;
using testing::ZipEntry;

// Shared by every case that changes a time or date field, in the central entry or the local
// header, so both headers are held to the same fixed timestamp.
const std::string timestamp_message =
    "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would make the "
    "same input produce different bytes";

std::vector<ZipEntry> bundle_entries() {
  return {{"bundle.json", "{}"},
          {"setup-passport.json", "{\"stable_id\":\"x\"}"},
          {"composition-report.json", "[]"},
          {"conversion-report.json", "[]"},
          {"files/skills/a.md", "# a\n", 0100755}};
}

std::string bundle_zip() { return build_zip(bundle_entries()); }

// Members come back in central-directory order, each one a view whose data points into the
// caller's buffer, so the artifact string must outlive the result.
TEST(ZipReader, ReadsMembersInCentralOrderAsViewsIntoTheArtifact) {
  const std::string zip = bundle_zip();
  auto members = read_zip_directory(zip);
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 5u);
  const auto expected = bundle_entries();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*members)[i].name, expected[i].name);
    EXPECT_EQ((*members)[i].data, expected[i].data);
    // The data is not copied: it lies inside the artifact buffer.
    EXPECT_GE((*members)[i].data.data(), zip.data());
    EXPECT_LE((*members)[i].data.data() + (*members)[i].data.size(), zip.data() + zip.size());
  }
  // Mode holds only the permission bits, so the builder's 0100755 reads back as 0755.
  EXPECT_EQ((*members)[0].mode, 0644u);
  EXPECT_EQ((*members)[4].mode, 0755u);
  // On success check_required_members yields bundle.json's content, here "{}".
  auto manifest = check_required_members(*members);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, "{}");
}

TEST(ZipReader, ModeKeepsPermissionBitsAndDropsTheFileType) {
  struct Case {
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // Each value puts a Unix mode in the upper 16 bits of the external-attributes field. The
  // expected mode is nullopt when no permission bits are left: a bare DOS byte 0x20 leaves the
  // upper half zero, and a directory type carries no permissions.
  const Case cases[] = {
      {0100644u << 16, 0644u},
      {0100755u << 16, 0755u},
      {0120777u << 16, 0777u},          // a symbolic link's type bits are dropped
      {0104755u << 16, 04755u},         // set-user-id stays among the twelve bits
      {0x20u, std::nullopt},            // only a DOS attribute byte
      {0040000u << 16, std::nullopt},   // a directory type with no permission bits
  };
  for (const Case& c : cases) {
    std::string zip = build_zip({{"a", "x"}});
    // Offset 38 of a central entry is its 32-bit external attributes, so this changes nothing but
    // the reported mode.
    put_u32(zip, central_entry_offset(zip, 0) + 38, c.attributes);
    auto members = read_zip_directory(zip);
    ASSERT_TRUE(members) << std::hex << c.attributes;
    EXPECT_EQ((*members)[0].mode, c.mode) << std::hex << c.attributes;
  }
}

TEST(ZipReader, AcceptedVariations) {
  struct Case {
    const char* label;
    std::function<void(std::string&)> mutate;
  };
  // Each mutation must leave the archive readable. In 0x0314 the upper byte 3 names a Unix host
  // and the lower byte is version 20, that is 2.0.
  const Case cases[] = {
      {"made by Unix 2.0", [](std::string& z) { put_u16(z, central_entry_offset(z, 0) + 4, 0x0314); }},
      {"local flags are not consulted", [](std::string& z) { put_u16(z, local_header_offset(z, 0) + 6, 0x0808); }},
      {"local sizes and CRC are not consulted",
       [](std::string& z) {
         // Local header offsets 14 and 18 hold the CRC and the compressed size. Wrong values still
         // pass, so sizes and CRC come from the central entry.
         put_u32(z, local_header_offset(z, 0) + 14, 1);
         put_u32(z, local_header_offset(z, 0) + 18, 2);
       }},
  };
  // A fresh bundle for each case keeps mutations from stacking.
  for (const Case& c : cases) {
    std::string zip = bundle_zip();
    c.mutate(zip);
    auto members = read_zip_directory(zip);
    EXPECT_TRUE(members) << c.label << ": " << (members ? "" : members.error().message);
  }
}

TEST(ZipReader, EmptyEndRecordYieldsNoMembers) {
  // Twenty-two zero bytes with only the end-record signature form an archive with no entries, no
  // offset and no comment. The reader accepts it, and the empty list is refused later because
  // bundle.json is missing.
  std::string zip(22, '\0');
  put_u32(zip, 0, 0x06054b50);
  auto members = read_zip_directory(zip);
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  auto required = check_required_members(*members);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "the bundle has no \"bundle.json\"");
  EXPECT_EQ(required.error().code, ProviderErrorCode::unsupported_bundle_format);
}

TEST(ZipReader, NameEndingInSlashIsAnOrdinaryMember) {
  // A trailing slash does not make a directory here; the member's data is still read.
  const std::string zip = build_zip({{"dir/", "data"}});
  auto members = read_zip_directory(zip);
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].data, "data");
}

TEST(ZipReader, RefusesEveryDepartureFromTheOneForm) {
  struct Case {
    const char* label;
    std::function<void(std::string&)> mutate;
    ProviderErrorCode code;
    std::string message;
  };
  const auto fmt = ProviderErrorCode::unsupported_bundle_format;
  const auto central = [](const std::string& z, std::size_t i) { return central_entry_offset(z, i); };
  const auto local = [](const std::string& z, std::size_t i) { return local_header_offset(z, i); };
  // Offsets follow the ZIP layouts. In the end record, +4 and +6 are disk numbers, +8 and +10
  // entry counts, +16 the directory offset and +20 the comment length. In a central entry, +4 is
  // the creator, +8 the flags, +10 the method, +12 and +14 the time and date, +20 and +24 the
  // sizes, +28, +30 and +32 the name, extra and comment lengths, +42 the local offset and +46 the
  // name.
  const Case cases[] = {
      {"21 bytes", [](std::string& z) { z.resize(21); }, fmt, "the artifact is too short to be a ZIP"},
      {"one-byte archive comment",
       [](std::string& z) {
         // Appending a byte after setting the length moves the record off the last 22 bytes, so it
         // is not found there. The next case sets only the length, so the record is found but
         // refused for its comment.
         put_u16(z, end_record_offset(z) + 20, 1);
         z.push_back('c');
       },
       fmt, "the artifact does not end with a comment-free end-of-central-directory record"},
      {"comment length at the very end", [](std::string& z) { put_u16(z, end_record_offset(z) + 20, 1); }, fmt,
       "a bundle carries no archive comment"},
      {"disk number", [](std::string& z) { put_u16(z, end_record_offset(z) + 4, 1); }, fmt,
       "a bundle is a single-disk archive"},
      {"central directory disk", [](std::string& z) { put_u16(z, end_record_offset(z) + 6, 1); }, fmt,
       "a bundle is a single-disk archive"},
      {"entries on this disk differ", [](std::string& z) { put_u16(z, end_record_offset(z) + 8, 4); }, fmt,
       "the central directory spans disks"},
      {"central offset beyond the artifact", [](std::string& z) { put_u32(z, end_record_offset(z) + 16, 0xFFFFFFF0u); },
       fmt, "the artifact is truncated"},
      {"bad central signature", [&](std::string& z) { put_u32(z, central(z, 0), 0x12345678); }, fmt,
       "central directory entry 0 is malformed"},
      {"more entries claimed than present",
       [](std::string& z) {
         // Six entries are claimed where five exist, so a sixth entry is parsed from the end
         // record's bytes, which lack the central signature; the error names entry 5.
         put_u16(z, end_record_offset(z) + 8, 6);
         put_u16(z, end_record_offset(z) + 10, 6);
       },
       fmt, "central directory entry 5 is malformed"},
      {"MS-DOS creator", [&](std::string& z) { put_u16(z, central(z, 1) + 4, 0x0014); }, fmt,
       "every bundle member is written by a Unix creator"},
      {"creator 0x0A", [&](std::string& z) { put_u16(z, central(z, 1) + 4, 0x0A3F); }, fmt,
       "every bundle member is written by a Unix creator"},
      {"data descriptor flag", [&](std::string& z) { put_u16(z, central(z, 0) + 8, 0x0008); }, fmt,
       "a bundle member sets no general-purpose flags"},
      {"UTF-8 name flag", [&](std::string& z) { put_u16(z, central(z, 0) + 8, 0x0800); }, fmt,
       "a bundle member sets no general-purpose flags"},
      {"deflated in the central directory", [&](std::string& z) { put_u16(z, central(z, 0) + 10, 8); }, fmt,
       "a bundle member is stored, never compressed"},
      {"two seconds past midnight", [&](std::string& z) { put_u16(z, central(z, 0) + 12, 1); }, fmt,
       timestamp_message},
      {"another date", [&](std::string& z) { put_u16(z, central(z, 0) + 14, 0x0022); }, fmt, timestamp_message},
      {"sizes disagree", [&](std::string& z) { put_u32(z, central(z, 0) + 20, 3); }, fmt,
       "a stored member's two sizes disagree"},
      {"central extra field", [&](std::string& z) { put_u16(z, central(z, 4) + 30, 4); }, fmt,
       "a bundle member carries no extra or comment field"},
      {"central comment", [&](std::string& z) { put_u16(z, central(z, 4) + 32, 1); }, fmt,
       "a bundle member carries no extra or comment field"},
      {"name past the end", [&](std::string& z) { put_u16(z, central(z, 4) + 28, 0xFFFF); }, fmt,
       "a member name runs past the end of the artifact"},
      {"central name not UTF-8", [&](std::string& z) { z[central(z, 4) + 46] = '\xFF'; }, fmt,
       "a member name is not valid UTF-8"},
      {"no local header", [&](std::string& z) { put_u32(z, local(z, 4), 0); }, fmt,
       "member \"files/skills/a.md\" has no local header"},
      {"local header offset past the end", [&](std::string& z) { put_u32(z, central(z, 4) + 42, 0xFFFFFFFFu); }, fmt,
       "the artifact is truncated"},
      {"deflated in the local header", [&](std::string& z) { put_u16(z, local(z, 4) + 8, 8); }, fmt,
       "member \"files/skills/a.md\" is compressed"},
      {"local time", [&](std::string& z) { put_u16(z, local(z, 4) + 10, 0x6000); }, fmt, timestamp_message},
      {"local extra field", [&](std::string& z) { put_u16(z, local(z, 4) + 28, 4); }, fmt,
       "member \"files/skills/a.md\" carries a local extra field"},
      {"local name in another case", [&](std::string& z) { z[local(z, 4) + 30] = 'F'; }, fmt,
       "member \"files/skills/a.md\" is named differently in its local header"},
      {"local name of another length", [&](std::string& z) { put_u16(z, local(z, 4) + 26, 5); }, fmt,
       "member \"files/skills/a.md\" is named differently in its local header"},
      {"local name not UTF-8", [&](std::string& z) { z[local(z, 4) + 31] = '\xC0'; }, fmt,
       "a member name is not valid UTF-8"},
      {"data past the end",
       [&](std::string& z) {
         // Both sizes equal the artifact's length, so they agree, but data starting after the
         // local header must run past the end.
         const auto size = static_cast<std::uint32_t>(z.size());
         put_u32(z, central(z, 4) + 20, size);
         put_u32(z, central(z, 4) + 24, size);
       },
       fmt, "member \"files/skills/a.md\" is truncated"},
      {"flipped data byte", [&](std::string& z) { z[local(z, 4) + 30 + 17] ^= 1; }, ProviderErrorCode::digest_mismatch,
       "member \"files/skills/a.md\" does not match its recorded CRC"},
  };
  // Each case reads a fresh bundle and must fail with exactly its message and code; only the
  // flipped data byte yields digest_mismatch.
  for (const Case& c : cases) {
    std::string zip = bundle_zip();
    c.mutate(zip);
    auto members = read_zip_directory(zip);
    ASSERT_FALSE(members) << c.label;
    EXPECT_EQ(members.error().message, c.message) << c.label;
    EXPECT_EQ(members.error().code, c.code) << c.label;
  }
}

TEST(ZipReader, DataOneByteShortOfTheEndIsReadButOnePastIsTruncated) {
  // Bounds are those of the whole artifact: data running into the central
  // directory is read (its CRC then decides), data past the end is not.
  std::string zip = build_zip({{"a", "xyz"}});
  // The local header is 30 bytes and the name "a" one more, so data begins at local + 31.
  const auto local = local_header_offset(zip, 0);
  // room counts the bytes from that point to the artifact's last byte. For example, if the
  // artifact is 120 bytes and local is 0, room is 89.
  const auto room = static_cast<std::uint32_t>(zip.size() - (local + 31));
  // Both sizes become room, so they agree and the data spans the central directory and end record.
  // It is in bounds, and only the CRC check refuses it.
  put_u32(zip, central_entry_offset(zip, 0) + 20, room);
  put_u32(zip, central_entry_offset(zip, 0) + 24, room);
  auto into_directory = read_zip_directory(zip);
  ASSERT_FALSE(into_directory);
  EXPECT_EQ(into_directory.error().code, ProviderErrorCode::digest_mismatch);
  // One byte more passes the end, and the bounds check fires before any CRC check.
  put_u32(zip, central_entry_offset(zip, 0) + 20, room + 1);
  put_u32(zip, central_entry_offset(zip, 0) + 24, room + 1);
  auto past_end = read_zip_directory(zip);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message, "member \"a\" is truncated");
}

// A directory whose entries all point at the same large member: viewed, not
// copied, but together they claim more data than the artifact holds.
TEST(ZipReader, EntriesClaimingMoreDataThanTheArtifactAreMalformed) {
  std::string zip = build_zip({{"a", std::string(1000, 'x')}, {"b", "y"}});
  const auto first = central_entry_offset(zip, 0);
  const auto second = central_entry_offset(zip, 1);
  // Replace entry 1 with a copy of entry 0 (same name length, so same size).
  ASSERT_EQ(get_u16(zip, first + 28), get_u16(zip, second + 28));
  // A 46-byte fixed part plus the one-byte name makes 47 bytes. Copying entry 0 over entry 1 gives
  // two entries that both point at the 1000-byte member, claiming about 2000 bytes in an artifact
  // smaller than that.
  zip.replace(second, 47, zip.substr(first, 47));
  auto members = read_zip_directory(zip);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message, "central directory entry 1 is malformed");
  EXPECT_EQ(members.error().code, ProviderErrorCode::unsupported_bundle_format);
}

TEST(ZipReader, SmallDuplicatedEntryReachesTheDuplicateCheck) {
  // Appending a second small "bundle.json" keeps the total claims within the artifact, so the
  // reader accepts it. The duplicate is then caught by check_required_members as path_duplicate.
  auto entries = bundle_entries();
  entries.push_back({"bundle.json", "{}"});
  auto members = read_zip_directory(build_zip(entries));
  ASSERT_TRUE(members);
  auto required = check_required_members(*members);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "member \"bundle.json\" appears twice");
  EXPECT_EQ(required.error().code, ProviderErrorCode::path_duplicate);
}

TEST(ZipReader, LeadingMembersInTheirFixedOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // Each name gets "{}" as data. The error names the first position whose name differs, or the
  // first required name missing from a short list. Names compare case-sensitively, so
  // "Bundle.json" fails at member 0.
  const Case cases[] = {
      {{"bundle.json", "setup-passport.json", "conversion-report.json", "composition-report.json"},
       "member 2 is \"conversion-report.json\", not \"composition-report.json\""},
      {{"bundle.json", "setup-passport.json"}, "the bundle has no \"composition-report.json\""},
      {{"Bundle.json"}, "member 0 is \"Bundle.json\", not \"bundle.json\""},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries;
    for (const auto& name : c.names) entries.push_back({name, "{}"});
    const std::string zip = build_zip(entries);
    auto members = read_zip_directory(zip);
    ASSERT_TRUE(members);
    auto required = check_required_members(*members);
    ASSERT_FALSE(required) << c.message;
    EXPECT_EQ(required.error().message, c.message);
    EXPECT_EQ(required.error().code, ProviderErrorCode::unsupported_bundle_format);
  }
}

}  // namespace
}  // namespace vss::bundle
