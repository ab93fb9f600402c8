/*
 * Turns controller bytes into typed packets and receiver state, and writes settings and state back
 * as bytes. InputPacket::decode checks the length each kind needs before indexing, then passes raw
 * codes to the FromRaw helpers or RemoteSetting::make, whose empty result fails the whole packet.
 * Unknown codes are rejected, while a sensitivity above 100 is lowered to 100.
 */
#include "OrvoCore/InputPacket.h"

#include <algorithm>

namespace orvo {

namespace {

// Reads two bytes, low byte first, so the caller must have checked that offset + 1 is inside data.
// The signed cast restores negatives: 0x18 0xFC gives 0xFC18, which is -1000, or -10.0 degrees.
double angleAt(ByteView data, std::size_t offset) {
    auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8)));
    return raw / 100.0;
}

}  // namespace

std::optional<SlideKey> slideKeyFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<SlideKey>(raw);
}

std::optional<PointerMode> pointerModeFromRaw(std::uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<PointerMode>(raw);
}

std::string_view label(PointerMode mode) {
    switch (mode) {
        case PointerMode::laser: return "레이저 점";
        case PointerMode::spotlight: return "스포트라이트";
        case PointerMode::magnify: return "돋보기";
        case PointerMode::mouse: return "마우스";
    }
    return "";
}

PointerMode next(PointerMode mode) {
    auto index = static_cast<std::size_t>(mode);
    // Uses the enum value as an index, so allCases must list the modes in value order from 0.
    return PointerModes::allCases[(index + 1) % PointerModes::allCases.size()];
}

std::optional<RemoteSetting> RemoteSetting::make(std::uint8_t key, std::uint8_t value) {
    switch (key) {
        case 1:
            if (auto mode = pointerModeFromRaw(value)) return pointerMode(*mode);
            return std::nullopt;
        case 2: return sensitivity(std::min<int>(value, 100));
        default: return std::nullopt;
    }
}

std::array<std::uint8_t, 2> RemoteSetting::bytes() const {
    if (auto* m = std::get_if<PointerModeChange>(&value)) return {1, static_cast<std::uint8_t>(m->mode)};
    auto percent = std::get<Sensitivity>(value).percent;
    // Clamped before narrowing because percent can be set directly; 300 would otherwise wrap to
    // 44.
    return {2, static_cast<std::uint8_t>(std::clamp(percent, 0, 100))};
}

std::optional<InputPacket> InputPacket::decode(ByteView data) {
    // Byte 1 is required for every kind, even pointer up, though its value is not used here.
    if (data.size() < 2) return std::nullopt;
    switch (data[0]) {
        case 1:
        case 2: {
            if (data.size() < 6) return std::nullopt;
            double yaw = angleAt(data, 2);
            double pitch = angleAt(data, 4);
            return data[0] == 1 ? pointerDown(yaw, pitch) : pointerMove(yaw, pitch);
        }
        case 3: return pointerUp();
        case 4: {
            if (data.size() < 3) return std::nullopt;
            if (auto k = slideKeyFromRaw(data[2])) return key(*k);
            return std::nullopt;
        }
        case 5: {
            if (data.size() < 4) return std::nullopt;
            if (auto s = RemoteSetting::make(data[2], data[3])) return setting(*s);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

ReceiverState::ReceiverState(PointerMode mode, int sensitivityPercent)
    : pointerMode(mode), sensitivity(std::clamp(sensitivityPercent, 0, 100)) {}

std::optional<ReceiverState> ReceiverState::decode(ByteView data) {
    if (data.size() < 3 || data[0] != 1) return std::nullopt;
    auto mode = pointerModeFromRaw(data[1]);
    if (!mode) return std::nullopt;
    return ReceiverState(*mode, std::min<int>(data[2], 100));
}

Bytes ReceiverState::data() const {
    // The public sensitivity may have changed since construction, so it is clamped again.
    return {1, static_cast<std::uint8_t>(pointerMode),
            static_cast<std::uint8_t>(std::clamp(sensitivity, 0, 100))};
}

}  // namespace orvo
