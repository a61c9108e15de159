// The removal record: a version's removal from a prefix is written here
// before anything is touched and again at each phase it reaches, so that a
// removal cut short is taken up where it stopped. One row of kind removal
// per command (version column "").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// Longest removal record written or selected (16 MiB + 64 KiB).
inline constexpr std::size_t kRemovalPayloadLimit = 16842752;
inline constexpr std::uint32_t kRemovalSchemaVersion = 2;

enum class RemovalPhase : std::uint8_t { prepared, quarantined, cleaned };

[[nodiscard]] std::string_view removal_phase_name(RemovalPhase phase);

// The bin file set that exposed the version when its removal was prepared:
// the command, its version file and its manifest, each with its stamp.
struct ExposureRecord {
  Identity root_identity;
  Identity bin_identity;
  std::vector<NamedStamp> entries;
  friend bool operator==(const ExposureRecord&, const ExposureRecord&) = default;
};

struct RemovalRecord {
  std::uint32_t schema_version = 0;
  std::string command;
  std::string version;
  std::string quarantine;  // ".removing-{command}-{token}"
  Identity root_identity;
  Receipt receipt;
  std::optional<ExposureRecord> exposure;  // none when `bin` exposed another version
  RemovalPhase phase = RemovalPhase::prepared;
  std::optional<OperationRef> operation;
};

// Compact JSON, the nine members in declared order, null members written.
void write_removal_record_json(const RemovalRecord& record, std::string& out);

// The stored payload read strictly: an object (unknown and repeated members
// refused; exposure and operation may be left out) or the positional array;
// the phase as its name or as the one-member object {"name":null}. Any
// refusal is the software store error without a cause; the values, the
// schema version included, are the caller's to judge.
[[nodiscard]] Result<RemovalRecord> read_removal_record(std::string_view payload);

}  // namespace vss::software
