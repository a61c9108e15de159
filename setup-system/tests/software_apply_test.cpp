// apply-operation of software plans through the program built with the test
// pins, on fresh directories: install into an existing and an absent prefix,
// update to the previous pin and back, remove, cancel; the reply members,
// the bin entries, the store as the sqlite3 tool reads it, the replay of a
// finished request, and launch of what was installed. Then every refusal of
// the apply gate, each of which changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "software_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using testing::mode_of;
using testing::read_file;

// Runs the exposed command through the test-pins program's launch command, with --json and nothing
// after "--", and expects exit status 0. Callers compare the output with "vexlor <version>\n",
// which proves the installed executable runs.
std::string launched_output(const SoftwareScratch& scratch) {
  const auto run = run_test_pins({"launch", "--target", scratch.target(), "--json", "--prefix", scratch.prefix(), "--"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.out;
}

// Builds the whole reply line of a verified install or update: recovered empty, two files, entry
// point bin/vexlor, a fixed member order and a closing newline. Callers compare whole strings, for
// example installed_reply("software_update", kPrevious, scratch.at("bin/vexlor"), down.digest).
std::string installed_reply(const std::string& operation, const std::string& version, const std::string& executable,
                            const std::string& digest) {
  return R"({"state":"verified","recovered":[],"operation":")" + operation + R"(","command":"vexlor","version":")" +
         version + R"(","entry_point":"bin/vexlor","executable":")" + executable + R"(","files":2,"plan_digest":")" +
         digest + "\"}\n";
}

// Names in `directory` that an operation keeps only while it runs.
std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> found;
  // An absent directory gives an empty list instead of reaching directory_iterator, which would
  // throw, so prefixes a refusal never made can be checked too.
  if (!fs::exists(directory)) return found;
  // Only direct children are looked at; names inside subfolders are not searched.
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // The prefixes are matched at the start of a name, and ".incoming-" also anywhere inside one,
    // so "vexlor.incoming-x" counts as well.
    if (name.starts_with(".incoming-") || name.starts_with(".replaced-") || name.starts_with(".removing-") ||
        name.starts_with(".kelvo-prefix-") || name.find(".incoming-") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

// The exposed version: the command link, the version file (no newline) and
// the manifest, with their modes.
void expect_exposed(const SoftwareScratch& scratch, const std::string& version) {
  // The command link must hold the absolute path of the version's package executable, not a
  // relative target.
  EXPECT_EQ(fs::read_symlink(scratch.at("bin/vexlor")).string(), scratch.at(version + "/package/vexlor"));
  EXPECT_EQ(read_file(scratch.at("bin/.vexlor.version")), version);
  const std::string manifest = read_file(scratch.at("bin/.vexlor.manifest.json"));
  EXPECT_NE(manifest.find("\"version\":\"" + version + "\""), std::string::npos) << manifest;
  // Folders are expected at 0755 and the version and manifest files at 0600.
  EXPECT_EQ(mode_of(scratch.at("bin")), 0755);
  EXPECT_EQ(mode_of(scratch.at("bin/.vexlor.version")), 0600);
  EXPECT_EQ(mode_of(scratch.at("bin/.vexlor.manifest.json")), 0600);
  EXPECT_EQ(mode_of(scratch.at(version)), 0755);
  EXPECT_EQ(mode_of(scratch.at(version + "/package/vexlor")), 0755);
  // The check ends by launching the command, so the link, the files and their modes are also
  // proven usable.
  EXPECT_EQ(launched_output(scratch), "vexlor " + version + "\n");
}

TEST(SoftwareApply, InstallsIntoAnExistingOrAbsentPrefixAndAnswersAgainFromTheRecords) {
  struct Case {
    std::string name;
    // An existing prefix keeps its own mode, 0755 here, while one the apply creates is expected at
    // 0700 (prefix_mode).
    bool existing;  // the prefix directory exists (empty) before planning
    std::string prefix_suffix;  // appended to --prefix at apply
    int prefix_mode;
    bool through_dotdot = false;  // plan and apply name the prefix as <dir>/sub/../prefix
  };
  const Case cases[] = {
      {"existing prefix", true, "", 0755},
      {"absent prefix", false, "", 0700},
      {"absent prefix named with a final slash", false, "/", 0700},
      {"absent prefix named through an inner ..", false, "", 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    // The existing prefix is made before planning, so the plan is made for a present, empty
    // directory.
    if (c.existing) testing::make_dir(scratch.prefix(), 0755);
    // The prefix is renamed before planning, so the plan and the apply both name it as
    // sub/../prefix.
    if (c.through_dotdot) {
      testing::make_dir(scratch.scratch("sub"));
      scratch.name_prefix_as(scratch.scratch("sub/../prefix"));
    }
    const SoftwarePlan plan = scratch.plan("software_install", "install_1");
    Args arguments = scratch.apply_arguments(plan, {"--software-artifact", artifact_of(kCurrent)});
    // Index 11 of the apply arguments holds the --prefix value. Replacing it adds the trailing
    // slash at apply only, while the plan keeps the bare name.
    arguments[11] = scratch.prefix_text() + c.prefix_suffix;
    const auto run = run_test_pins(arguments);
    EXPECT_EQ(run.out, installed_reply("software_install", kCurrent, scratch.at("bin/vexlor"), plan.digest));
    EXPECT_EQ(mode_of(scratch.prefix()), c.prefix_mode);
    // Leftovers are checked in three places: beside the prefix, inside it and in bin.
    EXPECT_TRUE(leftovers(scratch.scratch("")).empty());
    EXPECT_TRUE(leftovers(scratch.prefix()).empty());
    EXPECT_TRUE(leftovers(scratch.at("bin")).empty());
    expect_exposed(scratch, kCurrent);
    EXPECT_EQ(mode_of(scratch.at(".kelvo-software")), 0755);
    EXPECT_EQ(mode_of(scratch.at(".kelvo-software/target.lock")), 0600);

    EXPECT_EQ(scratch.sql("PRAGMA application_id; PRAGMA user_version; PRAGMA integrity_check;"),
              "1515148370\n2\nok\n");
    EXPECT_EQ(scratch.sql("SELECT kind, command, version FROM records;"), "receipt|vexlor|2.1.296\n");
    // A finished operation's active column is NULL, which "active IS NULL" shows as 1. Its outcome
    // is stored as JSON and cast to text for the comparison.
    EXPECT_EQ(scratch.sql("SELECT id, active IS NULL, CAST(outcome AS TEXT) FROM operations;"),
              "install_1|1|{\"kind\":\"installed\",\"files\":2}\n");

    // A finished request is answered from its records: no artifact, and the
    // writer lock held elsewhere does not stop it.
    const auto before = prefix_tree(scratch.prefix(), true);
    // hold_lock_elsewhere returns the function that releases the lock. It must run before the next
    // case needs the lock.
    const auto release = hold_lock_elsewhere(scratch.at(".kelvo-software/target.lock"));
    // The replay passes no --software-artifact, and its reply must equal the first run's output
    // byte for byte.
    EXPECT_EQ(scratch.apply(plan), run.out);
    release();
    EXPECT_EQ(prefix_tree(scratch.prefix(), true), before);
  }
}

// Runs one scratch through a sequence: install 2.1.296, update down and back up, cancel, a late
// cancel, remove and a second remove. Each step depends on the records the steps before it left.
TEST(SoftwareApply, UpdatesToThePreviousPinAndBackRemovesAndCancels) {
  SoftwareScratch scratch;
  const SoftwarePlan install = scratch.plan("software_install", "install_1");
  scratch.apply(install, {"--software-artifact", artifact_of(kCurrent)});

  const SoftwarePlan down = scratch.plan("software_update", "update_1", kPrevious);
  EXPECT_EQ(scratch.apply(down, {"--software-artifact", artifact_of(kPrevious)}),
            installed_reply("software_update", kPrevious, scratch.at("bin/vexlor"), down.digest));
  expect_exposed(scratch, kPrevious);
  // Updating down switches what is exposed and leaves the newer version's folder in place.
  EXPECT_TRUE(fs::is_directory(scratch.at(kCurrent)));

  const SoftwarePlan up = scratch.plan("software_update", "update_2", kCurrent);
  EXPECT_EQ(scratch.apply(up, {"--software-artifact", artifact_of(kCurrent)}),
            installed_reply("software_update", kCurrent, scratch.at("bin/vexlor"), up.digest));
  expect_exposed(scratch, kCurrent);
  EXPECT_TRUE(leftovers(scratch.prefix()).empty());
  EXPECT_TRUE(leftovers(scratch.at("bin")).empty());

  // Cancelled before it ran: the same reply again, and the plan refused later.
  const SoftwarePlan cancelled = scratch.plan("software_update", "update_3", kPrevious);
  const auto before_cancel = prefix_tree(scratch.prefix(), false);
  // The cancel reply echoes the plan's own expected_software_digest, read from the plan JSON,
  // together with software_changed false.
  const std::string cancel_reply = R"({"state":"cancelled","operation":"software_update","operation_id":"update_3",)"
                                   R"("command":"vexlor","version":"2.1.288","software_changed":false,)"
                                   R"("expected_software_digest":")" +
                                   cancelled.plan.get("expected_software_digest")->as_string() +
                                   R"(","plan_digest":")" + cancelled.digest + "\"}\n";
  EXPECT_EQ(scratch.apply(cancelled, {"--cancel"}), cancel_reply);
  // A second cancel gives the identical reply. The same plan applied with its artifact is then
  // refused as stale.
  EXPECT_EQ(scratch.apply(cancelled, {"--cancel"}), cancel_reply);
  EXPECT_EQ(scratch.apply(cancelled, {"--software-artifact", artifact_of(kPrevious)}),
            R"({"state":"refused","rejected":true,"reason":"stale","detail":"this exact software request was )"
            R"(cancelled; no effect was made"})"
            "\n");
  EXPECT_EQ(prefix_tree(scratch.prefix(), false), before_cancel);
  // A finished request cannot be cancelled any more: the refusal says it
  // finished and that nothing is left to cancel, and changes nothing.
  const auto before_late_cancel = prefix_tree(scratch.prefix(), false);
  // Cancelling update_2, which already finished, is refused as recovery_required and names the
  // version it installed.
  const auto late_cancel = run_test_pins(scratch.apply_arguments(up, {"--cancel"}));
  EXPECT_EQ(late_cancel.out,
            R"({"state":"refused","rejected":true,"reason":"recovery_required","detail":"software record, content or )"
            R"(directory identity is inconsistent; recorded objects were preserved; the software operation update_2 )"
            R"(has finished (it installed 2.1.296), so nothing of it is pending and there is nothing to cancel; )"
            R"(nothing was changed"})"
            "\n");
  EXPECT_EQ(prefix_tree(scratch.prefix(), false), before_late_cancel);

  const SoftwarePlan remove = scratch.plan("software_remove", "remove_1", kCurrent);
  const std::string removed = R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vexlor",)"
                              R"("version":"2.1.296","removed":true,"plan_digest":")" +
                              remove.digest + "\"}\n";
  // Removal reports the removed version, here 2.1.296, exposed after the update back up.
  EXPECT_EQ(scratch.apply(remove), removed);
  EXPECT_FALSE(fs::exists(scratch.at(kCurrent)));
  // fs::exists follows links, so a dangling command link would read as absent. is_symlink checks
  // the link itself.
  EXPECT_FALSE(fs::exists(scratch.at("bin/vexlor")) || fs::is_symlink(scratch.at("bin/vexlor")));
  EXPECT_TRUE(fs::is_directory(scratch.at(kPrevious)));
  EXPECT_TRUE(leftovers(scratch.prefix()).empty());
  // Applying the same removal again replays its reply.
  EXPECT_EQ(scratch.apply(remove), removed);

  const SoftwarePlan nothing = scratch.plan("software_remove", "remove_2", kCurrent);
  // A fresh removal plan with nothing left to remove answers removed:false, and its operation is
  // still recorded below.
  EXPECT_NE(scratch.apply(nothing).find("\"removed\":false"), std::string::npos);
  // Only the 2.1.288 receipt is left once 2.1.296 is removed.
  EXPECT_EQ(scratch.sql("SELECT kind, version FROM records ORDER BY version;"), "receipt|2.1.288\n");
  // All six operations are listed in id order, including the cancelled update_3, each with its
  // outcome.
  EXPECT_EQ(scratch.sql("SELECT id, CAST(outcome AS TEXT) FROM operations ORDER BY id;"),
            "install_1|{\"kind\":\"installed\",\"files\":2}\n"
            "remove_1|{\"kind\":\"removed\",\"removed\":true}\n"
            "remove_2|{\"kind\":\"removed\",\"removed\":false}\n"
            "update_1|{\"kind\":\"installed\",\"files\":2}\n"
            "update_2|{\"kind\":\"installed\",\"files\":2}\n"
            "update_3|{\"kind\":\"cancelled\"}\n");
  EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
}

