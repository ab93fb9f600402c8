#pragma once

// Frames of the buds' RFCOMM link. A frame is
//   0xFD, length low 8 bits, (flags << 2 | length high 2 bits), message id, payload,
//   CRC-16/XMODEM of id and payload (low byte first), 0xDD
// where the 10-bit length counts id, payload and checksum (payload length + 3).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "OrvoCore/BudsAim.h"
#include "OrvoCore/BudsDetectors.h"
#include "OrvoCore/Bytes.h"

namespace orvo {

namespace BudsProtocol {

// Message ids.
inline constexpr std::uint8_t managerInfo = 0x88;     // sent first in every sensor request
inline constexpr std::uint8_t spatialData = 0xC2;     // received: orientation and motion reports
inline constexpr std::uint8_t spatialControl = 0xC3;  // sent: one sub-command byte as payload

// Spatial-control sub-commands.
inline constexpr std::uint8_t attach = 0x00;          // last in every sensor request; the stream follows
inline constexpr std::uint8_t detach = 0x01;          // before the channel is closed
inline constexpr std::uint8_t attachAck = 0x02;       // neither sent nor expected
inline constexpr std::uint8_t keepAlive = 0x04;       // every 2 s while sensor data keeps arriving
inline constexpr std::uint8_t querySupported = 0x06;  // between manager info and attach

// First payload byte of a spatial-data frame that carries orientation.
inline constexpr std::uint8_t eventOrientation = 0x20;

// RFCOMM service UUIDs of the buds, in the order they are tried: their own service, then the serial
// port profile.
inline constexpr std::array<std::string_view, 2> serviceUUIDs = {
    "2e73a4ad-332d-41fc-90e2-16bef06523f2",
    "00001101-0000-1000-8000-00805F9B34FB",
};

// Largest payload the 10-bit length can describe.
inline constexpr std::size_t maxPayload = 1020;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, most significant bit first, no reflection, no final XOR.
std::uint16_t crc16(ByteView bytes);

// A complete frame. A payload longer than maxPayload cannot be framed: the result is empty, so that
// nothing (rather than a frame with a truncated length) is written.
Bytes packet(std::uint8_t id, ByteView payload);

// Frame with id managerInfo and payload 0x01, 0x01, sdk.
Bytes managerInfoPacket(std::uint8_t sdk);

// Rotation rate (`first`) and acceleration (`second`) of a 45-byte orientation frame.
struct Motion {
    std::array<double, 3> first{};
    std::array<double, 3> second{};
    bool operator==(const Motion&) const = default;
};

// Present only for a whole 45-byte spatial-data orientation frame.
std::optional<Motion> motion(ByteView from);

// The quaternion records of a whole spatial-data orientation frame, as read (not normalised); empty for
// any other frame. Records that would overlap the checksum are skipped.
std::vector<Quaternion> orientations(ByteView from);

// Status message (id 0x61, at least 14 bytes): which earbud is the main one and where each one is.
inline constexpr std::uint8_t statusMessage = 0x61;

struct Status {
    std::uint8_t mainSide = 0;   // byte 9: 1 = left, anything else = right
    std::uint8_t placement = 0;  // byte 10: left earbud in the high 4 bits, right in the low 4;
                                 // each 1 = in the ear, 2 = outside, 3 = in the case
    bool operator==(const Status&) const = default;
};

std::optional<Status> status(ByteView from);

}  // namespace BudsProtocol

// Cuts the raw RFCOMM byte stream into frames. It trusts the length field: neither the end marker nor the
// checksum is checked, and a 0xFD inside a frame is not special.
class BudsFrameParser {
public:
    // Stream without any start marker is held until it grows beyond this, then discarded as a whole.
    static constexpr std::size_t garbageLimit = 4096;

    BudsFrameParser() = default;

    // Appends the bytes and returns every frame now complete, oldest first, each from start marker to end
    // marker. Bytes before a start marker are dropped.
    std::vector<Bytes> feed(ByteView bytes);

    // Bytes received but not yet returned as frames.
    ByteView buffer() const { return ByteView(storage_).subspan(start_); }

private:
    // storage_[start_, end) is the buffer; storage_[start_, scanned_) is known to hold no start marker,
    // so each byte is searched once however the stream is chunked.
    Bytes storage_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;
};

}  // namespace orvo
