/*
 * Puts the incoming version file, manifest file and command link of a pending switch into bin
 * under their temporary names, in steps that a later run can resume after an interruption. For a
 * regular file, the file's device, inode and mode go into the preparation record before any
 * content byte is written. A resumed run reopens that file, checks that its bytes so far are a
 * prefix of the content, and appends only the rest. Each entry ends sealed, with a stamp that
 * matches the binding's expectation stored in the record. incoming_entry_state compares the record
 * with what the temporary and final names hold now, and entry_in_place clears an entry that was
 * taken away so that it is made again.
 */
#include "setup_core/software/exposure/incoming_entries.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

// Declared here because write_incoming_file and link_incoming_command call it, and its definition
// comes later, after incoming_entry_state.
Result<bool> entry_in_place(PendingSwitch& pending, std::size_t index);


// Non-blocking, so that a FIFO in the incoming name's place opens at once
// and is then refused as not regular.
constexpr int kIncomingFlags = O_RDWR | O_NONBLOCK;

// Both the open file and the name it was opened by: a regular file with one
// link, the same object with the same permission bits.
Result<struct stat> check_open_matches_name(int bin, const std::string& name, int file) {
  auto open_status = os::stat_fd(file);
  if (!open_status) return store_os_error(open_status.error());
  // A second hard link would give st_nlink 2 and is refused, so the file can be reached only by
  // the name checked below.
  if (!S_ISREG(open_status->st_mode) || open_status->st_nlink != 1) return store_error();
  auto named = os::stat_at(bin, name, os::Follow::no);
  if (!named) return store_os_error(named.error());
  // Matching device and inode ties the name to the descriptor: if the name was replaced between
  // the open and this stat, the check fails. The permission bits must also agree.
  if (!S_ISREG(named->st_mode) || named->st_nlink != 1 || named->st_dev != open_status->st_dev ||
      named->st_ino != open_status->st_ino || (named->st_mode & 07777) != (open_status->st_mode & 07777)) {
    return store_error();
  }
  // The stat of the open descriptor is returned, and its st_size lets the caller require an empty
  // file before the first write.
  return *open_status;
}

// The FileIdentity of the open file and of its name, which must agree; with
// the open file's size.
struct IdentityAndSize {
  FileIdentity identity;
  std::uint64_t size = 0;
};

// incoming_file_identity refuses anything but a regular file with one link, on both sides, and
// equal identities also mean equal permission bits. The size comes from the descriptor, not from
// the name.
Result<IdentityAndSize> observe_incoming_identity(int bin, const std::string& name, int file) {
  auto open_status = os::stat_fd(file);
  if (!open_status) return store_os_error(open_status.error());
  auto open_identity = incoming_file_identity(*open_status);
  if (!open_identity) return std::unexpected(std::move(open_identity.error()));
  auto named = os::stat_at(bin, name, os::Follow::no);
  if (!named) return store_os_error(named.error());
  auto named_identity = incoming_file_identity(*named);
  if (!named_identity) return std::unexpected(std::move(named_identity.error()));
  if (*named_identity != *open_identity) return store_error();
  return IdentityAndSize{*open_identity, static_cast<std::uint64_t>(open_status->st_size)};
}

// Opens the entry's incoming file: by its recorded identity without
// creation, else by exclusive creation, adopting a file an interrupted
// creation left behind.
Result<os::UniqueFd> open_incoming_file(const PendingSwitch& pending, const PreparationEntry& entry) {
  // A recorded identity means an earlier run created the file, so it is opened without O_CREAT: if
  // the file has vanished, the open fails instead of silently making a new one.
  if (entry.identity) {
    auto opened = os::open_at(pending.bin, entry.temporary, kIncomingFlags);
    if (!opened) return store_os_error(opened.error());
    return std::move(*opened);
  }
  // The 0666 request may be narrowed by the umask, so write_incoming_file then sets
  // kIncomingFileMode explicitly on a fresh file.
  auto created = os::open_at(pending.bin, entry.temporary, kIncomingFlags | O_CREAT | O_EXCL, 0666);
  if (created) return std::move(*created);
  // EEXIST with no recorded identity means a run stopped between creating the file and recording
  // it; that file is opened and adopted, and the caller then requires it to be empty.
  if (created.error() != EEXIST) return store_os_error(created.error());
  auto opened = os::open_at(pending.bin, entry.temporary, kIncomingFlags);
  if (!opened) return store_os_error(opened.error());
  return std::move(*opened);
}

