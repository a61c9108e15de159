/*
 * Checks a requested software version against a pin, accepting only its current version or its one
 * previous version.
 */
#include "harness_runtime/software/pinned_version.hpp"

#include <string>

#include "setup_core/fs/path_text.hpp"

namespace vss::software {

ProviderResult<SoftwarePin> check_pinned_version(const SoftwarePin& pin, std::optional<std::string_view> requested) {
  // No request, or a request for the current version, returns the pin unchanged.
  if (!requested || *requested == pin.version) return pin;
  if (pin.previous && pin.previous->version == *requested) {
    SoftwarePin previous = pin;
    previous.version = pin.previous->version;
    // The previous version is always treated as published, with its own artifacts and no delivery
    // details, whatever form the current pin takes.
    previous.distribution = PinDistribution{.form = PinDistribution::Form::published,
                                            .artifacts = pin.previous->artifacts,
                                            .delivered_by = {},
                                            .delivery_note = {}};
    return previous;
  }
  // The requested text may come from the command line as any bytes; the
  // message travels in a JSON reply.
  std::string named(pin.version);
  // Example: a pin of 2.0 with previous 1.9 names "2.0 and 1.9" in the refusal.
  if (pin.previous) named += " and " + std::string(pin.previous->version);
  return refusal(ProviderErrorCode::unsupported_operation,
                 "this build names " + std::string(pin.program) + " " + named + "; it cannot install " +
                     lossy_utf8(*requested) +
                     ", and installing one it does name instead would be answering a question nobody asked");
}

}  // namespace vss::software
