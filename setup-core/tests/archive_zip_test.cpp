/*
 * Tests zip extraction on python-generated fixtures and on an archive made by Info-ZIP's zip. Each
 * case verifies the fixture as an artifact and extracts it into a fresh Stage under a byte budget.
 * It then compares the returned entries, or the exact error message and kind, and checks what was
 * or was not written. Separate tests cover sizes stated in the archive, the budget, and an
 * artifact rewritten after verification.
 */
#include "setup_core/archive/zip_extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "support/archive_fixture.hpp"

namespace vss {
namespace {

using testing::Stage;

using testing::kExtractionBudget;

// Returns a state_unavailable error when the fixture fails verification, so the case fails through
// the returned error rather than an assertion.
Result<std::vector<ExtractedEntry>> extract_zip_case(const Stage& stage, const std::string& name,
                                                     std::uint64_t budget = kExtractionBudget) {
  testing::TestArtifact artifact(testing::archive_case(name));
  if (!artifact.ok()) return runtime_error(RuntimeErrorKind::state_unavailable, "fixture did not verify");
  return extract_zip(artifact.get(), stage.path(), budget, stage.fd());
}

using testing::with_written_digests;

// SetUp runs before each test, so every test skips without python3 and generates the whole fixture
// list first.
class ZipExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the archives";
    testing::prepare_archive_cases({"zip_basic", "zip_comment_max", "zip_empty", "zip_signature_in_comment",
                                    "zip_file_before_dir", "zip_large_deflate", "zipfile_made",
                                    "zip_comment_hidden", "zip_not_zip", "zip_short_end", "zip_zip64_count",
                                    "zip_zip64_offset", "zip_multi_disk", "zip_cd_large", "zip_cd_past_end",
                                    "zip_cd_short_count", "zip_cd_cut_flags", "zip_cd_cut_sizes", "zip_cd_cut_name",
                                    "zip_cd_ends_early", "zip_encrypted", "zip_descriptor", "zip_zip64_field",
                                    "zip_slashes_only", "zip_climb", "zip_absolute", "zip_bad_utf8",
                                    "zip_local_signature", "zip_stored_size", "zip_stored_longer", "zip_deflate_bomb", "zip_stored_crc", "zip_deflate_cut",
                                    "zip_deflate_malformed", "zip_method12", "zip_duplicate", "zip_budget"});
  }
};

// Entries come back in archive order: in zip_file_before_dir the file is listed before its two
// parent directories, which are reported with mode 0755.
TEST_F(ZipExtraction, ValidArchives) {
  struct Case {
    std::string name;
    std::vector<ExtractedEntry> entries;
  };
  const std::vector<ExtractedEntry> basic = {
      {"bin", 0, 0755, true}, {"bin/tool", 1000, 0644, false}, {"README", 8, 0644, false}};
  const Case cases[] = {
      {"zip_basic", basic},
      {"zip_comment_max", basic},
      {"zip_empty", {}},
      {"zip_signature_in_comment", {}},  // the record nearest the end wins
      {"zip_file_before_dir", {{"a/b/file", 1, 0644, false}, {"a", 0, 0755, true}, {"a/b", 0, 0755, true}}},
      {"zip_large_deflate", {{"big", 262144, 0644, false}}},
      {"zipfile_made",
       {{"pkg", 0, 0755, true}, {"pkg/stored.txt", 13, 0644, false}, {"pkg/bin/tool", 9000, 0644, false}}},
  };
  for (const Case& c : cases) {
    Stage stage;
    auto entries = extract_zip_case(stage, c.name);
    ASSERT_TRUE(entries.has_value()) << c.name << ": " << entries.error().message;
    EXPECT_EQ(*entries, with_written_digests(stage, c.entries)) << c.name;
  }
  Stage stage;
  ASSERT_TRUE(extract_zip_case(stage, "zip_basic").has_value());
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "#!/bin/sh\necho tool\n";
  EXPECT_EQ(testing::read_file(stage / "bin/tool"), expected);
  EXPECT_EQ(testing::read_file(stage / "README"), "read me\n");
  Stage big;
  // A stride of 4099 is 3 more than a multiple of 256, so the sampled bytes cover many residues.
  // For example, index 4099 must hold 3 and index 8198 must hold 6.
  ASSERT_TRUE(extract_zip_case(big, "zip_large_deflate").has_value());
  const std::string bytes = testing::read_file(big / "big");
  ASSERT_EQ(bytes.size(), 262144u);
  for (std::size_t i = 0; i < bytes.size(); i += 4099) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i % 256);
}

