// The built-in setup catalog: the files of the four built-in setups, as
// (catalog-relative path, bytes) pairs, in the order they are unpacked.
//
// The catalog's files are added with the catalog itself; until then the
// list is empty and the built-in catalog holds no setup.
#include "provider_v3/info/provider_descriptor.hpp"

namespace vss {
namespace {

constexpr std::array<EmbeddedFile, 0> files{};

}  // namespace

std::span<const EmbeddedFile> embedded_catalog_files() { return files; }

}  // namespace vss
