#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/WifiDatagram.h"
#include "platform/BrowserControllers.h"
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
// Datagrams come from anyone on the network, and the identifier travels in clear, so nothing in
// one can do more than its own session allows:
// - input counts only from an approved session whose hello carried the same identifier, and
//   approval comes only from the registry;
// - one live flow per approved identifier: while a flow approved under an identifier is heard
//   within silenceLimit, a hello with that identifier from any other flow is answered `denied`
//   (refused, the one verdict that neither asks the user to pair nor claims the flow is listed),
//   is not shown to the registry (it neither renames the device nor waits as a candidate), and
//   its input is ignored; the event log says so once per flow. A controller whose port changed
//   keeps saying hello and takes over once its old flow has been silent for silenceLimit;
// - the session table is bounded, and no single host can fill it (see maxFlowsPerAddress);
// - state datagrams to a flow are coalesced to one per stateInterval.
// Main thread only.
//
// A flow cannot be shown to receive at its address: nothing the receiver sends comes back in
// anything a controller sends (the verdict and state carry nothing a sender off the path could
// not guess), so a spoofed source is indistinguishable from a real one. What a spoofed flow can
// draw is bounded instead: one verdict per hello, smaller than the hello; state only to approved
// flows, one per identifier, at most maxFlowsPerAddress per host, each coalesced.
//
// Browsers running the receiver's controller page come in through a second listener, one
// WebSocket per session, under exactly the same rules but in a table of their own, so a flood
// on one route never pushes out a session of the other; only the event lines name the browser.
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
    // room holds a handful of controllers. 64 UDP sessions (and 16 browser sessions) are far
    // above that, yet cap what a flood of fake flows can hold, and as many waiting registry
    // candidates. One host holds at most maxFlowsPerAddress sessions of each table. A new flow
    // that finds its host's share or the table full takes the place of an unapproved session:
    // from its own host when that host is at its share, else from the host holding the most;
    // there a flow that never said hello goes first, then the stalest. So a flood from one host
    // only ever pushes out its own flows, and a controller waiting for approval on another host,
    // or a second approved controller, is still answered. Approved sessions are never pushed
    // out (and an approved identifier holds only one, see above); a new flow that finds no
    // unapproved session to replace is turned away, and the event log says so once until there
    // is room again.
    static constexpr std::size_t maxSessions = 64;
    static constexpr std::size_t maxBrowserSessions = 16;
    static constexpr std::size_t maxFlowsPerAddress = 4;

    // A flow gets at most one state datagram in this time; later ones wait and only the newest
    // is sent. A newly approved flow gets the state at once.
    static constexpr double stateInterval = 0.25;

    // The page is tried again this long after it could not start or its listener failed.
    static constexpr double browserRetryInterval = 10.0;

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
        bool browser = false;               // came through the browser controllers' listener
        std::string address;                // the remote host, without the port
        bool refused = false;               // a hello carried an identifier live on another flow
        std::optional<double> lastStateAt;  // uptime of the last state datagram sent to it
        bool stateDue = false;              // a state datagram waits for stateInterval to pass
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

    // `browsers`, when given, is started and stopped with the link.
    WifiReceiver(DeviceRegistry& registry, UdpNetwork& network, const Clock& clock, RunLoop& runLoop,
                 BrowserControllers* browsers = nullptr);
    WifiReceiver(const WifiReceiver&) = delete;
    WifiReceiver& operator=(const WifiReceiver&) = delete;
    // Closes the listener and every connection without callbacks.
    ~WifiReceiver();

    // Opens the listener, advertises it and starts the silence sweep; nothing if the listener
    // runs. The browser page starts with it, also when no UDP port can be had.
    void start();
    // Closes everything; nothing if not started. The registry is not told.
    void stop();
    // Sends [A3] + data (the 3-byte receiver-state record) to every approved session; to one that
    // had a state datagram less than stateInterval ago, the newest data once that time is up.
    void sendState(ByteView data);
    // Closes every session whose identity text is deviceID, without an event line, and tells the
    // browser controllers.
    void forget(std::string_view deviceID);
    // Closes the browsers that are not approved: the pairing screen closed, so none of them can
    // be approved now, and a page left open must not hold a socket.
    void closeWaitingBrowsers();

    // One-line state of the link for display, already localised.
    const std::string& statusText() const { return statusText_; }
    // Names of the approved sessions, each once, sorted ascending.
    std::vector<std::string> connectedNames() const;

    // The UDP listener or the page runs.
    bool isStarted() const { return listener_ != nullptr || browserListener_ != nullptr; }
    const std::map<FlowKey, Session>& sessions() const { return sessions_; }

private:
    void listenerStateChanged(const UdpListener::State& state);
    void startBrowsers();
    void retryBrowsers();
    void browserStateChanged(const UdpListener::State& state);
    void accept(std::shared_ptr<UdpConnection> connection, bool browser);
    bool makeRoom(const std::string& address, bool browser);
    void reportFull(const std::string& address, bool browser, bool addressFull);
    std::optional<FlowKey> liveHolder(std::uint64_t identifier, FlowKey except) const;
    void refuse(FlowKey key, FlowKey holder);
    void flushState();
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
    BrowserControllers* browsers_;
    std::shared_ptr<UdpListener> listener_;
    std::shared_ptr<UdpListener> browserListener_;
    std::uint64_t listenerGeneration_ = 0;
    std::uint64_t browserGeneration_ = 0;
    bool wanted_ = false;  // started and not stopped, whether or not a listener could be had
    Timer browserRetry_;
    std::map<FlowKey, Session> sessions_;
    FlowKey nextFlow_ = 1;
    // Where a turned-away line was written since there was last room: "udp"/"browser" for a full
    // table, else the host.
    std::set<std::string> reportedFull_;
    // Per approved identifier, when a refused flow was last logged: a flood of fresh flows with
    // one identifier writes one line per silenceLimit, not one per flow.
    std::map<std::uint64_t, double> lastRefusalLine_;
    Bytes latestState_;
    Timer stateTimer_;
    Timer sweep_;
    std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

}  // namespace orvo
