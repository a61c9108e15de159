// Every reader of a record someone else may have written, handed the same
// bytes in turn: the provider state file, a backup slot's slot.json,
// journal.json as the plan executor and as the forward path read it,
// recovery-capture.json beside it, the written-fields ledger (as the ledger
// and as recorded ownership), an older tool's stamp, the plan file of
// apply-operation, and the software store's installation, removal, switch
// and preparation records and prefix stamps.
// A reader answers a value or refuses. A value it answers is written the way
// the system writes that record and read again: it must read, and read as
// the same value.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/apply_request.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "harness_runtime/software/software_apply.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "maintenance/predecessor_stamp.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/removal_record.hpp"
#include "setup_core/software/store/switch_record.hpp"
#include "wire/protocol_commands.hpp"

namespace {

using namespace vss;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "record_readers_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A private scratch tree, removed when the process exits: a state directory,
// a slot directory and the directory of the provider state file.
class Scratch {
 public:
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
    path_ = base + "/vss-record-fuzz-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) std::abort();
    auto root = os::open_directory(os::kWorkingDirectory, path_, os::DirectoryHandle::readable);
    if (!root) std::abort();
    for (const char* name : {"state", "slot", "written", "plan", "recovery"})
      if (!os::make_directory_at(root->get(), name, 0700)) std::abort();
  }
  ~Scratch() {
    auto parent = os::open_directory(os::kWorkingDirectory, path_ + "/..", os::DirectoryHandle::readable);
    if (parent) (void)os::remove_tree_at(parent->get(), path_.substr(path_.rfind('/') + 1));
  }
  [[nodiscard]] std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

const Scratch& scratch() {
  static const Scratch made;
  return made;
}

void put_file(const std::string& path, std::string_view bytes) {
  auto file = os::open_at(os::kWorkingDirectory, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file || !os::write_all(file->get(), bytes)) fault("cannot write the scratch file", path);
}

std::string canonical(json::Object object) {
  auto bytes = json::canonical_json(json::Value(std::move(object)));
  if (!bytes) fault("a built record has no canonical form", bytes.error().message);
  return std::move(*bytes);
}

void provider_state(std::string_view bytes) {
  auto load = read_provider_state_bytes("state.json", bytes);
  if (!load) return;
  // Recorded ownership decides from the same state and these bytes as ledger.
  (void)decide_recorded_ownership(provider_descriptor(), "/fuzz/target", *load, std::string(bytes));
  const auto* present = std::get_if<ProviderStateLoad::Present>(&load->outcome);
  if (present == nullptr) return;
  const std::string directory = scratch().at("state");
  const std::string_view name = provider_descriptor().state_file_name;
  if (!write_provider_state(present->state, directory)) return;  // not every read state has a written form
  auto again = load_provider_state(directory, name);
  if (!again) fault("written provider state does not read", again.error().message);
  if (!(*again == *load)) fault("written provider state reads as another state", bytes);
}

void slot_record(std::string_view bytes) {
  const std::string directory = scratch().at("slot");
  put_file(directory + "/slot.json", bytes);
  auto record = read_slot_record(directory);
  if (!record || !*record) return;
  auto object = build_slot_record_json(**record);
  if (!object) return;
  put_file(directory + "/slot.json", canonical(std::move(*object)));
  auto again = read_slot_record(directory);
  if (!again || !*again) fault("written slot record does not read", again ? "" : again.error().message);
  if (!(**again == **record)) fault("written slot record reads as another record", bytes);
}

void executor_journal(std::string_view bytes) {
  const std::string directory = scratch().at("state");
  put_file(directory + "/journal.json", bytes);
  auto journal = read_journal(directory);
  if (!journal || !*journal) return;
  if (!write_journal(**journal, directory)) return;
  auto again = read_journal(directory);
  if (!again || !*again) fault("written journal does not read", again ? "" : again.error().message);
  if (!(**again == **journal)) fault("written journal reads as another journal", bytes);
}

// recovery-capture.json in a state directory of its own, as recovery reads
// it before it decides whether a capture is already taken.
void recovery_capture(std::string_view bytes) {
  const std::string directory = scratch().at("recovery");
  put_file(directory + "/" + std::string(kRecoveryCaptureFileName), bytes);
  auto capture = read_recovery_capture(directory);
  if (!capture || !*capture) return;
  if (!write_recovery_capture(**capture, directory)) fault("a recovery record that reads cannot be written", bytes);
  auto again = read_recovery_capture(directory);
  if (!again || !*again) fault("written recovery record does not read", again ? "" : again.error().message);
  if (!(**again == **capture)) fault("written recovery record reads as another record", bytes);
}

void forward_journal(std::string_view bytes) {
  auto journal = forward::read_journal_record(bytes);
  if (!journal) return;
  auto object = forward::build_journal_json(*journal);
  if (!object) fault("a forward journal that reads has no written form", bytes);
  auto again = forward::read_journal_record(canonical(std::move(*object)));
  if (!again) fault("written forward journal does not read", again.error().message);
  if (!(*again == *journal)) fault("written forward journal reads as another journal", bytes);
}

void written_fields(std::string_view bytes) {
  const std::string path = scratch().at("written") + "/written-fields.json";
  put_file(path, bytes);
  auto ledger = read_target_json(path);
  auto strict = read_ownership_ledger(bytes);
  if (strict && !ledger) fault("the strict ledger reader accepts what the ledger reader refuses", bytes);
  if (strict && *strict != *ledger) fault("the two ledger readers disagree", bytes);
  if (!ledger) return;
  auto encoded = encode_written_fields(*ledger);
  if (!encoded) return;
  put_file(path, *encoded);
  auto again = read_target_json(path);
  if (!again) fault("written ledger does not read", again.error().message);
  if (*again != *ledger) fault("written ledger reads as another ledger", bytes);
  auto strict_again = read_ownership_ledger(*encoded);
  if (!strict_again || *strict_again != *ledger) fault("written ledger is refused by the strict reader", *encoded);
}

void predecessor_stamp(std::string_view bytes) {
  auto stamp = maintenance::parse_predecessor(bytes);
  if (!stamp) return;
  // Any claims, owned names or not: the check only sorts them.
  (void)maintenance::unowned_claims(*stamp);
}

// The plan as apply-operation reads it: from its file, bound by the digest
// of what it holds, against a target that does not exist, so that no road
// gets past its checks to the disk. Then the readers of its members.
void plan_artifact(std::string_view bytes) {
  const std::string path = scratch().at("plan") + "/plan.json";
  put_file(path, bytes);
  std::string digest = "sha256:" + std::string(64, '0');
  if (auto value = json::parse_json(bytes)) {
    if (auto tagged = digest_tagged_json(plan_digest_tag, *value)) digest = std::move(*tagged);
  }
  ApplyOperationRequest request;
  request.target = scratch().at("no-target");
  request.plan_path = path;
  request.plan_digest = digest;
  request.provider_release_digest = "sha256:" + std::string(64, '1');
  if (wire::run_apply_operation(request)) fault("apply-operation succeeded on a missing target", bytes);

  auto plan = json::parse_json(bytes);
  if (!plan) return;
  if (auto kind = read_operation_kind(*plan)) {
    const json::Value* operation = plan->is_object() ? plan->as_object().find("operation") : nullptr;
    if (operation == nullptr || !operation->is_string() || operation->as_string() != display_operation_kind(*kind))
      fault("operation read as another kind", bytes);
  }
  (void)read_plan_target_scope(*plan);
  (void)read_plan_instruction_path(*plan);
  (void)software::read_software_artifacts(*plan);
  Applied applied;
  (void)admit_remove_plan(*plan, std::nullopt, read_plan_target_scope(*plan), applied);
  if (plan->is_object()) {
    if (const json::Value* capture = plan->as_object().find("native_capture"); capture && capture->is_object()) {
      if (const json::Value* root = capture->as_object().find("base_root")) (void)read_native_capture_kind(*root);
    }
  }
}

// A stored software record read, written and read again must write the
// same text: the writers are the format.
template <typename Read, typename Write>
void software_record(std::string_view bytes, const char* what, Read read, Write write) {
  auto record = read(bytes);
  if (!record) return;
  std::string written;
  write(*record, written);
  auto again = read(written);
  if (!again) fault(what, written);
  std::string rewritten;
  write(*again, rewritten);
  if (rewritten != written) fault(what, rewritten);
}

void software_records(std::string_view bytes) {
  using namespace vss::software;
  software_record(bytes, "installation record does not read back", parse_installation_record,
                  write_installation_record_json);
  software_record(bytes, "removal record does not read back", read_removal_record, write_removal_record_json);
  if (auto record = read_switch_record(bytes)) {
    std::string written;
    write_switch_record_json(*record, written);
    auto again = read_switch_record(written);
    if (!again || !(*again == *record)) fault("switch record does not read back", written);
  }
  if (auto record = read_preparation_record(bytes)) {
    std::string written;
    write_preparation_record_json(*record, written);
    auto again = read_preparation_record(written);
    if (!again || !(*again == *record)) fault("preparation record does not read back", written);
  }
  if (auto snapshot = read_snapshot_json(bytes)) {
    const std::string written = snapshot_json(*snapshot);
    auto again = read_snapshot_json(written);
    if (!again || !(*again == *snapshot)) fault("snapshot does not read back", written);
  }
  json::Cursor cursor(bytes);
  auto stamp = read_exposure_stamp(cursor);
  if (stamp && cursor.finish()) {
    std::string written;
    write_stamp_json(*stamp, written);
    json::Cursor again_cursor(written);
    auto again = read_exposure_stamp(again_cursor);
    if (!again || !again_cursor.finish() || !(*again == *stamp)) fault("prefix stamp does not read back", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  provider_state(bytes);
  slot_record(bytes);
  executor_journal(bytes);
  recovery_capture(bytes);
  forward_journal(bytes);
  written_fields(bytes);
  predecessor_stamp(bytes);
  plan_artifact(bytes);
  software_records(bytes);
  return 0;
}
