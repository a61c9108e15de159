#include "setup_core/forward/recorded_identity.hpp"

#include <cerrno>
#include <string>

#include "forward/journal_failure.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {
namespace {

// The identity of the directory at key beneath the target when it is a real
// directory on the target's device; nothing when it is missing, a link, not
// a directory or another file system's (a mount point).
Result<std::optional<IdentityPair>> directory_now(const ForwardJournal& journal, const std::string& key) {
  // The walk opens every piece of key; the last piece stands for a file in it.
  auto chain = open_parent_chain(journal.target(), key + "/x", false);
  if (!chain) return std::optional<IdentityPair>();
  if (!chain->parent) return std::optional<IdentityPair>();
  const auto found = chain->parents.find(key);
  if (found == chain->parents.end()) return std::optional<IdentityPair>();
  if (found->second.device != journal.target_identity().device) return std::optional<IdentityPair>();
  return std::optional<IdentityPair>(found->second);
}

}  // namespace

Result<ParentMap> rebind_recorded_parents(ForwardJournal& journal, const ParentMap& recorded) {
  ParentMap rebound;
  auto& held = journal.held_parents();
  for (const auto& [key, identity] : recorded) {
    if (const auto seen = held.find(key); seen != held.end()) {
      rebound.emplace(key, seen->second);
      continue;
    }
    auto now = directory_now(journal, key);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!*now) {
      rebound.emplace(key, identity);
      continue;
    }
    held.emplace(key, **now);
    rebound.emplace(key, **now);
  }
  return rebound;
}

void hold_recorded_parents(ForwardJournal& journal, const ParentMap& recorded) {
  for (const auto& [key, identity] : recorded) journal.held_parents().emplace(key, identity);
}

Result<std::optional<IdentityPair>> rebind_recorded_stage(ForwardJournal& journal,
                                                          std::optional<IdentityPair> recorded) {
  if (!recorded) return recorded;
  if (journal.held_stage()) return journal.held_stage();
  auto opened = os::open_directory(journal.companion(), std::string(kTransactionDirectory),
                                   os::DirectoryHandle::path_only, os::Follow::no);
  if (!opened) {
    if (opened.error() == ENOENT || opened.error() == ENOTDIR || opened.error() == ELOOP) return recorded;
    return detail::io_failure(opened.error());
  }
  auto identity = read_journal_dir_identity(opened->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (identity->device != journal.target_identity().device) return recorded;
  journal.held_stage() = *identity;
  return journal.held_stage();
}

}  // namespace vss::forward
