#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"

namespace orvo::remote {

// The controller's side of the Wi-Fi datagrams. Numbers are big-endian.
inline constexpr std::uint8_t inputType = 0xA0;    // [A0, id × 8, input packet]
inline constexpr std::uint8_t helloType = 0xA1;    // [A1, id × 8, name in UTF-8]
inline constexpr std::uint8_t verdictType = 0xA2;  // [A2, verdict raw value]
inline constexpr std::uint8_t stateType = 0xA3;    // [A3, receiver-state record]

Bytes helloDatagram(const ControllerIdentity& identity);
Bytes inputDatagram(std::uint64_t id, ByteView packet);

// What the receiver sends: a verdict or its state; none for anything else.
using ReceiverMessage = std::variant<LinkVerdict, ReceiverState>;
std::optional<ReceiverMessage> decodeReceiverDatagram(ByteView datagram);

}  // namespace orvo::remote
