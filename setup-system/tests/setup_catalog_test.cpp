/*
 * Tests for the catalog side of setup discovery: building the list of candidate directories,
 * choosing the first one that holds a setup, counting the files under a setup's home, and reading
 * a catalog into an id-ordered list of valid setups. locate_setup_catalog is checked across its
 * three sources: the environment variable, the search, and an unpacked copy of the built-in
 * catalog. os::ScopedFault injects failures into listing, open, write and mkdir calls, to show
 * that a partial listing keeps what it read and that a failed unpack leaves nothing on disk. A
 * last group parses the embedded manifests and checks their versions and identifier forms.
 */
#include "setup_system/catalog/setup_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog_fixture.hpp"
#include "setup_core/os/fault.hpp"

#include <cstdlib>
#include <optional>
#include <set>

namespace vss::catalog {
namespace {

using namespace vss::catalog_testing;
// Named here so that no other write_file or read_file in scope competes.
using catalog_testing::read_file;
using catalog_testing::write_file;

// Every locate and unpack call in these tests takes this descriptor.
const ProviderDescriptor& descriptor() { return provider_descriptor(); }

TEST(CatalogSearch, TriesFourExecutableBasesThenTheWorkingDirectory) {
  // The program path gives four bases by walking up from its directory: /opt/x/bin, /opt/x, /opt
  // and /. Each base yields "<base>/setups/<name>" and then "<base>/setups". The working
  // directory's pair comes last.
  const std::vector<std::string> expected{
      "/opt/x/bin/setups/vexlor-code", "/opt/x/bin/setups", "/opt/x/setups/vexlor-code", "/opt/x/setups",
      "/opt/setups/vexlor-code",       "/opt/setups",       "/setups/vexlor-code",       "/setups",
      "/work/setups/vexlor-code",      "/work/setups"};
  EXPECT_EQ(catalog_candidates("/opt/x/bin/prog", "/work", "vexlor-code"), expected);
  // Fewer bases when the root comes first; unknown bases are left out.
  EXPECT_EQ(catalog_candidates("/prog", std::nullopt, "vexlor-code"),
            (std::vector<std::string>{"/setups/vexlor-code", "/setups"}));
  // With no program path only the working directory's pair is left. With "/prog" above, only the
  // root base is left and there is no working directory.
  EXPECT_EQ(catalog_candidates(std::nullopt, "/work", "vexlor-code"),
            (std::vector<std::string>{"/work/setups/vexlor-code", "/work/setups"}));
  // Even a deep path stops at four bases (/a/b/c/d/e, /a/b/c/d, /a/b/c, /a/b), which gives 4 × 2 =
  // 8 candidates.
  EXPECT_EQ(catalog_candidates("/a/b/c/d/e/prog", std::nullopt, "h").size(), 8u);
}

TEST(CatalogSearch, QualifiesOnlyADirectoryWithASetupInside) {
  ScratchDir dir;
  // The candidate holds a setup.json directly but no subdirectory with one, so it does not
  // qualify.
  write_file(dir / "only-file/setup.json", "{}");                     // setup.json right in the candidate
  write_file(dir / "unparsed/s/setup.json", "not json at all");        // a setup that would not read
  write_file(dir / "not-a-dir", "x");
  const std::vector<std::string> candidates{dir / "absent", dir / "not-a-dir", dir / "only-file", dir / "unparsed"};
  // Candidates are tried in order. "absent" does not exist and "not-a-dir" is a file, so
  // "unparsed" wins. Its s/setup.json counts even though it is not JSON, so qualifying looks only
  // at presence, not at content.
  EXPECT_EQ(find_catalog_directory(candidates), dir / "unparsed");
  // Without "unparsed" none of the three candidates qualifies.
  EXPECT_EQ(find_catalog_directory(std::span(candidates).first(3)), std::nullopt);
}

TEST(CountSetupFiles, CountsNonDirectoriesAndEndsLinkCycles) {
  ScratchDir dir;
  write_file(dir / "home/file", "x");
  fs::create_symlink(dir / "home/file", dir / "home/link");
  fs::create_symlink(dir / "home/nowhere", dir / "home/dangling");
  fs::create_directories(dir / "home/empty");
  auto count = count_setup_files(dir / "home");
  ASSERT_TRUE(count);
  // The 3 are the file, the link to it and the dangling link. The empty directory adds nothing
  // because only non-directories are counted.
  EXPECT_EQ(*count, 3u);

  // A link back to an ancestor would loop for ever; each directory is entered once.
  write_file(dir / "cycle/sub/file", "x");
  fs::create_directory_symlink(dir / "cycle", dir / "cycle/sub/up");
  auto cyclic = count_setup_files(dir / "cycle");
  ASSERT_TRUE(cyclic);
  // Through "up" the walk reaches cycle again; it is already visited, so cycle/sub/file is counted
  // once.
  EXPECT_EQ(*cyclic, 1u);

  auto missing = count_setup_files(dir / "absent");
  ASSERT_FALSE(missing);
  // rfind with position 0 returns 0 only when the message starts with "cannot list <path>: ".
  EXPECT_EQ(missing.error().message.rfind("cannot list " + (dir / "absent") + ": ", 0), 0u) << missing.error().message;
}

TEST(ReadSetupCatalog, KeepsValidSetupsInIdOrderAndLeavesOutTheRest) {
  ScratchDir dir;
  const std::string catalog = dir / "catalog";
  // zeta's two home files, one of them in a subdirectory, give the file_count of 2 checked below.
  make_setup(catalog, "zeta", manifest_for("zeta"), {"a", "skills/s/SKILL.md"});
  // An unknown member and a null setup_version do not stop alpha from being kept.
  make_setup(catalog, "alpha",
             R"({"schema_version":1,"id":"alpha","description":"d","setup_version":null,"unknown":true})");
  // The positional manifest form is accepted as a catalog entry too.
  make_setup(catalog, "alpha-2", R"([1,"alpha-2","d"])");
  // From here down to the FIFO, each entry is one that the expected id list below leaves out:
  // schema 2, a "Case" directory whose id is "case", text after the JSON, no home, no manifest,
  // and a stray file.
  make_setup(catalog, "schema-two", R"({"schema_version":2,"id":"schema-two","description":"d"})");
  make_setup(catalog, "Case", manifest_for("case"));
  make_setup(catalog, "trailing", manifest_for("trailing") + "x");
  write_file(catalog + "/no-home/setup.json", manifest_for("no-home"));
  fs::create_directories(catalog + "/no-manifest/home");
  write_file(catalog + "/stray-file", "x");
  // A FIFO as setup.json must neither block the read nor count as a manifest.
  fs::create_directories(catalog + "/fifo/home");
  // mkfifo returns 0 on success. Opening a FIFO for reading would wait for a writer, which is why
  // the catalog must skip it.
  ASSERT_EQ(::mkfifo((catalog + "/fifo/setup.json").c_str(), 0644), 0);
  // Links are followed, as the search follows them: a linked setup directory,
  // and a setup whose setup.json is a link to a regular file.
  make_setup(dir / "elsewhere", "linked-dir", manifest_for("linked-dir"));
  fs::create_directory_symlink(dir / "elsewhere/linked-dir", catalog + "/linked-dir");
  write_file(dir / "elsewhere/linked-manifest.json", manifest_for("linked-manifest"));
  fs::create_directories(catalog + "/linked-manifest/home");
  fs::create_symlink(dir / "elsewhere/linked-manifest.json", catalog + "/linked-manifest/setup.json");

  // The second member of SetupCatalog is null here; these catalogs are not copies.
  auto setups = read_setup_catalog(SetupCatalog{catalog, nullptr});
  ASSERT_TRUE(setups) << setups.error().message;
  std::vector<std::string> ids;
  for (const CatalogSetup& setup : *setups) ids.push_back(setup.manifest.id);
  // Ids come back in byte order, so "alpha-2" follows "alpha" and both linked setups sit before
  // "zeta".
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "alpha-2", "linked-dir", "linked-manifest", "zeta"}));
  const CatalogSetup& zeta = setups->back();
  EXPECT_EQ(zeta.file_count, 2u);
  EXPECT_EQ(zeta.home, catalog + "/zeta/home");
  // The definition digest is the manifest file's own digest, as sha256sum_digest computes it.
  EXPECT_EQ(zeta.definition_digest, sha256sum_digest(catalog + "/zeta/setup.json"));
  EXPECT_EQ(zeta.home_digest.substr(0, 7), "sha256:");
  // The home digest depends on the home's contents, so zeta's differs from alpha's.
  EXPECT_NE(zeta.home_digest, setups->front().home_digest);
}

