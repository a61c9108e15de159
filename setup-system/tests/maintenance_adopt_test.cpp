// adopt through the built program: a stamped target taken over, and every
// refusal of the stamp, each on a fresh target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "support/setup_stamp.hpp"

namespace vss {
namespace {

using apply_testing::kStateDir;
using apply_testing::read_text;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

using testing_support::kStampName;

// Writes the bytes to a file in a fresh TempDir, digests it with sha256sum_digest, and drops the
// first seven characters. The result is the bare hex form that the stamps below use as
// managed_files values.
std::string sha256_hex(const std::string& bytes) {
  testing::TempDir dir;
  testing::write_file(dir / "f", bytes);
  // An independent tool, as the older program would have digested.
  return catalog_testing::sha256sum_digest(dir / "f").substr(7);
}

// schema is spliced in unquoted, so "2" becomes a JSON number. canonical_target goes between
// quotes as raw text, and managed_files is inserted as a raw JSON object, so callers must pass
// text that needs no escaping.
std::string stamp_json(const std::string& canonical_target, const std::string& managed_files,
                       const std::string& schema = "1") {
  return R"({"schema_version":)" + schema +
         R"(,"product_name":"OldTool","build_version":"2.1","setup_id":"base","canonical_target":")" +
         canonical_target + R"(","managed_files":)" + managed_files + "}";
}

// scratch is declared before path, so it already exists when path is initialised from it; swapping
// them would read an unconstructed member. The path is canonical, so expected messages built from
// it contain no symlinked component of the temporary directory.
struct Target {
  testing::TempDir scratch;
  std::string path = std::filesystem::canonical(scratch.path()).string() + "/target";
  Target() { testing::make_dir(path); }
};

// tree_of with special files named but never opened (a FIFO would block).
std::map<std::string, std::string> safe_tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    // The symlink test comes first because is_directory and is_regular_file follow links. A link
    // is recorded by its target text and never read through, and anything that is neither a
    // directory nor a regular file is named "special" without being opened.
    if (entry.is_symlink()) tree[relative] = "link " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory()) tree[relative] = "dir";
    else if (entry.is_regular_file()) tree[relative] = "file " + read_text(entry.path().string());
    else tree[relative] = "special";
  }
  return tree;
}

// Runs adopt with std::nullopt, so no test catalog is supplied.
testing_support::ProgramRun adopt(const std::string& target) {
  return run_with_catalog({"adopt", "--target", target}, std::nullopt);
}

TEST(MaintenanceAdopt, TakesOverAStampedTargetAndMovesTheStampAside) {
  Target t;
  testing::write_file(t.path + "/skills/a.md", "kept\n");
  testing::write_file(t.path + "/settings.json", R"({"edited":true})");
  testing::write_file(t.path + "/elsewhere.md", "kept\n");
  testing::make_link("../elsewhere.md", t.path + "/skills/link.md");
  testing::write_file(t.path + "/notes.txt", "mine\n");
  // The four claims each end differently. a.md matches its digest, settings.json was recorded as
  // {} but now holds {"edited":true}, agents/gone.md does not exist, and link.md is a link even
  // though its content would match.
  const std::string files = R"({"skills/a.md":")" + sha256_hex("kept\n") + R"(","settings.json":")" +
                            sha256_hex("{}") + R"(","agents/gone.md":")" + sha256_hex("x") +
                            R"(","skills/link.md":")" + sha256_hex("kept\n") + R"("})";
  // canonical_target /old/place differs from the real target, and that is what produces the two
  // relocation lines at the top of the expected report.
  testing::write_file(t.path + "/" + kStampName, stamp_json("/old/place", files));
  const auto before = tree_of(t.path);
  const auto run = adopt(t.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // A link counts as missing: its content lies outside what the stamp names.
  EXPECT_EQ(run.out,
            "This stamp was written for /old/place, and is being adopted at " + t.path + ".\n"
            "  every path it claims is checked against this target, not that one\n"
            "OldTool wrote KELVO-VEXLOR-SETUP.json for setup base, build 2.1.\n"
            "  missing  agents/gone.md\n"
            "  changed  settings.json\n"
            "  intact   skills/a.md\n"
            "  missing  skills/link.md\n"
            "  3 of 4 are not what the stamp recorded; they are adopted as they are, and adopting changes none "
            "of them\n"
            "\n"
            "vexlor-setup-system now owns " + t.path + ".\n"
            "  previous state captured as slot-000000000001\n"
            "  the old stamp is kept at .vexlor-setup-system/adopted/KELVO-VEXLOR-SETUP.json\n");
  // Nothing claimed is deleted or changed; only the stamp moved.
  auto after = tree_of(t.path);
  // Adopting takes the stamp away from the top of the target and adds kStateFile. With those two
  // set aside, the tree, including notes.txt, which the stamp never named, must equal the one
  // before.
  auto expected = before;
  expected.erase(kStampName);
  after.erase(kStateFile);
  EXPECT_EQ(after, expected);
  // The stamp moved aside keeps its exact bytes.
  EXPECT_EQ(read_text(t.path + "/" + kStateDir + "/adopted/" + kStampName), stamp_json("/old/place", files));
  EXPECT_EQ(text_member(provider_state(t.path), "setup_stable_id"), "base");
  // The capture is the first slot, numbered slot-000000000001, under the backups directory in
  // kStateDir.
  EXPECT_TRUE(std::filesystem::exists(t.path + "/" + kStateDir + "/backups/slot-000000000001/slot.json"));
  // The slot holds what the provider had recorded writing, here nothing: the
  // report promises nothing of it for the changed file.
  EXPECT_FALSE(std::filesystem::exists(t.path + "/" + kStateDir + "/backups/slot-000000000001/payload/settings.json"));
}

