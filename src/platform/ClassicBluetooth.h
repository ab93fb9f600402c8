#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"

namespace orvo {

// Classic Bluetooth (BR/EDR): the devices paired with this computer, their SDP service records and
// RFCOMM channels to them. Everything here runs on the run loop's thread, and the answer to an
// asynchronous operation arrives on a later turn of the loop, never inside the call.

// Result of a classic Bluetooth operation: 0 is success, anything else the platform's error code
// (only ever shown in logs, in hexadecimal).
using BluetoothStatus = std::int32_t;
inline constexpr BluetoothStatus bluetoothSuccess = 0;

// A 128-bit UUID, most significant byte first, as SDP compares them.
using BluetoothUUID = std::array<std::uint8_t, 16>;

// A UUID from its text form, 8-4-4-4-12 hexadecimal digits in either case; none for anything else.
inline std::optional<BluetoothUUID> parseBluetoothUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    BluetoothUUID uuid{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dashHere = i == 8 || i == 13 || i == 18 || i == 23;
        if (dashHere != (text[i] == '-')) return std::nullopt;
        if (dashHere) continue;
        int value = digit(text[i]);
        if (value < 0) return std::nullopt;
        uuid[nibble / 2] = static_cast<std::uint8_t>(uuid[nibble / 2] << 4 | value);
        ++nibble;
    }
    return uuid;
}

class RfcommChannel;

// Receives what happens on an RFCOMM channel. Each callback names the channel object it concerns;
// the platform keeps that object alive for the duration of the call.
class RfcommChannelDelegate {
public:
    virtual ~RfcommChannelDelegate() = default;

    // Bytes that arrived; chunks need not match the remote side's writes.
    virtual void rfcommChannelData(RfcommChannel& channel, ByteView data) = 0;
    // The outcome of opening: bluetoothSuccess when the channel is open, otherwise the error (the
    // channel is then unusable).
    virtual void rfcommChannelOpenComplete(RfcommChannel& channel, BluetoothStatus status) = 0;
    // The channel closed: from the remote side, by losing the link, or after closeChannel().
    virtual void rfcommChannelClosed(RfcommChannel& channel) = 0;
};

// An RFCOMM channel being opened or open. Channels are compared by identity: a receiver that has
// given up on one channel and opened another tells their callbacks apart by the object.
class RfcommChannel {
public:
    virtual ~RfcommChannel() = default;

    virtual std::uint8_t channelID() const = 0;
    // How logs name the channel: its RFCOMM channel number, or, on a platform that never learns
    // the number, the service it connects to.
    virtual std::string name() const { return std::to_string(channelID()); }
    virtual bool isOpen() const = 0;
    // Who receives the callbacks; nullptr detaches, after which nothing more is delivered, not even
    // what was already due.
    virtual void setDelegate(RfcommChannelDelegate* delegate) = 0;
    // Hands the bytes to the link and returns when they are taken (it may block briefly). At most
    // 65535 bytes per call.
    virtual BluetoothStatus writeSync(ByteView data) = 0;
    // Closes the channel, or gives up opening it; rfcommChannelClosed follows on a later turn unless
    // the delegate was detached first.
    virtual BluetoothStatus closeChannel() = 0;
};

// What an SDP service record tells about reaching the service.
struct SdpServiceRecord {
    std::optional<std::uint8_t> rfcommChannelID;  // none when the service is not on RFCOMM
    bool operator==(const SdpServiceRecord&) const = default;
};

// A paired device.
class ClassicBluetoothDevice {
public:
    virtual ~ClassicBluetoothDevice() = default;

    // The name the device was paired under; none when the system does not know it.
    virtual std::optional<std::string> name() const = 0;
    // The record of the service with this UUID among the records the system last learned from the
    // device; none when no such record is known (yet).
    virtual std::optional<SdpServiceRecord> serviceRecord(const BluetoothUUID& uuid) const = 0;
    // Asks the device for its service records; once they arrive (later) serviceRecord sees them.
    virtual BluetoothStatus performSDPQuery() = 0;

    struct OpenResult {
        BluetoothStatus status = bluetoothSuccess;
        std::shared_ptr<RfcommChannel> channel;  // present when the opening started
    };
    // Starts opening an RFCOMM channel with `delegate` already set on it; the outcome comes through
    // rfcommChannelOpenComplete. When the opening cannot even start: the error and no channel.
    virtual OpenResult openRFCOMMChannelAsync(std::uint8_t channelID, RfcommChannelDelegate* delegate) = 0;
};

// Whether this computer has classic Bluetooth at all: a Bluetooth stack and an adapter.
enum class ClassicBluetoothAvailability : std::uint8_t {
    unknown,  // not known yet; asked, and known on a later turn
    absent,
    present,
};

class ClassicBluetooth {
public:
    virtual ~ClassicBluetooth() = default;

    virtual ClassicBluetoothAvailability availability() const {
        return ClassicBluetoothAvailability::present;
    }

    // The paired devices, in the system's order.
    virtual std::vector<std::shared_ptr<ClassicBluetoothDevice>> pairedDevices() const = 0;
};

}  // namespace orvo
