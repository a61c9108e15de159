// Two processes at one prefix at once, through the program: a reader that
// replays a finished install never makes the writer fail, and of two
// writers started together exactly one proceeds while the other is refused
// without leaving anything behind. VSS_RACE_RUNS sets how many times each
// race runs (a few by default, so the suite stays fast).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "software_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using testing_support::ProgramRun;

// Reads the run count from VSS_RACE_RUNS. Unset, unreadable, zero or negative text gives 1,
// because atoi answers 0 for text it cannot read; "5" gives 5, while "-3" or "abc" gives 1.
int race_runs() {
  const char* text = std::getenv("VSS_RACE_RUNS");
  const int runs = text == nullptr ? 0 : std::atoi(text);
  return runs > 0 ? runs : 1;
}

// A run counts as verified only when the program exited 0 and its reply opens with the verified
// state. A reply in any other state, even with status 0, does not count.
bool run_verified(const ProgramRun& run) { return run.status == 0 && run.out.starts_with(R"({"state":"verified")"); }

// The refusal's reason and detail, to tally what refused.
std::string refusal_reason(const ProgramRun& run, const std::string& prefix) {
  // A JSON refusal is keyed by its reason and detail with the prefix stripped, so refusals from
  // different scratch directories tally under one line per cause.
  if (run.out.starts_with(R"({"state":"refused")")) {
    auto reply = json::parse_json(run.out);
    if (reply && reply->get("reason") && reply->get("detail")) {
      return without_prefix(reply->get("reason")->as_string() + ": " + reply->get("detail")->as_string(), prefix);
    }
  }
  // A status-1 run with empty stdout is taken as a refusal written to stderr, and its stderr, with
  // the prefix removed, becomes the key.
  if (run.status == 1 && run.out.empty()) return without_prefix(run.err, prefix);
  // Any other outcome is kept with its status and full output, so an unexpected result stands out
  // in the tally instead of merging with refusals.
  return "not a refusal: status " + std::to_string(run.status) + " " + run.out + run.err;
}

// Work that only a running operation keeps: its temporary names, or a row.
void expect_nothing_pending(const SoftwareScratch& scratch, const std::string& label) {
  // Only the top level of the prefix is scanned for these temporary names.
  for (const auto& entry : fs::directory_iterator(scratch.prefix())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".incoming-") || name.starts_with(".replaced-") || name.starts_with(".removing-"))
        << label << ": " << name;
  }
  // Both counts come from one sqlite call, each query printing its own line, so a clean store
  // prints "0\n0\n".
  EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE active=1; SELECT count(*) FROM records "
                        "WHERE kind != 'receipt';"),
            "0\n0\n")
      << label;
}

// Each line reads like "  3 x verified". Map order keeps the lines sorted by their key.
std::string tally(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [what, count] : counts) text += "  " + std::to_string(count) + " x " + what + "\n";
  return text;
}

TEST(SoftwareRace, AReaderReplayingAFinishedInstallNeverFailsTheWriter) {
  const int runs = race_runs();
  int overlapped = 0;
  int replayed_during = 0;
  std::map<std::string, int> readers;
  // Each run starts from a fresh scratch with 2.1.296 installed and verified. It then plans the
  // update to the older version that the writer applies.
  for (int i = 0; i < runs; ++i) {
    const std::string label = "run " + std::to_string(i);
    SoftwareScratch scratch;
    const SoftwarePlan install = scratch.plan("software_install", "install_1");
    ASSERT_TRUE(
        run_verified(run_test_pins(scratch.apply_arguments(install, {"--software-artifact", artifact_of(kCurrent)}))));
    const SoftwarePlan update = scratch.plan("software_update", "update_1", kPrevious);

    // writer_started holds the reader's loop until the writer is about to run. writer_done ends
    // the loop once the writer has returned.
    std::atomic<bool> writer_started = false;
    std::atomic<bool> writer_done = false;
    std::atomic<int> replays = 0;
    std::atomic<int> during = 0;  // replays started while the writer ran
    std::vector<ProgramRun> replies;
    // One replay before the writer starts, then replays until it is done:
    // each of those started while it ran (a replay begun before the flag
    // went up and still running beside the writer would not be counted).
    std::thread reader([&] {
      // The replay reuses the install plan without an artifact argument, so it can only replay the
      // recorded, finished install.
      replies.push_back(run_test_pins(scratch.apply_arguments(install, {})));
      ++replays;
      while (!writer_started) std::this_thread::yield();
      while (!writer_done) {
        ++during;
        replies.push_back(run_test_pins(scratch.apply_arguments(install, {})));
        ++replays;
      }
    });
    while (replays == 0) std::this_thread::yield();
    // The writer is held back until the first replay has come back, so that first replay never
    // overlaps it.
    writer_started = true;
    const ProgramRun writer =
        run_test_pins(scratch.apply_arguments(update, {"--software-artifact", artifact_of(kPrevious)}));
    writer_done = true;
    reader.join();

    EXPECT_TRUE(run_verified(writer)) << label << ": " << writer.out << writer.err;
    // Whatever the replays did, the link must point at the older version's tree once the writer is
    // done.
    EXPECT_EQ(fs::read_symlink(scratch.at("bin/vexlor")).string(), scratch.at(kPrevious + "/package/vexlor")) << label;
    expect_nothing_pending(scratch, label);
    // If the writer finishes before the reader's loop first checks the flag, during stays 0, and
    // that run fails the overlap check below.
    if (during > 0) ++overlapped;
    replayed_during += during;
    for (const ProgramRun& reply : replies)
      ++readers[run_verified(reply) ? std::string("verified") : refusal_reason(reply, scratch.prefix())];
  }
  // Every run must have had the reader at work while the writer ran, or the
  // race was not run at all.
  EXPECT_EQ(overlapped, runs);
  // The summary goes to stdout even when every check passes, so repeated runs show how often
  // replays overlapped and how each replay ended.
  std::cout << "writer finished in " << runs << " of " << runs << " runs; " << replayed_during
            << " replays started while it ran; all replays:\n"
            << tally(readers);
}

