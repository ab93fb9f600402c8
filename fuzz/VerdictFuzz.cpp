// The verdict message a controller reads from the state characteristic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "OrvoCore/ControllerIdentity.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<LinkVerdict> verdict = linkVerdictFromStateData(ByteView(data, size));
    if (!verdict) return 0;
    // The decoded verdict's raw value must itself map back to a verdict.
    if (!linkVerdictFromRaw(rawValue(*verdict))) std::abort();
    // Both sides are optionals, so re-encoded data that fails to decode aborts just as a different
    // verdict does.
    if (linkVerdictFromStateData(stateData(*verdict)) != verdict) std::abort();
    return 0;
}
