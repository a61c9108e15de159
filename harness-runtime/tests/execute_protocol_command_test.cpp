#include "harness_runtime/wire/execute_protocol_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::wire {
namespace {

// Commands not carried by this build answer with a plain refusal naming
// themselves; each form reaches its own command. A command leaves this table
// when it is wired in.
TEST(ProtocolExecutor, UnbuiltCommandsRefuseByName) {
  struct Case {
    ProtocolRequest request;
    std::string word;
  };
  Case cases[] = {
      {StatusRequest{}, "status"},
  };
  for (Case& c : cases) {
    auto reply = execute_protocol_command(std::move(c.request));
    ASSERT_FALSE(reply.has_value()) << c.word;
    ASSERT_FALSE(reply.error().is_declaration()) << c.word;
    EXPECT_EQ(display_provider_error(reply.error()),
              "provider_unavailable: " + c.word + " is not available in this build");
  }
}

}  // namespace
}  // namespace vss::wire