struct Contender {
  std::string label;
  std::function<ProgramRun()> run;
  std::string operation_id;  // empty for the rollback command, which records no operation
};

struct Pairing {
  std::string name;
  bool both_installed;  // 2.1.296 installed, then updated to 2.1.288
  std::function<std::vector<Contender>(SoftwareScratch&)> contenders;
};

TEST(SoftwareRace, OfTwoWritersStartedTogetherExactlyOneProceeds) {
  // Plans the operation on the scratch before any thread starts, then captures the finished
  // argument list by copy in the closure. Removals take no artifact.
  const auto apply = [](SoftwareScratch& s, const std::string& operation, const std::string& id,
                        const std::string& version) {
    const SoftwarePlan plan = s.plan(operation, id, version);
    Args extra;
    if (operation != "software_remove") extra = {"--software-artifact", artifact_of(version)};
    const Args arguments = s.apply_arguments(plan, extra);
    return Contender{operation + " " + version, [arguments] { return run_test_pins(arguments); }, id};
  };
  const std::vector<Pairing> pairings = {
      {"update/update", false,
       [&](SoftwareScratch& s) {
         return std::vector{apply(s, "software_update", "update_a", kPrevious),
                            apply(s, "software_update", "update_b", kPrevious)};
       }},
      {"reinstall/rollback", true,
       [&](SoftwareScratch& s) {
         // The rollback command goes straight at the prefix with no plan, so its contender carries
         // no operation id.
         const Args rollback = {"rollback", "--to", kCurrent, "--prefix", s.prefix()};
         return std::vector{apply(s, "software_install", "reinstall", kPrevious),
                            Contender{"rollback", [rollback] { return run_test_pins(rollback); }, ""}};
       }},
      {"update/remove", false,
       [&](SoftwareScratch& s) {
         return std::vector{apply(s, "software_update", "update_a", kPrevious),
                            apply(s, "software_remove", "remove_a", kCurrent)};
       }},
  };
  const int runs = race_runs();
  for (const Pairing& pairing : pairings) {
    std::map<std::string, int> winners;
    std::map<std::string, int> refusals;
    for (int i = 0; i < runs; ++i) {
      const std::string label = pairing.name + " run " + std::to_string(i);
      SoftwareScratch scratch;
      const SoftwarePlan install = scratch.plan("software_install", "install_1");
      ASSERT_TRUE(run_verified(
          run_test_pins(scratch.apply_arguments(install, {"--software-artifact", artifact_of(kCurrent)}))));
      if (pairing.both_installed) {
        const SoftwarePlan update = scratch.plan("software_update", "update_1", kPrevious);
        ASSERT_TRUE(run_verified(
            run_test_pins(scratch.apply_arguments(update, {"--software-artifact", artifact_of(kPrevious)}))));
      }
      const std::vector<Contender> contenders = pairing.contenders(scratch);
      std::vector<ProgramRun> results(contenders.size());
      // The latch expects one arrival per contender, so no thread starts its program until every
      // thread is ready.
      std::latch start(static_cast<std::ptrdiff_t>(contenders.size()));
      std::vector<std::thread> threads;
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        threads.emplace_back([&, k] {
          start.arrive_and_wait();
          results[k] = contenders[k].run();
        });
      }
      for (std::thread& thread : threads) thread.join();

      int proceeded = 0;
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        const Contender& c = contenders[k];
        const ProgramRun& r = results[k];
        // With no operation id, success means exit 0 and empty stderr, because rollback answers in
        // plain text. Planned operations must reply verified.
        const bool succeeded = c.operation_id.empty() ? r.status == 0 && r.err.empty() : run_verified(r);
        if (succeeded) {
          ++proceeded;
          ++winners[c.label];
          continue;
        }
        ++refusals[c.label + " -> " + refusal_reason(r, scratch.prefix())];
        EXPECT_TRUE(r.status == 1 || r.out.starts_with(R"({"state":"refused")")) << label << ": " << r.out << r.err;
        // A refused planned operation must leave no row under its id.
        if (!c.operation_id.empty()) {
          EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE id='" + c.operation_id + "';"), "0\n")
              << label << ": the refused " << c.label << " left its row";
        }
      }
      // Exactly one contender may succeed. The message reads results[0] and results[1], so each
      // pairing must supply two contenders.
      EXPECT_EQ(proceeded, 1) << label << ":\n" << results[0].out << results[0].err << "\n"
                              << results[1].out << results[1].err;
      expect_nothing_pending(scratch, label);
    }
    std::cout << pairing.name << ", " << runs << " runs; proceeded:\n"
              << tally(winners) << "refused:\n"
              << tally(refusals);
  }
}

}  // namespace
}  // namespace vss
