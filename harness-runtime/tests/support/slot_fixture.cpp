/*
 * Builds test slots in a backup pool. A number becomes a slot reference, and the slot is either a
 * bare payload directory or one completed through complete_slot with a fixed schema 1 record.
 */
#include "support/slot_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/scratch.hpp"

namespace vss::testing {

SlotRecord sample_record(const std::string& reference) {
  SlotRecord record;
  record.schema_version = 1;
  record.backup_ref = reference;
  record.operation = "install";
  record.operation_id = "op-7";
  record.target_identity_digest = "sha256:" + std::string(64, 'a');
  record.previous_written_paths = std::vector<std::string>{"VEXLOR.md"};
  return record;
}

std::string slot_ref(std::uint64_t number) {
  char name[32];
  // %012llu pads to twelve digits, so 7 gives slot-000000000007. The 32-byte buffer holds the
  // five-character prefix plus the twenty digits of the largest 64-bit number.
  std::snprintf(name, sizeof name, "slot-%012llu", static_cast<unsigned long long>(number));
  return name;
}

void add_incomplete_slot(const BackupPool& pool, std::uint64_t number) {
  make_dir(pool.path + "/" + slot_ref(number) + "/payload");
}

void add_completed_slot(const BackupPool& pool, std::uint64_t number) {
  add_incomplete_slot(pool, number);
  auto completed = complete_slot(pool, pool.path + "/" + slot_ref(number), sample_record(slot_ref(number)));
  if (!completed) ADD_FAILURE() << "cannot complete " << slot_ref(number) << ": " << completed.error().message;
}

}  // namespace vss::testing
