#include "OrvoCore/PacketEncoder.h"

#include <cmath>

namespace orvo::PacketEncoder {

namespace {

Bytes angles(std::uint8_t kind, std::uint8_t seq, double yaw, double pitch) {
    auto y = static_cast<std::uint16_t>(encodeAngle(yaw));
    auto p = static_cast<std::uint16_t>(encodeAngle(pitch));
    return {kind,
            seq,
            static_cast<std::uint8_t>(y & 0xFF),
            static_cast<std::uint8_t>(y >> 8),
            static_cast<std::uint8_t>(p & 0xFF),
            static_cast<std::uint8_t>(p >> 8)};
}

}  // namespace

std::int16_t encodeAngle(double degrees) {
    // A NaN angle has no meaningful direction; it is sent as 0 rather than converted, which would be
    // undefined behaviour. Infinities fall into the clamp like any other out-of-range angle.
    if (std::isnan(degrees)) return 0;
    double hundredths = std::round(degrees * 100.0);  // std::round rounds halves away from zero
    if (hundredths <= -32768.0) return -32768;
    if (hundredths >= 32767.0) return 32767;
    return static_cast<std::int16_t>(hundredths);
}

Bytes pointerDown(std::uint8_t seq, double yaw, double pitch) {
    return angles(1, seq, yaw, pitch);
}

Bytes pointerMove(std::uint8_t seq, double yaw, double pitch) {
    return angles(2, seq, yaw, pitch);
}

Bytes pointerUp(std::uint8_t seq) {
    return {3, seq};
}

Bytes key(std::uint8_t seq, SlideKey key) {
    return {4, seq, static_cast<std::uint8_t>(key)};
}

Bytes setting(std::uint8_t seq, const RemoteSetting& setting) {
    auto b = setting.bytes();
    return {5, seq, b[0], b[1]};
}

}  // namespace orvo::PacketEncoder