TEST(ReadSetupCatalog, AbsentCatalogReadsEmptyAndAnUnlistableOneIsRefused) {
  ScratchDir dir;
  // A catalog path that does not exist is not an error; it reads as an empty list.
  auto absent = read_setup_catalog(SetupCatalog{dir / "gone", nullptr});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  write_file(dir / "file", "x");
  auto not_dir = read_setup_catalog(SetupCatalog{dir / "file", nullptr});
  ASSERT_FALSE(not_dir);
  // A path that exists but cannot be listed is refused with provider_unavailable and a message
  // naming the path.
  EXPECT_EQ(not_dir.error().code, ProviderErrorCode::provider_unavailable);
  EXPECT_EQ(not_dir.error().message.rfind("cannot list the setup catalog at " + (dir / "file") + ": ", 0), 0u)
      << not_dir.error().message;
}

// A listing that fails midway keeps what it listed before the failure: the
// setups of the catalog, the files of a home, and a candidate of the search.
TEST(CatalogListing, AListingThatFailsMidwayKeepsWhatItListed) {
  ScratchDir dir;
  const std::string catalog = dir / "setups";
  // "one" has a home with a and sub/b; "two" has a bare home.
  make_setup(catalog, "one", manifest_for("one"), {"a", "sub/b"});
  make_setup(catalog, "two", manifest_for("two"));
  const struct {
    const char* name;
    std::uint64_t failing_listing;  // 1: the first read of the listing fails; 2: the one after every entry
    std::size_t setups;
    std::uint64_t files;
    bool qualifies;
  } cases[] = {
      {"fails before any entry", 1, 0, 0, false},
      {"fails after the entries", 2, 2, 2, true},
  };
  // Case 1 fails the first read, so nothing is seen: 0 setups, 0 files and no qualifying
  // candidate. Case 2 fails only after every entry: both setups, a plus sub/b (2 files), and a
  // qualifying candidate.
  for (const auto& c : cases) {
    {
      os::ScopedFault fault({.call = os::Call::list, .nth = c.failing_listing, .error = EIO});
      auto setups = read_setup_catalog(SetupCatalog{catalog, nullptr});
      // A failed listing never turns into an error result; only the count of what was read
      // changes.
      ASSERT_TRUE(setups) << c.name << ": " << setups.error().message;
      EXPECT_EQ(setups->size(), c.setups) << c.name;
    }
    {
      // The home's own listing fails; "sub" is listed afterwards in full.
      os::ScopedFault fault({.call = os::Call::list, .nth = c.failing_listing, .error = EIO});
      // Case 1 here fails the home's own listing before "sub" is found, so sub/b is never reached
      // and the count is 0.
      auto count = count_setup_files(catalog + "/one/home");
      ASSERT_TRUE(count) << c.name;
      EXPECT_EQ(*count, c.files) << c.name;
    }
    {
      os::ScopedFault fault({.call = os::Call::list, .nth = c.failing_listing, .error = EIO});
      const std::vector<std::string> candidates{catalog};
      // The candidate qualifies only if the listing saw a setup before it failed.
      EXPECT_EQ(find_catalog_directory(candidates).has_value(), c.qualifies) << c.name;
    }
  }
}

