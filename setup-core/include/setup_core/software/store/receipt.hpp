// Receipts: the permanent record that one version was installed into a
// prefix, and of exactly what its tree held when it was sealed. One row of
// kind receipt per (command, version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// Longest receipt encoding stored or read (16 MiB).
inline constexpr std::size_t kReceiptPayloadLimit = 16777216;

struct Receipt {
  std::uint32_t schema_version = 0;
  std::string command;
  std::string version;
  std::string member;
  std::string artifact_sha256;
  std::string tree_digest;
  std::vector<TreeEntry> entries;
  Identity root_identity;
  Identity tree_identity;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Compact JSON, members in declared order; the nested form inside other
// records is byte-identical.
void write_tree_entries_json(const std::vector<TreeEntry>& entries, std::string& out);
void write_receipt_json(const Receipt& receipt, std::string& out);

// Readers in the reader's own words; the cursor stands at the value.
[[nodiscard]] json::ReadResult<EntryKind> parse_entry_kind(json::Cursor& cursor);
[[nodiscard]] json::ReadResult<std::vector<TreeEntry>> parse_tree_entries(json::Cursor& cursor);
[[nodiscard]] json::ReadResult<Receipt> parse_receipt(json::Cursor& cursor);
// A whole stored payload; every refusal is the software store error.
[[nodiscard]] Result<Receipt> read_receipt(std::string_view payload);

// Upserts the receipt under `key` (kind receipt); an encoding over 16 MiB or
// a bad key is refused before the store is opened.
[[nodiscard]] Status put_receipt_record(int prefix, const RecordKey& key, const Receipt& receipt);

// The checks every reader applies before trusting a receipt: schema 1, the
// asked-for command and version, the prefix handle's identity, both digest
// forms, a plain member path, and entries whose stage digest is tree_digest.
// tree_identity is left to callers that open the version directory.
[[nodiscard]] Status verify_receipt(const Receipt& receipt, int prefix, std::string_view command,
                                    std::string_view version);

// The only way a stored receipt is read: selected (at most 16 MiB), parsed,
// the store closed, then verified. nullopt when the prefix has no store or
// no such row; a longer row is the software store error.
[[nodiscard]] Result<std::optional<Receipt>> load_receipt(int prefix, std::string_view command,
                                                          std::string_view version);

// "kelvo-software-receipt/1" over the canonical JSON of all nine fields.
[[nodiscard]] Result<std::string> digest_receipt(const Receipt& receipt);

}  // namespace vss::software
