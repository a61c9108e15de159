// Extraction of a gzip-compressed POSIX ustar or GNU tar artifact: regular
// files and directories only; links, devices, FIFOs, sparse files and every
// header that could redirect a later write are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/archive/destination.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss {

inline constexpr std::size_t kTarMaxEntries = 65536;
// The largest pax or GNU long-name content held in memory.
inline constexpr std::uint64_t kTarLargestMetadataContent = 1048576;

// Writes the entries in archive order; the entry count and the stated sizes
// are bounded before each entry is created. The caller has rewound the
// artifact. Entries written before a failure stay.
[[nodiscard]] Result<std::vector<ExtractedEntry>> extract_tar_gz(VerifiedArtifact& artifact,
                                                                 std::string_view destination_path,
                                                                 std::uint64_t budget, int destination);

// The entries extract_tar_gz would write, read to the stream's end with
// every check it makes, writing nothing: files carry no digest.
[[nodiscard]] Result<std::vector<ExtractedEntry>> list_tar_gz(VerifiedArtifact& artifact,
                                                              std::string_view destination_path,
                                                              std::uint64_t budget);

// An octal header field ("size", "mode", "checksum" name it in messages).
[[nodiscard]] Result<std::uint64_t> parse_tar_octal(std::string_view field, std::string_view field_name);

// REQUIRES: header.size() == 512.
[[nodiscard]] Status check_tar_checksum(std::string_view header);

// The refusal message for a type flag this reader does not write.
[[nodiscard]] std::string tar_entry_type_name(char type_flag);

// The keys of the records of a pax header's content.
[[nodiscard]] Result<std::vector<std::string>> parse_pax_records(std::string_view content);

}  // namespace vss
