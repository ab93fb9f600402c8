// One UDP datagram as either side receives it: a decoded datagram re-encodes to one that decodes
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "OrvoCore/UnicodeText.h"
#include "OrvoCore/WifiDatagram.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView datagram(data, size);
    const std::optional<WifiDatagram> decoded = WifiDatagram::decode(datagram);
    if (!decoded) return 0;
    Bytes again;
    if (const auto* hello = decoded->as<WifiDatagram::Hello>()) {
        if (!unicode::isValidUTF8(hello->name)) std::abort();
        again = WifiDatagram::hello(hello->id, hello->name);
    } else if (const auto* input = decoded->as<WifiDatagram::Input>()) {
        // The packet is kept as sent, so the datagram itself is its own encoding.
        again.assign(datagram.begin(), datagram.end());
        if (input->kind != datagram[WifiDatagram::headerSize] ||
            input->sequence != datagram[WifiDatagram::headerSize + 1])
            std::abort();
    } else if (const auto* verdict = decoded->as<WifiDatagram::Verdict>()) {
        again = WifiDatagram::verdict(verdict->verdict);
    } else {
        again = WifiDatagram::state(decoded->as<WifiDatagram::State>()->state.data());
    }
    if (WifiDatagram::decode(again) != decoded) std::abort();
    return 0;
}
