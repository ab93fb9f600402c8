#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCore/BudsProtocol.h"
#include "OrvoCore/Bytes.h"
#include "platform/ClassicBluetooth.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace orvo::sim {

// How the fake buds' case moves: where it points over time and when it is tapped. Times are
// uptimes of the simulated clock.
struct BudsMotionScript {
    struct Tap {
        double at = 0;
        double jolt = 20;  // change of acceleration, in the units of the motion frames
    };
    // The case's orientation at an uptime; none keeps it at the identity.
    std::function<Quaternion(double)> orientation;
    std::vector<Tap> taps;
};

// The paired devices, as a test lists them.
class FakeClassicBluetooth : public ClassicBluetooth {
public:
    ClassicBluetoothAvailability availability() const override { return available; }
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> pairedDevices() const override { return devices; }

    ClassicBluetoothAvailability available = ClassicBluetoothAvailability::present;
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> devices;
};

// A pair of buds in their open case, paired with this computer. They answer SDP queries, open one
// RFCOMM channel at a time (or refuse, fail, or never finish, as configured) and, once an attach
// request arrives on an open channel, stream orientation frames (with motion) built from the script,
// every sampleInterval, until detached, silenced or closed. Everything written to them is recorded.
// Platform answers (open complete, closed after closeChannel) come on later turns of the run loop;
// what a test commands (status frames, raw bytes, closing the lid) is delivered at once.
// Create with std::make_shared.
class FakeBuds : public ClassicBluetoothDevice, public std::enable_shared_from_this<FakeBuds> {
public:
    enum class Opening : std::uint8_t {
        opens,    // opens after openDelay
        refused,  // openRFCOMMChannelAsync fails at once with failureStatus
        fails,    // the open-complete callback brings failureStatus after openDelay
        hangs,    // never completes
    };

    // What the receiver did to the buds, in order.
    struct Activity {
        enum class Kind : std::uint8_t { open, write, close };
        Kind kind = Kind::write;
        double at = 0;               // uptime
        std::uint8_t channelID = 0;  // of the channel concerned
        Bytes bytes;                 // what was written
    };

    static constexpr std::uint8_t ownServiceChannel = 9;
    static constexpr std::uint8_t serialPortChannel = 3;
    static constexpr BluetoothStatus ioError = static_cast<BluetoothStatus>(0xE00002BCu);
    static constexpr BluetoothStatus notOpenError = static_cast<BluetoothStatus>(0xE00002CDu);

    FakeBuds(Clock& clock, RunLoop& runLoop, std::optional<std::string> name = "Galaxy Buds2 Pro");
    ~FakeBuds() override;
    FakeBuds(const FakeBuds&) = delete;
    FakeBuds& operator=(const FakeBuds&) = delete;

    std::optional<std::string> name() const override { return deviceName; }
    std::optional<SdpServiceRecord> serviceRecord(const BluetoothUUID& uuid) const override;
    BluetoothStatus performSDPQuery() override;
    OpenResult openRFCOMMChannelAsync(std::uint8_t channelID, RfcommChannelDelegate* delegate) override;

    // Configuration; change it at any time.
    std::optional<std::string> deviceName;
    std::map<BluetoothUUID, std::uint8_t> services;  // service UUID -> RFCOMM channel; both buds services
    bool recordsKnown = true;  // whether the system has the records cached; an SDP query fetches them
    double sdpDelay = 0.5;     // s until an SDP query's answer arrives
    Opening opening = Opening::opens;
    double openDelay = 0.1;  // s until the open-complete callback
    BluetoothStatus failureStatus = ioError;
    bool answersAttach = true;     // whether an attach request starts the stream
    double sampleInterval = 0.02;  // s between orientation frames
    bool motionFrames = true;      // 45-byte frames with motion; false: 17-byte orientation-only frames
    BudsMotionScript script;

    // A status message: which earbud is the main one (1 = left) and where each is (left << 4 | right;
    // 1 ear, 2 outside, 3 case).
    void sendStatus(std::uint8_t mainSide, std::uint8_t placement);
    // Any bytes, as they are, on the open channel.
    void sendRaw(ByteView bytes);
    // Stops streaming; the next attach request starts it again (if answersAttach).
    void goSilent();
    // Leaves out the frames of the next `seconds`, then streams on by itself.
    void pauseStream(double seconds);
    // The lid closes: the channel closes from the buds' side and the receiver is told at once.
    void closeLid();

    // The orientation the script gives for an uptime.
    Quaternion orientationAt(double uptime) const;
    // A complete orientation frame as the buds send it (45 bytes with motion, else 17).
    static Bytes orientationFrame(const Quaternion& q, const std::optional<BudsProtocol::Motion>& motion);

    const std::vector<Activity>& activity() const { return activity_; }
    // The bytes of every write, in order.
    std::vector<Bytes> written() const;
    int sdpQueries() const { return sdpQueries_; }
    int openAttempts() const;
    bool streaming() const { return streaming_; }
    bool channelOpen() const;
    // The channel last handed out (open, opening or already closed); none before the first.
    std::shared_ptr<RfcommChannel> channel() const;

private:
    class Channel;

    void received(Channel& channel, ByteView bytes);
    void closedByReceiver(Channel& channel);
    void startStream();
    void stopStream();
    void sample();
    void deliver(ByteView bytes);
    void schedule(double delay, std::function<void()> fn);

    Clock& clock_;
    RunLoop& runLoop_;
    Lifetime lifetime_;
    std::vector<Activity> activity_;
    std::vector<Timer> pending_;
    std::vector<std::shared_ptr<Channel>> channels_;  // every one handed out
    std::shared_ptr<Channel> current_;
    BudsFrameParser parser_;
    int sdpQueries_ = 0;
    bool streaming_ = false;
    Timer streamTimer_;
    double previousAt_ = 0;
    Quaternion previousQ_;
    double pausedUntil_ = 0;
};

}  // namespace orvo::sim
