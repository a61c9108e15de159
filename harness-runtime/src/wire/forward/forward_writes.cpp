/*
 * Computes the forward change list for one target. It first observes the ownership ledger and the
 * state file, then reads the old ledger and refuses if it names a path that the recorded list
 * lacks. It then walks every path that is either recorded or carried by the bundle, checks that
 * the path lies under a root for the scope, observes it, and lets decide_after pick the after
 * content. Contributions, ledger-only leftovers and whole files each take a different route there.
 * Contribution keys go into the new written_fields. The finished change list is checked as a
 * whole, and the bundle's applied record is attached last. Any failing step returns its error and
 * no writes at all.
 */
#include "harness_runtime/wire/forward/forward_writes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/wire/forward/config_editors.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/forward/owned_surface.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "setup_core/forward/logged_difference.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

using forward::FileContent;

// Turns the observer's own error into a ProviderError, so every observation failure in
// compute_forward_writes propagates the same way.
ProviderResult<forward::FileObservation> observe_mapped(const TargetObserver& observe, std::string_view path) {
  auto observed = observe(path);
  if (!observed) return std::unexpected(to_provider_error(std::move(observed.error())));
  return std::move(*observed);
}

// Step 4: the old ledger, or the forward refusal when it does not read as a
// map of path to key list.
ProviderResult<WrittenFields> read_old_ledger(const std::optional<std::string>& bytes) {
  // No ledger file means no keys were ever written, so the result is an empty map, not a refusal.
  if (!bytes) return WrittenFields{};
  auto ledger = read_ownership_ledger(*bytes);
  if (!ledger) return std::unexpected(forward_refusal());
  return std::move(*ledger);
}

// An owned path where no file observation reads what stands (a folder, a
// link, a special file, a file with a second name or past the bound, or one
// of them in the place of a folder on the way): named, with the line that
// sets it aside. Nothing when it cannot be looked at or nothing such stands
// there: the observation's own error answers then.
ProviderResult<void> refuse_entry_in_place(const std::string& target_path, const std::string& path) {
  // Opened path-only with Follow::no. If even the target cannot be opened, the caller keeps its
  // own observation error.
  auto base = os::open_directory(os::kWorkingDirectory, target_path, os::DirectoryHandle::path_only, os::Follow::no);
  if (!base) return {};
  auto standing = forward::entry_standing_at(base->get(), path);
  // If either lookup fails, or nothing odd stands at the path, the original observation error
  // decides instead.
  if (!standing || !*standing) return {};
  const PathDifference& difference = **standing;
  return std::unexpected(forward_entry_in_place(difference, set_aside_line(join_path(target_path, difference.path))));
}

std::optional<FileContent> current_content(const forward::FileObservation& observed) {
  // Absent when no regular file stands there or its bytes were not read; decide_after then treats
  // the path as having no current file.
  if (!observed.observation.file || !observed.bytes) return std::nullopt;
  return FileContent{*observed.bytes, observed.observation.file->mode};
}

// The declared contributions of the bundle, by path.
std::map<std::string, const bundle::Contribution*, std::less<>> contributions_of(
    const std::optional<ForwardBundle>& bundle) {
  std::map<std::string, const bundle::Contribution*, std::less<>> found;
  if (!bundle) return found;
  // Only manifest files that carry a contribution enter the map; if a path repeats, emplace keeps
  // the first one.
  for (const bundle::BundleFile& file : bundle->verified.manifest.files) {
    if (file.contribution) found.emplace(file.path, &*file.contribution);
  }
  return found;
}

std::vector<std::string> owned_paths_of(const std::optional<ForwardBundle>& bundle,
                                        const std::vector<std::string>& recorded) {
  // The set merges recorded and bundle paths without duplicates and yields them sorted, so changes
  // come out in path order.
  std::set<std::string> owned(recorded.begin(), recorded.end());
  if (bundle) {
    for (const auto& [path, file] : bundle->verified.files) owned.insert(path);
  }
  return {owned.begin(), owned.end()};
}

// Step 8.4: the after state of one owned path, and the keys the new ledger
// records for it (none when it records nothing).
struct PathAfter {
  std::optional<FileContent> after;
  std::optional<std::string> owned_key;
};

