/*
 * Turns the orientation stream of paired earbuds into pointer packets. A repeating tick opens an
 * RFCOMM channel to the buds, asks for sensor data, keeps the stream alive and reconnects after a
 * loss. Incoming bytes pass through the frame parser; each orientation then goes through aim_ to
 * become yaw and pitch for onPacket, while motion samples are watched for a tap that recentres the
 * pointer. pointing_ records whether a pointer-down is outstanding, so losing the stream can be
 * answered with a pointer-up. Channel callbacks count only while their channel is still the one in
 * channel_.
 */
#include "OrvoReceiver/BudsReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>
#include <utility>

#include "OrvoCore/NumberText.h"
#include "OrvoReceiver/Localization.h"
#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

// Text longer than the buffer is cut, not rejected: vsnprintf returns the length it would have
// needed, so a result of 300 is clamped to the 255 characters that really are in the buffer. A
// formatting error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    int length = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    if (length < 0) return {};
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// The cast through an unsigned 32-bit value makes a negative status print as its bit pattern, so
// -1 reads 0xffffffff.
std::string hexCode(BluetoothStatus status) {
    return format("0x%x", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
}

// Case-insensitive search that leaves non-ASCII bytes alone, so UTF-8 names are safe to search.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    return it != text.end();
}

double length(const std::array<double, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// A stored axis: exactly three finite numbers.
std::optional<BudsAim::Axis> storedAxis(const DefaultsStore& defaults) {
    auto value = defaults.object(BudsReceiver::pointingAxisKey);
    if (!value) return std::nullopt;
    auto* array = value->get<DefaultsArray>();
    if (!array || array->size() != 3) return std::nullopt;
    BudsAim::Axis axis{};
    for (std::size_t i = 0; i < 3; ++i) {
        const DefaultsValue& element = (*array)[i];
        // Whole numbers may be stored as integers, so both number types are accepted: an axis
        // saved as 0, 1, 0 loads the same as 0.0, 1.0, 0.0. Any other element type rejects the
        // whole axis.
        if (auto* d = element.get<double>()) {
            axis[i] = *d;
        } else if (auto* n = element.get<std::int64_t>()) {
            axis[i] = static_cast<double>(*n);
        } else {
            return std::nullopt;
        }
        if (!std::isfinite(axis[i])) return std::nullopt;
    }
    return axis;
}

}  // namespace

BudsReceiver::BudsReceiver(ClassicBluetooth& bluetooth, Clock& clock, RunLoop& runLoop,
                           DefaultsStore& defaults, LogFolder& logFolder, Sounds& sounds,
                           const Environment& environment)
    : bluetooth_(bluetooth),
      clock_(clock),
      runLoop_(runLoop),
      defaults_(defaults),
      logFolder_(logFolder),
      sounds_(sounds) {
    // A stored axis counts as calibrated from the start, which keeps noteStatus from replacing it
    // with the default for the main side.
    if (auto axis = storedAxis(defaults_)) {
        aim_.setBudAxis(*axis);
        calibrated_ = true;
    }
    motionLogEnabled_ = environment.variable(motionLogVariable) == "1";
}

BudsReceiver::~BudsReceiver() {
    if (channel_) {
        // The delegate goes first, so that nothing done to the channel here can call back into an
        // object being destroyed. Unlike stop(), this sends no pointer-up and reports no status.
        channel_->setDelegate(nullptr);
        channel_->writeSync(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::detach}));
        channel_->closeChannel();
    }
}

void BudsReceiver::setEdges(std::optional<Edges> edges) {
    edges_ = edges;
    aim_.edges = edges;
}

void BudsReceiver::start() {
    if (running_) return;
    running_ = true;
    timer_ = runLoop_.every(tickInterval, [this] { tick(); });
    heartbeat_ = runLoop_.every(heartbeatInterval, [this] { beat(); });
    // The first connection attempt starts right away instead of one tickInterval later.
    tick();
}

