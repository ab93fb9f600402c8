#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/BudsProtocol.h"
#include "OrvoCore/InputPacket.h"
#include "platform/ClassicBluetooth.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Environment.h"
#include "platform/LogFolder.h"
#include "platform/RunLoop.h"
#include "platform/Sounds.h"
#include "platform/Timer.h"

namespace orvo {

// Turns a pair of Galaxy Buds resting in their open case, held in the hand, into a pointing
// controller: finds the paired buds, opens an RFCOMM channel, switches their head-tracking sensors
// on and keeps the stream alive, and turns each orientation into the packets a phone sends (press,
// moves, release). A tap on the case re-centres; a short upward tilt teaches it which way of the
// case is forward. Reports a one-line status and event-log lines through its callbacks.
//
// Connection timings run on the wall clock, gestures on uptime. Callbacks are called synchronously
// and may call back into the receiver.
class BudsReceiver : public RfcommChannelDelegate {
public:
    using Edges = BudsAim::Edges;
    using Angles = BudsAim::Angles;

    struct TimedQuaternion {
        double t = 0;  // uptime
        Quaternion q;
        bool operator==(const TimedQuaternion&) const = default;
    };
    struct CalibrationBest {
        Quaternion q;
        double angle = 0;  // radians from the calibration's start
        bool operator==(const CalibrationBest&) const = default;
    };

    // Pointing axis while the left earbud is the main one: the mirror of BudsAim::caseAxis.
    static constexpr BudsAim::Axis leftCaseAxis = {0.66, 0.75, 0.02};

    // The learned pointing axis: an array of three doubles x, y, z (despite the name).
    static constexpr std::string_view pointingAxisKey = "buds.pointingAxisWxyz";
    // "1" in the environment turns the motion log on.
    static constexpr std::string_view motionLogVariable = "ORVO_BUDS_MOTION_LOG";
    static constexpr std::string_view motionLogFileName = "Orvo-buds-motion.csv";

    // Status and event-log line while the computer has no Bluetooth at all.
    static constexpr std::string_view noBluetoothStatus = "이 컴퓨터에는 블루투스가 없습니다";

    static constexpr std::uint8_t sdk = 34;           // told to the buds in manager info
    static constexpr double tickInterval = 0.25;      // s
    static constexpr double heartbeatInterval = 0.1;  // s
    static constexpr double connectRetry = 3;         // s between connection attempts
    static constexpr double openingLimit = 15;        // s an opening channel gets
    static constexpr double firstRequestDelay = 1.5;  // s after opening
    static constexpr double requestInterval = 3;      // s between sensor requests
    static constexpr double keepAliveInterval = 2;    // s
    static constexpr double silenceLimit = 5;         // s without orientations: released
    static constexpr double heartbeatSilence = 0.1;   // s without orientations: heartbeat moves
    static constexpr double recentSpan = 0.5;         // s of orientations kept
    static constexpr double calmRotation = 0.8;       // rotation rate below which the case is still
    static constexpr double tapLookBack = 0.1;        // s: re-centre on an orientation this old
    static constexpr double holdMinimum = 0.35;       // s a re-centre hold lasts at least
    static constexpr double holdMaximum = 1.2;        // s it lasts at most
    static constexpr double holdCalm = 0.2;           // s of stillness that ends it
    static constexpr double angleLogInterval = 10;    // s
    static constexpr double calibrationLimit = 15;    // s
    static constexpr double calibrationPeakMinimum = 0.10471975511965977;  // 6 degrees, radians
    static constexpr double calibrationSettle = 1.5;                       // s after the last new peak

    // Reads the learned axis from the defaults and whether the motion log is on. Nothing starts
    // until start().
    BudsReceiver(ClassicBluetooth& bluetooth, Clock& clock, RunLoop& runLoop, DefaultsStore& defaults,
                 LogFolder& logFolder, Sounds& sounds, const Environment& environment);
    // Drops the channel without calling back.
    ~BudsReceiver() override;
    BudsReceiver(const BudsReceiver&) = delete;
    BudsReceiver& operator=(const BudsReceiver&) = delete;

