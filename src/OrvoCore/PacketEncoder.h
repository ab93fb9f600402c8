#pragma once

#include <cstdint>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/InputPacket.h"

namespace orvo::PacketEncoder {

// Controller side of the wire format. Angles are degrees, sent as hundredths in signed 16 bits.
Bytes pointerDown(std::uint8_t seq, double yaw, double pitch);
Bytes pointerMove(std::uint8_t seq, double yaw, double pitch);
Bytes pointerUp(std::uint8_t seq);
Bytes key(std::uint8_t seq, SlideKey key);
Bytes setting(std::uint8_t seq, const RemoteSetting& setting);

// Hundredths of a degree: halves away from zero, clamped to the signed 16-bit range.
std::int16_t encodeAngle(double degrees);

}  // namespace orvo::PacketEncoder
