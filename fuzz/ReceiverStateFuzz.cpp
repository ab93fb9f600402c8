// The receiver-state record a controller reads from the state characteristic or a Wi-Fi state
// datagram: a decoded state is in range and survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "OrvoCore/InputPacket.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<ReceiverState> state = ReceiverState::decode(ByteView(data, size));
    if (!state) return 0;
    if (state->sensitivity < 0 || state->sensitivity > 100 || !pointerModeFromRaw(id(state->pointerMode)))
        std::abort();
    if (ReceiverState::decode(state->data()) != state) std::abort();
    return 0;
}
