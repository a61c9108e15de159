// A scratch target with one small bundle installed through the program
// (plan-operation, then apply-operation), for the tests of the commands
// that report on a target.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apply_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::apply_testing {

// Installs commands/run.sh (0755), skills/alpha/SKILL.md and settings.json.
struct InstalledTarget {
  testing::TempDir dir;
  std::string target = dir / "target";

  InstalledTarget() {
    testing::make_dir(target);
    const Claim& claim = bundle();
    const Plan plan = plan_operation(plan_arguments(target, "install", bundle_options(claim)), dir / "plan.json");
    const auto applied = testing_support::run_program(apply_arguments(target, plan, bundle_options(claim)));
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(text_member(reply_of(applied), "state"), "verified") << applied.out;
  }

  // Plans and applies one more operation that takes no bundle.
  void apply(const std::string& operation, const std::string& operation_id) const {
    const Plan plan = plan_operation(
        plan_arguments(target, operation, {}, "2099-01-01T00:00:00.000Z", operation_id), dir / "plan.json");
    const auto applied = testing_support::run_program(apply_arguments(target, plan));
    EXPECT_EQ(applied.status, 0) << applied.err;
  }

  [[nodiscard]] std::string state_dir() const { return target + "/" + kStateDir; }

  // The bundle is made once per run: the maker is slow.
  static const Claim& bundle() {
    static testing::TempDir directory;
    static const Claim claim = make_bundle(
        directory.path(), "bundle.zip",
        R"({"files":[{"path":"commands/run.sh","data":"#!/bin/sh\necho run\n","mode":493,"owner":"skill.alpha"},)"
        R"({"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"},)"
        R"({"path":"settings.json","data":"{\"theme\":\"dark\"}","owner":"skill.alpha"}]})");
    return claim;
  }
};

}  // namespace vss::apply_testing
