#include "Controller.h"

#include <algorithm>
#include <utility>

#include "OrvoCore/PacketEncoder.h"
#include "WifiDatagrams.h"

namespace orvo::remote {

Controller::Controller(ControllerIdentity identity, std::function<void(ByteView)> send)
    : Controller(std::move(identity), std::move(send), Options{}) {}

Controller::Controller(ControllerIdentity identity, std::function<void(ByteView)> send, Options options)
    : identity_(std::move(identity)), send_(std::move(send)), options_(options) {}

void Controller::start(double now) {
    started_ = true;
    hello(now);
}

void Controller::receive(ByteView datagram, double) {
    const auto message = decodeReceiverDatagram(datagram);
    if (!message) return;
    if (const auto* verdict = std::get_if<LinkVerdict>(&*message)) {
        if (verdict_ != *verdict) {
            verdict_ = *verdict;
            if (onVerdict) onVerdict(*verdict);
        }
    } else if (const auto* state = std::get_if<ReceiverState>(&*message)) {
        state_ = *state;
        if (onState) onState(*state);
    }
}

void Controller::tick(double now) {
    if (!started_ || silent_) return;
    // Copies in the order they fall due.
    std::stable_sort(copies_.begin(), copies_.end(),
                     [](const Copy& a, const Copy& b) { return a.due < b.due; });
    std::size_t sent = 0;
    while (sent < copies_.size() && copies_[sent].due <= now) {
        transmit(copies_[sent].datagram, now);
        ++sent;
    }
    copies_.erase(copies_.begin(), copies_.begin() + static_cast<std::ptrdiff_t>(sent));

    if (verdict_ != LinkVerdict::approved && now - lastHello_ >= options_.helloInterval) {
        // Until approved the hello is the question: is there an answer yet?
        hello(now);
    } else if (now - lastSent_ >= options_.keepAliveInterval ||
               now - lastHello_ >= 2 * options_.keepAliveInterval) {
        // Input keeps the flow alive too, but only a hello brings news of the verdict.
        hello(now);
    }
}

double Controller::nextDue() const {
    if (!started_ || silent_) return 1e18;
    double due = verdict_ ? std::min(lastSent_ + options_.keepAliveInterval,
                                     lastHello_ + 2 * options_.keepAliveInterval)
                          : lastHello_ + options_.helloInterval;
    for (const Copy& copy : copies_) due = std::min(due, copy.due);
    return due;
}

void Controller::key(SlideKey key, double now) {
    sendPacket(PacketEncoder::key(sequence_, key), /*repeated=*/true, now);
}

void Controller::setting(const RemoteSetting& setting, double now) {
    sendPacket(PacketEncoder::setting(sequence_, setting), /*repeated=*/true, now);
}

void Controller::pointerDown(double yaw, double pitch, double now) {
    sendPacket(PacketEncoder::pointerDown(sequence_, yaw, pitch), /*repeated=*/true, now);
}

void Controller::pointerMove(double yaw, double pitch, double now) {
    sendPacket(PacketEncoder::pointerMove(sequence_, yaw, pitch), /*repeated=*/false, now);
}

void Controller::pointerUp(double now) {
    sendPacket(PacketEncoder::pointerUp(sequence_), /*repeated=*/true, now);
}

void Controller::setSilent(bool silent, double now) {
    if (silent_ == silent) return;
    silent_ = silent;
    copies_.clear();
    if (!silent_ && started_) hello(now);
}

void Controller::sendPacket(const Bytes& packet, bool repeated, double now) {
    ++sequence_;
    if (silent_) return;
    const Bytes datagram = inputDatagram(identity_.id, packet);
    transmit(datagram, now);
    if (!repeated) return;
    for (int copy = 1; copy < options_.copies; ++copy)
        copies_.push_back({now + copy * options_.copySpacing, datagram});
}

void Controller::transmit(ByteView datagram, double now) {
    lastSent_ = now;
    if (send_) send_(datagram);
}

void Controller::hello(double now) {
    lastHello_ = now;
    transmit(helloDatagram(identity_), now);
}

}  // namespace orvo::remote
