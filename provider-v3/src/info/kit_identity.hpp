// The identity document of the protocol kit this build conforms to, stored
// pretty-printed exactly as the kit ships it (334 bytes). Only its
// "aggregate_digest" is used, by the build digest.
#pragma once

#include <string_view>

namespace vss {

inline constexpr std::string_view kit_identity_json =
    "{\n"
    "  \"aggregate_digest\": \"sha256:808c4ec7ef8d2a8e76a1aa9cfc05f55d2d45e8a97bbc8ff709f0fe4784246f1e\",\n"
    "  \"files\": [\n"
    "    \"conformance-cases.json\",\n"
    "    \"manifest.json\",\n"
    "    \"provider-info.schema.json\",\n"
    "    \"status-response.schema.json\"\n"
    "  ],\n"
    "  \"kit_version\": \"0.2.17\",\n"
    "  \"protocol_version\": 3,\n"
    "  \"schema\": \"zotrel-provider-kit-identity/1\"\n"
    "}\n";

static_assert(kit_identity_json.size() == 334);

}  // namespace vss