void BudsReceiver::stop() {
    running_ = false;
    timer_.invalidate();
    heartbeat_.invalidate();
    if (channel_) {
        // Switch the stream off before the channel goes, or the buds keep their sensors running.
        send(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::detach}), *channel_);
        dropChannel(/*close=*/true);
        openedAt_.reset();
    }
    if (pointing_) {
        // Cleared before the packet goes out, so an owner that calls stop() again from its
        // callback does not get a second pointer-up.
        pointing_ = false;
        emit(InputPacket::pointerUp());
    }
    setStatus("");
}

// Drives the connection by looking at the channel afresh each time. Open with recent data: only
// keep-alives. Open but silent: lift the pointer and ask for the sensors again. Still opening:
// wait until openingLimit, then give up on the channel. No channel: try to connect, at most once
// per connectRetry.
void BudsReceiver::tick() {
    if (!running_) return;
    double now = clock_.now();
    if (channel_) {
        if (channel_->isOpen()) {
            if (now - lastData_ < silenceLimit) {
                if (now - lastKeepAlive_ >= keepAliveInterval) {
                    send(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::keepAlive}),
                         *channel_);
                    lastKeepAlive_ = now;
                }
                return;
            }
            if (pointing_) {
                pointing_ = false;
                emit(InputPacket::pointerUp());
                if (!channel_) return;  // the owner stopped us from its callback
            }
            // Two waits apply: firstRequestDelay after the channel opened, and requestInterval
            // between requests. The request is repeated for as long as the channel stays open
            // without data, because the buds may not answer the first one.
            if (!openedAt_ || now - *openedAt_ < firstRequestDelay || now - lastRequest_ < requestInterval)
                return;
            send(BudsProtocol::managerInfoPacket(sdk), *channel_);
            send(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::querySupported}),
                 *channel_);
            send(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::attach}), *channel_);
            lastRequest_ = now;
            log("버즈 센서 요청 보냄(받은 패킷 " + std::to_string(frames_) + "개)");
            setStatus("버즈 센서 켜는 중…");
            return;
        }
        // lastConnectTry_ was set when this channel was requested, so it measures how long the
        // opening has taken. After the drop, control falls through to the retry check below, which
        // may connect in the same tick.
        if (now - lastConnectTry_ < openingLimit) return;
        dropChannel(/*close=*/true);
    }
    if (now - lastConnectTry_ >= connectRetry) connect();
}

// Repeats the last angles while the stream pauses briefly, so a pointer held between samples still
// produces packets. It ends by itself: once the pause reaches silenceLimit, tick() clears
// pointing_.
void BudsReceiver::beat() {
    if (pointing_ && clock_.now() - lastData_ > heartbeatSilence) {
        emit(InputPacket::pointerMove(lastAngles_.yaw, lastAngles_.pitch));
    }
}

