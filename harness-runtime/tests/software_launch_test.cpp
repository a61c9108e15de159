// The parts of launch that a run of the program cannot show: a replacement
// that fails leaves the process as it was and says why.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness_runtime/software/launch.hpp"
#include "setup_core/os/fault.hpp"
#include "support/installed_prefix.hpp"

namespace vss::software {
namespace {

// launch_environment passes the config directory through as given, relative or not, and adds
// DISABLE_UPDATES=1; comparing the whole overrides shows nothing else is added.
TEST(SoftwareLaunch, EnvironmentNamesTheTargetAndTurnsUpdatesOff) {
  const os::EnvironmentOverrides expected{{"VEXLOR_CONFIG_DIR", "relative/config"}, {"DISABLE_UPDATES", "1"}};
  EXPECT_EQ(launch_environment("relative/config"), expected);
}

TEST(SoftwareLaunch, FailedReplacementIsARefusalAndChangesNothing) {
  struct Case {
    std::string name;
    HarnessCommand command;
    std::optional<os::FaultPlan> fault;
    std::string detail;
  };
  // The displayed path /p/bin/vexlor comes from the second argument, not the command's real path.
  // The failure comes from a missing file, from an exec error 7 injected by a FaultPlan, or from
  // an embedded NUL that cannot be passed.
  const Case cases[] = {
      {"no such program",
       {"/nonexistent-dir/bin/vexlor", {"a"}, launch_environment("t")},
       std::nullopt,
       "/p/bin/vexlor could not be started: No such file or directory (os error 2)"},
      {"the system refuses",
       {"/bin/true", {}, launch_environment("t")},
       os::FaultPlan{.call = os::Call::exec, .error = 7},
       "/p/bin/vexlor could not be started: Argument list too long (os error 7)"},
      {"an argument holding a NUL byte",
       {"/bin/true", {std::string("a\0b", 3)}, launch_environment("t")},
       std::nullopt,
       "/p/bin/vexlor could not be started: nul byte found in provided data"},
  };
  ::setenv("DISABLE_UPDATES", "kept", 1);
  ::signal(SIGPIPE, SIG_IGN);
  // The setenv and SIGPIPE settings above are the process state that each failed replacement must
  // leave untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault lives only for this iteration, so it covers just this case's exec; cases without a
    // plan leave it empty.
    std::optional<os::ScopedFault> armed;
    if (c.fault) armed.emplace(*c.fault);
    const ProviderError error = exec_harness_program(c.command, "/p/bin/vexlor");
    EXPECT_EQ(display_provider_error(error), "provider_unavailable: " + c.detail);
    // The child environment sets DISABLE_UPDATES to 1, but after a failure the parent's own value
    // is still "kept".
    EXPECT_STREQ(std::getenv("DISABLE_UPDATES"), "kept");
    struct sigaction now{};
    // A null new action only reads the current disposition back.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::unsetenv("DISABLE_UPDATES");
}

// With no prefix, the request is refused before any path is examined.
TEST(SoftwareLaunch, WithoutAPrefixNothingIsLookedFor) {
  const ProviderError error = launch_installed_program(LaunchRequest{"/t", std::nullopt, {"x"}});
  EXPECT_EQ(display_provider_error(error),
            "provider_unavailable: launch installs a program, which lives under --prefix, not under --target; name "
            "an absolute --prefix");
}

// The store's directory helpers take absolute paths only; a relative prefix
// is the same chain seen from the working directory.
TEST(SoftwareLaunch, RelativePrefixIsVerifiedFromTheWorkingDirectory) {
  testing::InstalledPrefix installed;
  // chdir changes the whole process, so the working directory is saved first and restored before
  // any expectation can end the test.
  char saved[4096] = {};
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(installed.scratch().path().c_str()), 0);
  auto verified = verify_launch_chain("prefix", "vexlor", "prefix/bin/vexlor");
  // A leading ./ and a trailing slash must name the same chain as the bare relative form.
  auto through_dot = verify_launch_chain("./prefix/", "vexlor", "./prefix/bin/vexlor");
  ASSERT_EQ(::chdir(saved), 0);
  // error() is read only when verification failed; on success the streamed text is empty.
  EXPECT_TRUE(verified) << (verified ? "" : display_provider_error(verified.error()));
  EXPECT_TRUE(through_dot) << (through_dot ? "" : display_provider_error(through_dot.error()));
}

}  // namespace
}  // namespace vss::software
