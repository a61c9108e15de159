// `vexlor-setup-system list` as a person runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "catalog_fixture.hpp"

namespace vss {
namespace {

using namespace vss::catalog_testing;

// Runs `list` from `cwd` with the catalog variable unset unless given, and
// TMPDIR set to `temp`.
catalog_testing::ProgramRun run_list(const std::string& program, const std::string& cwd, const std::string& temp,
                                     const std::string& catalog_variable, const ScratchDir& scratch) {
  // env -u drops any catalog variable inherited from the caller, so the program sees one only when
  // the test supplies it. Every path is wrapped in single quotes for the shell.
  std::string command = "cd '" + cwd + "' && env -u VEXLOR_SETUP_SYSTEM_SETUP_CATALOG TMPDIR='" + temp + "' ";
  if (!catalog_variable.empty()) command += "VEXLOR_SETUP_SYSTEM_SETUP_CATALOG='" + catalog_variable + "' ";
  // The program path is a parameter and is quoted too, because one test runs a copy placed inside
  // the scratch directory.
  return run_shell(command + "'" + program + "' list", scratch.path());
}

std::string data_digest(const std::string& id) {
  return sha256sum_digest(std::string(VSS_SOURCE_DIR) + "/provider-v3/catalog-data/vexlor-code/" + id +
                          "/setup.json")
      .substr(0, 19);
}

TEST(ListCommand, PrintsTheBuiltInSetupsAndRemovesTheCopy) {
  ScratchDir scratch;
  fs::create_directories(scratch / "cwd");
  fs::create_directories(scratch / "tmp");
  const catalog_testing::ProgramRun run = run_list(VSS_PROGRAM, scratch / "cwd", scratch / "tmp", "", scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // rfind with start position 0 matches only at offset 0. The report must therefore begin with the
  // header, a blank line and baseline's first description line.
  EXPECT_EQ(run.out.rfind("Setups for Vexlor Code (Morvenick):\n\n  baseline\n      The shared autonomous", 0), 0u)
      << run.out;
  // at moves forward to each count line as it is found, so every later search starts after the
  // previous setup. A setup printed out of order is then not found, and the test fails.
  std::size_t at = 0;
  const struct {
    const char* id;
    int files;
  } expected[] = {{"baseline", 2}, {"full-auto", 2}, {"kelvo-builder", 18}, {"minimal", 2}};
  for (const auto& setup : expected) {
    // For example baseline expects "2 files, definition " followed by its 19-character digest,
    // indented six spaces, somewhere after its id line.
    const std::string line = std::to_string(setup.files) + " files, definition " + data_digest(setup.id) + "\n";
    // The id is matched only as a whole line indented two spaces, so the same word inside a
    // description cannot satisfy it.
    const std::size_t id_at = run.out.find(std::string("\n  ") + setup.id + "\n", at);
    ASSERT_NE(id_at, std::string::npos) << setup.id << " in order\n" << run.out;
    const std::size_t count_at = run.out.find("      " + line, id_at);
    ASSERT_NE(count_at, std::string::npos) << setup.id << "\n" << run.out;
    at = count_at;
  }
  // Every line must fit the 72-character wrap plus the six-space description indent. Six-space
  // lines that are not count lines are counted as wrapped description text.
  std::istringstream lines(run.out);
  std::string line;
  int description_lines = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 6u + 72u) << line;
    if (line.rfind("      ", 0) == 0 && line.find(" files, definition ") == std::string::npos) ++description_lines;
  }
  EXPECT_GT(description_lines, 20) << "the long description of full-auto is wrapped over many lines";
  EXPECT_TRUE(run.out.ends_with("\nInstall one with:  install <id> --target <absolute-directory>\n"));
  // The built-in catalog is copied under TMPDIR for the run. Both directories must be empty
  // afterwards: the copy is removed, and nothing is left in the working directory.
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "the temporary copy is gone";
  EXPECT_TRUE(fs::is_empty(scratch / "cwd"));
}

// A report that cannot be written must not end like one that was; the
// built-in copy is gone all the same.
TEST(ListCommand, AFailedWriteEndsAbnormallyAndLeavesNoCopy) {
  ScratchDir scratch;
  fs::create_directories(scratch / "tmp");
  // Standard output goes to /dev/full, where every write fails. The echo reports the program's
  // exit status, and that echo is the only thing on the captured output.
  const std::string command = "cd '" + scratch.path() +
                              "' && env -u VEXLOR_SETUP_SYSTEM_SETUP_CATALOG TMPDIR='" + (scratch / "tmp") + "' '" +
                              VSS_PROGRAM + "' list >/dev/full; echo \"status $?\"";
  const catalog_testing::ProgramRun run = run_shell(command, scratch.path());
  EXPECT_EQ(run.out, "status 134\n") << "128 + SIGABRT; " << run.err;
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

TEST(ListCommand, FailsPlainlyWhenNoCopyCanBeMade) {
  ScratchDir scratch;
  // TMPDIR names a directory that does not exist, so the built-in catalog cannot be copied. The
  // run must fail with status 1 and write only the not-found message to standard error.
  const catalog_testing::ProgramRun run = run_list(VSS_PROGRAM, scratch.path(), scratch / "no-such-dir", "", scratch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "vexlor-setup-system: provider_unavailable: no setup catalog was found; point "
            "VEXLOR_SETUP_SYSTEM_SETUP_CATALOG at one, or run from a tree that ships setups/\n");
  // The working directory here is the scratch directory itself, so the failed run must leave it
  // empty.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(ListCommand, TakesTheNamedCatalogOrFindsOneBesideTheProgram) {
  ScratchDir scratch;
  // The program four levels down; a catalog at the outermost base it searches,
  // one in the working directory, and one just out of reach above.
  const std::string program = scratch / "a/b/c/d/vexlor-setup-system";
  // The built program is copied four levels down, so the search starting beside the program only
  // reaches into the scratch tree.
  fs::create_directories(scratch / "a/b/c/d");
  fs::copy_file(VSS_PROGRAM, program);
  fs::create_directories(scratch / "cwd");
  fs::create_directories(scratch / "tmp");
  make_setup(scratch / "a/setups/vexlor-code", "beside", manifest_for("beside"));
  make_setup(scratch / "cwd/setups", "in-cwd", manifest_for("in-cwd"));
  // This catalog lies above a/, beyond the search. Every run below checks that its id never
  // appears.
  make_setup(scratch / "setups/vexlor-code", "too-far", manifest_for("too-far"));
  fs::create_directories(scratch / "empty");

  // Each case is told apart by the first setup after the header's blank line: beside, in-cwd, or
  // baseline from the built-in catalog when the variable names a file.
  const struct {
    const char* name;
    std::string variable;
    std::string expected_first_setup;
  } cases[] = {
      {"found beside the program before the working directory", "", "  beside\n"},
      {"the variable names a directory", scratch / "cwd/setups", "  in-cwd\n"},
      {"the variable names a file: built-in, search skipped", scratch / "a/setups/vexlor-code/beside/setup.json",
       "  baseline\n"},
  };
  for (const auto& c : cases) {
    // Every run starts in cwd, which also holds a catalog. In the first case, finding beside shows
    // that the program's surroundings are searched before the working directory.
    const catalog_testing::ProgramRun run = run_list(program, scratch / "cwd", scratch / "tmp", c.variable, scratch);
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_NE(run.out.find("\n\n" + c.expected_first_setup), std::string::npos) << c.name << "\n" << run.out;
    EXPECT_EQ(run.out.find("too-far"), std::string::npos) << c.name;
  }
  // A variable naming an empty directory counts as a found catalog with nothing in it. The run
  // succeeds and prints one line, not the not-found refusal.
  const catalog_testing::ProgramRun empty =
      run_list(program, scratch / "cwd", scratch / "tmp", scratch / "empty", scratch);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "vexlor-setup-system: no setups in the catalog.\n");

  // Without the catalog beside the program, the working directory's is next.
  fs::remove_all(scratch / "a/setups");
  const catalog_testing::ProgramRun cwd = run_list(program, scratch / "cwd", scratch / "tmp", "", scratch);
  EXPECT_NE(cwd.out.find("\n\n  in-cwd\n"), std::string::npos) << cwd.out;
  // None of the runs in this test leaves anything in TMPDIR.
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

}  // namespace
}  // namespace vss