// Every case expects integrity_mismatch except the duplicate, whose second create fails with the
// OS error for an existing file and is state_unavailable. Both the commented-out tail and a file
// with no zip at all report the same missing end record.
TEST_F(ZipExtraction, RefusedArchives) {
  struct Case {
    std::string name;
    std::string message;
    RuntimeErrorKind kind = RuntimeErrorKind::integrity_mismatch;
  };
  const Case cases[] = {
      {"zip_comment_hidden", "not a zip archive: no end-of-central-directory record"},
      {"zip_not_zip", "not a zip archive: no end-of-central-directory record"},
      {"zip_short_end", "zip record ends inside a field"},
      {"zip_zip64_count", "zip uses the Zip64 format, which this reader does not accept"},
      {"zip_zip64_offset", "zip uses the Zip64 format, which this reader does not accept"},
      {"zip_multi_disk", "zip spans multiple disks"},
      {"zip_cd_large", "zip central directory is implausibly large"},
      {"zip_cd_past_end", "zip central directory could not be read: failed to fill whole buffer"},
      {"zip_cd_short_count", "zip central directory header is malformed"},
      {"zip_cd_cut_flags", "zip record ends inside a field"},
      {"zip_cd_cut_sizes", "zip record ends inside a field"},
      {"zip_cd_cut_name", "zip entry name is truncated"},
      {"zip_cd_ends_early", "zip central directory ends early"},
      {"zip_encrypted", "zip entry is encrypted"},
      {"zip_descriptor", "zip entry carries a data descriptor, whose sizes this reader will not trust"},
      {"zip_zip64_field", "zip entry uses a Zip64 extended field, which this reader does not accept"},
      {"zip_slashes_only", "archive entry has an empty path"},
      {"zip_climb", "archive entry a/../../evil climbs out of the destination"},
      {"zip_absolute", "archive entry /etc/evil is an absolute path"},
      {"zip_bad_utf8", "zip entry name is not valid UTF-8"},
      {"zip_local_signature", "f does not start with a local file header"},
      {"zip_stored_size", "f is 6 bytes and the archive states 7"},
      {"zip_stored_crc", "f fails its CRC-32: the archive states 0x00001234 and the bytes give 0x4b8e39ef"},
      {"zip_deflate_cut", "zip entry ended before its DEFLATE stream did"},
      {"zip_deflate_malformed", "zip entry's DEFLATE stream is malformed: Data"},
      {"zip_method12", "second uses zip compression method 12, and this reader accepts only stored and deflate"},
      {"zip_duplicate", "archive file could not be created: File exists (os error 17)",
       RuntimeErrorKind::state_unavailable},
  };
  for (const Case& c : cases) {
    Stage stage;
    auto entries = extract_zip_case(stage, c.name);
    ASSERT_FALSE(entries.has_value()) << c.name;
    EXPECT_EQ(entries.error().message, c.message) << c.name;
    EXPECT_EQ(entries.error().kind, c.kind) << c.name;
  }
}

// A failure keeps earlier entries on disk: "first" holds its bytes and "second" exists but is
// empty.
TEST_F(ZipExtraction, FailuresKeepWhatWasWritten) {
  Stage stage;
  ASSERT_FALSE(extract_zip_case(stage, "zip_method12").has_value());
  EXPECT_EQ(testing::read_file(stage / "first"), "one");
  EXPECT_EQ(testing::read_file(stage / "second"), "");  // created before the method was refused
}