struct SoftwareRefusalCase {
  std::string name;
  // When set, the case plans an update to kPrevious instead of an install of kCurrent into an
  // empty prefix.
  bool installed_first;  // 2.1.296 installed before the plan is made
  // Changes the prefix, the plan or the arguments after planning; returns
  // what undoes a change that must outlast the apply.
  std::function<std::function<void()>(SoftwareScratch&, SoftwarePlan&, Args&)> tamper;
  // This is compared as a prefix of the reply right after the opening of the reason string, so a
  // detail can be matched by its start alone.
  std::string expected;  // the start of "{reason}","detail":"{detail}
};

// Recomputes the plan digest over the edited plan JSON under the plan tag, so a hand-edited plan
// passes its digest check. The refusal then comes from the gate under test.
void redigest(SoftwarePlan& plan) {
  auto digest = digest_tagged_json("zotrel:provider-plan:v3", plan.plan);
  // A failed ASSERT here returns only from this helper, and the calling test goes on running.
  ASSERT_TRUE(digest);
  plan.digest = *digest;
}

TEST(SoftwareApply, RefusalsOfTheApplyGateChangeNothing) {
  // The undo for changes that need no undoing.
  const auto none = std::function<void()>([] {});
  const std::vector<SoftwareRefusalCase> cases = {
      {"another prefix", false,
       [&](SoftwareScratch& s, SoftwarePlan&, Args& a) {
         // Index 11 is the --prefix value; here it names a directory the plan was not bound to.
         a[11] = s.scratch("other");
         return none;
       },
       R"(stale","detail":"this plan is bound to --prefix )"},
      {"another directory of the same name, through a link", false,
       [&](SoftwareScratch& s, SoftwarePlan&, Args& a) {
         // The path ends in "prefix" but leads through the link "via" to another directory. The
         // binding must hold to the directory itself, not only to its name.
         testing::make_dir(s.scratch("elsewhere"));
         testing::make_dir(s.scratch("elsewhere/prefix"));
         testing::make_link(s.scratch("elsewhere"), s.scratch("via"));
         a[11] = s.scratch("via") + "/prefix";
         return none;
       },
       R"(stale","detail":"this plan is bound to --prefix )"},
      {"no artifact", false,
       [&](SoftwareScratch&, SoftwarePlan&, Args& a) {
         // Cutting the arguments to 12 drops the --software-artifact pair that follows the prefix
         // at index 11.
         a.resize(12);
         return none;
       },
       R"(provider_unavailable","detail":"software_install installs the 1 artifact the plan named, and 0 were given)"},
      {"a short artifact", false,
       [&](SoftwareScratch& s, SoftwarePlan&, Args& a) {
         const std::string bytes = read_file(artifact_of(kCurrent));
         // The artifact is one byte short, and the last argument is pointed at it.
         testing::write_file(s.scratch("short.tar.gz"), bytes.substr(0, bytes.size() - 1));
         a.back() = s.scratch("short.tar.gz");
         return none;
       },
       R"(digest_mismatch","detail":"the artifact for 2.1.296 must match sha256:)"},
      {"a changed prefix", false,
       [&](SoftwareScratch& s, SoftwarePlan&, Args&) {
         // A file added to the prefix after planning makes the prefix differ from what the plan
         // recorded.
         testing::write_file(s.at("notes"), "x");
         return none;
       },
       R"(stale","detail":"the software prefix changed before operation admission; no software effect was made)"},
      {"an expired plan", false,
       [&](SoftwareScratch& s, SoftwarePlan& p, Args& a) {
         // An expiry in the past is inserted. The plan file is rewritten and the digest at index 7
         // is refreshed, so only the expiry is off.
         p.plan.as_object().insert("expires_at", json::Value("2020-01-01T00:00:00.000Z"));
         s.write_plan(p);
         redigest(p);
         a[7] = p.digest;
         return none;
       },
       R"(stale","detail":"this plan expired before it was applied; no effect was made)"},
      {"a plan for another release", false,
       [&](SoftwareScratch&, SoftwarePlan&, Args& a) {
         // Index 9 is given a digest other than the plan's, so the plan no longer matches the
         // release.
         a[9] = "sha256:" + std::string(64, 'b');
         return none;
       },
       R"(stale","detail":"the software plan does not match this provider, release, target, scope or platform)"},
      {"the writer lock held by another process", true,
       [&](SoftwareScratch& s, SoftwarePlan&, Args&) {
         // The lock's release is returned as the undo, so the lock stays held during the apply and
         // is released right after it.
         return hold_lock_elsewhere(s.at(".kelvo-software/target.lock"));
       },
       R"(provider_unavailable")"},
      {"pending work", true,
       [&](SoftwareScratch& s, SoftwarePlan&, Args&) {
         // Adds an operation row with active=1 under another id straight through the sqlite3 tool,
         // so the store holds pending work the plan did not make.
         const std::string insert = "sqlite3 '" + s.at(".kelvo-software/records.sqlite3") +
                                    "' \"INSERT INTO operations VALUES('other_op','sha256:" + std::string(64, 'c') +
                                    "',1,x'7b7d',NULL)\"";
         EXPECT_EQ(std::system(insert.c_str()), 0);
         return none;
       },
       R"(recovery_required","detail":"a software operation is pending; a new plan cannot recover or replace its recorded operation)"},
  };
  for (const SoftwareRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    if (c.installed_first) {
      // The store and the installed version exist before planning, which makes the later plan an
      // update.
      scratch.apply(scratch.plan("software_install", "install_0"), {"--software-artifact", artifact_of(kCurrent)});
    } else {
      // With nothing installed, the prefix is only an empty directory.
      testing::make_dir(scratch.prefix());
    }
    const std::string version = c.installed_first ? kPrevious : kCurrent;
    const std::string operation = c.installed_first ? "software_update" : "software_install";
    SoftwarePlan plan = scratch.plan(operation, "refused_1", version);
    Args arguments = scratch.apply_arguments(plan, {"--software-artifact", artifact_of(version)});
    const auto undo = c.tamper(scratch, plan, arguments);
    // The snapshot is taken after tamper, so the tamper's own changes are part of the baseline and
    // only the apply's effects show.
    const auto before = prefix_tree(scratch.prefix(), true);
    const auto run = run_test_pins(arguments);
    // Undo runs before the checks, so a lock held elsewhere is released even if an expectation
    // fails.
    undo();
    // rfind(text, 0) == 0 holds only when the output starts with the text.
    EXPECT_EQ(run.out.rfind(R"({"state":"refused","rejected":true,"reason":")" + c.expected, 0), 0u) << run.out;
    EXPECT_EQ(prefix_tree(scratch.prefix(), true), before);
    if (!c.installed_first) {
      // A refused apply into an empty prefix must not create the store folder.
      EXPECT_FALSE(fs::exists(scratch.at(".kelvo-software")));
    }
    EXPECT_TRUE(leftovers(scratch.scratch("")).empty());
  }
}

TEST(SoftwareApply, CancellationAndRemovalTakeNoArtifactAndAnUpdateNeedsAnInstalledVersion) {
  struct Case {
    std::string name;
    std::string operation;
    Args extra;
    std::string expected;  // the start of "{reason}","detail":"{detail}
  };
  const std::vector<Case> cases = {
      {"cancel an install", "software_install", {"--cancel"},
       R"(unsupported_operation","detail":"software cancellation requires an exact update or removal plan")"},
      {"cancel given an artifact", "software_remove", {"--cancel", "--software-artifact", artifact_of(kCurrent)},
       R"(unsupported_operation","detail":"software cancellation takes no downloaded artifact")"},
      {"remove given an artifact", "software_remove", {"--software-artifact", artifact_of(kCurrent)},
       R"(unsupported_operation","detail":"software_remove downloads nothing, so it takes no --software-artifact")"},
      {"update with nothing installed", "software_update", {"--software-artifact", artifact_of(kCurrent)},
       R"(provider_unavailable","detail":"there is no installed software to update; use software_install")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    testing::make_dir(scratch.prefix());
    // Every case makes an empty prefix, and planning refuses an update of it, so the update case
    // plans an install first.
    SoftwarePlan plan = scratch.plan(c.operation == "software_update" ? "software_install" : c.operation, "gate_1");
    if (c.operation == "software_update") {
      // Planning refuses an update of an empty prefix, so the plan is made
      // an update after the fact: the run must refuse it under its lock.
      plan.plan.as_object().insert("operation", json::Value("software_update"));
      scratch.write_plan(plan);
      redigest(plan);
    }
    const auto before = prefix_tree(scratch.prefix(), true);
    const auto run = run_test_pins(scratch.apply_arguments(plan, c.extra));
    EXPECT_EQ(run.out.rfind(R"({"state":"refused","rejected":true,"reason":")" + c.expected, 0), 0u) << run.out;
    // The tree is compared for the other cases only.
    if (c.operation != "software_update") {
      EXPECT_EQ(prefix_tree(scratch.prefix(), true), before);
    }
    // In every case the bin folder is never created.
    EXPECT_FALSE(fs::exists(scratch.at("bin")));
  }
}

}  // namespace
}  // namespace vss