    std::function<void(const InputPacket&)> onPacket;  // every synthesised packet
    std::function<void(const std::string&)> onStatus;  // the new status, when it changes
    std::function<void(const std::string&)> onEvent;   // event-log lines

    // Starts looking for the buds (nothing when already running).
    void start();
    // Switches the sensors off, closes the channel and releases the pointer. A calibration under way
    // is left to finish on its own.
    void stop();
    // Starts learning the pointing axis from the next upward tilt; only while running.
    void beginCalibration();
    // Makes `orientation` (the latest one when none is given) the centre, and pins the pointer there
    // until the case is still.
    void recenter(std::optional<Quaternion> orientation = std::nullopt);

    const std::string& status() const { return status_; }
    const std::optional<Edges>& edges() const { return edges_; }
    // The box that keeps the aim on the screen; passed on to the aim.
    void setEdges(std::optional<Edges> edges);

    bool running() const { return running_; }
    bool pointing() const { return pointing_; }
    bool calibrating() const { return calibrating_; }
    bool calibrated() const { return calibrated_; }
    bool motionLogEnabled() const { return motionLogEnabled_; }
    const BudsAim& aim() const { return aim_; }
    const std::optional<Quaternion>& lastQuaternion() const { return lastQuaternion_; }
    const Angles& lastAngles() const { return lastAngles_; }
    int frames() const { return frames_; }
    int samples() const { return samples_; }

    // The channel's callbacks. Callbacks of any channel but the current one are ignored.
    void rfcommChannelData(RfcommChannel& channel, ByteView data) override;
    void rfcommChannelOpenComplete(RfcommChannel& channel, BluetoothStatus status) override;
    void rfcommChannelClosed(RfcommChannel& channel) override;

private:
    static constexpr double distantPast = -std::numeric_limits<double>::infinity();

    void tick();
    void beat();
    void connect();
    std::optional<std::uint8_t> channelID(const ClassicBluetoothDevice& device) const;
    // Detaches from the current channel and forgets it; closes it when asked.
    void dropChannel(bool close);
    void receive(const Quaternion& q);
    void noteMotion(const BudsProtocol::Motion& motion);
    void noteStatus(ByteView frame);
    void trackCalibration(const Quaternion& q);
    void finishCalibration();
    void logMotion(const BudsProtocol::Motion& motion);
    void send(ByteView frame, RfcommChannel& channel);
    void setStatus(std::string_view text);
    void emit(const InputPacket& packet);
    void log(const std::string& line);

    ClassicBluetooth& bluetooth_;
    Clock& clock_;
    RunLoop& runLoop_;
    DefaultsStore& defaults_;
    LogFolder& logFolder_;
    Sounds& sounds_;

    std::optional<Edges> edges_;
    std::string status_;
    bool calibrating_ = false;
    std::optional<Quaternion> calibrationStart_;
    std::optional<CalibrationBest> calibrationBest_;
    Timer calibrationTimer_;
    std::optional<Quaternion> lastQuaternion_;
    BudsTapDetector tap_;
    std::vector<TimedQuaternion> recentQuaternions_;
    std::optional<double> holdingCenterSince_;  // uptime
    double lastRotation_ = 0;
    std::optional<double> calmSince_;  // uptime
    std::optional<std::uint8_t> mainSide_;
    std::optional<std::uint8_t> lastPlacement_;
    bool calibrated_ = false;
    std::optional<double> calibrationPeakAt_;  // wall clock
    bool running_ = false;
    std::shared_ptr<RfcommChannel> channel_;
    BudsFrameParser parser_;
    BudsAim aim_;
    bool pointing_ = false;
    int samples_ = 0;
    double lastAngleLog_ = distantPast;
    int frames_ = 0;
    int rateCount_ = 0;
    double rateStart_ = distantPast;
    Timer timer_;
    Timer heartbeat_;
    Angles lastAngles_;
    std::optional<double> openedAt_;
    double lastConnectTry_ = distantPast;
    double lastRequest_ = distantPast;
    double lastKeepAlive_ = distantPast;
    double lastData_ = distantPast;
    bool motionLogEnabled_ = false;
};

}  // namespace orvo