// In both cases the output file is left empty, so no bytes are written when the data runs past the
// stated size. The bomb's inflated size is not fixed by the test, so only the beginning and end of
// the message are compared.
TEST_F(ZipExtraction, NothingIsWrittenPastAStatedSize) {
  Stage stored;
  auto longer = extract_zip_case(stored, "zip_stored_longer");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message, "f is 100 bytes and the archive states 10");
  EXPECT_EQ(testing::read_file(stored / "f"), "");
  Stage bomb;
  auto inflated = extract_zip_case(bomb, "zip_deflate_bomb");
  ASSERT_FALSE(inflated.has_value());
  EXPECT_TRUE(inflated.error().message.starts_with("bomb is ")) << inflated.error().message;
  EXPECT_TRUE(inflated.error().message.ends_with(" bytes and the archive states 10")) << inflated.error().message;
  EXPECT_EQ(testing::read_file(bomb / "bomb"), "");
}

// At 999 the error comes before "a" exists, unlike the tar budget test, where the first entry is
// written before the budget fails.
TEST_F(ZipExtraction, BudgetIsCheckedBeforeAnythingIsCreated) {
  for (const auto& [budget, passes] : {std::pair<std::uint64_t, bool>{999, false}, {1000, true}}) {
    Stage stage;
    auto entries = extract_zip_case(stage, "zip_budget", budget);
    EXPECT_EQ(entries.has_value(), passes) << budget;
    if (!passes) {
      EXPECT_EQ(entries.error().message, "archive inflates past the 999 bytes this extraction allows");
      EXPECT_FALSE(testing::exists(stage / "a"));
    }
  }
}

// Byte 40 is flipped after verification. The first read the extractor makes, of the zip tail,
// reports the changed block.
TEST_F(ZipExtraction, ArtifactChangedAfterVerification) {
  Stage stage;
  const std::string path = stage.scratch() / "basic.zip";
  testing::write_file(path, testing::read_file(testing::archive_case("zip_basic")));
  testing::TestArtifact artifact(path);
  ASSERT_TRUE(artifact.ok());
  std::string bytes = testing::read_file(path);
  bytes[40] = static_cast<char>(bytes[40] ^ 1);
  testing::write_file(path, bytes);
  auto entries = extract_zip(artifact.get(), stage.path(), kExtractionBudget, stage.fd());
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message, "zip tail could not be read: software artifact block changed after verification");
}

// The archive is made with -X, recursing into pkg. The test checks that a large deflated file and
// an empty file both come back byte for byte.
TEST_F(ZipExtraction, InfoZipArchiveExtracts) {
  if (!testing::program_available("zip")) GTEST_SKIP() << "zip is not installed";
  Stage stage;
  const std::string tree = stage.scratch() / "tree";
  testing::make_dir(tree);
  testing::make_dir(tree + "/pkg");
  testing::make_dir(tree + "/pkg/bin");
  std::string large;
  for (int i = 0; i < 100000; ++i) large += std::to_string(i) + "\n";
  testing::write_file(tree + "/pkg/bin/tool", large, 0755);
  testing::write_file(tree + "/pkg/empty", "");
  const std::string zip = stage.scratch() / "made.zip";
  ASSERT_TRUE(testing::run_shell("cd '" + tree + "' && zip -q -X -r '" + zip + "' pkg"));
  testing::TestArtifact artifact(zip);
  ASSERT_TRUE(artifact.ok());
  auto entries = extract_zip(artifact.get(), stage.path(), kExtractionBudget, stage.fd());
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  EXPECT_TRUE(find_extracted_file(*entries, "pkg/bin/tool"));
  EXPECT_EQ(testing::read_file(stage / "pkg/bin/tool"), large);
  EXPECT_EQ(testing::read_file(stage / "pkg/empty"), "");
}

}  // namespace
}  // namespace vss
