#include "harness_runtime/config/owned_native_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/recorded_paths.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "harness_runtime/instruction_region/instruction_region.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

std::unexpected<ProviderError> state_failure(std::string message, int os_error) {
  return std::unexpected(
      to_provider_error(RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message), os::os_cause(os_error))));
}

std::unexpected<ProviderError> provider_failure(RuntimeError error) {
  return std::unexpected(to_provider_error(std::move(error)));
}

std::unexpected<ProviderError> unavailable(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Whether parts begins with every component of prefix.
bool starts_with_components(const std::vector<std::string_view>& parts, const std::vector<std::string_view>& prefix) {
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

ProviderResult<void> guard_parent(const std::string& target, const std::string& path) {
  const auto parent = parent_path(path);
  if (!parent) return {};
  if (auto guarded = check_inside_root(target, *parent); !guarded) return provider_failure(guarded.error());
  return {};
}

ProviderResult<void> write_guarded(const std::string& target, const std::string& path, std::string_view bytes) {
  if (auto guarded = guard_parent(target, path); !guarded) return guarded;
  if (auto written = write_staged(path, bytes, expecting_captured(path)); !written) {
    return provider_failure(written.error());
  }
  note_change_wrote(path, bytes);
  return {};
}

std::vector<std::string> member_names(const json::Object& object) {
  std::vector<std::string> names;
  names.reserve(object.size());
  for (const json::Member& member : object) names.push_back(member.key);
  return names;
}

// Removing a member moves the current last member into its place rather
// than shifting the rest: the order a withdrawal leaves is part of the
// file's agreed form.
void remove_member_swapping_last(json::Object& object, std::string_view name) {
  std::vector<json::Member>& members = object.members();
  const auto found = std::ranges::find(members, name, &json::Member::key);
  if (found == members.end()) return;
  if (found != members.end() - 1) *found = std::move(members.back());
  members.pop_back();
}

// The object recorded members are taken out of, none when the file is gone.
// Anything but an object is refused: its members cannot be told apart.
ProviderResult<std::optional<json::Value>> read_member_owner(const std::string& target,
                                                             const std::string& destination) {
  auto bytes = read_target_file(destination);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::nullopt;
    return std::unexpected(unreadable_target_file(target, destination, bytes.error()));
  }
  auto parsed = json::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) {
    return unavailable(lossy_utf8(destination) + " does not parse as a JSON object; refused rather than removing it whole");
  }
  return std::optional<json::Value>(std::move(*parsed));
}

// The JSON a key-merged write merges into, none when nothing is there. A
// file that does not parse is refused rather than replaced whole.
ProviderResult<std::optional<json::Value>> read_merge_base(const std::string& target,
                                                           const std::string& destination) {
  auto st = os::stat_at(os::kWorkingDirectory, destination, os::Follow::no);
  if (!st) {
    if (st.error() == ENOENT) return std::nullopt;
    return std::unexpected(unreadable_target_file(target, destination, st.error()));
  }
  auto bytes = read_target_file(destination);
  if (!bytes) return std::unexpected(unreadable_target_file(target, destination, bytes.error()));
  auto existing = json::parse_json(*bytes);
  if (!existing) {
    return unavailable(lossy_utf8(destination) + " does not parse as JSON; refused rather than overwriting it whole");
  }
  return std::optional<json::Value>(std::move(*existing));
}

// The bytes an instruction file is to hold must be UTF-8 with unambiguous
// markers, or the region could not be carried into them.
ProviderResult<void> check_instruction_payload(const std::string& destination, std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return unavailable("instruction surface " + lossy_utf8(destination) + " is not UTF-8: " + describe_utf8_fault(bytes));
  }
  if (!region_markers_unambiguous(bytes)) {
    return unavailable("instruction surface " + lossy_utf8(destination) + " has ambiguous markers");
  }
  return {};
}

// The recorded members of an entry, parted by whether payload declares them
// still; none is declared when payload is not a JSON object.
struct DeclaredMembers {
  std::vector<std::string> kept;
  std::vector<std::string> undeclared;
};

