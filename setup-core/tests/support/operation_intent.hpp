// The command the tests' operations are pinned to, and an intent of it
// bound to an operation id (with the test digest).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "setup_core/software/store/operation_admission.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "support/software_records.hpp"

namespace vss::testing {

inline const software::OperationPin kTestPin{"vexlor", "2.1.296", "package/vexlor"};

// Fails the test when the intent cannot be made.
[[nodiscard]] inline software::Intent intent_of(const std::string& id,
                                                software::IntentKind kind = software::IntentKind::install) {
  auto intent = software::make_operation_intent({id, kTestDigest}, kTestPin.command, kTestPin.version, kind);
  EXPECT_TRUE(intent);
  return *intent;
}

}  // namespace vss::testing
