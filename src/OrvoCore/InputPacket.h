#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "OrvoCore/Bytes.h"

namespace orvo {

// GATT identifiers: the first three name the service the receiver publishes in legacy peripheral
// mode, the last four the service a controller publishes when the receiver is the central.
namespace OrvoUUID {
inline constexpr std::string_view service = "7A1E0001-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view input = "7A1E0002-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view status = "7A1E0003-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view controllerService = "7A1E0101-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view controllerInput = "7A1E0102-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view controllerState = "7A1E0103-5C1D-4B8E-9F3A-41525054524C";
inline constexpr std::string_view controllerIdentity = "7A1E0104-5C1D-4B8E-9F3A-41525054524C";
}  // namespace OrvoUUID

enum class SlideKey : std::uint8_t {
    next = 1,
    previous = 2,
    blank = 3,
    click = 4,
    volumeUp = 5,
    volumeDown = 6,
};

std::optional<SlideKey> slideKeyFromRaw(std::uint8_t raw);

enum class PointerMode : std::uint8_t {
    laser = 0,
    spotlight = 1,
    magnify = 2,
    mouse = 3,
};

std::optional<PointerMode> pointerModeFromRaw(std::uint8_t raw);

namespace PointerModes {
inline constexpr std::array<PointerMode, 4> allCases = {PointerMode::laser, PointerMode::spotlight,
                                                        PointerMode::magnify, PointerMode::mouse};
}

// Korean label shown by the menu and the settings window.
std::string_view label(PointerMode mode);
// The following mode in allCases, wrapping from mouse to laser.
PointerMode next(PointerMode mode);
constexpr std::uint8_t id(PointerMode mode) {
    return static_cast<std::uint8_t>(mode);
}

// A setting change a controller asks for.
struct RemoteSetting {
    struct PointerModeChange {
        PointerMode mode;
        bool operator==(const PointerModeChange&) const = default;
    };
    struct Sensitivity {
        int percent;  // 0...100
        bool operator==(const Sensitivity&) const = default;
    };
    std::variant<PointerModeChange, Sensitivity> value;

    static RemoteSetting pointerMode(PointerMode mode) { return {PointerModeChange{mode}}; }
    static RemoteSetting sensitivity(int percent) { return {Sensitivity{percent}}; }

    // Key 1 = pointer mode (value below 4), key 2 = sensitivity (clamped to 100); anything else fails.
    static std::optional<RemoteSetting> make(std::uint8_t key, std::uint8_t value);
    std::array<std::uint8_t, 2> bytes() const;

    bool operator==(const RemoteSetting&) const = default;
};

// One decoded controller packet; the sequence byte is read separately by the links.
struct InputPacket {
    struct PointerDown {
        double yaw;
        double pitch;
        bool operator==(const PointerDown&) const = default;
    };
    struct PointerMove {
        double yaw;
        double pitch;
        bool operator==(const PointerMove&) const = default;
    };
    struct PointerUp {
        bool operator==(const PointerUp&) const = default;
    };
    struct Key {
        SlideKey key;
        bool operator==(const Key&) const = default;
    };
    struct Setting {
        RemoteSetting setting;
        bool operator==(const Setting&) const = default;
    };
    using Value = std::variant<PointerDown, PointerMove, PointerUp, Key, Setting>;
    Value value;

    static InputPacket pointerDown(double yaw, double pitch) { return {PointerDown{yaw, pitch}}; }
    static InputPacket pointerMove(double yaw, double pitch) { return {PointerMove{yaw, pitch}}; }
    static InputPacket pointerUp() { return {PointerUp{}}; }
    static InputPacket key(SlideKey k) { return {Key{k}}; }
    static InputPacket setting(RemoteSetting s) { return {Setting{s}}; }

    // No value for anything that is not a valid packet; never reads past data.
    static std::optional<InputPacket> decode(ByteView data);

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const InputPacket&) const = default;
};

// What the receiver tells controllers so their UI can mirror it.
struct ReceiverState {
    PointerMode pointerMode = PointerMode::laser;
    int sensitivity = 0;  // always within 0...100

    ReceiverState(PointerMode mode, int sensitivityPercent);

    // Controller side: [1, mode, sensitivity], extra bytes ignored.
    static std::optional<ReceiverState> decode(ByteView data);
    Bytes data() const;

    bool operator==(const ReceiverState&) const = default;
};

}  // namespace orvo
