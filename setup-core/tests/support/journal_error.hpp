// Fails the test unless an error is the forward journal's refusal.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "setup_core/error.hpp"
#include "setup_core/forward/journal_error.hpp"

namespace vss::testing {

inline void expect_journal_error(const RuntimeError& error, const std::string& what) {
  EXPECT_EQ(error.kind, RuntimeErrorKind::recovery_required) << what;
  EXPECT_EQ(error.message, forward::kForwardJournalErrorMessage) << what;
}

}  // namespace vss::testing
