/*
 * Plays the remote end of an RFCOMM link, streaming orientation frames computed from a script. A
 * receiver queries SDP, looks up a channel number, opens the channel and writes an attach frame;
 * that starts a repeating timer whose samples go to the channel's delegate until a detach, a close
 * or the test stops it. Just one channel is current at a time, and the parser, the stream and all
 * outgoing data belong to it. Opens, writes and closes by the receiver are logged with their time
 * for the test to inspect.
 */
#include "platform/sim/FakeBuds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvo::sim {

namespace {

// Hamilton product with the real part stored last: the result rotates by b first and then by a, so
// the order of the arguments matters.
Quaternion multiply(const Quaternion& a, const Quaternion& b) {
    return Quaternion{
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

Quaternion conjugate(const Quaternion& q) {
    return Quaternion{-q.x, -q.y, -q.z, q.w};
}

// Angular velocity (radians per second, world frame) that turns `from` into `to` in `seconds`.
std::array<double, 3> rotationRate(const Quaternion& from, const Quaternion& to, double seconds) {
    // Written as a negation so that NaN is caught along with zero and negative times.
    if (!(seconds > 0)) return {0, 0, 0};
    Quaternion d = multiply(to, conjugate(from));
    // q and -q are the same rotation; a positive w selects the shorter way round. A turn of 350
    // degrees has w = cos 175, about -0.996, and becomes 10 degrees in the opposite direction.
    if (d.w < 0) d = Quaternion{-d.x, -d.y, -d.z, -d.w};
    double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z + d.w * d.w);
    if (!(n > 1e-12)) return {0, 0, 0};
    // Dividing by the length allows inputs that are not exactly unit quaternions, and the limit
    // keeps rounding above 1 from making acos return NaN.
    double angle = 2 * std::acos(std::min(d.w / n, 1.0));
    double s = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (!(s > 1e-12)) return {0, 0, 0};
    // Combines the division by time with scaling the vector part to a unit axis. A quarter turn
    // about z in 0.5 s gives angle 1.571, s 0.707 and k 4.443, so the z rate is 3.142.
    double k = angle / seconds / s;
    return {d.x * k, d.y * k, d.z * k};
}

// Appends value as a little-endian integer, rounded and limited to the range of Int. The limit is
// applied while it is still a double, because converting an out-of-range double to an integer is
// undefined. As int16, 10000 becomes the bytes 10 27 in hex.
template <typename Int>
void put(Bytes& out, double value) {
    double limited = std::clamp(std::round(value), static_cast<double>(std::numeric_limits<Int>::min()),
                                static_cast<double>(std::numeric_limits<Int>::max()));
    auto raw = static_cast<std::make_unsigned_t<Int>>(static_cast<Int>(limited));
    for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
}

}  // namespace

// Starts out neither open nor closed, which is the opening phase. Closed is final, and pending
// open timers check it before they act. The link to the owner is weak because the owner itself
// holds its channels.
class FakeBuds::Channel : public RfcommChannel {
public:
    Channel(std::weak_ptr<FakeBuds> owner, std::uint8_t id, RfcommChannelDelegate* delegate)
        : owner_(std::move(owner)), id_(id), delegate_(delegate) {}

    std::uint8_t channelID() const override { return id_; }
    bool isOpen() const override { return open_; }
    void setDelegate(RfcommChannelDelegate* delegate) override { delegate_ = delegate; }
    // The bytes are handled before this returns, so an attach has already started the stream when
    // the caller continues.
    BluetoothStatus writeSync(ByteView data) override {
        auto owner = owner_.lock();
        if (!owner || !open_) return notOpenError;
        owner->received(*this, data);
        return bluetoothSuccess;
    }
    BluetoothStatus closeChannel() override {
        // A repeated close, or one after the remote end closed, succeeds without a second log
        // entry or callback.
        if (closed_) return bluetoothSuccess;
        open_ = false;
        closed_ = true;
        if (auto owner = owner_.lock()) owner->closedByReceiver(*this);
        return bluetoothSuccess;
    }

