/*
 * Tests compute_forward_writes, which takes what a target directory holds, the paths the provider
 * state records and an optional verified bundle, and plans the per-path changes of a forward
 * configuration together with the written-fields ledger. Each case lays files into a fresh
 * temporary directory and builds an in-memory verified bundle whose contributions carry digests of
 * the target's current host bytes. It then calls the planner through a directory observer. A case
 * either expects a refusal message or expects every changed path's resulting bytes, path order and
 * the fields recorded as written.
 */
#include "harness_runtime/wire/forward/forward_writes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/observation.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

// Base text of every stale refusal; some cases append a detail after it.
const std::string kRefusal = "stale: forward configuration requires the original bound plan and unchanged owned state";

// A bundle in memory: path -> (bytes, contribution key or "").
struct BundleSpec {
  // Maps each bundle path to its bytes and its contribution key. An empty key makes the file a
  // whole file rather than a keyed contribution to a host.
  std::map<std::string, std::pair<std::string, std::string>> files;
};

struct HeldBundle {
  // Fixed reference fields; no case varies them, so only the verified part differs between cases.
  BundleReference reference{.bundle = "/b.zip",
                            .bundle_format = "zotrel-bundle/2",
                            .bundle_digest = "sha256:" + std::string(64, 'c'),
                            .artifact_digest = "sha256:" + std::string(64, 'd'),
                            .bundle_size = 1};
  // Its file entries are string_views into the shared artifact buffer, so a HeldBundle must
  // outlive any ForwardBundle built from it.
  bundle::VerifiedBundle verified;
};

// A contribution expects its host as the target holds it now.
HeldBundle hold(const BundleSpec& spec, const std::map<std::string, std::string>& target_files) {
  HeldBundle held;
  held.verified.passport = {.stable_id = "setup.s", .version = "2.0.0"};
  auto bytes = std::make_shared<std::string>();
  // All file bytes are concatenated in map order, which is sorted by path, into one shared
  // artifact buffer.
  for (const auto& [path, file] : spec.files) bytes->append(file.first);
  held.verified.artifact = bytes;
  // Running offset into the artifact. The second loop walks the same sorted map, so each slice
  // lines up with the bytes appended above. With files "a" and "bc", the slices are (0,1) and
  // (1,2).
  std::size_t at = 0;
  for (const auto& [path, file] : spec.files) {
    held.verified.files.emplace(path, bundle::VerifiedFile{std::string_view(*bytes).substr(at, file.first.size()), 0644});
    at += file.first.size();
    bundle::BundleFile declared{.path = path, .mode = 0644};
    if (!file.second.empty()) {
      // The host digest is taken from the target file as the case lays it down, so the planner
      // sees a host that has not moved since planning. When the path is absent from the target,
      // the digest is a JSON null.
      const auto host = target_files.find(path);
      declared.contribution = bundle::Contribution{
          .parser_id = "json/1",
          .ownership_key = file.second,
          .host_digest = host == target_files.end() ? json::Value() : json::Value(digest_bytes(host->second))};
    }
    held.verified.manifest.files.push_back(std::move(declared));
  }
  return held;
}

struct WritesCase {
  const char* name;
  // These paths are written under the temporary directory before planning, with mode 0640.
  std::map<std::string, std::string> target_files;  // relative path -> bytes
  // Paths the provider state records as owned, passed to the planner as recorded.
  std::vector<std::string> recorded;
  // Without a bundle, the case is a remove that withdraws what is recorded.
  std::optional<BundleSpec> bundle;
  TargetScope scope = TargetScope::none;
  std::string refusal;                               // empty: computed
  // Only paths the planner changes appear here, so an unchanged path is left out of the map.
  std::map<std::string, std::string> afters = {};    // path -> bytes, "<absent>" for none
  // Expected ledger content after the writes: host path to the keys now owned there.
  WrittenFields written_fields = {};
};

