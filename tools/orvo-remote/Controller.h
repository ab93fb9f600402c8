#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"

namespace orvo::remote {

// The controller's protocol over Wi-Fi, without I/O or a clock of its own: the caller hands in
// the time (seconds on a monotonic clock), the datagrams that arrive, and sends what it is given.
//
// Hello every second until approved (so approval, or the pairing window opening, is noticed
// soon), then a hello as keep-alive whenever nothing else went out for a while, which also
// re-asks for the verdict. Every packet gets the next sequence number; every
// packet but a pointer move is sent several times with the same sequence, so the receiver can
// drop the repetitions and one lost datagram loses nothing. The receiver remembers only the last
// such packet, so all copies of one go out before the next one's first: interleaved copies of
// two keys would press each of them twice.
class Controller {
public:
    struct Options {
        double helloInterval = 1.0;      // until approved
        double keepAliveInterval = 2.0;  // the receiver closes a flow after 5 s of silence
        int copies = 3;                  // of each packet that is not a pointer move
        double copySpacing = 0.03;       // seconds between the copies
    };

    Controller(ControllerIdentity identity, std::function<void(ByteView)> send);
    Controller(ControllerIdentity identity, std::function<void(ByteView)> send, Options options);

    // Every verdict that differs from the last one (the first one included).
    std::function<void(LinkVerdict verdict)> onVerdict;
    // Every receiver state that arrives.
    std::function<void(const ReceiverState& state)> onState;

    const ControllerIdentity& identity() const { return identity_; }
    std::optional<LinkVerdict> verdict() const { return verdict_; }
    std::optional<ReceiverState> state() const { return state_; }

    // Sends the first hello.
    void start(double now);
    void receive(ByteView datagram, double now);
    // Sends what is due: copies, hellos.
    void tick(double now);
    // When tick() next has something to do.
    double nextDue() const;

    void key(SlideKey key, double now);
    void setting(const RemoteSetting& setting, double now);
    void pointerDown(double yaw, double pitch, double now);
    void pointerMove(double yaw, double pitch, double now);
    void pointerUp(double now);

    // While silent nothing at all is sent, not even keep-alives: the receiver's silence limit can
    // be tried. Leaving silence sends a hello.
    void setSilent(bool silent, double now);
    bool silent() const { return silent_; }

    // The sequence number the next packet gets.
    std::uint8_t nextSequence() const { return sequence_; }

private:
    // A packet sent several times: `left` more copies, the next one at `due`.
    struct Repeated {
        Bytes datagram;
        int left;
        double due;
        bool sent = false;  // its first copy went out
        bool move = false;  // a pointer move waiting for the packet before it
    };

    void sendPacket(const Bytes& packet, bool repeated, double now);
    void transmit(ByteView datagram, double now);
    void hello(double now);

    ControllerIdentity identity_;
    std::function<void(ByteView)> send_;
    Options options_;
    std::optional<LinkVerdict> verdict_;
    std::optional<ReceiverState> state_;
    std::uint8_t sequence_ = 0;
    std::deque<Repeated> repeated_;
    double lastSent_ = -1e9;
    double lastHello_ = -1e9;
    bool started_ = false;
    bool silent_ = false;
};

}  // namespace orvo::remote