// Makes one attempt, which ends in one of three ways: a channel that is opening, a service query
// whose answer a later attempt uses, or a status saying why not. Apart from the unknown state,
// each path sets lastConnectTry_, which spaces the attempts.
void BudsReceiver::connect() {
    switch (bluetooth_.availability()) {
        case ClassicBluetoothAvailability::unknown:
            // Asked for; the next tick looks again instead of calling the buds missing meanwhile.
            return;
        case ClassicBluetoothAvailability::absent:
            // Said once, not every attempt: nothing changes until Bluetooth appears.
            if (status_ != L(noBluetoothStatus)) log(std::string(noBluetoothStatus));
            setStatus(noBluetoothStatus);
            lastConnectTry_ = clock_.now();
            return;
        case ClassicBluetoothAvailability::present: break;
    }
    lastConnectTry_ = clock_.now();
    std::shared_ptr<ClassicBluetoothDevice> device;
    for (auto& candidate : bluetooth_.pairedDevices()) {
        if (!candidate) continue;
        auto name = candidate->name();
        // The first paired device whose name contains the word, in any letter case, is taken;
        // later matches are not tried, even if opening this one fails.
        if (name && containsIgnoringCase(*name, "Buds")) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        setStatus("짝지은 갤럭시 버즈가 없습니다");
        return;
    }
    auto id = channelID(*device);
    if (!id) {
        // The records come in later; a later attempt finds the channel in them.
        device->performSDPQuery();
        setStatus("버즈 확인 중…");
        return;
    }
    auto result = device->openRFCOMMChannelAsync(*id, this);
    if (result.status == bluetoothSuccess && result.channel) {
        channel_ = std::move(result.channel);
        // A fresh parser, so that a partial frame left over from the previous channel is not
        // joined to the first bytes of this one.
        parser_ = BudsFrameParser();
        setStatus("버즈에 연결 중…");
        log("버즈 채널 " + channel_->name() + " 여는 중: " + device->name().value_or("?"));
        return;
    }
    // A failed request can still hand back a channel. It was given this object as delegate, so it
    // is detached before it is closed.
    if (result.channel) {
        result.channel->setDelegate(nullptr);
        result.channel->closeChannel();
    }
    setStatus("버즈에 연결하지 못했습니다(케이스 뚜껑을 열어 두세요)");
    log("버즈 채널 열기 실패 " + hexCode(result.status));
}

// Tries the service UUIDs in their listed order and returns the first RFCOMM channel found. A UUID
// that does not parse, or a record without a channel, is passed over; nullopt means that no record
// names one yet.
std::optional<std::uint8_t> BudsReceiver::channelID(const ClassicBluetoothDevice& device) const {
    for (std::string_view text : BudsProtocol::serviceUUIDs) {
        auto uuid = parseBluetoothUUID(text);
        if (!uuid) continue;
        auto record = device.serviceRecord(*uuid);
        if (record && record->rfcommChannelID) return record->rfcommChannelID;
    }
    return std::nullopt;
}

void BudsReceiver::dropChannel(bool close) {
    // Moving the handle out makes channel_ null before anything else happens, so code reached from
    // closeChannel() already sees no current channel. The channel may be destroyed on return, so
    // callers holding a reference to it must not use it afterwards.
    auto channel = std::move(channel_);
    if (!channel) return;
    // Detached first: callbacks of a channel we gave up on must not reach us.
    channel->setDelegate(nullptr);
    if (close) channel->closeChannel();
}

void BudsReceiver::rfcommChannelOpenComplete(RfcommChannel& channel, BluetoothStatus status) {
    if (&channel != channel_.get()) return;
    if (status != bluetoothSuccess) {
        // The channel never opened, so it is only released. The next attempt is made by tick()
        // once connectRetry has passed.
        dropChannel(/*close=*/false);
        setStatus("버즈에 연결하지 못했습니다(케이스 뚜껑을 열어 두세요)");
        log("버즈 채널 열기 실패 " + hexCode(status));
        return;
    }
    openedAt_ = clock_.now();
    lastRequest_ = distantPast;  // the first sensor request goes out once the channel has settled
    log("버즈 채널 열림");
    setStatus("버즈 연결됨");
}

void BudsReceiver::rfcommChannelClosed(RfcommChannel& channel) {
    if (&channel != channel_.get()) return;
    dropChannel(/*close=*/false);
    openedAt_.reset();
    if (pointing_) {
        pointing_ = false;
        emit(InputPacket::pointerUp());
    }
    // Checked after the pointer-up because the owner may have called stop() from that callback,
    // and a reconnecting status would then be wrong.
    if (running_) {
        setStatus("버즈 연결 끊김 — 다시 찾는 중…");
        log("버즈 채널 닫힘");
    }
}

