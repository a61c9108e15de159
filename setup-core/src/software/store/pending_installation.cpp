#include "setup_core/software/store/pending_installation.hpp"

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/exposure/incoming_entries.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/prefix/folder_replaced.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/stage_entries.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::software {
namespace {

using OptionalHandle = std::optional<os::UniqueFd>;


// The checks of a loaded record against the command and the live prefix.
Status check_loaded_installation(const InstallationRecord& record, int prefix, const std::string& prefix_path,
                                 const std::string& command) {
  if (record.schema_version == 4) {
    if (record.operation || record.files) return store_error();
  } else if (record.schema_version == 5) {
    if (record.files && (*record.files < 1 || *record.files > kMaxExtractedFiles)) return store_error();
    if (!record.files && record.operation && record.phase != StagePhase::preparing &&
        record.phase != StagePhase::extracting) {
      return store_error();
    }
  } else {
    return store_error();
  }
  if (record.stage_identity.has_value() == (record.phase == StagePhase::preparing)) return store_error();
  if (record.command != command || !is_sha256_digest(record.artifact_sha256)) return store_error();
  const bool previous = record.previous_identity.has_value();
  if (record.previous_digest.has_value() != previous || record.previous_entries.has_value() != previous) {
    return store_error();
  }
  if (record.previous_digest && !is_sha256_digest(*record.previous_digest)) return store_error();
  if (!previous && record.legacy) return store_error();
  if (!is_single_component_name(record.version) || !is_single_component_name(record.stage) ||
      !is_single_component_name(record.quarantine) || !record.stage.starts_with(".incoming-" + command + "-") ||
      !record.quarantine.starts_with(".replaced-" + command + "-") || !is_plain_relative_path(record.member)) {
    return store_error();
  }
  if (record.kept_aside) {
    const KeptAside& kept = *record.kept_aside;
    if (record.schema_version != kInstallationSchemaVersion || (!kept.tree && !kept.bin) ||
        kept.name != kept_aside_name(command, record.stage) || !is_single_component_name(kept.name) ||
        (kept.tree && (!previous || record.legacy))) {
      return store_error();
    }
    if (kept.bin) {
      for (const SnapshotEntry& entry : record.launch.entries) {
        if (!entry.second) return store_error();
      }
    }
  }
  auto root = read_handle_identity(prefix);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root != record.root_identity) return store_error();
  if (record.previous_entries) {
    auto digest = stage_digest_of_entries(*record.previous_entries);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != *record.previous_digest) return store_error();
  }
  if (auto s = check_launch(record.launch, prefix_path, command); !s) return s;
  if (record.operation) return check_operation_ref(*record.operation);
  return {};
}

// The version directory is the tree that stood there when the installation
// began (by identity), and with `digest` also by its stage digest. A tree
// gone since (deleted, or moved out of the prefix by a person) is past
// undoing: going back leaves the name free, as the next run finds it.
Result<bool> matches_previous_tree(const InstallationRecord& record, const OptionalHandle& version, bool digest) {
  if (!version) return true;
  auto identity = read_handle_identity(version->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!record.previous_identity || *identity != *record.previous_identity) return false;
  if (!digest) return true;
  auto live = stage_digest_of_tree(version->get());
  if (!live) return std::unexpected(std::move(live.error()));
  return record.previous_digest && *live == *record.previous_digest;
}

Status require(Result<bool> check) {
  if (!check) return std::unexpected(std::move(check.error()));
  if (!*check) return store_error();
  return {};
}

// The stage's contents, then the stage itself while its name still refers
// to the held directory; the prefix synced after.
Status delete_stage_tree(int prefix, const std::string& name, os::UniqueFd stage) {
  auto entries = os::list_directory(stage.get());
  if (!entries) return store_os_error(entries.error());
  for (const os::DirectoryEntry& entry : *entries) {
    if (auto removed = os::remove_tree_at(stage.get(), entry.name); !removed) return store_os_error(removed.error());
  }
  if (auto s = remove_held_directory(prefix, name, stage.get()); !s) return s;
  stage.reset();
  return sync_directory_handle(prefix);
}