TEST(ForwardWrites, OneChangePerOwnedPathWithItsLedger) {
  // Ledger path inside the target; its JSON maps each host path to the keys this program wrote
  // there.
  const std::string ledger = ".vexlor-setup-system/written-fields.json";
  const std::string region = ":::begin-zotrel\nr\n:::end-zotrel\n";
  // In the first case, the ledger records "old" in settings.json and the bundle contributes "new".
  // The user's key stays, "old" goes and "new" is added, so the ledger afterwards lists only
  // "new".
  const std::vector<WritesCase> cases = {
      {"replace moves the owned key to the new one",
       {{"settings.json", "{\"user\": 1, \"old\": 2}"}, {ledger, R"({"settings.json":["old"]})"}},
       {"settings.json"},
       BundleSpec{{{"settings.json", {R"({"new":{"a":1}})", "new"}}}},
       TargetScope::none,
       "",
       {{"settings.json", "{\"user\": 1, \"new\": {\"a\": 1}}"}},
       {{"settings.json", {"new"}}}},
      {"remove withdraws recorded keys and cuts the instruction file back",
       {{"settings.json", "{\"user\": 1, \"k\": 2}"}, {"VEXLOR.md", "own\n" + region}, {ledger, R"({"settings.json":["k"]})"}},
       {"settings.json", "VEXLOR.md"},
       std::nullopt,
       TargetScope::none,
       "",
       {{"VEXLOR.md", region}, {"settings.json", "{\"user\": 1}"}}},
      {"a recorded whole file the bundle no longer carries goes, in byte order",
       {{"skills/b.md", "b"}},
       {"skills/b.md"},
       BundleSpec{{{"skills/a.md", {"a", ""}}}},
       TargetScope::none,
       "",
       {{"skills/a.md", "a"}, {"skills/b.md", "<absent>"}}},
      {"a whole file over recorded keys", {{"settings.json", "{\"k\":1}"}, {ledger, R"({"settings.json":["k"]})"}},
       {"settings.json"}, BundleSpec{{{"settings.json", {"{}", ""}}}}, TargetScope::none, kRefusal},
      {"a ledger path the provider state does not record", {{ledger, R"({"settings.json":["k"]})"}}, {}, std::nullopt,
       TargetScope::none, kRefusal},
      {"a ledger that is not a map of key lists", {{ledger, R"({"settings.json":"k"})"}}, {"settings.json"},
       std::nullopt, TargetScope::none, kRefusal},
      {"a path outside the project surface", {}, {}, BundleSpec{{{"skills/a.md", {"a", ""}}}}, TargetScope::project,
       kRefusal},
      {"an unrecorded whole file of other bytes", {{"skills/a.md", "mine"}}, {}, BundleSpec{{{"skills/a.md", {"a", ""}}}},
       TargetScope::none, "stale: skills/a.md already contains unrecorded bytes; explicit adoption is required"
       "; the adopt command takes only what a stamp records, not this file: move skills/a.md out of the target, then plan again"},
      // The person's edit that leaves a host unreadable is named with the
      // line that keeps it ({target}: the target's path).
      {"a remove over a host the person left unreadable",
       {{"settings.json", "{\"user\": 1, \"k\": 2}\ntyped\n"}, {ledger, R"({"settings.json":["k"]})"}},
       {"settings.json"}, std::nullopt, TargetScope::none,
       kRefusal + "; \"settings.json\" no longer reads as JSON, so the key this program wrote there cannot be taken "
                  "out of it, and nothing was changed: correct the file, or keep it as it is by setting it aside, "
                  "then plan again: mv -- {target}/settings.json {target}/settings.json.kept"},
      {"a remove over a folder the person put in the place of a host",
       {{"settings.json/inside.md", "mine"}, {ledger, R"({"settings.json":["k"]})"}},
       {"settings.json"}, std::nullopt, TargetScope::none,
       kRefusal + "; \"settings.json\" was replaced by a folder, which this program neither reads nor writes over, "
                  "and nothing was changed: keep it by setting the folder aside, then plan again: "
                  "mv -- {target}/settings.json {target}/settings.json.kept"},
  };
  for (const WritesCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Mode 0640 is set deliberately, so the mode check below can tell a preserved mode from one
    // the planner would pick.
    for (const auto& [path, bytes] : c.target_files) testing::write_file(dir / path, bytes, 0640);
    std::optional<HeldBundle> held;
    std::optional<ForwardBundle> bundle;
    if (c.bundle) {
      // The bundle is built after the target files are known, because contributions digest the
      // hosts as they are written here.
      held = hold(*c.bundle, c.target_files);
      bundle.emplace(ForwardBundle{.reference = held->reference, .verified = held->verified});
    }
    const std::string target = dir.path();
    // The observer resolves each relative path against the temporary target; the planner reads the
    // target only through this callback.
    const TargetObserver observe = [&](std::string_view path) { return forward::observe_directory_file(target, path); };
    auto writes = compute_forward_writes(provider_descriptor(), target, observe, bundle, c.recorded, c.scope);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(writes.has_value());
      std::string refusal = c.refusal;
      // Replaces every "{target}" placeholder; 8 is the length of that placeholder.
      for (std::size_t at; (at = refusal.find("{target}")) != std::string::npos;) refusal.replace(at, 8, target);
      EXPECT_EQ(display_provider_error(writes.error()), refusal);
      continue;
    }
    ASSERT_TRUE(writes.has_value()) << display_provider_error(writes.error());
    std::map<std::string, std::string> afters;
    for (const forward::ForwardChange& change : writes->changes) {
      afters[change.path] = change.after ? change.after->bytes : "<absent>";
      // Only in remove cases does a rewritten file that already existed have to keep its on-disk
      // mode. With a bundle, the bundle's declared 0644 may apply instead.
      if (change.after && c.target_files.contains(change.path) && !c.bundle) {
        EXPECT_EQ(change.after->mode, 0640u) << change.path << " keeps its mode";
      }
    }
    EXPECT_EQ(afters, c.afters);
    // Changes must come out sorted by path; the third case checks that skills/a.md precedes
    // skills/b.md.
    EXPECT_TRUE(std::ranges::is_sorted(writes->changes, {}, &forward::ForwardChange::path));
    EXPECT_EQ(writes->written_fields, c.written_fields);
    // The ledger's prior state is observed exactly when the target held a ledger file before
    // planning.
    EXPECT_EQ(writes->ledger_before.file.has_value(), c.target_files.contains(ledger));
    // Written paths are recorded only when a bundle is applied; a pure remove writes none.
    EXPECT_EQ(writes->applied.written_paths.empty(), !c.bundle.has_value());
    if (c.bundle) {
      EXPECT_EQ(writes->applied.setup_id, "setup.s");
    }
  }
}

}  // namespace
}  // namespace vss