// Bytes arrive in arbitrary pieces; the parser returns the frames completed so far. One frame may
// be inspected for status, orientations and motion alike, and orientations are handled before
// motion, so a tap is judged with the newest orientation already recorded.
void BudsReceiver::rfcommChannelData(RfcommChannel& channel, ByteView data) {
    if (&channel != channel_.get() || data.empty()) return;
    for (const Bytes& frame : parser_.feed(data)) {
        // A callback may have stopped us or the channel may have closed meanwhile.
        if (&channel != channel_.get()) return;
        ++frames_;
        noteStatus(frame);
        for (const Quaternion& q : BudsProtocol::orientations(frame)) receive(q);
        if (auto motion = BudsProtocol::motion(frame)) noteMotion(*motion);
    }
}

void BudsReceiver::noteMotion(const BudsProtocol::Motion& motion) {
    if (motionLogEnabled_) logMotion(motion);
    double t = clock_.uptime();
    double r = length(motion.first);
    lastRotation_ = r;
    // The start of the calm stretch is kept up to date even during a hold, since receive() needs
    // it to decide when the hold may end. One sample at or above calmRotation starts the count
    // over.
    if (r < calmRotation) {
        if (!calmSince_) calmSince_ = t;
    } else {
        calmSince_.reset();
    }
    // While the centre is held, samples do not reach the tap detector, so the aftershock of one
    // tap cannot count as another.
    if (holdingCenterSince_) return;
    if (!tap_.feed(r, motion.second, t)) return;
    log("버즈 탁");
    // An orientation from just before the tap keeps the jolt itself out of the new centre.
    std::optional<Quaternion> before;
    // Searches from the newest entry backwards for the first one at least tapLookBack old. If
    // there is none, recenter() falls back to the latest orientation.
    for (auto it = recentQuaternions_.rbegin(); it != recentQuaternions_.rend(); ++it) {
        if (t - it->t >= tapLookBack) {
            before = it->q;
            break;
        }
    }
    recenter(before);
}

// Handles one orientation. The first after a silence sets the zero direction and puts the pointer
// down; later ones become moves, except during a hold after recentring, when the pointer stays at
// 0, 0. Silence is measured with now(), the hold and the recent history with uptime(), so the two
// times must not be mixed.
void BudsReceiver::receive(const Quaternion& q) {
    double t = clock_.uptime();
    double now = clock_.now();
    lastData_ = now;
    lastQuaternion_ = q;
    recentQuaternions_.push_back({t, q});
    std::erase_if(recentQuaternions_, [&](const TimedQuaternion& e) { return t - e.t > recentSpan; });
    trackCalibration(q);

    ++rateCount_;
    if (now - rateStart_ >= 1) {
        log("버즈 초당 " + std::to_string(rateCount_));
        rateCount_ = 0;
        rateStart_ = now;
    }

    if (!pointing_) {
        aim_.reset(q);
        pointing_ = true;
        setStatus("버즈로 가리키는 중");
        lastAngles_ = {0, 0};
        emit(InputPacket::pointerDown(0, 0));
        return;
    }

    if (holdingCenterSince_) {
        double d = t - *holdingCenterSince_;
        // The hold ends at holdMaximum whatever happens, or earlier once holdMinimum has passed
        // and the buds have been calm for holdCalm. Without motion samples calmSince_ stays empty,
        // and only the maximum ends it.
        bool ended = d >= holdMaximum || (d >= holdMinimum && calmSince_ && t - *calmSince_ >= holdCalm);
        if (!ended) {
            lastAngles_ = {0, 0};
            emit(InputPacket::pointerMove(0, 0));
            return;
        }
        holdingCenterSince_.reset();
        // Once more on the settled orientation, now that the tap has died away.
        aim_.recenter(q);
        lastAngles_ = {0, 0};
        log("버즈 가운데 고정 끝(" + fixedText(d, 2) + "초)");
    }

    Angles angles = aim_.angles(q);
    lastAngles_ = angles;
    ++samples_;
    if (now - lastAngleLog_ >= angleLogInterval) {
        lastAngleLog_ = now;
        log("버즈 각도 yaw " + fixedText(angles.yaw, 1, true) + " pitch " + fixedText(angles.pitch, 1, true) +
            " (사원수 " + fixedText(q.x, 3, true) + " " + fixedText(q.y, 3, true) + " " +
            fixedText(q.z, 3, true) + " " + fixedText(q.w, 3, true) + ")");
    }
    emit(InputPacket::pointerMove(angles.yaw, angles.pitch));
}