ProviderResult<PathAfter> decide_after(const std::string& target_path, const std::string& path,
                                       const std::optional<FileContent>& current,
                                       const std::optional<FileContent>& bundle_file,
                                       const bundle::Contribution* contribution,
                                       const std::vector<std::string>* old_keys, bool recorded) {
  // Contribution route: the config editor merges the contribution into the current file, given any
  // keys the old ledger held for it. The contribution's ownership key then becomes the only key
  // recorded for the path.
  if (contribution != nullptr) {
    std::optional<std::vector<std::string>> keys;
    if (old_keys != nullptr) keys = *old_keys;
    auto written = write_owned_config_file(path, current, bundle_file, *contribution, keys, recorded);
    if (!written) return std::unexpected(std::move(written.error()));
    return PathAfter{.after = std::move(*written), .owned_key = contribution->ownership_key};
  }
  // A ledger entry with no contribution now means the old keys must come out of the file. A bundle
  // that still ships the whole file at this path conflicts with that, so it is refused.
  if (old_keys != nullptr) {
    if (bundle_file) return std::unexpected(forward_refusal());
    // The file is already gone, so there is nothing to remove: after is absent and nothing is
    // recorded.
    if (!current) return PathAfter{};
    // The person's own edit can leave the file unreadable as its format:
    // that is named, with the way to keep it.
    if (const auto format = host_format_failing(path, current->bytes)) {
      return std::unexpected(forward_host_unreadable(path, *format, set_aside_line(join_path(target_path, path))));
    }
    auto edited = edit_config_keys(path, std::string_view(current->bytes), std::nullopt, *old_keys);
    if (!edited) return std::unexpected(std::move(edited.error()));
    // The edited bytes are checked again as file content under the current file's mode.
    auto content = forward::new_file_content(std::move(*edited), current->mode);
    if (!content) return std::unexpected(to_provider_error(std::move(content.error())));
    return PathAfter{.after = std::move(*content), .owned_key = std::nullopt};
  }
  // Neither a contribution nor a ledger entry means whole-file ownership. apply_instruction_region
  // treats the instruction file specially and otherwise refuses unrecorded bytes that differ from
  // the bundle's.
  auto whole = apply_instruction_region(kInstructionFileName, path, current, bundle_file, recorded);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return PathAfter{.after = std::move(*whole), .owned_key = std::nullopt};
}

Applied applied_of(const std::optional<ForwardBundle>& bundle) {
  Applied applied;
  if (!bundle) return applied;
  fill_applied_from_bundle(applied, bundle->reference, bundle->verified);
  // Every bundle file counts as written, in the map's order; recorded paths that the bundle no
  // longer carries are not listed.
  for (const auto& [path, file] : bundle->verified.files) applied.written_paths.push_back(path);
  return applied;
}

}  // namespace

std::string forward_ledger_path(const ProviderDescriptor& descriptor) {
  // For example, a state_dir_name of "s" gives "s/" followed by kWrittenFieldsFileName.
  return std::string(descriptor.state_dir_name) + "/" + std::string(kWrittenFieldsFileName);
}

ProviderResult<ForwardWrites> compute_forward_writes(const ProviderDescriptor& descriptor,
                                                     const std::string& target_path,
                                                     const TargetObserver& observe,
                                                     const std::optional<ForwardBundle>& bundle,
                                                     const std::vector<std::string>& recorded, TargetScope scope) {
  ForwardWrites writes;
  // The ledger and state file are observed before any owned path, and their before observations
  // are carried in the result even when the files are absent.
  auto ledger = observe_mapped(observe, forward_ledger_path(descriptor));
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  writes.ledger_before = std::move(ledger->observation);
  auto state = observe_mapped(observe, descriptor.state_file_name);
  if (!state) return std::unexpected(std::move(state.error()));
  writes.state_before = std::move(state->observation);

  auto old_ledger = read_old_ledger(ledger->bytes);
  if (!old_ledger) return std::unexpected(std::move(old_ledger.error()));
  // A ledger path missing from the recorded list means the two records disagree, so it is refused
  // before any owned path is observed.
  const std::set<std::string_view> recorded_set(recorded.begin(), recorded.end());
  for (const auto& [path, keys] : *old_ledger) {
    if (!recorded_set.contains(path)) return std::unexpected(forward_refusal());
  }
  const auto contributions = contributions_of(bundle);

  for (const std::string& path : owned_paths_of(bundle, recorded)) {
    // A path is refused if it lies outside the scope's namespaces, under a protected name, or in
    // the state area. This holds whether the path came from the record or from the bundle.
    if (!is_under_any_root(descriptor, path, scope)) return std::unexpected(forward_refusal());
    auto observed = observe_mapped(observe, path);
    if (!observed) {
      // When observation fails, a refusal that names what stands at the path is preferred; only
      // when none is found does the observation error return.
      if (auto named = refuse_entry_in_place(target_path, path); !named) return std::unexpected(std::move(named.error()));
      return std::unexpected(std::move(observed.error()));
    }
    std::optional<FileContent> bundle_file;
    if (bundle) {
      // The bundle's bytes are copied into a new string so the FileContent owns them.
      if (auto found = bundle->verified.files.find(path); found != bundle->verified.files.end()) {
        bundle_file = FileContent{std::string(found->second.bytes), found->second.mode};
      }
    }
    const auto contribution = contributions.find(path);
    const auto old_keys = old_ledger->find(path);
    // recorded tells decide_after whether the path was written before. A path that only the bundle
    // carries is unrecorded, so differing bytes already there are refused.
    auto decided = decide_after(target_path, path, current_content(*observed), bundle_file,
                                contribution == contributions.end() ? nullptr : contribution->second,
                                old_keys == old_ledger->end() ? nullptr : &old_keys->second,
                                recorded_set.contains(path));
    if (!decided) return std::unexpected(std::move(decided.error()));
    // Only contribution paths put keys in the new ledger. A ledger-only path whose keys were
    // removed drops out of it.
    if (decided->owned_key) writes.written_fields[path] = {*decided->owned_key};
    writes.changes.push_back(forward::ForwardChange{
        .path = path, .before = std::move(observed->observation), .after = std::move(decided->after)});
  }
  // The list is checked once, after every path is decided; a failure here returns no writes.
  if (auto checked = forward::check_change_list(writes.changes); !checked) {
    return std::unexpected(to_provider_error(std::move(checked.error())));
  }
  writes.applied = applied_of(bundle);
  return writes;
}

}  // namespace vss
