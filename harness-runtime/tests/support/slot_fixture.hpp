// Backup pools and slots for tests, made the way the capture makes them.
#pragma once

#include <cstdint>
#include <string>

#include "harness_runtime/backups/backup_pool.hpp"

namespace vss::testing {

// A schema 1 record for reference with one previous written path.
[[nodiscard]] SlotRecord sample_record(const std::string& reference);

// The reference "slot-" and number, 12 digits.
[[nodiscard]] std::string slot_ref(std::uint64_t number);

// Creates the slot directory with an empty payload and completes it (which
// applies retention). Fails the test on error.
void add_completed_slot(const BackupPool& pool, std::uint64_t number);

// A slot directory with a payload but no slot.json.
void add_incomplete_slot(const BackupPool& pool, std::uint64_t number);

}  // namespace vss::testing
