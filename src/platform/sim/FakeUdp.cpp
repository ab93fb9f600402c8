/*
 * Simulates UDP by calling handlers directly and recording sends in a shared Core, so no socket is
 * involved. makeListener hands out a listener, whose start registers it in the Core. From then on
 * deliver looks up the flow's connection, or creates one and offers it to the listener, and passes
 * the datagram on. The network owns the Core and the Core owns the connections, while listeners
 * and connections refer back to the Core weakly, so there is no ownership cycle and they may
 * outlive the network.
 */
#include "platform/sim/FakeUdp.h"

#include <map>
#include <utility>

namespace orvo::sim {

namespace {

class FakeListener;
class FakeConnection;

}  // namespace

struct FakeUdpNetwork::Core {
    explicit Core(RunLoop& loop) : runLoop(loop) {}

    RunLoop& runLoop;
    Lifetime lifetime;
    std::optional<std::string> hostName = std::string("Orvo 테스트 컴퓨터");
    std::optional<UdpError> nextListenerError;
    std::uint16_t port = 52020;
    bool readyOnStart = true;
    std::size_t listenersMade = 0;
    // Weak, so whoever called makeListener decides how long the listener lives; once it is
    // released, the network counts as not listening.
    std::weak_ptr<FakeListener> listening;
    // Holds a connection from just before it is offered until it is cancelled, so an entry here
    // may not have been started yet.
    std::map<std::string, std::shared_ptr<FakeConnection>> flows;
    std::vector<Sent> sent;
};

namespace {

class FakeConnection : public UdpConnection, public std::enable_shared_from_this<FakeConnection> {
public:
    FakeConnection(std::weak_ptr<FakeUdpNetwork::Core> core, std::string flow)
        : core_(std::move(core)), flow_(std::move(flow)) {}

    void start(Handlers handlers) override {
        // Only the first start counts; later handlers are ignored.
        if (started_) return;
        started_ = true;
        handlers_ = std::move(handlers);
    }

    void send(ByteView datagram) override {
        auto core = core_.lock();
        // Sending needs a living network and an uncancelled connection, but not a started one.
        if (!core || cancelled_) return;
        // The view is copied into owned bytes, because the record outlasts the caller's buffer.
        core->sent.push_back({flow_, Bytes(datagram.begin(), datagram.end())});
    }

    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        // Dropping the handlers releases whatever they captured, which may include this connection
        // itself.
        handlers_ = {};
        if (auto core = core_.lock()) {
            auto it = core->flows.find(flow_);
            // The identity check matters because a new connection may already stand under the same
            // flow name. Erasing can drop the last reference to this object, so nothing may touch
            // members afterwards.
            if (it != core->flows.end() && it->second.get() == this) core->flows.erase(it);
        }
    }

    // The flow's name up to its last colon ("192.168.0.7" of "192.168.0.7:50001"), or the whole
    // name when it has no port.
    std::string remoteAddress() const override {
        const auto colon = flow_.rfind(':');
        return colon == std::string::npos ? flow_ : flow_.substr(0, colon);
    }

    bool live() const { return started_ && !cancelled_; }

    bool deliver(ByteView datagram) {
        if (!live() || !handlers_.onMessage) return false;
        // The handler may cancel this connection, which clears handlers_ and erases the flow.
        // Holding a reference and calling a copy of the handler keeps both alive until the call
        // returns.
        auto keep = shared_from_this();
        auto handler = handlers_.onMessage;
        handler(datagram);
        return true;
    }

    // Only tells the receiver: the connection stays live and keeps its flow until someone cancels
    // it.
    void fail(const UdpError& error) {
        if (!live() || !handlers_.onFailed) return;
        auto keep = shared_from_this();
        auto handler = handlers_.onFailed;
        handler(error);
    }

private:
    std::weak_ptr<FakeUdpNetwork::Core> core_;
    std::string flow_;
    Handlers handlers_;
    bool started_ = false;
    bool cancelled_ = false;
};

class FakeListener : public UdpListener, public std::enable_shared_from_this<FakeListener> {
public:
    explicit FakeListener(std::weak_ptr<FakeUdpNetwork::Core> core) : core_(std::move(core)) {}

    void start(const UdpService& service, Handlers handlers) override {
        auto core = core_.lock();
        if (!core || started_ || cancelled_) return;
        started_ = true;
        service_ = service;
        handlers_ = std::move(handlers);
        // The latest listener to start takes the place of any earlier one.
        core->listening = shared_from_this();
        if (core->readyOnStart) {
            // A weak reference, so the posted task doesn't prolong the listener's life. If the
            // listener is cancelled before that turn, report finds it no longer live and does
            // nothing.
            std::weak_ptr<FakeListener> self = shared_from_this();
            core->runLoop.post(core->lifetime.guard([self] {
                if (auto listener = self.lock()) listener->report(State{StateKind::ready, std::nullopt});
            }));
        }
    }