Status delete_installation_row(const Installation& installation) {
  if (auto s = delete_record(installation.prefix.get(), installation.key); !s) return s;
  return sync_directory_handle(installation.prefix.get());
}

Result<bool> resolve_preparing(Installation& installation, OptionalHandle stage, const OptionalHandle& quarantine) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  // Going back touches nothing in bin nor under the version's name, and
  // the installation begun again observes both as they stand: whatever a
  // person put or changed there since is met then, as admission meets it
  // (a changed tree kept aside).
  if (quarantine) return store_error();
  if (stage) {
    auto entries = os::list_directory_at_most(stage->get(), 1);
    if (!entries) return store_os_error(entries.error());
    if (!entries->empty()) return store_error();
    if (auto s = remove_held_directory(prefix, record.stage, stage->get()); !s) {
      return std::unexpected(std::move(s.error()));
    }
    stage.reset();
    if (auto s = sync_directory_handle(prefix); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = delete_installation_row(installation); !s) return std::unexpected(std::move(s.error()));
  return false;
}

// The sealed stage takes the version's name; what the seal recorded must
// still be what it holds. The phase becomes promoted.
Result<bool> promote_sealed_stage(Installation& installation, os::UniqueFd stage) {
  InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  if (!record.sealed_digest || !record.stage_identity) return store_error();
  stage.reset();
  if (auto s = keep_remaining_bin_aside(installation); !s) return std::unexpected(std::move(s.error()));
  if (auto moved = os::rename_at_noreplace(prefix, record.stage, prefix, record.version); !moved) {
    return store_os_error(moved.error());
  }
  if (auto s = sync_directory_handle(prefix); !s) return std::unexpected(std::move(s.error()));
  auto version = open_recorded_directory(prefix, record.version, *record.stage_identity);
  if (!version) return std::unexpected(std::move(version.error()));
  auto digest = stage_digest_of_tree(version->get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != *record.sealed_digest) return store_error();
  record.phase = StagePhase::promoted;
  if (auto s = put_installation_record(installation); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// The previous tree was moved into the kept-aside directory, and that
// directory is gone: the person who owned those bytes deleted them. Nothing
// is left to put back, so the installation goes forward.
Result<bool> kept_copy_deleted(const Installation& installation, const OptionalHandle& version) {
  const InstallationRecord& record = installation.record;
  if (record.phase != StagePhase::promoting || !record.kept_aside || !record.kept_aside->tree || version) {
    return false;
  }
  auto kept = open_child_directory(installation.prefix.get(), record.kept_aside->name);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return !kept->has_value();
}

Result<bool> resolve_with_stage(Installation& installation, os::UniqueFd stage, OptionalHandle quarantine,
                                OptionalHandle version, Resolve direction) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  if (record.phase == StagePhase::promoted) return store_error();
  if (!quarantine && direction == Resolve::forward) {
    auto deleted = kept_copy_deleted(installation, version);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) return promote_sealed_stage(installation, std::move(stage));
  }
  if (!quarantine) {
    if (auto s = require(matches_previous_tree(record, version, false)); !s) {
      return std::unexpected(std::move(s.error()));
    }
  } else {
    auto digest = stage_digest_of_tree(quarantine->get());
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!record.previous_digest || *digest != *record.previous_digest || version ||
        record.phase != StagePhase::promoting) {
      return store_error();
    }
    quarantine.reset();
    if (auto s = os::rename_at_noreplace(prefix, record.quarantine, prefix, record.version); !s) {
      return store_os_error(s.error());
    }
    auto back = open_recorded_directory(prefix, record.version, *record.previous_identity);
    if (!back) return std::unexpected(std::move(back.error()));
    if (auto s = sync_directory_handle(prefix); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = delete_stage_tree(prefix, record.stage, std::move(stage)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = delete_installation_row(installation); !s) return std::unexpected(std::move(s.error()));
  return false;
}

// The switch of bin to the new tree has begun: its preparation is
// recorded; or the installation is promoted and either its finish has begun
// (the receipt names the new tree) or the switch ended and released that
// record (bin's command leads to the new tree, and bin is no longer the set
// the installation found). A reinstall's bin led to the same path before,
// and while it is the set found, the installation can still go back.
Result<bool> switch_begun(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  auto recorded = record_exists_in_store(installation.prefix.get(), preparation_key(record.command));
  if (!recorded || *recorded) return recorded;
  if (record.phase != StagePhase::promoted) return false;
  auto receipt = load_receipt(installation.prefix.get(), record.command, record.version);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (*receipt && record.stage_identity && (*receipt)->tree_identity == *record.stage_identity) return true;
  if (observe_and_check_launch(record.launch, installation.prefix_path, record.command)) return false;
  auto bin = open_child_directory(installation.prefix.get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) return false;
  auto command = file_stamp((*bin)->get(), record.command, kBinFileCaps[kCommandIndex]);
  if (!command) return std::unexpected(std::move(command.error()));
  if (!*command || !(*command)->link) return false;
  auto link = link_expectation(installation.prefix_path + "/" + record.version + "/" + record.member);
  if (!link) return std::unexpected(std::move(link.error()));
  return stamp_meets_expected(**command, *link);
}

// The tree this installation put under the version's name no longer holds
// what was sealed: someone edited it, or put another in its place. It is
// moved out of the prefix's versions (kept in the prefix), and the same
// apply puts the version in place anew from the verified artifact: before
// the switch of bin began, by taking the installation back and beginning
// again; once it began, by unpacking the tree again under its name (see
// put_taken_tree_anew), after which the switch finishes.
Status refuse_edited_own_tree(const Installation& installation, bool begun, std::string_view how) {
  const InstallationRecord& record = installation.record;
  const std::string tree = installation.prefix_path + "/" + record.version;
  auto line = keep_aside_line(installation.prefix_path, record.command, {tree});
  if (!line) return std::unexpected(std::move(line.error()));
  const std::string when = begun ? " once the switch of bin to it had begun" : " and before bin ran it";
  const std::string made = begun ? "" : ", and no switch was made";
  const std::string then = begun ? " and finishes the switch" : "";
  return runtime_error(RuntimeErrorKind::recovery_required,
                       tree + " was changed after this installation put it in place" + when + ": " +
                           std::string(how) + made +
                           ". Move it aside (it stays in the prefix), then apply the same plan again, which puts " +
                           record.version + " in place anew" + then + ": " + *line);
}

constexpr std::string_view kNotAsUnpacked = "it no longer holds the tree unpacked from the verified artifact";

// The switch of bin to this installation's tree has begun, and the tree is
// no longer under the version's name (taken away, or moved aside as
// refuse_edited_own_tree asks). bin may already lead there, so there is no
// way back: the tree is put in place anew from the verified artifact, which
// only a run that holds it can do, and the installation then goes on. A
// stage left by such a run stopped part way is its own, and goes first.
Result<bool> put_taken_tree_anew(Installation& installation, OptionalHandle stage, const PutTreeAnew* anew) {
  const InstallationRecord& record = installation.record;
  if (anew == nullptr || !*anew) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         installation.prefix_path + "/" + record.version +
                             " is gone, taken away once the switch of bin to it had begun; applying the same "
                             "plan again with its artifact puts " +
                             record.version + " in place anew and finishes the switch");
  }
  if (stage) {
    if (auto s = delete_stage_tree(installation.prefix.get(), record.stage, std::move(*stage)); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = (*anew)(installation); !s) return std::unexpected(std::move(s.error()));
  return resolve_pending_installation(installation, Resolve::forward);
}

