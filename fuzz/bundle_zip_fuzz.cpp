// libFuzzer target: the strict ZIP walk and the leading-member check on any
// bytes. Every member's data must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provider_v3/bundle/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view artifact(reinterpret_cast<const char*>(data), size);
  auto members = vss::bundle::read_zip_directory(artifact);
  if (!members) return 0;
  std::uint64_t total = 0;
  for (const auto& member : *members) {
    if (member.data.data() < artifact.data() || member.data.data() + member.data.size() > artifact.data() + size)
      std::abort();
    total += member.data.size();
  }
  if (total > size) std::abort();
  (void)vss::bundle::check_required_members(*members);
  return 0;
}