// The first `size` bytes of the file must be the leading bytes of `content`.
Status verify_leading_bytes(int file, std::uint64_t size, std::string_view content, std::int64_t started) {
  // A file longer than the content cannot be a prefix of it.
  if (size > content.size()) return store_error();
  std::unique_ptr<char[]> buffer(new char[kIncomingBlock]);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The time budget runs from a start taken by the caller and is shared with append_rest, so
    // verifying and appending together must fit in kIncomingBudgetNanoseconds.
    if (os::monotonic_nanoseconds() - started > kIncomingBudgetNanoseconds) return store_error();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kIncomingBlock, size - offset));
    auto read = read_exact_fd(file, buffer.get(), chunk);
    // A read failure that carries no OS error number is reported as EIO, so the result always
    // names an error.
    if (!read) return store_error_from_io(read.error().os_error == 0 ? std::optional<int>(EIO) : read.error().os_error);
    if (std::memcmp(buffer.get(), content.data() + offset, chunk) != 0) return store_error();
    offset += chunk;
  }
  return {};
}

// Writes content from offset `from` to the end in kIncomingBlock pieces. For example, with 10
// bytes of content and from = 4, bytes 4 to 9 are appended after the 4 already verified.
Status append_rest(int file, std::uint64_t from, std::string_view content, std::int64_t started) {
  std::uint64_t offset = from;
  while (offset < content.size()) {
    if (os::monotonic_nanoseconds() - started > kIncomingBudgetNanoseconds) return store_error();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kIncomingBlock, content.size() - offset));
    if (auto written = os::write_all(file, content.substr(offset, chunk)); !written) {
      return store_os_error(written.error());
    }
    offset += chunk;
  }
  return {};
}

// The content handed in must be exactly what the binding expects (its length and digest, not a
// link, mode kIncomingFileMode), and this is checked before anything on disk is touched.
Status check_expected_file(const Expected& expected, std::string_view content) {
  if (expected.length != content.size() || expected.link || expected.content != digest_bytes(content) ||
      expected.mode != std::optional<std::uint32_t>(kIncomingFileMode)) {
    return store_error();
  }
  return {};
}

// Equal component by component: doubled separators and "." components do
// not count, a leading "/" does.
bool same_path(std::string_view a, std::string_view b) {
  return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

}  // namespace

// A link's expectation is its target text itself: the length is the text's byte count, the content
// is the text, and there is no mode. Text that is not valid UTF-8 is refused.
Result<Expected> link_expectation(std::string_view executable_path) {
  if (!text::is_valid_utf8(executable_path)) return store_error();
  return Expected{executable_path.size(), std::string(executable_path), true, std::nullopt};
}

void adopt_recorded_link(Expected& wanted, const Expected& recorded) {
  // Only when both sides are links with the same mode and different text: if same_resolved_path
  // finds that the two texts lead to the same place, the recorded text is used, so an equivalent
  // spelling of the path still matches the record.
  if (!wanted.link || !recorded.link || wanted == recorded || wanted.mode != recorded.mode) return;
  if (same_resolved_path(recorded.content, wanted.content)) wanted = recorded;
}

