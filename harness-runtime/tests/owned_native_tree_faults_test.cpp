// Every layer call of a key-merged write and of a withdrawal made to fail in
// turn: whatever fails, a member of ours on disk is always named in the
// ledger, so a later withdrawal can still take it back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "harness_runtime/config/owned_native_tree.hpp"
#include "setup_core/os/fault.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::exists;
using testing::read_file;
using testing::write_file;

// Resolves symbolic links in path with realpath and falls back to the path as given when
// resolution fails. The buffer realpath allocates is freed before returning.
std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return out;
}

// The file's bytes, or nullopt when the file is absent.
std::optional<std::string> bytes_of(const std::string& path) {
  return exists(path) ? std::optional(read_file(path)) : std::nullopt;
}

// Each case runs again and again with the nth filesystem call failing with EIO, starting at nth 1.
// The loop stops once a run finishes without reaching its nth call.
TEST(OwnedFileFaults, TheLedgerAlwaysNamesOurMembersOnDisk) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> ledger;
    bool withdraw;  // else write {"a":2}
    std::string done;
  };
  const Case cases[] = {
      {"merged write", R"({"u":1})", std::nullopt, false, R"({"u":1,"a":2})"},
      {"withdrawal of recorded members", R"({"u":1,"a":2})", R"({"settings.json":["a"]})", true, R"({"u":1})"},
  };
  for (const Case& c : cases) {
    bool completed_without_fault = false;
    // Each pass starts from a fresh directory holding the case's starting file and ledger. The
    // loop gives up after nth 199, and the check after the loop then fails.
    for (std::uint64_t nth = 1; nth < 200 && !completed_without_fault; ++nth) {
      TempDir dir;
      const std::string root = canonical(dir.path());
      const std::string file = root + "/settings.json";
      const std::string ledger = root + "/.vexlor-setup-system/written-fields.json";
      write_file(file, c.file);
      if (c.ledger) write_file(ledger, *c.ledger);
      ProviderResult<void> result;
      {
        os::ScopedFault fault({.call = os::Call::any, .nth = nth, .error = EIO});
        result = c.withdraw ? withdraw_recorded_path(root, "settings.json", KeyMerge::on)
                            : write_owned_file(root, "settings.json", R"({"a":2})", KeyMerge::on);
        // A fault still pending means the nth call never came, so this run completed without any
        // injected failure.
        completed_without_fault = os::fault_pending();
      }
      const std::optional<std::string> on_disk = bytes_of(file);
      // Whatever call fails, the file is only ever in its starting or finished state, never partly
      // written.
      ASSERT_TRUE(on_disk == c.file || on_disk == c.done) << c.name << " at call " << nth;
      // A failed call must leave the starting bytes, and a success must leave the finished ones.
      if (!result) {
        EXPECT_EQ(on_disk, c.file) << c.name << " failed at call " << nth << " after changing the file";
      } else {
        EXPECT_EQ(on_disk, c.done) << c.name << " at call " << nth;
      }
      // Whenever member "a" is present on disk, whatever the outcome, the ledger must already name
      // it. That lets a later withdrawal find it.
      if (on_disk->find("\"a\"") != std::string::npos) {
        EXPECT_EQ(bytes_of(ledger), R"({"settings.json":["a"]})") << c.name << " at call " << nth;
      }
    }
    EXPECT_TRUE(completed_without_fault) << c.name;
  }
}

}  // namespace
}  // namespace vss