DeclaredMembers part_by_declaration(const std::vector<std::string>& recorded, std::string_view payload) {
  auto incoming = json::parse_json(payload);
  const json::Object* declared = incoming && incoming->is_object() ? &incoming->as_object() : nullptr;
  DeclaredMembers parted;
  for (const std::string& name : recorded) {
    (declared != nullptr && declared->contains(name) ? parted.kept : parted.undeclared).push_back(name);
  }
  return parted;
}

enum class MembersOutcome : bool { file_absent, withdrawn };

// Takes names out of the JSON object at destination: the file goes when no
// member is left, else it is rewritten compactly. A file that is not an
// object is refused and left as it is.
ProviderResult<MembersOutcome> withdraw_members(const std::string& target, const std::string& destination,
                                                const std::vector<std::string>& names) {
  auto parsed = read_member_owner(target, destination);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) return MembersOutcome::file_absent;
  json::Object& object = (*parsed)->as_object();
  for (const std::string& name : names) remove_member_swapping_last(object, name);
  if (object.empty()) {
    if (auto removed = remove_owned_path(destination, target); !removed) return std::unexpected(removed.error());
    return MembersOutcome::withdrawn;
  }
  if (auto written = write_guarded(target, destination, json::to_compact_json(**parsed)); !written) {
    return std::unexpected(written.error());
  }
  return MembersOutcome::withdrawn;
}

// The bytes a key-merged JSON write puts at destination: the payload object
// merged into the existing object, or the payload whole when either side is
// not an object or nothing is there yet.
ProviderResult<std::string> merge_into_existing(const std::string& target, const std::string& destination,
                                                std::string_view payload,
                                                const std::optional<json::Value>& incoming) {
  auto existing = read_merge_base(target, destination);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing || !(*existing)->is_object() || !incoming || !incoming->is_object()) return std::string(payload);
  json::Object& merged = (*existing)->as_object();
  for (const json::Member& member : incoming->as_object()) merged.insert(member.key, member.value);
  return json::to_compact_json(**existing);
}

// The instruction file keeps the marked region it already holds.
ProviderResult<std::string> carry_region_into(const std::string& destination, std::string bytes) {
  auto existing = read_instruction_surface(destination);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (auto checked = check_instruction_payload(destination, bytes); !checked) return std::unexpected(checked.error());
  return carry_instruction_region(*existing, bytes);
}

ProviderResult<void> withdraw_whole(const std::string& target, const std::string& relative,
                                    const std::string& destination) {
  if (relative != kInstructionPath) return remove_tree_sparing_private(destination, target);
  auto text = read_instruction_surface(destination);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto section = extract_region_with_front_matter(*text)) return write_guarded(target, destination, *section);
  return remove_tree_sparing_private(destination, target);
}

// One step of a tree walk: a directory to list and its relative name.
struct PendingDirectory {
  std::string path;
  std::string relative;
};

std::string child_name(const std::string& relative, std::string_view name) {
  return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

}  // namespace

std::span<const std::string_view> owned_surface_names(const ProviderDescriptor& descriptor, TargetScope scope) {
  if (scope != TargetScope::none) {
    for (const ScopedProjectionProfile& profile : descriptor.scoped_profiles) {
      if (profile.scope == scope) return profile.native_namespaces;
    }
  }
  return descriptor.native_namespaces;
}

