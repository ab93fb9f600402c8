#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/WifiDatagram.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Udp.h"

namespace orvo {

// The fallback route for controllers that cannot use Bluetooth: UDP datagrams on the local
// network, advertised by DNS-SD. Each flow (remote address and port) is a session; a controller
// introduces itself with a hello, is judged by the registry and, once approved, sends input
// packets wrapped with its identifier. Sessions silent for more than 5 seconds are closed.
//
// Datagrams come from anyone on the network, so nothing in one can do more than its own session
// allows: input counts only from an approved session whose hello carried the same identifier,
// approval comes only from the registry, and the session table is bounded. Main thread only.
class WifiReceiver {
public:
    static constexpr std::string_view serviceType = "_orvo._udp";
    // Instance name when the computer has no name of its own.
    static constexpr std::string_view fallbackServiceName = "Mac";

    // Shorter datagrams (less than a hello's or an input's header; formats in WifiDatagram.h)
    // are ignored entirely and do not even keep a session alive.
    static constexpr std::size_t minimumDatagram = WifiDatagram::headerSize;

    static constexpr double sweepInterval = 1.0;
    static constexpr double silenceLimit = 5.0;

    // A controller uses one flow, plus for up to 5 s a stale one when it rebinds its socket; a
    // room holds a handful of controllers. 64 is far above that, yet caps what a flood of fake
    // flows can hold: 64 sessions of at most one datagram's name each (about 4 MiB), and as many
    // waiting registry candidates. When the table is full a new flow takes the place of the
    // stalest flow that never said hello, else of the stalest unapproved one, so junk cannot push
    // out a controller waiting for approval. Approved sessions are never pushed out; a new flow
    // that finds every slot approved is turned away, and the event log says so once until a slot
    // frees up.
    static constexpr std::size_t maxSessions = 64;

    // Kind and sequence of an accepted packet other than a pointer move.
    struct Reliable {
        std::uint8_t kind = 0;
        std::uint8_t sequence = 0;
        bool operator==(const Reliable&) const = default;
    };

    // One flow from one controller address and port.
    struct Session {
        std::shared_ptr<UdpConnection> connection;
        std::optional<std::uint64_t> id;  // from the last hello
        std::string name;                 // from the last hello
        bool approved = false;            // the last verdict was approved
        double lastSeen = 0;              // uptime of the last datagram of 9 bytes or more
        std::optional<Reliable> lastReliable;
    };

    // Identifies a connection object for as long as the receiver lives; never reused, so a late
    // callback of a closed connection finds no session.
    using FlowKey = std::uint64_t;

    // A decoded input packet from an approved controller.
    std::function<void(const InputPacket&)> onPacket;
    // The packet's sequence byte, before onPacket.
    std::function<void(std::uint8_t)> onSequence;
    // The status text, the sessions or their approvals changed.
    std::function<void()> onChange;
    // An approved controller went away or lost its approval.
    std::function<void()> onControllerLost;
    // One line for the event log.
    std::function<void(const std::string&)> onEvent;

    WifiReceiver(DeviceRegistry& registry, UdpNetwork& network, const Clock& clock, RunLoop& runLoop);
    WifiReceiver(const WifiReceiver&) = delete;
    WifiReceiver& operator=(const WifiReceiver&) = delete;
    // Closes the listener and every connection without callbacks.
    ~WifiReceiver();

    // Opens the listener, advertises it and starts the silence sweep; nothing if started.
    void start();
    // Closes everything; nothing if not started. The registry is not told.
    void stop();
    // Sends [A3] + data (the 3-byte receiver-state record) to every approved session.
    void sendState(ByteView data);
    // Closes every session whose identity text is deviceID, without an event line.
    void forget(std::string_view deviceID);

    // One-line state of the link for display, already localised.
    const std::string& statusText() const { return statusText_; }
    // Names of the approved sessions, each once, sorted ascending.
    std::vector<std::string> connectedNames() const;

    bool isStarted() const { return listener_ != nullptr; }
    const std::map<FlowKey, Session>& sessions() const { return sessions_; }

private:
    void listenerStateChanged(const UdpListener::State& state);
    void accept(std::shared_ptr<UdpConnection> connection);
    bool makeRoom();
    void withdrawIfLast(std::uint64_t identifier);
    void receive(FlowKey key, ByteView content);
    void handle(FlowKey key, ByteView datagram);
    void handleInput(FlowKey key, const WifiDatagram::Input& input);
    void handleHello(FlowKey key, const WifiDatagram::Hello& hello);
    void sweepSilentSessions();
    void close(FlowKey key);

    Session* find(FlowKey key);
    void emit(const std::string& text) const;
    UdpService advertisement() const;

    // Handlers given to the platform hold this weakly: once the receiver is gone they do nothing.
    template <typename F>
    auto weakly(F f);

    DeviceRegistry& registry_;
    UdpNetwork& network_;
    const Clock& clock_;
    RunLoop& runLoop_;

    std::string statusText_;
    std::shared_ptr<UdpListener> listener_;
    std::uint64_t listenerGeneration_ = 0;
    std::map<FlowKey, Session> sessions_;
    FlowKey nextFlow_ = 1;
    bool reportedFull_ = false;  // the turned-away line was written since the table last had room
    Timer sweep_;
    std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

}  // namespace orvo