    std::optional<std::uint16_t> port() const override { return port_; }

    void cancel() override {
        cancelled_ = true;
        handlers_ = {};
        if (auto core = core_.lock()) {
            // A listener that was replaced by a newer one must not unregister its successor.
            if (core->listening.lock().get() == this) core->listening.reset();
        }
    }

    bool live() const { return started_ && !cancelled_; }
    const UdpService& service() const { return service_; }

    void report(const State& state) {
        auto core = core_.lock();
        if (!core || !live()) return;
        // The port is read when ready is reported, not at start: after start, setPort(6000) and
        // then the loop's next turn, port() gives 6000. Other states leave it unchanged.
        if (state.kind == StateKind::ready) port_ = core->port;
        auto keep = shared_from_this();
        if (auto handler = handlers_.onState) handler(state);
    }

    void offer(const std::shared_ptr<FakeConnection>& connection) {
        auto keep = shared_from_this();
        if (auto handler = handlers_.onNewConnection) handler(connection);
    }

private:
    std::weak_ptr<FakeUdpNetwork::Core> core_;
    UdpService service_;
    Handlers handlers_;
    std::optional<std::uint16_t> port_;
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace

FakeUdpNetwork::FakeUdpNetwork(RunLoop& runLoop) : core_(std::make_shared<Core>(runLoop)) {}

FakeUdpNetwork::~FakeUdpNetwork() = default;

std::variant<std::shared_ptr<UdpListener>, UdpError> FakeUdpNetwork::makeListener() {
    // Counted before the error check, so failed attempts are included.
    ++core_->listenersMade;
    // The exchange clears the error as it is taken, so it fails one call only.
    if (auto error = std::exchange(core_->nextListenerError, std::nullopt)) return *error;
    return std::shared_ptr<UdpListener>(std::make_shared<FakeListener>(core_));
}

std::optional<std::string> FakeUdpNetwork::localizedHostName() const {
    return core_->hostName;
}

void FakeUdpNetwork::setLocalizedHostName(std::optional<std::string> name) {
    core_->hostName = std::move(name);
}

void FakeUdpNetwork::failNextListener(UdpError error) {
    core_->nextListenerError = std::move(error);
}

void FakeUdpNetwork::setPort(std::uint16_t port) {
    core_->port = port;
}

void FakeUdpNetwork::setReadyOnStart(bool ready) {
    core_->readyOnStart = ready;
}

void FakeUdpNetwork::reportListenerState(const UdpListener::State& state) {
    if (auto listener = core_->listening.lock()) listener->report(state);
}

bool FakeUdpNetwork::deliver(const std::string& flow, ByteView datagram) {
    auto listener = core_->listening.lock();
    // Without a live listener even flows that already have a connection receive nothing, although
    // cancelling the listener leaves those connections in place.
    if (!listener || !listener->live()) return false;
    std::shared_ptr<FakeConnection> connection;
    if (auto it = core_->flows.find(flow); it != core_->flows.end()) {
        connection = it->second;
    } else {
        connection = std::make_shared<FakeConnection>(core_, flow);
        // Registered before the offer, so that a handler cancelling the connection at once finds
        // its entry to erase.
        core_->flows.emplace(flow, connection);
        listener->offer(connection);
        // The listener's handler has to call start during the offer itself; starting later is too
        // late for this connection.
        if (!connection->live()) {
            // Not taken: the datagram is dropped and the flow forgotten.
            connection->cancel();
            return false;
        }
    }
    return connection->deliver(datagram);
}

void FakeUdpNetwork::failConnection(const std::string& flow, const UdpError& error) {
    auto it = core_->flows.find(flow);
    if (it == core_->flows.end()) return;
    // A copy of the pointer, since the failure handler may cancel the connection and so erase the
    // map entry.
    auto connection = it->second;
    connection->fail(error);
}

const std::vector<FakeUdpNetwork::Sent>& FakeUdpNetwork::sent() const {
    return core_->sent;
}

std::vector<Bytes> FakeUdpNetwork::sentTo(const std::string& flow) const {
    std::vector<Bytes> datagrams;
    for (const Sent& s : core_->sent) {
        if (s.flow == flow) datagrams.push_back(s.datagram);
    }
    return datagrams;
}

void FakeUdpNetwork::clearSent() {
    core_->sent.clear();
}

std::optional<UdpService> FakeUdpNetwork::advertised() const {
    auto listener = core_->listening.lock();
    if (!listener || !listener->live()) return std::nullopt;
    return listener->service();
}

bool FakeUdpNetwork::listening() const {
    auto listener = core_->listening.lock();
    return listener && listener->live();
}

std::size_t FakeUdpNetwork::listenersMade() const {
    return core_->listenersMade;
}

std::size_t FakeUdpNetwork::liveConnections() const {
    return core_->flows.size();
}

bool FakeUdpNetwork::hasConnection(const std::string& flow) const {
    return core_->flows.contains(flow);
}

}  // namespace orvo::sim