// Makes the given orientation, or else the latest one, the new centre and starts the hold that
// receive() carries out. Does nothing before the first orientation has arrived.
void BudsReceiver::recenter(std::optional<Quaternion> orientation) {
    std::optional<Quaternion> q = orientation ? orientation : lastQuaternion_;
    if (!q) return;
    aim_.recenter(*q);
    lastAngles_ = {0, 0};
    // A pointer-down at 0, 0 rather than a move marks the new starting point. The calibration and
    // main-side changes announce their new zero the same way.
    if (pointing_) emit(InputPacket::pointerDown(0, 0));
    holdingCenterSince_ = clock_.uptime();
    // Calm from before the recentring must not count, or the hold could end before the jolt has
    // been felt.
    calmSince_.reset();
    log("버즈 가운데 다시 맞춤");
}

void BudsReceiver::noteStatus(ByteView frame) {
    auto status = BudsProtocol::status(frame);
    if (!status) return;
    if (lastPlacement_ != status->placement) {
        lastPlacement_ = status->placement;
        // The byte holds one side in each half: 0x12 gives left 1 and right 2, so the left bud is
        // in the ear and the right one is out.
        log("버즈 위치 왼쪽=" + std::to_string(status->placement >> 4) +
            " 오른쪽=" + std::to_string(status->placement & 0x0F) + " (1 귀, 2 밖, 3 케이스)");
    }
    if (mainSide_ == status->mainSide) return;
    mainSide_ = status->mainSide;
    bool left = status->mainSide == 1;
    log(std::string("버즈 주 이어폰: ") + (left ? "왼쪽" : "오른쪽"));
    // A learned axis knows better than the default for either hand.
    if (calibrated_) return;
    aim_.setBudAxis(left ? leftCaseAxis : BudsAim::caseAxis);
    // A new axis changes what the same orientation means, so the current one becomes the zero
    // direction again; otherwise the pointer would jump.
    if (pointing_ && lastQuaternion_) {
        aim_.reset(*lastQuaternion_);
        lastAngles_ = {0, 0};
        emit(InputPacket::pointerDown(0, 0));
    }
}

void BudsReceiver::beginCalibration() {
    if (!running_) return;
    calibrating_ = true;
    // May be empty when no orientation has arrived yet; trackCalibration() then takes the first
    // one as the start.
    calibrationStart_ = lastQuaternion_;
    calibrationBest_.reset();
    calibrationPeakAt_.reset();
    setStatus("버즈로 화면을 가리킨 채 위로 살짝 드세요");
    sounds_.play("Tink");
    // The deadline: if no clear movement ends the calibration sooner, it is judged on whatever has
    // been seen by then.
    calibrationTimer_ = runLoop_.after(calibrationLimit, [this] { finishCalibration(); });
}

