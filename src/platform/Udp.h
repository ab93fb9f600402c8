#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "OrvoCore/Bytes.h"

namespace orvo {

// UDP on the local network: a listener on a port the system chooses, advertised by DNS service
// discovery, that hands out one connection per remote address and port (a flow). A backend can
// serve all of it from one datagram socket, keeping a table of flows.
//
// Everything runs on the run loop's thread. Handlers are called on later turns of the loop, never
// inside a call of the receiving side. The platform keeps a listener or connection alive while one
// of its handlers runs, so a handler may cancel it and let go of it.

// What went wrong, as the platform words it for the user.
struct UdpError {
    std::string localizedDescription;
    bool operator==(const UdpError&) const = default;
};

// The DNS-SD record a listener is advertised under: an instance name and a service type such as
// "_orvo._udp", in the default domain, with no TXT record. The port is the listener's own.
struct UdpService {
    std::string name;
    std::string type;
    bool operator==(const UdpService&) const = default;
};

// One flow: the datagrams exchanged with one remote address and port.
class UdpConnection {
public:
    struct Handlers {
        // One whole datagram, as it arrived (possibly empty).
        std::function<void(ByteView content)> onMessage;
        // Reception or the connection failed, or the platform ended the flow; no more datagrams
        // come. Not called after cancel().
        std::function<void(const UdpError& error)> onFailed;
    };

    virtual ~UdpConnection() = default;

    // Starts delivering this flow's datagrams, in arrival order, beginning with the one that made
    // the listener offer the connection. Call once.
    virtual void start(Handlers handlers) = 0;
    // Sends one datagram to the remote side. Fire and forget: errors are not reported.
    virtual void send(ByteView datagram) = 0;
    // The remote host as text, without the port ("192.168.0.7", "fe80::1"): every flow from one
    // host has the same text, so limits can be kept per host. An IPv4 peer on a dual-stack socket
    // is named by its IPv4 address.
    virtual std::string remoteAddress() const = 0;
    // Ends the flow: no handler of it is called afterwards. A later datagram from the same address
    // and port makes the listener offer a new connection.
    virtual void cancel() = 0;
};

class UdpListener {
public:
    // States the logic acts on; a backend reports nothing for the others.
    enum class StateKind : std::uint8_t {
        waiting,  // cannot receive for now (for example no network); may still become ready
        failed,   // will never receive; only a new listener can
        ready,    // receiving, and advertised
    };
    struct State {
        StateKind kind = StateKind::ready;
        std::optional<UdpError> error;  // for waiting and failed
        bool operator==(const State&) const = default;
    };

    struct Handlers {
        std::function<void(const State& state)> onState;
        // A datagram arrived from an address and port with no live connection. A connection the
        // handler does not start is dropped with that datagram.
        std::function<void(std::shared_ptr<UdpConnection> connection)> onNewConnection;
    };

    virtual ~UdpListener() = default;

    // Starts listening and advertises the listener under `service`. Call once.
    virtual void start(const UdpService& service, Handlers handlers) = 0;
    // The port the system chose; none before it is known.
    virtual std::optional<std::uint16_t> port() const = 0;
    // Stops listening and withdraws the advertisement. Connections already offered stay as they
    // are; their owner cancels them. No handler of the listener is called afterwards.
    virtual void cancel() = 0;
};

class UdpNetwork {
public:
    virtual ~UdpNetwork() = default;

    // A new listener for UDP on a port the system chooses, not started yet; or why there is none.
    virtual std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() = 0;
    // The computer's name as the user sees it, for advertisements; none when it has none.
    virtual std::optional<std::string> localizedHostName() const = 0;
};

}  // namespace orvo
