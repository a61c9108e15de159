// The records of a software operation as the store keeps them: the intent it
// was admitted with, how it ended, and the checks every software record
// shares (operation references, digest forms, prefix markers, identities).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// Payload bound of both JSON columns of an operation row.
inline constexpr std::size_t kOperationPayloadLimit = 32768;
inline constexpr std::uint64_t kMaxExtractedFiles = 65536;

struct OperationRef {
  std::string id;
  std::string digest;
};

enum class IntentKind : std::uint8_t { install, update, remove };

struct Intent {
  OperationRef binding;
  std::string command;
  std::string version;
  IntentKind kind = IntentKind::install;
};

struct Allocation {
  Identity parent;
  std::string leaf;
  std::string stage;
};

struct IntentRecord {
  std::uint32_t schema_version = 0;
  Intent intent;
  Identity root_identity;
  std::string control;
  std::string member;
  bool bin_was_absent = false;
  std::string initial_digest;
  std::string outside_digest;
  std::optional<Allocation> allocation;
};

struct OutcomeCancelled {};
struct OutcomeInstalled {
  std::uint64_t files = 0;
  // The prefix's name of what the installation moved aside, when it did.
  std::optional<std::string> kept_aside = std::nullopt;
};
struct OutcomeRemoved {
  bool removed = false;
};
using Outcome = std::variant<OutcomeCancelled, OutcomeInstalled, OutcomeRemoved>;

// "sha256:" and exactly 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_sha256_digest(std::string_view text);
// An id of 1 to 256 bytes of UTF-8 without C0 or C1 controls (nor DEL), and
// a digest of the content digest form; else the software store error.
[[nodiscard]] Status check_operation_ref(const OperationRef& ref);
[[nodiscard]] bool same_operation_ref(const OperationRef& a, const OperationRef& b);

// ".kelvo-prefix-{hex SHA-256 of text}".
[[nodiscard]] std::string prefix_marker_name(std::string_view text);
[[nodiscard]] Status check_prefix_marker(const Allocation& allocation);

// Record readers over a cursor placed at the value; the reader's own words
// on failure (callers turn them into the software store error).
[[nodiscard]] json::ReadResult<Identity> read_identity(json::Cursor& cursor);
[[nodiscard]] json::ReadResult<OperationRef> read_operation_ref(json::Cursor& cursor);
// {"id":…,"digest":…}, what read_operation_ref reads.
void write_operation_ref_json(const OperationRef& ref, std::string& out);

[[nodiscard]] json::ReadResult<IntentRecord> read_intent_record(std::string_view bytes);
[[nodiscard]] Status check_intent_record(const IntentRecord& record);

// {"kind":"cancelled"}, {"kind":"installed","files":N}, {"kind":"removed","removed":B}.
[[nodiscard]] std::string write_outcome_json(const Outcome& outcome);
[[nodiscard]] Result<Outcome> read_outcome(std::string_view bytes);
[[nodiscard]] Status check_outcome_kind(IntentKind kind, const Outcome& outcome);

}  // namespace vss::software