    RfcommChannelDelegate* delegate() const { return delegate_; }
    bool closed() const { return closed_; }
    void markOpen() { open_ = true; }
    void markClosed() {
        open_ = false;
        closed_ = true;
    }

private:
    std::weak_ptr<FakeBuds> owner_;
    std::uint8_t id_;
    RfcommChannelDelegate* delegate_;
    bool open_ = false;
    bool closed_ = false;
};

FakeBuds::FakeBuds(Clock& clock, RunLoop& runLoop, std::optional<std::string> name)
    : deviceName(std::move(name)), clock_(clock), runLoop_(runLoop) {
    for (std::string_view text : BudsProtocol::serviceUUIDs) {
        if (auto uuid = parseBluetoothUUID(text)) {
            // The first listed UUID gets its own channel and all the others share the serial port
            // channel.
            services[*uuid] = text == BudsProtocol::serviceUUIDs[0] ? ownServiceChannel : serialPortChannel;
        }
    }
}

FakeBuds::~FakeBuds() = default;

// A lookup before the records are known looks the same as a missing service.
std::optional<SdpServiceRecord> FakeBuds::serviceRecord(const BluetoothUUID& uuid) const {
    if (!recordsKnown) return std::nullopt;
    auto it = services.find(uuid);
    if (it == services.end()) return std::nullopt;
    return SdpServiceRecord{it->second};
}

// Success only means that the query has begun; lookups keep failing until sdpDelay has passed.
BluetoothStatus FakeBuds::performSDPQuery() {
    ++sdpQueries_;
    schedule(sdpDelay, [this] { recordsKnown = true; });
    return bluetoothSuccess;
}

FakeBuds::OpenResult FakeBuds::openRFCOMMChannelAsync(std::uint8_t channelID,
                                                      RfcommChannelDelegate* delegate) {
    activity_.push_back({Activity::Kind::open, clock_.uptime(), channelID, {}});
    // A refused attempt is logged but leaves an existing channel and its stream running.
    if (opening == Opening::refused) return {failureStatus, nullptr};
    // A new channel supersedes an old one the receiver forgot to close.
    if (current_ && !current_->closed()) {
        // The old channel's delegate is not told. If that channel was still opening, its timer
        // finds it closed and does nothing.
        current_->markClosed();
        stopStream();
    }
    auto channel = std::make_shared<Channel>(weak_from_this(), channelID, delegate);
    channels_.push_back(channel);
    current_ = channel;
    // A partial frame left over from the previous channel must not be joined to the first bytes of
    // this one.
    parser_ = BudsFrameParser();
    std::weak_ptr<Channel> weak = channel;
    switch (opening) {
        case Opening::opens:
            schedule(openDelay, [weak] {
                auto ch = weak.lock();
                if (!ch || ch->closed()) return;
                ch->markOpen();
                if (auto* d = ch->delegate()) d->rfcommChannelOpenComplete(*ch, bluetoothSuccess);
            });
            break;
        case Opening::fails:
            schedule(openDelay, [this, weak] {
                auto ch = weak.lock();
                if (!ch || ch->closed()) return;
                ch->markClosed();
                if (auto* d = ch->delegate()) d->rfcommChannelOpenComplete(*ch, failureStatus);
            });
            break;
        // The receiver holds a channel that never completes, until it closes it or opens another.
        case Opening::hangs:
        case Opening::refused: break;
    }
    return {bluetoothSuccess, channel};
}

void FakeBuds::received(Channel& channel, ByteView bytes) {
    activity_.push_back(
        {Activity::Kind::write, clock_.uptime(), channel.channelID(), Bytes(bytes.begin(), bytes.end())});
    if (&channel != current_.get()) return;
    for (const Bytes& frame : parser_.feed(bytes)) {
        // The length check comes first, as bytes 3 and 4 are read next: the message type and the
        // first payload byte.
        if (frame.size() < 8 || frame[3] != BudsProtocol::spatialControl) continue;
        if (frame[4] == BudsProtocol::attach && answersAttach) startStream();
        if (frame[4] == BudsProtocol::detach) stopStream();
    }
}

void FakeBuds::closedByReceiver(Channel& channel) {
    activity_.push_back({Activity::Kind::close, clock_.uptime(), channel.channelID(), {}});
    if (&channel == current_.get()) stopStream();
    auto it =
        std::find_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == &channel; });
    if (it == channels_.end()) return;
    std::weak_ptr<Channel> weak = *it;
    // Posted so that the delegate is not called from inside its own closeChannel call.
    runLoop_.post(lifetime_.guard([weak] {
        auto ch = weak.lock();
        if (!ch) return;
        if (auto* d = ch->delegate()) d->rfcommChannelClosed(*ch);
    }));
}

void FakeBuds::startStream() {
    // A repeated attach keeps the running timer and its sample times.
    if (streaming_) return;
    streaming_ = true;
    // Gives the first sample a starting point, so its rate covers one interval.
    previousAt_ = clock_.uptime();
    previousQ_ = orientationAt(previousAt_);
    streamTimer_ = runLoop_.every(sampleInterval, [this] { sample(); });
}