ProviderResult<std::vector<std::string>> load_recorded_ownership(const ProviderDescriptor& descriptor,
                                                                const std::string& target, TargetScope scope,
                                                                RecordedFor recorded_for) {
  auto loaded = load_provider_state(target, descriptor.state_file_name);
  if (!loaded) return provider_failure(std::move(loaded.error()));
  const auto surface = owned_surface_names(descriptor, scope);
  if (std::holds_alternative<ProviderStateLoad::Absent>(loaded->outcome)) return std::vector<std::string>{};
  if (std::holds_alternative<ProviderStateLoad::OtherSchema>(loaded->outcome)) {
    // No command of this build reads such a file, so the way on is to set it
    // aside: the target then has no record, and the next install captures
    // the files it finds before it writes.
    const std::string state_file = lossy_utf8(join_path(target, descriptor.state_file_name));
    return refusal(ProviderErrorCode::unsupported_operation,
                   "an operation acts on the files this provider recorded writing, and " + lossy_utf8(target) +
                       " holds a state file written before this build recorded them. Refused rather than widened to " +
                       join_names(surface) +
                       " whole. Reinstall to establish a record, or point --target at this product's own "
                       "configuration home. To go on here, set that state file aside, then install a setup: mv -- " +
                       text::shell_word(state_file) + " " + text::shell_word(state_file + ".unusable"));
  }
  ProviderState& state = std::get<ProviderStateLoad::Present>(loaded->outcome).state;
  // The file lies in the target and anyone who can write there can write
  // it: its paths are trusted only inside what this provider may own.
  if (recorded_for == RecordedFor::this_target && state.canonical_target != lossy_utf8(target)) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "the provider state in " + lossy_utf8(target) + " was recorded for " +
                       text::quote_text(state.canonical_target) + "; refused rather than acting on its paths here");
  }
  if (auto checked = check_recorded_paths("the provider state in " + lossy_utf8(target), state.written_paths, scope,
                                          ProviderErrorCode::unsupported_native_surface);
      !checked) {
    checked.error().message += kForeignStateRemedy;
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(state.written_paths);
}

ProviderResult<void> write_owned_file(const std::string& target, const std::string& relative, std::string_view payload,
                                      KeyMerge key_merge, const StagedWriteOptions& staging) {
  const std::string destination = join_path(target, relative);
  // Guarded before anything is read or recorded: a link on the way would
  // otherwise let the merge read, and the ledger name, a file elsewhere.
  if (auto guarded = guard_parent(target, destination); !guarded) return guarded;
  const bool merged_path = key_merge == KeyMerge::on && has_json_extension(relative);
  std::optional<json::Value> incoming;
  if (merged_path) {
    if (auto parsed = json::parse_json(payload)) incoming = std::move(*parsed);
  }
  // The payload is written as it is unless a merge or the instruction
  // region changes it; only then is it copied.
  std::optional<std::string> changed;
  if (merged_path) {
    auto merged = merge_into_existing(target, destination, payload, incoming);
    if (!merged) return std::unexpected(std::move(merged.error()));
    changed = std::move(*merged);
  }
  if (relative == kInstructionPath) {
    auto carried = carry_region_into(destination, changed ? std::move(*changed) : std::string(payload));
    if (!carried) return std::unexpected(std::move(carried.error()));
    changed = std::move(*carried);
  }
  const std::string_view bytes = changed ? std::string_view(*changed) : payload;
  StagedWriteOptions options = expecting_captured(destination, staging);
  std::string changed_digest;
  if (changed && options.batch != nullptr) {
    changed_digest = digest_bytes(*changed);
    options.digest = changed_digest;
  } else if (changed) {
    options.digest = {};
  }
  // The ledger goes first: a member on disk that the ledger does not name
  // would never be withdrawn, while a name without its member is skipped.
  if (merged_path && incoming && incoming->is_object()) {
    if (auto recorded = record_written_fields(target, relative, member_names(incoming->as_object())); !recorded) {
      return recorded;
    }
  }
  // The parent was guarded above; the staged write creates what is missing
  // of it.
  if (auto written = write_staged(destination, bytes, options); !written) return provider_failure(written.error());
  note_change_wrote(destination, bytes);
  return {};
}

ProviderResult<void> withdraw_recorded_path(const std::string& target, const std::string& relative,
                                            KeyMerge key_merge) {
  const std::string destination = join_path(target, relative);
  // Nothing is read through a link on the way, let alone removed.
  if (auto guarded = guard_parent(target, destination); !guarded) return guarded;
  if (key_merge == KeyMerge::on && has_json_extension(relative)) {
    auto ledger = read_target_json(written_fields_path(target));
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    if (const auto entry = ledger->find(relative); entry != ledger->end()) {
      if (entry->second.empty()) {
        forget_written_fields_entry(target, relative);
        return remove_tree_sparing_private(destination, target);
      }
      auto outcome = withdraw_members(target, destination, entry->second);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (*outcome == MembersOutcome::withdrawn) {
        forget_written_fields_entry(target, relative);
        return {};
      }
    }
  }
  if (key_merge == KeyMerge::on) forget_written_fields_entry(target, relative);
  return withdraw_whole(target, relative, destination);
}

