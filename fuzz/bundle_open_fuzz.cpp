// libFuzzer target: bundle verification on an in-memory artifact. The claim
// is made to match the input (its size, its digest and the identity its
// manifest declares), so the fuzzer reaches every step after the file read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "provider_v3/bundle/verification.hpp"
#include "setup_core/digest/content_digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto artifact = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  vss::BundleReference reference;
  reference.bundle = "fuzz.zip";
  reference.bundle_format = "zotrel-bundle/2";
  reference.bundle_size = size;
  reference.artifact_digest = vss::digest_bytes(*artifact);
  if (auto members = vss::bundle::read_zip_directory(*artifact)) {
    if (auto manifest_bytes = vss::bundle::check_required_members(*members)) {
      if (auto manifest = vss::bundle::parse_manifest(*manifest_bytes)) reference.bundle_digest = manifest->bundle_digest;
    }
  }
  for (auto scope : {std::optional<vss::TargetScope>{}, std::optional(vss::TargetScope::project)}) {
    auto bundle = vss::bundle::open_bundle_bytes(vss::provider_descriptor(), reference, scope, artifact);
    if (bundle) {
      for (const auto& [path, file] : bundle->files) {
        if (file.bytes.data() < artifact->data() || file.bytes.data() + file.bytes.size() > artifact->data() + size)
          std::abort();
      }
    }
  }
  return 0;
}