void FakeBuds::stopStream() {
    streaming_ = false;
    streamTimer_.invalidate();
}

void FakeBuds::sample() {
    double t = clock_.uptime();
    Quaternion q = orientationAt(t);
    double since = previousAt_;
    std::array<double, 3> rate = rotationRate(previousQ_, q, t - since);
    // Updated even during a pause, so that the first frame afterwards has a rate over one interval
    // and not over the whole pause. Taps that fall within the pause are lost.
    previousAt_ = t;
    previousQ_ = q;
    if (t < pausedUntil_) return;
    std::optional<BudsProtocol::Motion> motion;
    if (motionFrames) {
        BudsProtocol::Motion m;
        m.first = rate;
        m.second = {0, 0, 1};
        for (const auto& tap : script.taps) {
            // The interval excludes its start and includes its end, so a tap exactly on a sample
            // time counts once: with samples at 1.00 and 1.04, a tap at 1.04 belongs to the second
            // only.
            if (tap.at > since && tap.at <= t) m.second[0] += tap.jolt;
        }
        motion = m;
    }
    deliver(orientationFrame(q, motion));
}

Quaternion FakeBuds::orientationAt(double uptime) const {
    return script.orientation ? script.orientation(uptime) : Quaternion{};
}

Bytes FakeBuds::orientationFrame(const Quaternion& q, const std::optional<BudsProtocol::Motion>& motion) {
    Bytes payload{BudsProtocol::eventOrientation};
    // The real part goes first here, unlike in Quaternion. A component of 1.0 is sent as 10000.
    for (double v : {q.w, q.x, q.y, q.z}) put<std::int16_t>(payload, v * 10000);
    if (motion) {
        // At this scale int32 reaches just under 32, and just under 64 for the second triple;
        // larger values are clamped by put.
        for (double v : motion->first) put<std::int32_t>(payload, v * 67108864.0);   // 2^26
        for (double v : motion->second) put<std::int32_t>(payload, v * 33554432.0);  // 2^25
        payload.resize(38, 0);                                                       // a 45-byte frame
    } else {
        payload.resize(10, 0);  // a 17-byte frame
    }
    return BudsProtocol::packet(BudsProtocol::spatialData, payload);
}

void FakeBuds::deliver(ByteView bytes) {
    auto channel = current_;  // kept alive through the callback
    // Anything sent while the channel is opening or closed is dropped silently.
    if (!channel || !channel->isOpen()) return;
    if (auto* d = channel->delegate()) d->rfcommChannelData(*channel, bytes);
}

void FakeBuds::sendStatus(std::uint8_t mainSide, std::uint8_t placement) {
    // Frame bytes 9 and 10 are payload bytes 5 and 6.
    Bytes payload(10, 0);
    payload[5] = mainSide;
    payload[6] = placement;
    deliver(BudsProtocol::packet(BudsProtocol::statusMessage, payload));
}

void FakeBuds::sendRaw(ByteView bytes) {
    deliver(bytes);
}

// The channel stays open, and a new attach starts the stream again.
void FakeBuds::goSilent() {
    stopStream();
}

void FakeBuds::pauseStream(double seconds) {
    // Replaces an earlier pause, even with a shorter one. The timer keeps running meanwhile.
    pausedUntil_ = clock_.uptime() + seconds;
}

void FakeBuds::closeLid() {
    auto channel = current_;
    if (!channel || channel->closed()) return;
    // Closed before the callback, so a closeChannel call from within it does nothing more. This
    // end is not logged, as the receiver did not cause it.
    channel->markClosed();
    stopStream();
    if (auto* d = channel->delegate()) d->rfcommChannelClosed(*channel);
}

std::vector<Bytes> FakeBuds::written() const {
    std::vector<Bytes> result;
    for (const auto& a : activity_) {
        if (a.kind == Activity::Kind::write) result.push_back(a.bytes);
    }
    return result;
}

int FakeBuds::openAttempts() const {
    return static_cast<int>(std::count_if(activity_.begin(), activity_.end(),
                                          [](const Activity& a) { return a.kind == Activity::Kind::open; }));
}

bool FakeBuds::channelOpen() const {
    return current_ && current_->isOpen();
}

std::shared_ptr<RfcommChannel> FakeBuds::channel() const {
    return current_;
}

void FakeBuds::schedule(double delay, std::function<void()> fn) {
    // Timers that are no longer valid are removed first, so they do not pile up over many queries
    // and opens.
    std::erase_if(pending_, [](const Timer& t) { return !t.isValid(); });
    pending_.push_back(runLoop_.after(delay, std::move(fn)));
}

}  // namespace orvo::sim