ProviderResult<void> withdraw_undeclared_fields(const std::string& target, const std::string& relative,
                                                std::string_view payload) {
  if (!has_json_extension(relative)) return {};
  const std::string destination = join_path(target, relative);
  if (auto guarded = guard_parent(target, destination); !guarded) return guarded;
  auto ledger = read_target_json(written_fields_path(target));
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  const auto entry = ledger->find(relative);
  if (entry == ledger->end()) return {};
  DeclaredMembers parted = part_by_declaration(entry->second, payload);
  if (parted.undeclared.empty()) return {};
  auto outcome = withdraw_members(target, destination, parted.undeclared);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return record_written_fields(target, relative, std::move(parted.kept));
}

namespace {

// Whether destination and every component on the way to it are no links. A
// link is never read through here: the writer refuses it itself, and
// recovery takes back what the apply began.
bool reached_without_link(const std::string& target, const std::string& destination) {
  if (!guard_parent(target, destination)) return false;
  auto st = os::stat_at(os::kWorkingDirectory, destination, os::Follow::no);
  return !st || !S_ISLNK(st->st_mode);
}

}  // namespace

ProviderResult<void> check_owned_writes(const std::string& target, const std::vector<std::string>& recorded,
                                        const PayloadBytes& payload, RewrittenJson rewritten, KeyMerge key_merge) {
  for (const auto& [path, bytes] : payload) {
    if (auto recordable = check_recordable_payload(path, bytes); !recordable) return recordable;
  }
  auto checked = [&]() -> ProviderResult<void> {
    auto ledger = read_target_json(written_fields_path(target));
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    // The JSON paths the withdrawal leaves gone or holding an object, which
    // the merge then takes as they are.
    std::set<std::string_view> settled;
    bool instruction_read = false;
    const auto read_instruction = [&](const std::string& destination) -> ProviderResult<void> {
      if (instruction_read) return {};
      instruction_read = true;
      auto text = read_instruction_surface(destination);
      if (!text) return std::unexpected(std::move(text.error()));
      return {};
    };
    for (const std::string& path : recorded) {
      const std::string destination = join_path(target, path);
      if (!reached_without_link(target, destination)) continue;
      if (!has_json_extension(path) || key_merge == KeyMerge::off) {
        // withdraw_whole cuts the instruction file back to its region.
        if (path == kInstructionPath) {
          if (auto read = read_instruction(destination); !read) return read;
        }
        continue;
      }
      const auto entry = ledger->find(path);
      const auto declared = payload.find(path);
      if (rewritten == RewrittenJson::keeps_declared && declared != payload.end()) {
        if (entry == ledger->end() || part_by_declaration(entry->second, declared->second).undeclared.empty()) {
          continue;
        }
      } else if (entry == ledger->end() || entry->second.empty()) {
        settled.insert(path);  // withdrawn whole
        continue;
      }
      auto owner = read_member_owner(target, destination);
      if (!owner) return std::unexpected(std::move(owner.error()));
      settled.insert(path);
    }
    // A file where a folder of the write goes would stop the apply once its
    // journal is out: it is named now, before anything changes.
    std::vector<std::string> written;
    for (const auto& entry : payload) written.push_back(entry.first);
    if (auto ways = check_ways_to_target_files(target, written); !ways) return ways;
    for (const auto& [path, bytes] : payload) {
      const std::string destination = join_path(target, path);
      if (!reached_without_link(target, destination)) continue;
      if (key_merge == KeyMerge::on && has_json_extension(path) && !settled.contains(path)) {
        auto base = read_merge_base(target, destination);
        if (!base) return std::unexpected(std::move(base.error()));
      }
      if (path == kInstructionPath) {
        if (auto read = read_instruction(destination); !read) return read;
        if (auto instruction = check_instruction_payload(destination, bytes); !instruction) return instruction;
      }
    }
    return {};
  }();
  // An unreadable file's refusal says so itself, before its way out.
  if (!checked && !checked.error().message.ends_with(kRunTheSameCommandAgain)) {
    checked.error().message += "; no effect was made";
  }
  return checked;
}