// Puts the working directory and the named variables back as they were.
class WorkingDirectoryAndEnvironment {
 public:
  // Records the current path, and for each name either its value or nullopt when the variable is
  // unset.
  explicit WorkingDirectoryAndEnvironment(std::initializer_list<std::string> names)
      : directory_(fs::current_path()) {
    for (const std::string& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  WorkingDirectoryAndEnvironment(const WorkingDirectoryAndEnvironment&) = delete;
  WorkingDirectoryAndEnvironment& operator=(const WorkingDirectoryAndEnvironment&) = delete;
  // The variables are restored first, then the working directory.
  ~WorkingDirectoryAndEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
    fs::current_path(directory_);
  }
  // This is also the tests' way to change a variable: nullopt unsets it, and a value overwrites
  // any value already there.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  // The working directory at construction.
  fs::path directory_;
  // Name and saved value pairs, in the order given; nullopt means the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where the catalog comes from, as the environment decides it. The working
// directory ships a catalog; nothing beside the test program does.
TEST(LocateSetupCatalog, FollowsTheVariableThenTheSearchThenTheBuiltInCopy) {
  ScratchDir dir;
  // The working directory's search candidate setups/vexlor-code holds one setup, so the search
  // succeeds once the test moves into dir.
  make_setup(dir / "setups/vexlor-code", "found", manifest_for("found"));
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "tmp");
  write_file(dir / "file", "x");
  // The variable's name is derived from the descriptor; the assertion pins it to the name used in
  // kRefusal.
  const std::string variable = catalog_environment_variable(descriptor());
  ASSERT_EQ(variable, "VEXLOR_SETUP_SYSTEM_SETUP_CATALOG");
  // Every unpacked copy is named with this stem followed by a per-process counter.
  const std::string stem = "vexlor-setup-system-" + std::to_string(::getpid()) + "-";

  // In the cases, an unset or non-UTF-8 variable falls back to the search. A variable naming a
  // directory is used exactly as given, even relative or empty. A variable naming a file or an
  // absent path skips the search and unpacks a copy into TMPDIR, or into the working directory
  // when TMPDIR is empty.
  const struct {
    const char* name;
    std::optional<std::string> catalog_variable;
    std::optional<std::string> tmpdir;
    std::string directory;  // the catalog, or for a copy the directory before the copy's name
    bool copy;
  } cases[] = {
      {"unset: the search finds the working directory's", std::nullopt, dir / "tmp", dir / "setups/vexlor-code",
       false},
      {"not UTF-8: as if unset", std::string("\xff\xfe"), dir / "tmp", dir / "setups/vexlor-code", false},
      {"a directory, relative and unchanged, even empty", std::string("empty"), dir / "tmp", "empty", false},
      {"a file: the search is skipped", dir / "file", dir / "tmp", dir / "tmp/", true},
      {"absent: the search is skipped", dir / "absent", dir / "tmp", dir / "tmp/", true},
      {"empty TMPDIR: the copy goes into the working directory", dir / "file", std::string(""), "", true},
  };
  // Built before the directory change, so its destructor puts back the variable, TMPDIR and the
  // original working directory.
  const WorkingDirectoryAndEnvironment restore({variable, "TMPDIR"});
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    restore.set(variable, c.catalog_variable);
    restore.set("TMPDIR", c.tmpdir);
    auto located = locate_setup_catalog(descriptor());
    ASSERT_TRUE(located) << c.name << ": " << located.error().message;
    // copy is set only when the catalog is an unpacked copy.
    EXPECT_EQ(static_cast<bool>(located->copy), c.copy) << c.name;
    if (c.copy) {
      EXPECT_EQ(located->directory.rfind(c.directory + stem, 0), 0u) << c.name << ": " << located->directory;
      // kelvo-builder/setup.json exists only in the built-in data, so its presence shows the copy
      // was really unpacked.
      EXPECT_TRUE(fs::is_regular_file(located->directory + "/kelvo-builder/setup.json")) << c.name;
    } else {
      EXPECT_EQ(located->directory, c.directory) << c.name;
    }
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  // `located` goes out of scope at the end of each iteration. The passing check shows that this
  // removes its copy, leaving only what the test made.
  EXPECT_EQ(left, (std::set<std::string>{"empty", "file", "setups", "tmp"})) << "every copy went with its catalog";
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// The four built-in setups, unpacked and read back.
TEST(BuiltinCatalog, ReadsBackFourSetupsWithTheirCountsAndDigests) {
  ScratchDir temp;
  auto catalog = unpack_builtin_catalog(descriptor(), temp.path());
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_TRUE(catalog->copy);
  EXPECT_EQ(catalog->directory.rfind(temp.path() + "/vexlor-setup-system-" + std::to_string(::getpid()) + "-", 0),
            0u);
  // The copy's directory carries owner read, write and execute only, with no group or other bits.
  EXPECT_EQ(fs::status(catalog->directory).permissions() & fs::perms::all, fs::perms::owner_all);
  auto setups = read_setup_catalog(*catalog);
  ASSERT_TRUE(setups) << setups.error().message;
  const std::string copy_path = catalog->directory;
  // This drops the catalog's hold on the copy. The checks below show that the setups alone keep it
  // on disk until the last one is gone.
  catalog = std::unexpected(ProviderError{});  // the catalog's own share goes first

  const struct {
    const char* id;
    std::uint64_t files;
  } expected[] = {{"baseline", 2}, {"full-auto", 2}, {"kelvo-builder", 18}, {"minimal", 2}};
  ASSERT_EQ(setups->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const CatalogSetup& setup = (*setups)[i];
    EXPECT_EQ(setup.manifest.id, expected[i].id);
    EXPECT_EQ(setup.file_count, expected[i].files) << expected[i].id;
    // The digest matches both the unpacked file and the file in the source tree, so the unpack
    // reproduces the manifests byte for byte.
    EXPECT_EQ(setup.definition_digest, sha256sum_digest(copy_path + "/" + expected[i].id + "/setup.json"))
        << expected[i].id;
    EXPECT_EQ(setup.definition_digest,
              sha256sum_digest(std::string(VSS_SOURCE_DIR) + "/provider-v3/catalog-data/vexlor-code/" +
                               expected[i].id + "/setup.json"))
        << expected[i].id;
  }
  EXPECT_TRUE(fs::exists(copy_path)) << "the setups keep the copy alive";
  // Dropping one setup is not enough; the copy stays while any setup remains.
  setups->pop_back();
  EXPECT_TRUE(fs::exists(copy_path));
  setups->clear();
  EXPECT_FALSE(fs::exists(copy_path)) << "the last share removes the copy";
}

TEST(BuiltinCatalog, TwoCopiesInOneProcessGetConsecutiveNames) {
  ScratchDir temp;
  auto first = unpack_builtin_catalog(descriptor(), temp.path());
  auto second = unpack_builtin_catalog(descriptor(), temp.path());
  ASSERT_TRUE(first && second);
  const std::string stem = temp.path() + "/vexlor-setup-system-" + std::to_string(::getpid()) + "-";
  // The counter is the text after the stem; the second unpack took the next number.
  const std::uint64_t a = std::stoull(first->directory.substr(stem.size()));
  const std::uint64_t b = std::stoull(second->directory.substr(stem.size()));
  EXPECT_EQ(b, a + 1);
  EXPECT_TRUE(fs::is_directory(first->directory));
  EXPECT_TRUE(fs::is_directory(second->directory));
}

TEST(BuiltinCatalog, EmptyTemporaryDirectoryMeansTheWorkingDirectory) {
  ScratchDir temp;
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  {
    // An empty temporary directory makes the copy's path a bare relative name.
    auto catalog = unpack_builtin_catalog(descriptor(), "");
    ASSERT_TRUE(catalog) << catalog.error().message;
    // No '/' means the name is relative to the working directory, which the check on the next line
    // resolves through temp.
    EXPECT_EQ(catalog->directory.find('/'), std::string::npos) << catalog->directory;
    EXPECT_TRUE(fs::is_regular_file(temp / catalog->directory + "/minimal/setup.json"));
  }
  // Leaving the inner scope destroys the catalog and its copy, so temp is empty again.
  EXPECT_TRUE(fs::is_empty(temp.path()));
  fs::current_path(previous);
}

// The name of the next copy: the counter moves by one per copy, so a copy
// made and dropped just before tells the next name.
std::string next_copy_name(const std::string& temp) {
  // The probe is dropped on return, and its copy with it; since the counter is never reused, the
  // next unpack gets the probe's number plus one.
  auto probe = unpack_builtin_catalog(descriptor(), temp);
  EXPECT_TRUE(probe);
  const std::string stem = "vexlor-setup-system-" + std::to_string(::getpid()) + "-";
  const std::string name = fs::path(probe->directory).filename().string();
  // A probe named "...-7", for example, returns the stem followed by 8.
  return stem + std::to_string(std::stoull(name.substr(stem.size())) + 1);
}

// Every refused unpack below reports exactly this message, whatever the cause.
const std::string kRefusal =
    "no setup catalog was found; point VEXLOR_SETUP_SYSTEM_SETUP_CATALOG at one, or run from a tree that ships setups/";

TEST(BuiltinCatalog, ReplacesOurOwnLeftoverButNeverWritesThroughAPlantedLink) {
  ScratchDir temp;
  ScratchDir elsewhere;
  {
    const std::string name = next_copy_name(temp.path());
    // A directory already sitting at the next copy's name, owned by this process's user, as left
    // by a crashed run.
    write_file(temp / name + "/old/file", "left behind by a crashed run");
    auto catalog = unpack_builtin_catalog(descriptor(), temp.path());
    ASSERT_TRUE(catalog) << catalog.error().message;
    // The stale content is gone and the fresh copy sits at the same name, so the leftover was
    // replaced rather than merged.
    EXPECT_FALSE(fs::exists(temp / name + "/old"));
    EXPECT_TRUE(fs::exists(temp / name + "/baseline/setup.json"));
  }
  // A link at the next copy's name, pointing to a directory or to a file, makes the unpack refuse.
  for (const bool to_directory : {true, false}) {
    const std::string name = next_copy_name(temp.path());
    const std::string target = to_directory ? elsewhere.path() : elsewhere / "file";
    if (!to_directory) write_file(target, "theirs");
    fs::create_symlink(target, temp / name);
    auto catalog = unpack_builtin_catalog(descriptor(), temp.path());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().message, kRefusal);
    EXPECT_EQ(catalog.error().code, ProviderErrorCode::provider_unavailable);
    EXPECT_TRUE(fs::is_symlink(temp / name)) << "the planted link is left as it was";
  }
  // The file the link pointed at keeps its content, and "elsewhere" holds nothing new, so nothing
  // was written through either link.
  EXPECT_EQ(read_file(elsewhere / "file"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator{}), 1);
}

TEST(BuiltinCatalog, RefusesADirectoryOwnedBySomeoneElse) {
  // chown to another owner needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory another owner";
  ScratchDir temp;
  const std::string name = next_copy_name(temp.path());
  write_file(temp / name + "/theirs", "keep");
  // Both the directory and its file are handed to another owner id, so the leftover no longer
  // belongs to this process's user.
  ASSERT_EQ(::chown((temp / name).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((temp / name + "/theirs").c_str(), 65534, 65534), 0);
  auto catalog = unpack_builtin_catalog(descriptor(), temp.path());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, kRefusal);
  EXPECT_EQ(read_file(temp / name + "/theirs"), "keep");
  // Exactly one entry, the original file, shows the unpack wrote nothing inside.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / name), fs::directory_iterator{}), 1)
      << "nothing was written into the other user's directory";
}

TEST(BuiltinCatalog, AFailedUnpackLeavesNothingBehind) {
  ScratchDir temp;
  // Each call in turn fails on its third use with ENOSPC, partway through the unpack.
  for (const os::Call call : {os::Call::write, os::Call::open, os::Call::mkdir}) {
    {
      os::ScopedFault fault({.call = call, .nth = 3, .error = ENOSPC});
      auto catalog = unpack_builtin_catalog(descriptor(), temp.path());
      ASSERT_FALSE(catalog);
      EXPECT_EQ(catalog.error().message, kRefusal);
    }
    // Once the fault is gone, temp is empty: a failed unpack removes whatever it had already
    // written.
    EXPECT_TRUE(fs::is_empty(temp.path())) << static_cast<int>(call);
  }
  // A temporary directory that does not exist gives the same refusal.
  auto missing_temp = unpack_builtin_catalog(descriptor(), temp / "absent");
  ASSERT_FALSE(missing_temp);
  EXPECT_EQ(missing_temp.error().message, kRefusal);
}

}  // namespace
}  // namespace vss::catalog

