/*
 * Checks that every path a backup slot records stays inside the surface the provider owns for a
 * scope, before that slot is used. A path counts as inside when it is well formed, is not the
 * provider's own state directory or state file, and lies at or below an owned surface name. For
 * the captured surface it may instead lie under a native root and outside that root's exclusions.
 * check_slot_paths applies this to the slot's previous written paths, saved provider state, saved
 * ledger keys, write set and, for a non-native slot, the payload found by walking its directory.
 * The first path found outside ends in a refusal that names the record.
 */
#include "harness_runtime/config/recorded_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss {
namespace {

// The rule of every durable record's paths: relative, normal segments, no
// backslash and no control character.
bool well_formed(std::string_view path) { return check_durable_path(path).has_value(); }

// A path passes when some root covers it and no exclusion does; with root "a" and exclusion "a/b",
// "a/c" passes and "a/b/x" does not.
bool in_captured_surface(std::string_view path, TargetScope scope) {
  const NativeSurface native = native_surface_of(scope);
  const auto under = [&](const std::string& name) { return is_at_or_below(path, name); };
  return std::ranges::any_of(native.roots, under) && !std::ranges::any_of(native.excluded, under);
}

std::unexpected<ProviderError> not_content(std::string_view backup, std::string_view path, ProviderErrorCode code) {
  return std::unexpected(ProviderError::refusal(code, "backup " + std::string(backup) + " holds " +
                                                          text::quote_text(path) +
                                                          ", which is not a regular file or a directory"));
}

// Every entry beneath the payload, as payload-relative paths, each checked
// for its kind on the way: nothing is reached through a link, and what is
// neither a regular file nor a directory ends the walk.
ProviderResult<std::vector<std::string>> walk_payload(const LoadedSlot& slot, ProviderErrorCode code) {
  const std::string& backup = slot.record.backup_ref;
  const auto unreadable = [&](const std::string& relative, int error) {
    return refusal(code, "backup " + backup + " cannot be read at " + text::quote_text(relative) + ": " +
                             describe_os_error(error));
  };
  // The payload is opened without following a link; a missing payload yields an empty list, so a
  // slot without one has no payload paths to check.
  auto root = os::open_directory(os::kWorkingDirectory, slot.payload, os::DirectoryHandle::readable, os::Follow::no);
  if (!root) {
    if (root.error() == ENOENT) return std::vector<std::string>{};
    return unreadable("payload", root.error());
  }
  struct Pending {
    os::UniqueFd fd;
    std::string relative;
  };
  // Depth-first walk over an explicit stack of open directory descriptors, each paired with its
  // payload-relative prefix; the root's prefix is empty, so its children carry bare names.
  std::vector<Pending> stack;
  stack.push_back({std::move(*root), ""});
  std::vector<std::string> paths;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto entries = os::list_directory_sorted(current.fd.get());
    // An empty prefix means the payload root itself, which the message calls "payload".
    if (!entries) return unreadable(current.relative.empty() ? "payload" : current.relative, entries.error());
    for (const os::DirectoryEntry& entry : *entries) {
      std::string relative = current.relative.empty() ? entry.name : current.relative + "/" + entry.name;
      // The stat does not follow links, so a link is seen as a link and is refused below as
      // neither a regular file nor a directory.
      auto st = os::stat_at(current.fd.get(), entry.name, os::Follow::no);
      if (!st) return unreadable(relative, st.error());
      if (S_ISDIR(st->st_mode)) {
        // ELOOP here means a link stood where the directory was, which is reported as non-content
        // rather than as an unreadable entry.
        auto child = os::open_beneath(current.fd.get(), entry.name, O_RDONLY | O_DIRECTORY);
        if (!child) {
          if (child.error() == ELOOP) return not_content(backup, relative, code);
          return unreadable(relative, child.error());
        }
        stack.push_back({std::move(*child), relative});
      } else if (!S_ISREG(st->st_mode)) {
        return not_content(backup, relative, code);
      }
      // Directories are listed as well as files, and a directory comes before its children, e.g.
      // "a" and then "a/b.json".
      paths.push_back(std::move(relative));
    }
  }
  return paths;
}

