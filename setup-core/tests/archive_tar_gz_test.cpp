/*
 * Tests the tar.gz extractor at two levels. The parsers for octal header fields and pax records,
 * and the wording of refused entry types, are called directly. Whole archives are also extracted:
 * fixtures built by python, plus archives made by the system's tar and gzip. Every whole-archive
 * test verifies the artifact first and extracts into a fresh Stage under a byte budget. It then
 * checks the returned entries or the exact error message and kind, and what is left on disk after
 * a failure.
 */
#include "setup_core/archive/tar_gz_extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "support/archive_fixture.hpp"

namespace vss {
namespace {

using testing::Stage;

using testing::kExtractionBudget;

// Verifies the named fixture into a TestArtifact and extracts it into the stage's directory, given
// both as a path and as an open descriptor. A fixture that fails verification comes back as a
// state_unavailable error rather than an assertion, so callers see it as an extraction failure.
Result<std::vector<ExtractedEntry>> extract_case(const Stage& stage, const std::string& name,
                                                 std::uint64_t budget = kExtractionBudget) {
  testing::TestArtifact artifact(testing::archive_case(name));
  if (!artifact.ok()) return runtime_error(RuntimeErrorKind::state_unavailable, "fixture did not verify");
  return extract_tar_gz(artifact.get(), stage.path(), budget, stage.fd());
}

// A field may end in NUL or space, and a leading '+' is accepted. A field of NULs alone parses as
// 0, and so does one that starts with spaces, which is why "   644 " gives 0 rather than 644. The
// largest accepted field is a 1 followed by twenty-one 7s, which is 2*8^21-1, or UINT64_MAX. The
// next value, 2*8^21, overflows and is reported as not octal.
TEST(ParseTarOctal, Fields) {
  struct Case {
    std::string field;
    std::uint64_t value;
    std::string message;  // empty: parsed
  };
  // The quoted text in a message stops at the first NUL and escapes the tab. A non-ASCII byte gets
  // a message that does not quote the field at all.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644, ""},
      {"0000644 ", 0644, ""},
      {"+17", 15, ""},
      {std::string("\0\0\0", 3), 0, ""},
      {"   644 ", 0, ""},
      {"1777777777777777777777", UINT64_MAX, ""},
      {"2000000000000000000000", 0, "tar size field \"2000000000000000000000\" is not octal"},
      {"0009", 0, "tar size field \"0009\" is not octal"},
      {"+", 0, "tar size field \"+\" is not octal"},
      {"-1", 0, "tar size field \"-1\" is not octal"},
      {std::string("12\t3\0", 5), 0, "tar size field \"12\\t3\" is not octal"},
      {"\x80\x01", 0, "tar size field is not ASCII octal"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tar_octal(c.field, "size");
    // An empty expected message means the field must parse to the listed value; otherwise the
    // exact error text is compared.
    if (c.message.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.field << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, c.value) << c.field;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.field;
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

// Each record's leading length counts the whole record. For example, "13 mtime=1.5\n" is 2 digits,
// a space, 9 key-value bytes and a newline. The key ends at the first '=', so "a=b=c=d=" yields
// key "a". An empty key before '=' is accepted.
TEST(ParsePaxRecords, KeysAndMalformedRecords) {
  auto keys = parse_pax_records("13 mtime=1.5\n9 =empty\n12 a=b=c=d=\n");
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  EXPECT_EQ(*keys, (std::vector<std::string>{"mtime", "", "a"}));
  // value_or with a one-element fallback makes an error on empty input show up as size 1, not 0.
  EXPECT_EQ(parse_pax_records("").value_or(std::vector<std::string>{"x"}).size(), 0u);
  // An invalid byte in a key is replaced by the UTF-8 replacement character rather than refused.
  auto lossy = parse_pax_records("7 \xff" "k=v\n");
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->at(0), "\xEF\xBF\xBDk");
  // Unlike octal fields, a length may not be "+" and may not overflow 64 bits. A length too short
  // to hold its own prefix and one larger than the 6 bytes present give the same "does not fit"
  // message. A record with no '=' at all has no key.
  const std::pair<std::string, std::string> refused[] = {
      {"12mtime=1.5\n", "a pax record has no length field"},
      {"\xff\xfe mtime=1\n", "a pax record length is not text"},
      {"1x mtime=1\n", "a pax record length \"1x\" is not a number"},
      {"+ a=1\n", "a pax record length \"+\" is not a number"},
      {"99999999999999999999 a=1\n", "a pax record length \"99999999999999999999\" is not a number"},
      {"2 a=1\n", "a pax record claims 2 bytes, which does not fit what remains"},
      {"50 a=1\n", "a pax record claims 50 bytes, which does not fit what remains"},
      {"6 abc\n", "a pax record has no key"},
  };
  for (const auto& [content, message] : refused) {
    auto parsed = parse_pax_records(content);
    ASSERT_FALSE(parsed.has_value()) << content;
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(TarEntryTypeName, RefusedTypes) {
  const std::string tail =
      "): extraction here writes regular files and directories and nothing else, so that no entry can redirect a "
      "later write outside the destination";
  const std::pair<char, std::string> cases[] = {
      {'1', "refusing a hard link (type flag '1'"},
      {'2', "refusing a symbolic link (type flag '2'"},
      {'3', "refusing a character device (type flag '3'"},
      {'4', "refusing a block device (type flag '4'"},
      {'6', "refusing a FIFO (type flag '6'"},
      {'7', "refusing a contiguous file (type flag '7'"},
      {'K', "refusing a GNU long link name (type flag 'K'"},
      {'S', "refusing an entry type outside the format this reader accepts (type flag 'S'"},
      {'\x01', "refusing an entry type outside the format this reader accepts (type flag '\\u{1}'"},
  };
  for (const auto& [flag, head] : cases) EXPECT_EQ(tar_entry_type_name(flag), head + tail);
}

using testing::with_written_digests;

// Skips every test in the group when python3 is missing, since the fixture archives are generated
// with it.
class TarGzExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the archives";
  }
};

// The fourth field of an entry is true for directories. The listed mode for pkg/tool is 0100755,
// but the mode checked on disk below is 0755. The directory case keeps its 0644 and drops the
// trailing slash from its name.
TEST_F(TarGzExtraction, ValidArchives) {
  testing::prepare_archive_cases({"tgz_basic", "tgz_all_flags", "tgz_two_members", "tgz_no_zero_blocks",
                                  "tgz_after_zero_block", "tgz_signed_checksum", "tgz_prefix_posix",
                                  "tgz_prefix_gnu", "tgz_long_name", "tgz_pax_mtime", "tgz_dir_slash",
                                  "tarfile_gnu", "tgz_nul_flag"});
  // The same three entries are expected from both the basic fixture and the one with every header
  // flag set.
  const std::vector<ExtractedEntry> basic = {
      {"pkg", 0, 0755, true}, {"pkg/tool", 10, 0100755, false}, {"pkg/notes", 700, 0644, false}};
  const std::string long_name = "long/" + std::string(150, 'n');
  struct Case {
    std::string name;
    std::vector<ExtractedEntry> entries;
  };
  const Case cases[] = {
      {"tgz_basic", basic},
      {"tgz_all_flags", basic},
      {"tgz_two_members", {{"a", 1, 0644, false}}},
      {"tgz_no_zero_blocks", {{"a", 1, 0644, false}}},
      {"tgz_after_zero_block", {{"a", 1, 0644, false}}},
      {"tgz_signed_checksum", {{"caf\xC3\xA9", 1, 0644, false}}},
      {"tgz_prefix_posix", {{"usr/lib/x", 1, 0644, false}}},
      {"tgz_prefix_gnu", {{"x", 1, 0644, false}}},
      {"tgz_long_name", {{long_name, 1, 0644, false}}},
      {"tgz_pax_mtime", {{"a", 1, 0644, false}}},
      {"tgz_dir_slash", {{"bin", 0, 0644, true}}},
      {"tgz_nul_flag", {{"old", 7, 0644, false}}},
      {"tarfile_gnu",
       {{"pkg/bin/tool", 1500, 0755, false}, {"pkg/share/" + std::string(120, 'd'), 4, 0644, false}}},
  };
  for (const Case& c : cases) {
    Stage stage;
    auto entries = extract_case(stage, c.name);
    ASSERT_TRUE(entries.has_value()) << c.name << ": " << entries.error().message;
    // Entries must match in number and order, and the expectation is first passed through
    // with_written_digests with this stage.
    EXPECT_EQ(*entries, with_written_digests(stage, c.entries)) << c.name;
    for (const ExtractedEntry& entry : c.entries) {
      EXPECT_TRUE(testing::exists(stage / entry.entry_path)) << c.name << " " << entry.entry_path;
    }
  }
  // A fresh extraction checks file contents and permission bits, which the entry list alone does
  // not show.
  Stage stage;
  ASSERT_TRUE(extract_case(stage, "tgz_basic").has_value());
  EXPECT_EQ(testing::read_file(stage / "pkg/tool"), "#!/bin/sh\n");
  EXPECT_EQ(testing::mode_of(stage / "pkg/tool"), 0755);
  EXPECT_EQ(testing::mode_of(stage / "pkg/notes"), 0644);
  EXPECT_EQ(testing::read_file(stage / "pkg/notes"), std::string(700, 'n'));
  Stage two;
  // Only "a" is reported for this fixture, and "b" must also be absent on disk: nothing after the
  // zero block is written.
  ASSERT_TRUE(extract_case(two, "tgz_after_zero_block").has_value());
  EXPECT_FALSE(testing::exists(two / "b"));
}

// Every case expects integrity_mismatch except the duplicate, where the second create fails with
// the OS error for an existing file and the kind is state_unavailable. Gzip trailer failures carry
// the "archive did not end cleanly" prefix, and DEFLATE failures met while reading a header carry
// "archive header could not be read".
TEST_F(TarGzExtraction, RefusedArchives) {
  struct Case {
    std::string name;
    std::string message;
    RuntimeErrorKind kind = RuntimeErrorKind::integrity_mismatch;
  };
  const std::string pax_refusal = ": it would change what this reader writes or where, and extraction here acts only "
                                  "on the header fields it can see";
  const std::string type_tail =
      "): extraction here writes regular files and directories and nothing else, so that no entry can redirect a "
      "later write outside the destination";
  const Case cases[] = {
      {"tgz_zip_magic", "not a gzip member: magic 0x504b"},
      {"tgz_method", "gzip compression method 7 is not DEFLATE"},
      {"tgz_reserved_flags", "gzip reserved flag bits set: 0b00100000"},
      {"tgz_short_header", "gzip header could not be read: failed to fill whole buffer"},
      {"tgz_name_unterminated", "gzip name field could not be read: failed to fill whole buffer"},
      {"tgz_extra_length_cut", "gzip extra field length could not be read: failed to fill whole buffer"},
      {"tgz_extra_cut", "gzip extra field could not be read: failed to fill whole buffer"},
      {"tgz_comment_unterminated", "gzip comment field could not be read: failed to fill whole buffer"},
      {"tgz_header_crc_cut", "gzip header checksum could not be read: failed to fill whole buffer"},
      {"tgz_name_not_utf8", "tar name field is not valid UTF-8"},
      {"tgz_prefix_not_utf8", "tar prefix field is not valid UTF-8"},
      {"tgz_long_name_not_utf8", "a GNU long name is not valid UTF-8"},
      {"tgz_mode_not_octal", "tar mode field \"0000x44\" is not octal"},
      {"tgz_pax_linkpath", "refusing a pax extended header carrying \"linkpath\"" + pax_refusal},
      {"tgz_pax_size", "refusing a pax extended header carrying \"size\"" + pax_refusal},
      {"tgz_pax_filetype", "refusing a pax extended header carrying \"SCHILY.filetype\"" + pax_refusal},
      {"tgz_pax_cut", "archive ended in the middle of an entry"},
      {"tgz_long_link", "refusing a GNU long link name (type flag 'K'" + type_tail},
      {"tgz_cut_header", "archive ended in the middle of a header"},
      {"tgz_bad_checksum", "tar header checksum mismatch: stated 1, computed 3135"},
      {"tgz_v7", "tar magic \"\\0\\0\\0\\0\\0\\0\" is neither POSIX ustar nor GNU tar"},
      {"tgz_long_name_posix", "a GNU long-name header appeared in a POSIX ustar archive"},
      {"tgz_pax_path_global", "refusing a pax extended header carrying \"path\"" + pax_refusal},
      {"tgz_pax_sparse", "refusing a pax extended header carrying \"GNU.sparse.size\"" + pax_refusal},
      {"tgz_pax_no_key", "a pax record has no key"},
      {"tgz_pax_huge",
       "tar metadata header of 8589934591 bytes exceeds the 1048576 bytes this reader holds in memory"},
      {"tgz_symlink", "refusing a symbolic link (type flag '2'" + type_tail},
      {"tgz_hardlink", "refusing a hard link (type flag '1'" + type_tail},
      {"tgz_unknown_type", "refusing an entry type outside the format this reader accepts (type flag 'Z'" + type_tail},
      {"tgz_dir_size", "directory d carries 5 bytes"},
      {"tgz_size_not_octal", "tar size field \"12345678z\" is not octal"},
      {"tgz_climb", "archive entry ../evil climbs out of the destination"},
      {"tgz_duplicate", "archive file could not be created: File exists (os error 17)",
       RuntimeErrorKind::state_unavailable},
      {"tgz_many_entries", "archive holds more than the 65536 entries this extraction allows"},
      {"tgz_bad_crc", "archive did not end cleanly: gzip CRC-32 mismatch: stated 0x00000001, inflated 0x"},
      {"tgz_bad_isize", "archive did not end cleanly: gzip length mismatch: stated 7, inflated 4096"},
      {"tgz_cut_trailer", "archive did not end cleanly: gzip trailer is truncated"},
      {"tgz_cut_deflate", "archive header could not be read: gzip stream ended before the DEFLATE data did"},
      {"tgz_cut_entry", "archive ended in the middle of an entry"},
      {"tgz_cut_padding", "archive padding could not be read: failed to fill whole buffer"},
      {"tgz_malformed_deflate", "archive header could not be read: DEFLATE stream is malformed: Data"},
  };
  // The fixture names come from the case table, so generating them and checking them cannot drift
  // apart.
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  testing::prepare_archive_cases(names);
  for (const Case& c : cases) {
    Stage stage;
    auto entries = extract_case(stage, c.name);
    ASSERT_FALSE(entries.has_value()) << c.name;
    // The message ends with the computed CRC as 8 hex digits after "0x". Only the prefix is fixed,
    // so the length must be exactly 8 more than the prefix.
    if (c.name == "tgz_bad_crc") {
      // The computed CRC-32 depends on the archive's bytes; its form is fixed.
      EXPECT_TRUE(entries.error().message.starts_with(c.message)) << entries.error().message;
      EXPECT_EQ(entries.error().message.size(), c.message.size() + 8);
    } else {
      EXPECT_EQ(entries.error().message, c.message) << c.name;
    }
    EXPECT_EQ(entries.error().kind, c.kind) << c.name;
  }
}

// There is no rollback. The file written before a refused symlink stays and the link is not made.
// A bad CRC is found only after pkg/notes is fully written, and the directory made before the
// entry limit was hit remains.
TEST_F(TarGzExtraction, FailuresKeepWhatWasWritten) {
  Stage linked;
  ASSERT_FALSE(extract_case(linked, "tgz_symlink").has_value());
  EXPECT_EQ(testing::read_file(linked / "first"), "1");
  EXPECT_FALSE(testing::exists(linked / "link"));
  Stage trailer;
  ASSERT_FALSE(extract_case(trailer, "tgz_bad_crc").has_value());
  EXPECT_EQ(testing::read_file(trailer / "pkg/notes"), std::string(700, 'n'));
  Stage many;
  ASSERT_FALSE(extract_case(many, "tgz_many_entries").has_value());
  EXPECT_TRUE(testing::exists(many / "d"));
}

// At 1000 the archive passes and at 999 it fails, with "a" written and "b" absent. So the stated
// sizes are summed and checked as each entry begins, and "b" is refused before it is created.
TEST_F(TarGzExtraction, BudgetCountsStatedSizesBeforeEachEntry) {
  for (const auto& [budget, passes] : {std::pair<std::uint64_t, bool>{999, false}, {1000, true}}) {
    Stage stage;
    auto entries = extract_case(stage, "tgz_budget", budget);
    EXPECT_EQ(entries.has_value(), passes) << budget;
    if (!passes) {
      EXPECT_EQ(entries.error().message, "archive inflates past the 999 bytes this extraction allows");
      EXPECT_TRUE(testing::exists(stage / "a"));
      EXPECT_FALSE(testing::exists(stage / "b"));
    }
  }
}

// The artifact is verified, then its first byte is zeroed in place. The extractor's first read, of
// the gzip header, reports the block as changed after verification.
TEST_F(TarGzExtraction, ArtifactChangedAfterVerification) {
  Stage stage;
  const std::string path = stage.scratch() / "basic.tgz";
  std::string bytes = testing::read_file(testing::archive_case("tgz_basic"));
  testing::write_file(path, bytes);
  testing::TestArtifact artifact(path);
  ASSERT_TRUE(artifact.ok());
  bytes[0] = 0;
  testing::write_file(path, bytes);
  auto entries = extract_tar_gz(artifact.get(), stage.path(), kExtractionBudget, stage.fd());
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message,
            "gzip header could not be read: software artifact block changed after verification");
}

// The deep name is "pkg/" plus 140 characters, 144 in all. The gnu archive takes the whole pkg
// tree, while ustar and posix take only pkg/bin. Although the deep file is written with mode 0600,
// it is expected back as 0644.
TEST_F(TarGzExtraction, SystemTarArchiveExtracts) {
  if (!testing::program_available("tar") || !testing::program_available("gzip")) GTEST_SKIP() << "no tar or gzip";
  Stage stage;
  const std::string tree = stage.scratch() / "tree";
  testing::make_dir(tree);
  testing::make_dir(tree + "/pkg");
  testing::make_dir(tree + "/pkg/bin");
  std::string large;
  for (int i = 0; i < 100000; ++i) large += std::to_string(i) + "\n";
  testing::write_file(tree + "/pkg/bin/tool", large, 0755);
  const std::string deep = "pkg/" + std::string(140, 'd');
  testing::write_file(tree + "/" + deep, "deep", 0600);
  for (const std::string format : {"gnu", "ustar", "posix"}) {
    Stage out;
    const std::string archive = out.scratch() / "made.tar.gz";
    // posix writes pax headers; keep them to keys this reader ignores.
    const std::string options = format == "posix" ? " --pax-option=delete=atime,delete=ctime" : "";
    const std::string names = format == "gnu" ? "pkg" : "pkg/bin";
    ASSERT_TRUE(testing::run_shell("tar -C '" + tree + "' --format=" + format + options + " -cf - " + names +
                                   " | gzip -9 > '" + archive + "'"));
    testing::TestArtifact artifact(archive);
    ASSERT_TRUE(artifact.ok());
    auto entries = extract_tar_gz(artifact.get(), out.path(), kExtractionBudget, out.fd());
    ASSERT_TRUE(entries.has_value()) << format << ": " << entries.error().message;
    EXPECT_TRUE(find_extracted_file(*entries, "pkg/bin/tool")) << format;
    EXPECT_EQ(testing::read_file(out / "pkg/bin/tool"), large) << format;
    EXPECT_EQ(testing::mode_of(out / "pkg/bin/tool"), 0755) << format;
    if (format == "gnu") {
      EXPECT_EQ(testing::read_file(out / deep), "deep");
      EXPECT_EQ(testing::mode_of(out / deep), 0644);
    }
  }
  // A name too long for the header travels in a pax path record, which is refused.
  Stage out;
  const std::string archive = out.scratch() / "long.tar.gz";
  ASSERT_TRUE(testing::run_shell("tar -C '" + tree + "' --format=posix -cf - '" + deep + "' | gzip > '" + archive + "'"));
  testing::TestArtifact artifact(archive);
  ASSERT_TRUE(artifact.ok());
  auto entries = extract_tar_gz(artifact.get(), out.path(), kExtractionBudget, out.fd());
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().message.starts_with("refusing a pax extended header carrying \"path\"")) << entries.error().message;
}

}  // namespace
}  // namespace vss
