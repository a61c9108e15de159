// What this provider writes into a target and how it takes it back: the
// recorded written paths of the provider state, writing one payload file
// (merging JSON objects key by key, carrying the instruction region), and
// withdrawing a recorded path (recorded members only, or the path whole),
// never touching the harness-private entries at the target root.
//
// Every write and removal first checks that its parent lies inside the
// target with no symbolic link on the way. Every file read from the target
// is opened without following links and without blocking, must be regular
// and is read up to kTargetFileByteLimit. Callers hold the target's lock.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/staged_write.hpp"

namespace vss {

// On for setups, bundles and removals (JSON files gain or lose only
// recorded members); off for restores (files put back whole, the ledger
// untouched).
enum class KeyMerge : bool { off = false, on = true };

// The owned surface of a target scope: for none the global namespaces; for
// a scope, the namespaces of its scoped profile, else the global ones.
[[nodiscard]] std::span<const std::string_view> owned_surface_names(const ProviderDescriptor& descriptor,
                                                                   TargetScope scope);

// Which provider states a caller takes recorded paths from: every command
// that changes a target only from a state recorded for that very target;
// the status reports also from one recorded for another target, which they
// show as found (its paths are still held to the owned surface and are only
// measured, beneath this target).
enum class RecordedFor : bool { this_target = false, any_target = true };

// The written_paths of the provider state at the target root; empty without
// a state file. Refuses (unsupported_operation) a state of another schema, a
// state recorded for another target (unless recorded_for is any_target),
// and (unsupported_native_surface) a recorded path outside the scope's owned
// surface, so nothing outside it is ever withdrawn or overwritten on the
// strength of that file.
[[nodiscard]] ProviderResult<std::vector<std::string>> load_recorded_ownership(
    const ProviderDescriptor& descriptor, const std::string& target, TargetScope scope,
    RecordedFor recorded_for = RecordedFor::this_target);

// Writes one payload file at target/relative. With KeyMerge::on a ".json"
// path that exists and holds an object gets the payload object's members
// merged in (existing names keep their place, new ones are appended), and a
// payload object is recorded in the ledger (before the file is written).
// VEXLOR.md keeps the marked region already in it. Refuses without writing
// anything: an existing ".json" file that is not JSON, an instruction
// payload that is not UTF-8 or has ambiguous markers. The file's mode is
// the caller's: staging.mode when given (set before the file appears), else
// an existing file keeps its own. staging.deferred_parent_sync leaves the
// parent's sync to the caller's batch.
[[nodiscard]] ProviderResult<void> write_owned_file(const std::string& target, const std::string& relative,
                                                    std::string_view payload, KeyMerge key_merge,
                                                    const StagedWriteOptions& staging = {});

// Takes one recorded path back out of target. With KeyMerge::on a ".json"
// path with a ledger entry loses only its recorded members (the file goes
// when none is left; an entry of no names removes it whole) and the entry
// is forgotten; a file that is not an object is refused and left with its
// entry. Otherwise the path goes whole, except VEXLOR.md, which is cut back
// to its front matter and marked region when it has one.
[[nodiscard]] ProviderResult<void> withdraw_recorded_path(const std::string& target, const std::string& relative,
                                                          KeyMerge key_merge);

// For a replace that writes payload at relative again: withdraws the
// recorded members of the file there that payload no longer declares (all
// of them when payload is not a JSON object) and narrows the ledger entry to
// the members still declared. Nothing happens for a path without the json
// extension or without an entry. Call it before write_owned_file of the same
// payload; a failure leaves the entry in place.
[[nodiscard]] ProviderResult<void> withdraw_undeclared_fields(const std::string& target, const std::string& relative,
                                                              std::string_view payload);

// How a write over the recorded paths treats a recorded JSON path that it
// writes again: withdrawn like every other recorded path first (a catalog
// setup), or keeping the recorded members its payload still declares (a
// bundle, withdraw_undeclared_fields).
enum class RewrittenJson : bool { withdrawn, keeps_declared };

// Target-relative payload path to the bytes it carries; only the JSON paths
// and the instruction file are looked at.
using PayloadBytes = std::map<std::string, std::string_view, std::less<>>;

// Reads only. Refuses what withdrawing the recorded paths and then writing
// payload with KeyMerge::on would refuse, so the refusal can come before
// any slot or journal: a JSON payload the ledger cannot record
// (check_recordable_payload, as it words it); then, with "; no effect was
// made" after the writer's own text, a ledger that does not read, a JSON
// file there that does not parse (or that is not an object where recorded
// members are to be taken out of it), an instruction file that cannot be
// read or has ambiguous markers, and an instruction payload that is not
// UTF-8 or has ambiguous markers. A path that is a link, or is reached
// through one, is not read: it is left to the writer's own refusal. With
// KeyMerge::off (a restore) JSON files go and come whole, so only the
// instruction file is read.
[[nodiscard]] ProviderResult<void> check_owned_writes(const std::string& target,
                                                      const std::vector<std::string>& recorded,
                                                      const PayloadBytes& payload, RewrittenJson rewritten,
                                                      KeyMerge key_merge = KeyMerge::on);

// Removes path (absolute, inside target) or its tree, but never one of the
// harness-private entries at the target root: given one, it is left alone;
// given the target root, everything else in it goes and the root stays.
[[nodiscard]] ProviderResult<void> remove_tree_sparing_private(const std::string& path, const std::string& target);

// Removes a file, a link (never followed) or a whole tree; an absent path
// is fine. The parent is guarded first.
[[nodiscard]] ProviderResult<void> remove_owned_path(const std::string& path, const std::string& target);

// Lists a directory tree just written as relative paths "{prefix}/{name}...",
// files and other non-directories only, in listing order, staging leftovers
// skipped. Links are listed, never descended.
[[nodiscard]] ProviderResult<std::vector<std::string>> read_back_tree(const std::string& directory,
                                                                      const std::string& prefix);

// The owned native surfaces present in target (the global set when global,
// else the project set), every non-directory entry beneath them without
// following links, sorted by bytes. A missing surface is no error.
[[nodiscard]] ProviderResult<std::vector<std::string>> list_owned_surfaces(const std::string& target, bool global);

// "cannot read {}" and "cannot create {}" (state_unavailable, the errno as
// cause) for the payload writer of the effects.
[[nodiscard]] RuntimeError payload_read_error(const std::string& path, int os_error);
[[nodiscard]] RuntimeError payload_create_error(const std::string& path, int os_error);

}  // namespace vss