ProviderResult<void> remove_tree_sparing_private(const std::string& path, const std::string& target) {
  const auto path_parts = path_components(path);
  bool shelters_private = false;
  bool is_private = false;
  for (std::string_view name : provider_descriptor().protected_names) {
    const std::string private_path = join_path(target, name);
    const auto private_parts = path_components(private_path);
    shelters_private = shelters_private || starts_with_components(private_parts, path_parts);
    is_private = is_private || private_parts == path_parts;
  }
  if (!shelters_private) return remove_owned_path(path, target);
  // Only a private entry itself or the target root shelter one; anything
  // above the target is no path of the target at all.
  if (auto inside = check_inside_root(target, path); !inside) return provider_failure(inside.error());
  auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
  if (!st || !S_ISDIR(st->st_mode) || is_private) return {};
  // The target root: its entries go, the private ones stay, and the root
  // itself is never removed.
  auto directory = os::open_directory(os::kWorkingDirectory, path, os::DirectoryHandle::readable, os::Follow::no);
  if (!directory) return {};
  const os::PartialListing listing = os::list_directory_partial(directory->get());
  for (const os::DirectoryEntry& entry : listing.entries) {
    if (auto removed = remove_tree_sparing_private(join_path(path, entry.name), target); !removed) return removed;
  }
  return {};
}

namespace {

// The entries of the directory `name` beneath parent, each removed as
// remove_owned_path removes it, then the directory itself once it is empty.
ProviderResult<void> remove_captured_directory(int parent, const std::string& name, const std::string& path,
                                               const std::string& target) {
  auto handle = os::open_directory(parent, name, os::DirectoryHandle::readable, os::Follow::no);
  if (!handle) return state_failure("cannot remove " + lossy_utf8(path), handle.error());
  const os::PartialListing listing = os::list_directory_partial(handle->get());
  if (listing.error != 0) return state_failure("cannot list " + lossy_utf8(path), listing.error);
  for (const os::DirectoryEntry& entry : listing.entries) {
    if (auto removed = remove_owned_path(join_path(path, entry.name), target); !removed) return removed;
  }
  if (auto removed = os::unlink_at(parent, name, true); !removed) {
    if (removed.error() == ENOTEMPTY || removed.error() == EEXIST) {
      return provider_failure(RuntimeError(RuntimeErrorKind::stale,
                                           lossy_utf8(path) + " was written to while this change ran (something "
                                                              "was put in it); what stands there was kept and "
                                                              "nothing was written over it"));
    }
    return state_failure("cannot remove " + lossy_utf8(path), removed.error());
  }
  note_change_removed(path);
  (void)os::sync_fd(parent);
  return {};
}

}  // namespace

ProviderResult<void> remove_owned_path(const std::string& path, const std::string& target) {
  if (auto guarded = guard_parent(target, path); !guarded) return guarded;
  if (!os::stat_at(os::kWorkingDirectory, path, os::Follow::no)) return {};
  const auto parent = parent_path(path);
  const auto name = file_name(path);
  if (!parent || !name) return state_failure("cannot remove " + lossy_utf8(path), EINVAL);
  auto directory = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::readable, os::Follow::no);
  if (!directory) return state_failure("cannot remove " + lossy_utf8(path), directory.error());
  // A file the running change captured goes only while it holds what was
  // captured (or what the change wrote there since).
  const CapturedContent* capture = running_change_capture();
  if (const auto expected = capture != nullptr ? capture->expected(path) : std::nullopt) {
    if (auto removed = remove_expected_at(directory->get(), *name, *expected, path); !removed) {
      return provider_failure(removed.error());
    }
    note_change_removed(path);
    return {};
  }
  // A directory the change captured goes entry by entry, each file only
  // while it holds what was captured: what was put in it since stays.
  if (capture != nullptr) {
    auto st = os::stat_at(directory->get(), *name, os::Follow::no);
    if (st && S_ISDIR(st->st_mode)) return remove_captured_directory(directory->get(), *name, path, target);
  }
  if (auto removed = os::remove_tree_at(directory->get(), *name); !removed) {
    return state_failure("cannot remove " + lossy_utf8(path), removed.error());
  }
  note_change_removed(path);
  fsync_directory(*parent);
  return {};
}

