/*
 * These tests decide whether a relative path recorded by the provider lies inside the surface it
 * owns, judged by a target scope (project, none or user_root) and a surface (owned or captured).
 * is_recorded_path_inside answers for one path. check_recorded_paths reports the first path
 * outside, with a message naming the record and an error code the caller chooses. check_slot_paths
 * applies the same test to every path-bearing member of a loaded slot record and to the entries of
 * its payload directory.
 */
#include "harness_runtime/config/recorded_paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

// For example, "hooks/run.sh" is inside only for scope none on the captured surface; the owned
// surface or scope user_root refuses it. "VEXLOR.md" is inside for project, but
// "skills/a/SKILL.md" is not, though scope none accepts it.
TEST(RecordedPaths, InsideTheSurfaceOfTheScope) {
  using S = RecordedSurface;
  struct Case {
    const char* path;
    TargetScope scope;
    S surface;
    bool inside;
  };
  const Case cases[] = {
      {"VEXLOR.md", TargetScope::project, S::owned, true},
      {"skills/a/SKILL.md", TargetScope::none, S::owned, true},
      {"skills", TargetScope::user_root, S::owned, true},
      // What a project does not own, whatever the surface.
      {"skills/a/SKILL.md", TargetScope::project, S::owned, false},
      {"notes.txt", TargetScope::project, S::captured, false},
      {"src", TargetScope::none, S::captured, false},
      {".git", TargetScope::user_root, S::captured, false},
      // Only whole components match a name.
      {"skillset/x", TargetScope::none, S::owned, false},
      {"VEXLOR.md.bak", TargetScope::project, S::captured, false},
      // Not a plain relative path.
      {"", TargetScope::none, S::owned, false},
      {"/etc/passwd", TargetScope::none, S::captured, false},
      {"skills/../notes.txt", TargetScope::none, S::owned, false},
      {"skills/./a", TargetScope::none, S::owned, false},
      {"skills//a", TargetScope::none, S::owned, false},
      {"skills/", TargetScope::none, S::owned, false},
      {"skills\\..\\notes.txt", TargetScope::none, S::owned, false},
      // The provider's own records, never a recorded path.
      {".vexlor-setup-system", TargetScope::none, S::captured, false},
      {".vexlor-setup-system/journal.json", TargetScope::project, S::captured, false},
      {"KELVO-VEXLOR-PROVIDER.json", TargetScope::none, S::captured, false},
      // The native surface a complete capture puts back, less what it spares.
      {"hooks/run.sh", TargetScope::none, S::owned, false},
      {"hooks/run.sh", TargetScope::none, S::captured, true},
      {".mcp.json", TargetScope::project, S::captured, true},
      {".vexlor/.credentials.json", TargetScope::project, S::captured, false},
      {".credentials.json", TargetScope::none, S::captured, false},
      {"plugins/data/x", TargetScope::none, S::captured, false},
      {"hooks/run.sh", TargetScope::user_root, S::captured, false},
  };
  for (const Case& c : cases) {
    // The scoped enums have no stream operator, so they are printed as their integer values.
    EXPECT_EQ(is_recorded_path_inside(c.path, c.scope, c.surface), c.inside)
        << "\"" << c.path << "\" scope " << static_cast<int>(c.scope) << " surface " << static_cast<int>(c.surface);
  }
}

// Both "notes.txt" and "src" lie outside, but only "notes.txt" is named, so the check stops at the
// first. The description string is used word for word in the message, and the given code comes
// back unchanged.
TEST(RecordedPaths, TheRefusalNamesTheRecordAndTheFirstPathOutside) {
  const std::vector<std::string> paths = {"VEXLOR.md", "notes.txt", "src"};
  auto checked = check_recorded_paths("the write set of backup slot-000000000001", paths, TargetScope::project,
                                      ProviderErrorCode::recovery_required);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "the write set of backup slot-000000000001 records \"notes.txt\", which is outside the surface "
            "vexlor-setup-system owns");
  EXPECT_EQ(checked.error().code, ProviderErrorCode::recovery_required);
  // A list whose only path is inside passes.
  EXPECT_TRUE(check_recorded_paths("r", std::vector<std::string>{"VEXLOR.md"}, TargetScope::project,
                                   ProviderErrorCode::recovery_required));
}