void BudsReceiver::trackCalibration(const Quaternion& q) {
    if (!calibrating_) return;
    if (!calibrationStart_) {
        calibrationStart_ = q;
        return;
    }
    const Quaternion& s = *calibrationStart_;
    double dot = q.x * s.x + q.y * s.y + q.z * s.z + q.w * s.w;
    // The rotation angle from the start, in radians. q and -q describe the same rotation, hence
    // the absolute value, and the cap at 1 keeps rounding from pushing acos out of its range. A
    // dot product of 0.9962 gives about 0.175, or 10 degrees.
    double a = 2 * std::acos(std::min(std::abs(dot), 1.0));
    if ((!calibrationBest_ && a > 0) || (calibrationBest_ && a > calibrationBest_->angle)) {
        calibrationBest_ = CalibrationBest{q, a};
        // Only a peak of at least calibrationPeakMinimum lets the gesture end early, so small
        // tremors do not finish it. Each larger peak restarts the settling time.
        if (a >= calibrationPeakMinimum) calibrationPeakAt_ = clock_.now();
    }
    if (!calibrationPeakAt_) return;
    // The lift is over when the buds are back within half the peak angle, for example below 10
    // degrees after a peak of 20, or when no larger peak has come for calibrationSettle.
    bool cameBack = a < calibrationBest_->angle / 2;
    if (cameBack || clock_.now() - *calibrationPeakAt_ > calibrationSettle) {
        calibrationTimer_.invalidate();
        finishCalibration();
    }
}

void BudsReceiver::finishCalibration() {
    // Both the deadline timer and trackCalibration() end up here; whichever comes second finds the
    // flag cleared and does nothing.
    if (!calibrating_) return;
    calibrating_ = false;
    if (calibrationBest_) {
        log("버즈 방향 맞추기: 가장 크게 움직인 각도 " +
            fixedText(calibrationBest_->angle * 180 / std::numbers::pi, 0) + "°");
    }
    calibrationTimer_.invalidate();
    // Needs a start, a movement away from it, and an axis that aim_ accepts from the two.
    // Otherwise the failure is reported below, and neither the saved axis nor calibrated_ is
    // touched here.
    if (calibrationStart_ && calibrationBest_ && aim_.calibrate(*calibrationStart_, calibrationBest_->q)) {
        const BudsAim::Axis& axis = aim_.budAxis();
        defaults_.set(pointingAxisKey, DefaultsArray{axis[0], axis[1], axis[2]});
        calibrated_ = true;
        log("버즈 방향 맞춤: 가리키는 축 " + fixedText(axis[0], 2, true) + " " + fixedText(axis[1], 2, true) +
            " " + fixedText(axis[2], 2, true));
        if (pointing_ && lastQuaternion_) {
            aim_.reset(*lastQuaternion_);
            lastAngles_ = {0, 0};
            emit(InputPacket::pointerDown(0, 0));
        }
        setStatus("방향 맞춤 완료");
        sounds_.play("Glass");
        return;
    }
    setStatus("방향 맞추기 실패 — 위로 조금 더 크게 들어 보세요");
    sounds_.play("Basso");
    log("버즈 방향 맞추기 실패");
}

// Appends one comma-separated line: uptime with three decimals, then the three values of
// motion.first and the three of motion.second with four.
void BudsReceiver::logMotion(const BudsProtocol::Motion& motion) {
    const auto& r = motion.first;
    const auto& a = motion.second;
    std::string line = fixedText(clock_.uptime(), 3);
    for (double value : {r[0], r[1], r[2], a[0], a[1], a[2]}) line += "," + fixedText(value, 4);
    line += "\n";
    logFolder_.append(motionLogFileName, line);  // a lost line is not worth reporting
}

void BudsReceiver::send(ByteView frame, RfcommChannel& channel) {
    channel.writeSync(frame);
}

void BudsReceiver::setStatus(std::string_view text) {
    std::string localized = L(text);
    // Compares the localized text, so the owner hears only of real changes even though tick() and
    // connect() set the same status repeatedly.
    if (localized == status_) return;
    status_ = std::move(localized);
    // The callback gets its own copy, so a status change made from inside it cannot alter the text
    // it is reading.
    if (onStatus) onStatus(std::string(status_));
}

void BudsReceiver::emit(const InputPacket& packet) {
    if (onPacket) onPacket(packet);
}

void BudsReceiver::log(const std::string& line) {
    if (onEvent) onEvent(line);
}

}  // namespace orvo