ProviderResult<std::vector<std::string>> read_back_tree(const std::string& directory, const std::string& prefix) {
  std::vector<PendingDirectory> stack{{directory, prefix}};
  std::vector<std::string> written;
  while (!stack.empty()) {
    PendingDirectory current = std::move(stack.back());
    stack.pop_back();
    auto handle =
        os::open_directory(os::kWorkingDirectory, current.path, os::DirectoryHandle::readable, os::Follow::no);
    if (!handle) return state_failure("cannot read " + lossy_utf8(current.path) + " back", handle.error());
    os::PartialListing listing = os::list_directory_partial(handle->get());
    if (listing.error != 0) {
      return listing.entries.empty()
                 ? state_failure("cannot read " + lossy_utf8(current.path) + " back", listing.error)
                 : state_failure("cannot read an entry of " + lossy_utf8(current.path), listing.error);
    }
    for (const os::DirectoryEntry& entry : listing.entries) {
      const std::string name = lossy_utf8(entry.name);
      if (is_staging_file_name(entry.name)) continue;
      std::string relative = child_name(current.relative, name);
      // A link is listed as itself: following one could loop.
      auto st = os::stat_at(handle->get(), entry.name, os::Follow::no);
      if (st && S_ISDIR(st->st_mode)) {
        stack.push_back({join_path(current.path, entry.name), std::move(relative)});
      } else {
        written.push_back(std::move(relative));
      }
    }
  }
  return written;
}

ProviderResult<std::vector<std::string>> list_owned_surfaces(const std::string& target, bool global) {
  const auto names = owned_surface_names(provider_descriptor(), global ? TargetScope::none : TargetScope::project);
  std::vector<std::string> listed;
  for (std::string_view surface : names) {
    const std::string path = join_path(target, surface);
    auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return state_failure("cannot read " + lossy_utf8(path), st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
      listed.emplace_back(surface);
      continue;
    }
    std::vector<PendingDirectory> stack{{path, std::string(surface)}};
    while (!stack.empty()) {
      PendingDirectory current = std::move(stack.back());
      stack.pop_back();
      auto handle =
          os::open_directory(os::kWorkingDirectory, current.path, os::DirectoryHandle::readable, os::Follow::no);
      if (!handle) return state_failure("cannot read " + lossy_utf8(current.path), handle.error());
      os::PartialListing listing = os::list_directory_partial(handle->get());
      if (listing.error != 0) {
        return listing.entries.empty() ? state_failure("cannot read " + lossy_utf8(current.path), listing.error)
                                       : state_failure("cannot read an entry of " + lossy_utf8(current.path),
                                                       listing.error);
      }
      for (const os::DirectoryEntry& entry : listing.entries) {
        if (is_staging_file_name(entry.name)) continue;
        const std::string entry_path = join_path(current.path, entry.name);
        auto entry_st = os::stat_at(handle->get(), entry.name, os::Follow::no);
        if (!entry_st) return state_failure("cannot read " + lossy_utf8(entry_path), entry_st.error());
        std::string relative = child_name(current.relative, entry.name);
        if (S_ISDIR(entry_st->st_mode)) {
          stack.push_back({entry_path, std::move(relative)});
        } else {
          listed.push_back(std::move(relative));
        }
      }
    }
  }
  std::ranges::stable_sort(listed);
  return listed;
}

RuntimeError payload_read_error(const std::string& path, int os_error) {
  return RuntimeError(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(path), os::os_cause(os_error));
}

RuntimeError payload_create_error(const std::string& path, int os_error) {
  return RuntimeError(RuntimeErrorKind::state_unavailable, "cannot create " + lossy_utf8(path), os::os_cause(os_error));
}

}  // namespace vss
