// validate-bundle through the program: the verdict is one JSON line with
// status 0 whatever the bundle, and nothing is written anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "apply_fixture.hpp"
#include "run_program.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using catalog_testing::ScratchDir;
using testing_support::run_program;
using apply_testing::Claim;
using apply_testing::make_bundle;

// Builds a complete validate-bundle command line from a Claim, so every required option is present
// and only the claimed values vary between cases.
std::vector<std::string> arguments(const std::string& target, const Claim& claim) {
  return {"validate-bundle", "--target", target, "--json", "--bundle", claim.path, "--bundle-format", claim.format,
          "--bundle-digest", claim.bundle_digest, "--artifact-digest", claim.artifact_digest, "--bundle-size",
          claim.size};
}

// The verdict's opening JSON fields, echoing the claim in fixed key order. The size goes in
// unquoted as a number, so the expected line is valid JSON only when claim.size is digits. Callers
// append either the valid flag or the rejection fields and close the object.
std::string head(const Claim& claim) {
  return R"({"bundle_format":")" + claim.format + R"(","bundle_digest":")" + claim.bundle_digest +
         R"(","artifact_digest":")" + claim.artifact_digest + R"(","bundle_size":)" + claim.size;
}

// Every entry below root with its size and modification time.
std::set<std::string> snapshot(const std::string& root) {
  // Each entry's path, its size (0 for anything but a regular file) and its modification-time tick
  // count go into one string, so comparing two sets shows entries that were created, removed,
  // resized or touched.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto stamp = fs::last_write_time(entry.path()).time_since_epoch().count();
    entries.insert(entry.path().string() + " " + std::to_string(entry.is_regular_file() ? entry.file_size() : 0) +
                   " " + std::to_string(stamp));
  }
  return entries;
}

TEST(ValidateBundleCommand, AcceptedBundlesAnswerValid) {
  ScratchDir bundles;
  ScratchDir target;
  // Three specs that must each be accepted; each rebuilds ok.zip in the same directory before it
  // is checked.
  for (const std::string spec : {"{}", R"({"packer":"zip-X-D-0"})", R"({"scope":"project"})"}) {
    const Claim claim = make_bundle(bundles.path(), "ok.zip", spec);
    auto run = run_program(arguments(target.path(), claim));
    EXPECT_EQ(run.status, 0) << spec;
    EXPECT_EQ(run.err, "") << spec;
    EXPECT_EQ(run.out, head(claim) + R"(,"valid":true})" + "\n") << spec;
  }
  // The target is required on the command line and read by no step.
  const Claim claim = make_bundle(bundles.path(), "ok.zip", "{}");
  auto run = run_program(arguments(target.path() + "/absent/deeper", claim));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, head(claim) + R"(,"valid":true})" + "\n");
}

TEST(ValidateBundleCommand, RefusedBundlesAnswerOneLineAndLeaveNothingBehind) {
  struct Case {
    std::string spec;
    std::string reason;
    std::string detail;  // as it stands inside the JSON string
    // Left empty, the claim keeps the real size that make_bundle measured.
    std::string size_claim = "";  // replaces the real size when set
  };
  const Case cases[] = {
      {"{}", "digest_mismatch", "the artifact is {size} bytes, not 7", "7"},
      {R"({"comment":"x"})", "unsupported_bundle_format",
       "the artifact does not end with a comment-free end-of-central-directory record"},
      {R"({"packer":"zip-plain"})", "unsupported_bundle_format", "a bundle member carries no extra or comment field"},
      {R"({"flip_data_byte":"files/commands/run.sh"})", "digest_mismatch",
       R"(member \"files/commands/run.sh\" does not match its recorded CRC)"},
      {R"({"files":[{"path":"skills/../x.md","data":"x","owner":"o"}]})", "path_escapes_target",
       R"(\"skills/../x.md\" climbs out of the target)"},
      {R"({"files":[{"path":"skills/.env","data":"x","owner":"o"}]})", "special_file_not_allowed",
       R"(\"skills/.env\" is named like a credential and is refused by name)"},
      {R"({"extra_members":[{"name":"files/skills/extra.md","data":"x"}]})", "unsupported_native_surface",
       R"(the archive carries \"skills/extra.md\", which the manifest does not declare)"},
      {R"({"manifest":{"x_note":1.5}})", "digest_mismatch",
       "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here"},
      {R"({"deep_member":["deep",200000]})", "unsupported_bundle_format",
       "bundle.json does not parse: recursion limit exceeded at line 2 column 137"},
  };
  ScratchDir bundles;
  ScratchDir target;
  int n = 0;
  for (const Case& c : cases) {
    // A distinct file name per case, so an earlier bundle is never rebuilt in place.
    Claim claim = make_bundle(bundles.path(), std::to_string(n++) + ".zip", c.spec);
    std::string detail = c.detail;
    // The placeholder is filled from the real size before the next line may overwrite claim.size.
    // In the first case the real size goes into the detail while the claim says 7, so the detail
    // reads "the artifact is <real> bytes, not 7".
    if (const auto at = detail.find("{size}"); at != std::string::npos) detail.replace(at, 6, claim.size);
    if (!c.size_claim.empty()) claim.size = c.size_claim;
    // Taken after the bundle is built, so only what the program itself does to the directory can
    // change the snapshot.
    const auto before = snapshot(bundles.path());
    auto run = run_program(arguments(target.path(), claim));
    // A rejection is still a successful run: status 0, no stderr, and the verdict on stdout.
    EXPECT_EQ(run.status, 0) << c.spec;
    EXPECT_EQ(run.err, "") << c.spec;
    EXPECT_EQ(run.out, head(claim) + R"(,"rejected":true,"reason":")" + c.reason + R"(","detail":")" + detail +
                           "\"}\n")
        << c.spec;
    // Nothing is written anywhere: the bundle directory is unchanged and the target directory
    // stays empty.
    EXPECT_EQ(snapshot(bundles.path()), before) << c.spec;
    EXPECT_TRUE(fs::is_empty(target.path())) << c.spec;
  }
}

TEST(ValidateBundleCommand, FifoIsRefusedWithoutBlocking) {
  ScratchDir dir;
  const std::string fifo = dir.path() + "/bundle.zip";
  // ASSERT, because without the FIFO the rest of the test has nothing to check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Claim claim{fifo, "zotrel-bundle/2", "sha256:" + std::string(64, '0'), "sha256:" + std::string(64, '0'), "22"};
  auto run = run_program(arguments(dir.path(), claim));
  EXPECT_EQ(run.status, 0);
  // The read fails before any digest or size comparison, and the failure is reported as
  // digest_mismatch, carrying the path and the operating system's error text for EINVAL.
  EXPECT_EQ(run.out, head(claim) + R"(,"rejected":true,"reason":"digest_mismatch","detail":"cannot read the bundle at )" +
                         fifo + R"x(: Invalid argument (os error 22)"})x" + "\n");
}

}  // namespace
}  // namespace vss
