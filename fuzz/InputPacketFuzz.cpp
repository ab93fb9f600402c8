// Controller input packets, as they arrive on the Bluetooth input characteristic and inside Wi-Fi
// input datagrams: whatever decodes must encode back to a record that decodes to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PacketEncoder.h"

using namespace orvo;

namespace {

Bytes encoded(const InputPacket& packet, std::uint8_t sequence) {
    if (const auto* down = packet.as<InputPacket::PointerDown>())
        return PacketEncoder::pointerDown(sequence, down->yaw, down->pitch);
    if (const auto* move = packet.as<InputPacket::PointerMove>())
        return PacketEncoder::pointerMove(sequence, move->yaw, move->pitch);
    if (packet.as<InputPacket::PointerUp>()) return PacketEncoder::pointerUp(sequence);
    if (const auto* key = packet.as<InputPacket::Key>()) return PacketEncoder::key(sequence, key->key);
    return PacketEncoder::setting(sequence, packet.as<InputPacket::Setting>()->setting);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<InputPacket> packet = InputPacket::decode(ByteView(data, size));
    if (!packet) return 0;
    if (const auto* setting = packet->as<InputPacket::Setting>()) {
        if (const auto* sensitivity = std::get_if<RemoteSetting::Sensitivity>(&setting->setting.value)) {
            if (sensitivity->percent < 0 || sensitivity->percent > 100) std::abort();
        }
    }
    const Bytes again = encoded(*packet, data[1]);
    if (InputPacket::decode(again) != packet) std::abort();
    return 0;
}
