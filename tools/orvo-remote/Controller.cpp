#include "Controller.h"

#include <algorithm>
#include <utility>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"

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
    const auto message = WifiDatagram::decode(datagram);
    if (!message) return;
    if (const auto* verdict = message->as<WifiDatagram::Verdict>()) {
        if (verdict_ != verdict->verdict) {
            verdict_ = verdict->verdict;
            if (onVerdict) onVerdict(verdict->verdict);
        }
    } else if (const auto* state = message->as<WifiDatagram::State>()) {
        state_ = state->state;
        if (onState) onState(state->state);
    }
}

void Controller::tick(double now) {
    if (!started_ || silent_) return;
    while (!repeated_.empty() && repeated_.front().due <= now) {
        Repeated& front = repeated_.front();
        transmit(front.datagram, now);
        const bool first = !std::exchange(front.sent, true);
        if (--front.left > 0) {
            front.due = now + options_.copySpacing;
            // Moves wait only for the first copy of the packet before them.
            while (first && repeated_.size() > 1 && repeated_[1].move) {
                transmit(repeated_[1].datagram, now);
                repeated_.erase(repeated_.begin() + 1);
            }
        } else {
            repeated_.pop_front();
            // The next packet's first copy follows at once.
            if (!repeated_.empty()) repeated_.front().due = std::min(repeated_.front().due, now);
        }
    }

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
    double due = verdict_ == LinkVerdict::approved ? std::min(lastSent_ + options_.keepAliveInterval,
                                                              lastHello_ + 2 * options_.keepAliveInterval)
                                                   : lastHello_ + options_.helloInterval;
    if (!repeated_.empty()) due = std::min(due, repeated_.front().due);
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
    repeated_.clear();
    if (!silent_ && started_) hello(now);
}

void Controller::sendPacket(const Bytes& packet, bool repeated, double now) {
    ++sequence_;
    if (silent_) return;
    const Bytes datagram = WifiDatagram::input(identity_.id, packet);
    if (!repeated) {
        // Never ahead of a packet that has not gone out yet: a move before its press is lost.
        if (!repeated_.empty() && !repeated_.back().sent) {
            repeated_.push_back({datagram, 1, now + 1e9, false, true});
        } else {
            transmit(datagram, now);
        }
        return;
    }
    if (repeated_.empty()) {
        transmit(datagram, now);
        if (options_.copies > 1) {
            repeated_.push_back({datagram, options_.copies - 1, now + options_.copySpacing, /*sent=*/true});
        }
        return;
    }
    // Behind the copies still going out; the first of these is sent when they are done.
    repeated_.push_back({datagram, std::max(options_.copies, 1), now + 1e9});
}

void Controller::transmit(ByteView datagram, double now) {
    lastSent_ = now;
    if (send_) send_(datagram);
}

void Controller::hello(double now) {
    lastHello_ = now;
    transmit(WifiDatagram::hello(identity_.id, identity_.name), now);
}

}  // namespace orvo::remote