Status write_incoming_file(PendingSwitch& pending, std::size_t index, std::string_view content) {
  // Only the version and manifest entries are regular files written here; the command entry is a
  // link and goes through link_incoming_command.
  if (index != kVersionFileIndex && index != kManifestFileIndex) return store_error();
  if (auto s = check_expected_file(pending.record.binding.expected[index], content); !s) return s;
  auto done = entry_in_place(pending, index);
  if (!done) return std::unexpected(std::move(done.error()));
  // Already sealed and in place (at its temporary name or its final one), so there is nothing to
  // write.
  if (*done) return {};
  PreparationEntry& entry = pending.record.entries[index];
  auto file = open_incoming_file(pending, entry);
  if (!file) return std::unexpected(std::move(file.error()));
  auto first = check_open_matches_name(pending.bin, entry.temporary, file->get());
  if (!first) return std::unexpected(std::move(first.error()));
  // A file not yet recorded, whether just created or adopted, must be empty before the first byte
  // goes in.
  if (!entry.identity) {
    if (first->st_size != 0) return store_error();
    if (auto changed = os::change_mode_fd(file->get(), kIncomingFileMode); !changed) {
      return store_os_error(changed.error());
    }
  }
  auto observed = observe_incoming_identity(pending.bin, entry.temporary, file->get());
  if (!observed) return std::unexpected(std::move(observed.error()));
  // The second look must see the same device and inode as the first stat, and no more bytes than
  // the content holds.
  if (observed->identity.device != static_cast<std::uint64_t>(first->st_dev) ||
      observed->identity.inode != static_cast<std::uint64_t>(first->st_ino) || observed->size > content.size()) {
    return store_error();
  }
  if (entry.identity) {
    if (*entry.identity != observed->identity) return store_error();
  } else {
    if (observed->size != 0) return store_error();
    entry.identity = observed->identity;
    if (auto s = sync_directory_handle(pending.bin); !s) return s;
    if (auto s = put_preparation_record(pending); !s) return s;
  }
  // The size seen here is how many bytes an earlier run already wrote; those bytes are verified,
  // and the rest is appended after them.
  auto before = observe_incoming_identity(pending.bin, entry.temporary, file->get());
  if (!before) return std::unexpected(std::move(before.error()));
  const std::int64_t started = os::monotonic_nanoseconds();
  if (auto s = verify_leading_bytes(file->get(), before->size, content, started); !s) return s;
  // The directories are rechecked and the file observed again between verifying and appending, so
  // a file that grew or was swapped meanwhile is refused rather than appended to.
  if (auto s = recheck_switch_directories(pending); !s) return s;
  auto still = observe_incoming_identity(pending.bin, entry.temporary, file->get());
  if (!still) return std::unexpected(std::move(still.error()));
  if (still->identity != before->identity || still->size != before->size) return store_error();
  if (auto s = append_rest(file->get(), before->size, content, started); !s) return s;
  // The data is synced before sealing, so the sealed stamp describes bytes that are durable.
  if (auto synced = os::sync_fd(file->get()); !synced) return store_os_error(synced.error());
  auto after = observe_incoming_identity(pending.bin, entry.temporary, file->get());
  if (!after) return std::unexpected(std::move(after.error()));
  // Only the identity is compared after the append, because the size is now expected to have grown
  // to the content's length.
  if (after->identity != before->identity) return store_error();
  // The descriptor is closed before sealing, and the seal stamps the file afresh by its name.
  file->reset();
  return seal_incoming_entry(pending, index);
}

Status link_incoming_command(PendingSwitch& pending, std::string_view executable_path) {
  auto expected = link_expectation(executable_path);
  if (!expected) return std::unexpected(std::move(expected.error()));
  const Expected& recorded = pending.record.binding.expected[kCommandIndex];
  adopt_recorded_link(*expected, recorded);
  // The given path must describe exactly the recorded link, after any equivalent spelling has been
  // replaced by the recorded text.
  if (*expected != recorded) return store_error();
  auto done = entry_in_place(pending, kCommandIndex);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};
  const std::string& temporary = pending.record.entries[kCommandIndex].temporary;
  const std::string& link_text = recorded.content;
  // The link is always made with the recorded text, so the stamp taken at sealing is compared
  // against the recorded expectation.
  auto linked = os::symlink_at(link_text, pending.bin, temporary);
  if (!linked) {
    // EEXIST means a link from an earlier run, which is kept only if its name holds a symbolic
    // link and its target equals the recorded text component by component.
    if (linked.error() != EEXIST) return store_os_error(linked.error());
    auto status = os::stat_at(pending.bin, temporary, os::Follow::no);
    if (!status) return store_os_error(status.error());
    if (!S_ISLNK(status->st_mode)) return store_error();
    auto target = os::read_link_at(pending.bin, temporary);
    if (!target) return store_os_error(target.error());
    // Compared by components, so a doubled separator passes here and is
    // then refused by the seal, whose stamp compares the text.
    if (!same_path(*target, link_text)) return store_error();
  }
  return seal_incoming_entry(pending, kCommandIndex);
}