// A completed slot as a stranger may leave it: each member of the record
// and each kind of payload entry is refused on its own, before anything is
// read through it.
TEST(RecordedPaths, EverythingASlotNamesIsChecked) {
  // plant either edits the record or writes files under the scratch directory's payload.
  // payload_surface is the surface passed for judging, and an empty message means the slot is
  // accepted.
  struct Case {
    const char* name;
    std::function<void(LoadedSlot&, const TempDir&)> plant;
    RecordedSurface payload_surface;
    std::string message;  // empty: accepted
  };
  const std::string ref = "backup slot-000000000001";
  const std::string outside = ", which is outside the surface vexlor-setup-system owns";
  // The first case fills every record member and the payload with owned paths, so a slot with
  // nothing outside passes. Each refusal message names which member held the path. Under the owned
  // surface, a payload holding "hooks/run.sh" is reported as "hooks", its top directory. Links and
  // FIFOs are refused as neither a regular file nor a directory.
  const Case cases[] = {
      {"owned paths everywhere",
       [](LoadedSlot& s, const TempDir& d) {
         s.record.write_set = std::vector<std::string>{"skills/new"};
         s.record.previous_written_paths = std::vector<std::string>{"VEXLOR.md"};
         s.record.written_fields = LedgerCopy{R"({"settings.json":["a"]})"};
         testing::write_file(d / "payload/skills/a/SKILL.md", "a");
       },
       RecordedSurface::owned, ""},
      {"previous written paths", [](LoadedSlot& s, const TempDir&) {
         s.record.previous_written_paths = std::vector<std::string>{".git"};
       },
       RecordedSurface::captured, "the previous written paths of " + ref + " records \".git\"" + outside},
      {"saved provider state", [](LoadedSlot& s, const TempDir&) {
         ProviderState state;
         state.written_paths = {"skills/a", "src"};
         s.record.previous_provider_state = state;
       },
       RecordedSurface::captured, "the provider state saved in " + ref + " records \"src\"" + outside},
      {"saved ledger", [](LoadedSlot& s, const TempDir&) { s.record.written_fields = LedgerCopy{R"({"x.json":[]})"}; },
       RecordedSurface::captured, "the written-fields ledger saved in " + ref + " records \"x.json\"" + outside},
      {"write set", [](LoadedSlot& s, const TempDir&) {
         s.record.write_set = std::vector<std::string>{"VEXLOR.md", "notes.txt"};
       },
       RecordedSurface::captured, "the write set of " + ref + " records \"notes.txt\"" + outside},
      {"payload file beside the namespaces",
       [](LoadedSlot&, const TempDir& d) { testing::write_file(d / "payload/notes.txt", "x"); },
       RecordedSurface::captured, "the payload of " + ref + " records \"notes.txt\"" + outside},
      {"payload under a namespace a restore may not record",
       [](LoadedSlot&, const TempDir& d) { testing::write_file(d / "payload/hooks/run.sh", "x"); },
       RecordedSurface::owned, "the payload of " + ref + " records \"hooks\"" + outside},
      {"payload link deep down",
       [](LoadedSlot&, const TempDir& d) {
         testing::make_dir(d / "payload/skills/a");
         testing::make_link("/etc", d / "payload/skills/a/b");
       },
       RecordedSurface::captured,
       "backup slot-000000000001 holds \"skills/a/b\", which is not a regular file or a directory"},
      {"payload FIFO", [](LoadedSlot&, const TempDir& d) {
         testing::make_dir(d / "payload");
         testing::make_fifo(d / "payload/settings.json");
       },
       RecordedSurface::captured,
       "backup slot-000000000001 holds \"settings.json\", which is not a regular file or a directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The payload lives at the scratch directory's "payload"; it exists only when a case writes
    // into it.
    LoadedSlot slot{dir / "payload", {}};
    slot.record.backup_ref = "slot-000000000001";
    c.plant(slot, dir);
    // Every case uses scope none and the same error code, so only the planted content decides the
    // outcome.
    auto checked = check_slot_paths(slot, TargetScope::none, ProviderErrorCode::recovery_required, c.payload_surface);
    if (c.message.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is, only when
      // checked holds an error.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
    EXPECT_EQ(checked.error().code, ProviderErrorCode::recovery_required) << c.name;
  }
}

}  // namespace
}  // namespace vss
