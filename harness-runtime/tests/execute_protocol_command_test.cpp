#include "harness_runtime/wire/execute_protocol_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::wire {
namespace {

// Each form reaches its own command: a relative target is refused by the
// command's own target check, which names the command's refusal.
TEST(ProtocolExecutor, StatusReachesTheStatusCommand) {
  auto reply = execute_protocol_command(StatusRequest{"relative/target", TargetScope::none});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message.rfind("target must be absolute", 0), 0u) << reply.error().message;
}

}  // namespace
}  // namespace vss::wire
