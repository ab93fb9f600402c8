#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Udp.h"

namespace orvo::sim {

// UDP on a simulated network. A test delivers datagrams from fake remote flows, named by text
// such as "192.168.0.7:50001" (its remote address is the part before the last colon), and reads what was sent
// back and what is advertised. Like a real listener, the fake offers one connection per flow and offers a new
// one once a flow's connection is cancelled. A started listener reports ready on the next turn of the run
// loop unless told otherwise.
class FakeUdpNetwork : public UdpNetwork {
public:
    struct Sent {
        std::string flow;
        Bytes datagram;
        bool operator==(const Sent&) const = default;
    };

    explicit FakeUdpNetwork(RunLoop& runLoop);
    FakeUdpNetwork(const FakeUdpNetwork&) = delete;
    FakeUdpNetwork& operator=(const FakeUdpNetwork&) = delete;
    ~FakeUdpNetwork() override;

    std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() override;
    std::optional<std::string> localizedHostName() const override;

    // --- Scripting ---

    void setLocalizedHostName(std::optional<std::string> name);
    // The next makeListener fails with this error.
    void failNextListener(UdpError error);
    // The port a listener reports once ready (52020 unless set).
    void setPort(std::uint16_t port);
    // Whether a started listener reports ready by itself on the next turn (true unless set).
    void setReadyOnStart(bool ready);
    // Reports a state to the listening listener now; ready makes its port known.
    void reportListenerState(const UdpListener::State& state);

    // Delivers one datagram from a flow now, offering a new connection first when the flow has
    // none. True when a started connection received it; false when nobody listens or the new
    // connection was not started.
    bool deliver(const std::string& flow, ByteView datagram);
    // The flow's connection fails now (reception error or failure).
    void failConnection(const std::string& flow, const UdpError& error);

    // --- Records ---

    // Datagrams sent on connections that were not cancelled, oldest first.
    const std::vector<Sent>& sent() const;
    std::vector<Bytes> sentTo(const std::string& flow) const;
    void clearSent();

    // The service of the listener that listens now (started, not cancelled); none otherwise.
    std::optional<UdpService> advertised() const;
    bool listening() const;
    std::size_t listenersMade() const;
    // Flows whose connection is offered and not cancelled.
    std::size_t liveConnections() const;
    bool hasConnection(const std::string& flow) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace orvo::sim