TEST(MaintenanceAdopt, AStampClaimingNothingPrintsNoFileLines) {
  Target t;
  // canonical_target is the real target, so no relocation lines appear. {} claims no path, so the
  // report goes straight from the summary line to the ownership lines.
  testing::write_file(t.path + "/" + kStampName, stamp_json(t.path, "{}"));
  const auto run = adopt(t.path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "OldTool wrote KELVO-VEXLOR-SETUP.json for setup base, build 2.1.\n\nvexlor-setup-system now owns " +
                         t.path +
                         ".\n  previous state captured as slot-000000000001\n  the old stamp is kept at "
                         ".vexlor-setup-system/adopted/KELVO-VEXLOR-SETUP.json\n");
  // A second adopt finds no stamp.
  const auto again = adopt(t.path);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vexlor-setup-system: provider_unavailable: " + t.path +
                           " holds no KELVO-VEXLOR-SETUP.json; there is nothing to adopt\n");
}

// Every refusal prints nothing on standard output, creates nothing and
// leaves the stamp where it is. `make` lays the stamp out; `error` is the
// start of the refusal line after "vexlor-setup-system: provider_unavailable: ",
// with {T} for the target and {S} for the stamp path.
TEST(MaintenanceAdopt, RefusesEveryStampItCannotTrust) {
  // plain turns fixed bytes into a layout that writes them as the stamp. claiming maps each path
  // to 64 'a's; files.size() > 1 means something follows the opening brace, so every entry after
  // the first gets a comma.
  const auto plain = [](const std::string& bytes) {
    return [bytes](const std::string& target) { testing::write_file(target + "/" + kStampName, bytes); };
  };
  const std::string digest = std::string(64, 'a');
  const auto claiming = [&](const std::vector<std::string>& paths) {
    std::string files = "{";
    for (const std::string& path : paths) files += (files.size() > 1 ? "," : "") + ("\"" + path + "\":\"" + digest + "\"");
    return plain(stamp_json("/x", files + "}"));
  };
  // Each claims message ends with owns. The paths before it are the refused ones in byte order,
  // for example .vexlor.json before projects/x. "skills/../../etc/passwd" comes before
  // "skills/./a", which comes before "skills//a", because '.' sorts before '/'. Accepted claims
  // such as skills/ok.md, skills/a/b/c.md and VEXLOR.md are not listed.
  const std::string owns =
      ", which vexlor-setup-system does not own; adopting it would record ownership of files no              later "
      "operation of this provider would write, restore or remove\n";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;
  };
  // Several entries give only the start of the message, because the loop compares with
  // starts_with.
  const std::vector<Case> cases = {
      {"no stamp", [](const std::string&) {}, "{T} holds no KELVO-VEXLOR-SETUP.json; there is nothing to adopt\n"},
      {"a link to a stamp",
       [](const std::string& target) {
         // The real stamp lies outside the target, one level up. The target holds only a link to
         // it, and that link counts as no stamp.
         testing::write_file(target + "/../real.json", stamp_json(target, "{}"));
         testing::make_link("../real.json", target + "/" + kStampName);
       },
       "{T} holds no KELVO-VEXLOR-SETUP.json; there is nothing to adopt\n"},
      {"a FIFO, which must not block the read",
       [](const std::string& target) { testing::make_fifo(target + "/" + kStampName); },
       "{T} holds no KELVO-VEXLOR-SETUP.json; there is nothing to adopt\n"},
      {"a directory", [](const std::string& target) { testing::make_dir(target + "/" + kStampName); },
       "{T} holds no KELVO-VEXLOR-SETUP.json; there is nothing to adopt\n"},
      {"more than 32 MiB",
       [](const std::string& target) {
         testing::write_file(target + "/" + kStampName, "");
         // (32 << 20) + 1 is 33554433 bytes, one past 32 MiB. resize_file grows the empty file
         // without writing data, and the expected message carries EFBIG's text and number.
         std::filesystem::resize_file(target + "/" + kStampName, (std::uintmax_t{32} << 20) + 1);
       },
       "{S} cannot be read: " + std::string(std::strerror(EFBIG)) + " (os error " + std::to_string(EFBIG) + ")\n"},
      {"not JSON", plain("{"), "{S} is not a stamp this build understands: "},
      {"a missing member",
       plain(R"({"schema_version":1,"product_name":"p","build_version":"b","setup_id":"s","canonical_target":"/x"})"),
       "{S} is not a stamp this build understands: missing field `managed_files`"},
      {"a member twice", plain(R"({"schema_version":1,"schema_version":1})"),
       "{S} is not a stamp this build understands: duplicate field `schema_version`"},
      {"an array of five", plain(R"([1,"p","b","s","/x"])"),
       "{S} is not a stamp this build understands: invalid length 5, expected struct Predecessor with 6 elements"},
      {"trailing bytes", plain(stamp_json("/x", "{}") + " x"), "{S} is not a stamp this build understands: "},
      {"schema 2", plain(stamp_json("/x", "{}", "2")),
       "{S} is schema 2, and this build reads 1; adopting a record it cannot read would be claiming files it did not "
       "check\n"},
      {"claims outside the surface, sorted", claiming({"projects/x", "skills/ok.md", ".vexlor.json"}),
       "{S} claims .vexlor.json, projects/x" + owns},
      {"a name that only begins with an owned one; deep paths are fine",
       claiming({"skillsx/a", "skills/a/b/c.md", "VEXLOR.md"}), "{S} claims skillsx/a" + owns},
      {"components that could leave the target", claiming({"skills/../../etc/passwd", "skills//a", "skills/./a"}),
       "{S} claims skills/../../etc/passwd, skills/./a, skills//a" + owns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh Target, so no layout carries over to the next case.
    Target t;
    c.make(t.path);
    // The snapshot uses safe_tree_of because some layouts put a FIFO or a link where the stamp
    // would be.
    const auto before = safe_tree_of(t.path);
    const auto run = adopt(t.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string error = "vexlor-setup-system: provider_unavailable: " + c.error;
    // {S} is replaced here with the stamp's full path; expand is then given the target for the
    // remaining placeholders.
    for (std::size_t at; (at = error.find("{S}")) != std::string::npos;) error.replace(at, 3, t.path + "/" + kStampName);
    error = expand(error, t.path);
    EXPECT_TRUE(run.err.starts_with(error)) << run.err << "\nwanted: " << error;
    EXPECT_EQ(safe_tree_of(t.path), before);
    // A refusal must not even create the state directory.
    EXPECT_FALSE(std::filesystem::exists(t.path + "/" + kStateDir));
  }
}

}  // namespace
}  // namespace vss