namespace vss::catalog {
namespace {

// Exactly 26 characters drawn only from this 32-character alphabet, which has no I, L, O or U.
bool is_ulid(std::string_view text) {
  return text.size() == 26 && text.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string_view::npos;
}
// Exactly 64 characters, lowercase hex digits only.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The built-in manifests carry the values and identifier forms the catalog
// promises; a slip in the data files shows here, not in a user's target.
TEST(BuiltinCatalog, ManifestsCarryTheirVersionsAndIdentifierForms) {
  const struct {
    const char* id;
    // Index of the setup's manifest in the embedded catalog's file list.
    std::size_t file_index;
    std::size_t sources;
    const char* version;
    std::vector<std::string> ref_versions;
  } expected[] = {
      {"baseline", 2, 2, "1.5", {"1.3", "1.3"}},
      {"full-auto", 5, 3, "1.4", {"1.3", "1.3"}},
      {"minimal", 8, 2, "1.2", {"1.2"}},
      {"kelvo-builder", 27, 9, "1.5", {"1.4", "1.4", "1.4", "1.4", "1.4", "1.6", "1.4"}},
  };
  const std::span<const EmbeddedFile> files = provider_descriptor().embedded_catalog();
  std::set<std::string> stable_ids;
  // One entry per expected setup, in table order, so index 1 is full-auto and 3 is kelvo-builder.
  std::vector<std::vector<std::string>> adaptations;
  for (const auto& setup : expected) {
    // Parses the embedded bytes directly, without unpacking anything to disk.
    auto manifest = parse_setup_manifest(files[setup.file_index].content);
    ASSERT_TRUE(manifest) << setup.id << ": " << manifest.error().display();
    EXPECT_EQ(manifest->schema_version, 1u);
    EXPECT_EQ(manifest->id, setup.id);
    EXPECT_EQ(manifest->sources.size(), setup.sources) << setup.id;
    // Every source must contain ".example/".
    for (const std::string& source : manifest->sources) EXPECT_NE(source.find(".example/"), std::string::npos);
    EXPECT_EQ(manifest->setup_version, setup.version) << setup.id;
    ASSERT_TRUE(manifest->setup_stable_id && manifest->setup_passport_digest);
    // "setup_" is 6 characters; the rest must be a ULID-form identifier.
    EXPECT_TRUE(manifest->setup_stable_id->starts_with("setup_") && is_ulid(manifest->setup_stable_id->substr(6)));
    EXPECT_TRUE(manifest->setup_passport_digest->starts_with("sha256:") &&
                is_hex64(manifest->setup_passport_digest->substr(7)));
    std::vector<std::string> versions;
    adaptations.emplace_back();
    for (const CatalogComponentRef& ref : manifest->component_refs) {
      versions.push_back(ref.version);
      // "component_" is 10 characters; the rest must be a ULID-form identifier.
      EXPECT_TRUE(ref.stable_id.starts_with("component_") && is_ulid(ref.stable_id.substr(10))) << ref.stable_id;
      EXPECT_TRUE(ref.passport_digest.starts_with("sha256:") && is_hex64(ref.passport_digest.substr(7)));
      // "adaptation_" is 11 characters, followed by 64 lowercase hex digits.
      EXPECT_TRUE(ref.adaptation_id.starts_with("adaptation_") && is_hex64(ref.adaptation_id.substr(11)));
      // The set is shared by all four manifests, so a component id may not repeat across setups
      // either.
      EXPECT_TRUE(stable_ids.insert(ref.stable_id).second) << "stable id used twice: " << ref.stable_id;
      adaptations.back().push_back(ref.adaptation_id);
    }
    // Setup stable ids go into the same set, so none may equal a component id.
    EXPECT_TRUE(stable_ids.insert(*manifest->setup_stable_id).second);
    EXPECT_EQ(versions, setup.ref_versions) << setup.id;
  }
  // kelvo-builder builds on full-auto's two components.
  EXPECT_EQ(adaptations[3][0], adaptations[1][0]);
  EXPECT_EQ(adaptations[3][1], adaptations[1][1]);
}

}  // namespace
}  // namespace vss::catalog