// The paths the saved ledger names; a copy that is no JSON object names
// none (it is put back as it was, and read as any ledger is).
std::vector<std::string> saved_ledger_paths(const SlotRecord& record) {
  std::vector<std::string> paths;
  // A slot with no saved ledger, or a saved ledger with no bytes, contributes no paths.
  if (!record.written_fields || !record.written_fields->bytes) return paths;
  auto parsed = json::parse_json(*record.written_fields->bytes);
  if (!parsed || !parsed->is_object()) return paths;
  // Only the top-level keys are paths; the member values are not looked at.
  for (const json::Member& member : parsed->as_object()) paths.push_back(member.key);
  return paths;
}

}  // namespace

bool is_recorded_path_inside(std::string_view path, TargetScope scope, RecordedSurface surface) {
  // A malformed path is outside, whatever it seems to point at.
  if (!well_formed(path)) return false;
  const ProviderDescriptor& descriptor = provider_descriptor();
  // The provider's state directory and state file are refused even when an owned surface name
  // would cover them.
  if (is_at_or_below(path, descriptor.state_dir_name) || is_at_or_below(path, descriptor.state_file_name)) return false;
  const auto names = owned_surface_names(descriptor, scope);
  if (std::ranges::any_of(names, [&](std::string_view name) { return is_at_or_below(path, name); })) return true;
  // Owned surface names count for either surface; the native roots count only when the captured
  // surface is asked for.
  return surface == RecordedSurface::captured && in_captured_surface(path, scope);
}

// Returns the first failing path in span order, or nothing for an empty span.
std::optional<std::string> first_recorded_path_outside(std::span<const std::string> paths, TargetScope scope,
                                                       RecordedSurface surface) {
  for (const std::string& path : paths) {
    if (!is_recorded_path_inside(path, scope, surface)) return path;
  }
  return std::nullopt;
}

ProviderError recorded_path_outside(std::string_view record, std::string_view path, ProviderErrorCode code) {
  return ProviderError::refusal(code, std::string(record) + " records " + text::quote_text(path) +
                                          ", which is outside the surface " +
                                          std::string(provider_descriptor().provider_id) + " owns");
}

ProviderResult<void> check_recorded_paths(std::string_view record, std::span<const std::string> paths,
                                          TargetScope scope, ProviderErrorCode code, RecordedSurface surface) {
  if (auto outside = first_recorded_path_outside(paths, scope, surface)) {
    return std::unexpected(recorded_path_outside(record, *outside, code));
  }
  return {};
}

ProviderResult<void> check_slot_paths(const LoadedSlot& slot, TargetScope scope, ProviderErrorCode code,
                                      RecordedSurface payload_surface) {
  const SlotRecord& record = slot.record;
  // Every message below starts with "backup " and the slot's reference, so the refusal says which
  // slot failed.
  const std::string backup = "backup " + record.backup_ref;
  // The previous written paths, the saved provider state and the ledger keys are checked without
  // naming a surface; only the write set names the captured surface, so only it may also reach
  // into the native roots.
  if (record.previous_written_paths) {
    if (auto checked = check_recorded_paths("the previous written paths of " + backup, *record.previous_written_paths,
                                            scope, code);
        !checked) {
      return checked;
    }
  }
  if (record.previous_provider_state) {
    if (auto checked = check_recorded_paths("the provider state saved in " + backup,
                                            record.previous_provider_state->written_paths, scope, code);
        !checked) {
      return checked;
    }
  }
  if (auto checked = check_recorded_paths("the written-fields ledger saved in " + backup, saved_ledger_paths(record),
                                          scope, code);
      !checked) {
    return checked;
  }
  if (record.write_set) {
    if (auto checked = check_recorded_paths("the write set of " + backup, *record.write_set, scope, code,
                                            RecordedSurface::captured);
        !checked) {
      return checked;
    }
  }
  // A native slot's payload is its snapshot's members, checked against the
  // snapshot when the slot is loaded and against the live surface before it
  // is put back.
  if (record.native_snapshot) return {};
  // The walk can fail by itself, on an unreadable entry or on one that is neither a file nor a
  // directory, before any path is compared.
  auto payload = walk_payload(slot, code);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The payload is checked against the surface the caller passed in, not a fixed one.
  return check_recorded_paths("the payload of " + backup, *payload, scope, code, payload_surface);
}

}  // namespace vss