Status seal_incoming_entry(PendingSwitch& pending, std::size_t index) {
  // The stamp must exist, meet the binding's expectation and, for a file with a recorded identity,
  // have that device and inode. Links carry no identity, so for a link only the expectation is
  // checked.
  if (index >= kBinFileCount) return store_error();
  PreparationEntry& entry = pending.record.entries[index];
  auto stamp = file_stamp(pending.bin, entry.temporary, kSwitchEntryLimit);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp) return store_error();
  if (!stamp_meets_expected(**stamp, pending.record.binding.expected[index])) return store_error();
  if (entry.identity && (entry.identity->device != (*stamp)->device || entry.identity->inode != (*stamp)->inode)) {
    return store_error();
  }
  // The bin directory is synced before the sealed stamp is recorded, so the record never claims a
  // seal on a name that is not yet durable.
  if (auto s = sync_directory_handle(pending.bin); !s) return s;
  entry.sealed = std::move(**stamp);
  return put_preparation_record(pending);
}

namespace {

enum class IncomingState : std::uint8_t { unsealed, done, taken_away };

// Where the entry stands: not sealed yet; sealed and at its incoming name or
// already at its final name; or renamed into place and then taken away by
// someone, so that neither name holds it. A final name holding anything
// else was changed by someone after the rename, and is named with the line
// that moves it out.
Result<IncomingState> incoming_entry_state(const PendingSwitch& pending, std::size_t index) {
  if (index >= kBinFileCount) return store_error();
  // Every state check starts by confirming that the prefix and bin are still the directories the
  // binding names.
  if (auto s = recheck_switch_directories(pending); !s) return std::unexpected(std::move(s.error()));
  const PreparationEntry& entry = pending.record.entries[index];
  if (!entry.sealed) return IncomingState::unsealed;
  auto incoming = file_stamp(pending.bin, entry.temporary, kSwitchEntryLimit);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  // While the temporary name exists, it must hold exactly the sealed stamp; any other content at
  // that name is an error rather than a state.
  if (*incoming) {
    if (same_stamp(**incoming, *entry.sealed)) return IncomingState::done;
    return store_error();
  }
  // The temporary name is empty, so the entry was renamed to its final name or removed, and the
  // final name decides which.
  const std::string& name = pending.record.binding.names[index];
  auto final_entry = file_stamp(pending.bin, name, kSwitchEntryLimit);
  if (!final_entry) return std::unexpected(std::move(final_entry.error()));
  if (!*final_entry) return IncomingState::taken_away;
  if (same_stamp(**final_entry, *entry.sealed)) return IncomingState::done;
  // Builds the recovery error, which contains a command to move the changed final entry out of
  // bin, and returns that error.
  auto refused = changed_final_entry_error(pending.prefix_path, pending.record.binding.names[kCommandIndex], name);
  return std::unexpected(std::move(refused.error()));
}

// True when the entry is in place and nothing is left to write; an entry
// taken away after its rename is unsealed (recorded so before anything is
// made anew) and made again like one never sealed.
Result<bool> entry_in_place(PendingSwitch& pending, std::size_t index) {
  auto state = incoming_entry_state(pending, index);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == IncomingState::done) return true;
  if (*state == IncomingState::taken_away) {
    PreparationEntry& entry = pending.record.entries[index];
    entry.sealed.reset();
    // The identity is cleared along with the seal, so write_incoming_file takes the
    // exclusive-creation path again instead of reopening a file that is gone.
    entry.identity.reset();
    if (auto s = put_preparation_record(pending); !s) return std::unexpected(std::move(s.error()));
  }
  return false;
}

}  // namespace

// Reports whether an entry is in place without changing the record; unlike entry_in_place, it
// treats an entry that was taken away as an error.
Result<bool> incoming_entry_done(const PendingSwitch& pending, std::size_t index) {
  auto state = incoming_entry_state(pending, index);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == IncomingState::taken_away) return store_error();
  return *state == IncomingState::done;
}

// Builds the command that moves `name` out of bin, then returns a recovery_required error that
// names prefix_path/bin/name and contains that command. A failure to build the command is returned
// as the error instead.
Status changed_final_entry_error(const std::string& prefix_path, std::string_view command, const std::string& name) {
  auto move = move_out_of_bin_command(prefix_path, std::string(command), {name});
  if (!move) return std::unexpected(std::move(move.error()));
  return runtime_error(RuntimeErrorKind::recovery_required,
                       prefix_path + "/bin/" + name +
                           " was changed while the switch of bin was under way, and was not written over. Move it "
                           "out of bin, then run the same command again, which finishes the switch: " +
                           *move);
}

}  // namespace vss::software