// Going back over a promotion whose tree was taken away: the previous tree
// moved back from quarantine, where it waits for the installation's end.
Status return_quarantined_tree(Installation& installation, const OptionalHandle& quarantine,
                               const OptionalHandle& version) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  auto begun = switch_begun(installation);
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (*begun || version || !record.previous_identity) return store_error();
  auto digest = stage_digest_of_tree(quarantine->get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!record.previous_digest || *digest != *record.previous_digest) return store_error();
  if (auto s = os::rename_at_noreplace(prefix, record.quarantine, prefix, record.version); !s) {
    return store_os_error(s.error());
  }
  auto back = open_recorded_directory(prefix, record.version, *record.previous_identity);
  if (!back) return std::unexpected(std::move(back.error()));
  return sync_directory_handle(prefix);
}

Result<bool> resolve_without_stage(Installation& installation, OptionalHandle quarantine,
                                   const OptionalHandle& version, const std::optional<Identity>& version_identity) {
  const InstallationRecord& record = installation.record;
  const bool promoted = record.phase == StagePhase::promoting || record.phase == StagePhase::promoted;
  if (version && promoted && version_identity == record.stage_identity) {
    auto digest = stage_digest_of_tree(version->get());
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!record.sealed_digest) return store_error();
    if (*digest != *record.sealed_digest) {
      auto begun = switch_begun(installation);
      if (!begun) return std::unexpected(std::move(begun.error()));
      if (auto s = refuse_edited_own_tree(installation, *begun, kNotAsUnpacked); !s) {
        return std::unexpected(std::move(s.error()));
      }
      return store_error();
    }
    if (quarantine) {
      auto previous = open_quarantined_previous(installation);
      if (!previous) return std::unexpected(std::move(previous.error()));
      if (!*previous) return store_error();
    }
    if (auto s = check_kept_aside_in_place(installation); !s) return std::unexpected(std::move(s.error()));
    // The switch of bin that follows records its own preparation, which a
    // later run accepts only beside a promoted installation: a run ended
    // after the rename and before its record said so is recorded promoted
    // first.
    if (record.phase == StagePhase::promoting) {
      installation.record.phase = StagePhase::promoted;
      if (auto s = put_installation_record(installation); !s) return std::unexpected(std::move(s.error()));
    }
    return true;
  }
  // Going back over a promotion puts the previous tree and what was kept
  // aside back, deletes the stage and only then the record: a run ended in
  // between leaves the record promoting, its stage gone and the version's
  // name back with the tree that stood there before (or free). The way back
  // is finished from there.
  //
  // A promoted tree someone took away (see refuse_edited_own_tree) is gone
  // the same way, bin not yet switched: the quarantined previous tree is
  // moved back first, and a run ended after that finds it in place.
  const bool stage_deleted = record.phase == StagePhase::promoting;
  const bool taken_away = record.phase == StagePhase::promoted && !(version && version_identity == record.stage_identity);
  if (taken_away) {
    auto begun = switch_begun(installation);
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (*begun) return put_taken_tree_anew(installation, std::nullopt, nullptr);
  }
  if (quarantine && (stage_deleted || taken_away)) {
    if (auto s = return_quarantined_tree(installation, quarantine, version); !s) {
      return std::unexpected(std::move(s.error()));
    }
    quarantine.reset();
  }
  if ((record.phase != StagePhase::extracting && !stage_deleted && !taken_away) || quarantine) return store_error();
  const bool went_back = stage_deleted || taken_away;
  if (went_back) {
    if (auto s = restore_kept_aside(installation); !s) return std::unexpected(std::move(s.error()));
  }
  OptionalHandle reopened;
  if (went_back) {
    auto again = open_child_directory(installation.prefix.get(), record.version);
    if (!again) return std::unexpected(std::move(again.error()));
    reopened = std::move(*again);
  }
  if (auto s = require(matches_previous_tree(record, reopened ? reopened : version, true)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // What was kept aside is back in bin only once the promotion began; short
  // of it bin was never touched (see resolve_preparing).
  if (went_back) {
    if (auto s = observe_and_check_launch(record.launch, installation.prefix_path, record.command); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = delete_installation_row(installation); !s) return std::unexpected(std::move(s.error()));
  return false;
}

// Before a stage is gone back over (deleted) or put in place, what it holds
// is the installation's own: nothing while it was preparing, the artifact's
// entries once the extraction began (known only with the artifact at hand).
Status refuse_what_it_did_not_write(const Installation& installation, int stage, const OwnStagePaths* own) {
  const InstallationRecord& record = installation.record;
  const bool wrote_nothing = record.phase == StagePhase::preparing;
  if (!wrote_nothing && (own == nullptr || !*own)) return {};
  auto empty = holds_no_entries(stage);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return {};
  StagePaths paths;
  if (!wrote_nothing) {
    auto listed = (*own)(installation.prefix_path + "/" + record.stage);
    if (!listed) return std::unexpected(std::move(listed.error()));
    paths = std::move(*listed);
  }
  return refuse_foreign_stage_entry(installation.prefix_path, record.command, record.version, record.stage, stage,
                                    paths);
}

}  // namespace

Result<std::optional<store::Identity>> optional_directory_identity(const OptionalHandle& handle) {
  if (!handle) return std::optional<store::Identity>();
  auto identity = read_handle_identity(handle->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  return std::optional<store::Identity>(*identity);
}

Result<std::optional<Installation>> load_pending_installation(const std::string& prefix_path,
                                                              const std::string& command) {
  if (!is_single_component_name(command)) return store_error();
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!*prefix) return std::optional<Installation>();
  const RecordKey key = RecordKey::pending(RecordKind::installation, command);
  auto payload = load_record_payload((*prefix)->get(), key, kInstallationPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<Installation>();
  auto record = parse_installation_record(**payload);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto s = check_loaded_installation(*record, (*prefix)->get(), prefix_path, command); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<Installation>(Installation{prefix_path, std::move(**prefix), key, std::move(*record)});
}

Result<bool> resolve_pending_installation(Installation& installation, Resolve direction, const PutTreeAnew* anew,
                                          const OwnStagePaths* own) {
  if (auto s = recheck_installation_prefix(installation); !s) return std::unexpected(std::move(s.error()));
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  // A file or a link a person put in the stage's place is theirs: named with
  // the line that moves it aside, after which the stage is gone as if
  // deleted and the installation goes back over it.
  if (auto s = refuse_replaced_folders(prefix, installation.prefix_path, record.command, {record.stage}); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto stage = open_child_directory(prefix, record.stage);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (*stage) {
    if (auto s = refuse_what_it_did_not_write(installation, (*stage)->get(), own); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // Short of the promotion the installation goes back to where it began,
  // and so does what it kept aside.
  if (record.phase == StagePhase::preparing || record.phase == StagePhase::extracting ||
      (record.phase == StagePhase::promoting && *stage)) {
    if (auto s = restore_kept_aside(installation); !s) return std::unexpected(std::move(s.error()));
  }
  auto version = open_child_directory(prefix, record.version);
  if (!version) return std::unexpected(std::move(version.error()));
  auto quarantine = open_child_directory(prefix, record.quarantine);
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  if (record.phase == StagePhase::preparing) {
    return resolve_preparing(installation, std::move(*stage), *quarantine);
  }
  if (record.phase == StagePhase::promoted && direction == Resolve::forward) {
    auto begun = switch_begun(installation);
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (*begun && !*version) return put_taken_tree_anew(installation, std::move(*stage), anew);
    if (*begun && *version) {
      auto identity = read_handle_identity((*version)->get());
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (*identity != record.stage_identity) {
        if (auto s = refuse_edited_own_tree(installation, true, "another folder stands in its place"); !s) {
          return std::unexpected(std::move(s.error()));
        }
        return store_error();
      }
    }
  }
  auto stage_identity = optional_directory_identity(*stage);
  auto quarantine_identity = optional_directory_identity(*quarantine);
  auto version_identity = optional_directory_identity(*version);
  if (!stage_identity) return std::unexpected(std::move(stage_identity.error()));
  if (!quarantine_identity) return std::unexpected(std::move(quarantine_identity.error()));
  if (!version_identity) return std::unexpected(std::move(version_identity.error()));
  if (*stage_identity && *stage_identity != record.stage_identity) return store_error();
  if (*quarantine_identity && (!record.previous_identity || **quarantine_identity != *record.previous_identity)) {
    return store_error();
  }
  if (*stage) {
    return resolve_with_stage(installation, std::move(**stage), std::move(*quarantine), std::move(*version),
                              direction);
  }
  return resolve_without_stage(installation, std::move(*quarantine), *version, *version_identity);
}

}  // namespace vss::software
