/*
 * Receives UDP datagrams on one bound socket and sorts them into per-peer connections that answer
 * through that same socket. makeListener() binds the socket inside a Core and hooks its signals;
 * readyRead leads to readPending(), and dispatch() then hands each datagram to its flow's
 * connection or offers a new one to the listener. The listener and its connections share ownership
 * of the Core, which points back at them weakly, so there is no ownership cycle. New flows are
 * accepted once the listener has started, and a connection has to be started inside the offer
 * handler or it is dropped. The rest works out a display name for this machine and address texts
 * for peers.
 */
#include "platform/linux/net/QtUdpNetwork.h"

#include <sys/socket.h>

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSysInfo>
#include <QUdpSocket>
#include <QtDebug>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "platform/linux/net/DnsSdAdvertiser.h"

namespace orvo::desktop {

namespace {

// Core holds weak pointers to both classes, and they call into Core, so Core's longer methods are
// defined after all three.
class Listener;
class Connection;

// A flow is named by the remote address in its IPv6 form (IPv4 peers as mapped addresses) and port.
struct FlowKey {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    // Orders by address, then port, which makes the struct usable as a std::map key: one host
    // sending from ports 5000 and 5001 gives two flows.
    auto operator<=>(const FlowKey&) const = default;
};

FlowKey flowKey(const QHostAddress& address, quint16 port) {
    FlowKey key;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (std::size_t i = 0; i < key.address.size(); ++i) key.address[i] = bytes[static_cast<int>(i)];
    key.port = port;
    return key;
}

// Deleting a socket from inside one of its own signals is not safe: it goes on a later turn.
struct LaterDeleter {
    void operator()(QObject* object) const {
        // deleteLater() needs an event loop to act on it; once the application object is gone, the
        // deletion has to happen at once.
        if (QCoreApplication::instance() != nullptr) {
            object->deleteLater();
        } else {
            delete object;
        }
    }
};

void enlargeReceiveBuffer(QUdpSocket& socket) {
    const int fd = static_cast<int>(socket.socketDescriptor());
    const int wanted = QtUdpNetwork::receiveBufferBytes;
    // SO_RCVBUFFORCE passes the system's ceiling when the process may; otherwise SO_RCVBUF gets
    // as much as the ceiling allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
}

// Linux doubles the size asked for to cover its own bookkeeping and reports the doubled figure, so
// 4194304 granted in full reads back as 8388608. Zero means the query failed.
std::size_t grantedReceiveBuffer(const QUdpSocket& socket) {
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &granted, &length) !=
        0) {
        return 0;
    }
    return static_cast<std::size_t>(granted);
}

// The socket and its table of flows, shared by the listener and every connection it offered, so
// that offered connections keep working after the listener is cancelled. The socket closes when
// the last of them is gone.
class Core : public std::enable_shared_from_this<Core> {
public:
    std::unique_ptr<QUdpSocket, LaterDeleter> socket;
    bool dualStack = false;
    std::weak_ptr<Listener> listener;
    std::map<FlowKey, std::weak_ptr<Connection>> flows;
    // Larger than the biggest UDP payload (65507 bytes over IPv4), so no datagram is cut short.
    // The buffer is reused for each read: the view a handler receives is valid during that call,
    // and bytes needed later must be copied.
    std::vector<char> buffer = std::vector<char>(65536);

    void readPending();
    void socketFailed(const QString& description);
    // Removes the entry if it is dead or belongs to the caller. From a destructor the weak pointer
    // has already expired, so lock() yields null and the entry goes; an entry that now names
    // another living connection under the same key stays.
    void forget(const FlowKey& key, const Connection* connection) {
        auto it = flows.find(key);
        if (it == flows.end()) return;
        auto current = it->second.lock();
        if (!current || current.get() == connection) flows.erase(it);
    }

private:
    void dispatch(const QHostAddress& from, quint16 port, ByteView datagram);
};

class Connection : public UdpConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Core> core, FlowKey key, QHostAddress address, quint16 port)
        : core_(std::move(core)), key_(key), address_(std::move(address)), port_(port) {}

    ~Connection() override {
        if (core_) core_->forget(key_, this);
    }

    // The first call wins, and a cancelled connection cannot be revived. dispatch() checks live()
    // right after the offer, so calling this later than the onNewConnection handler is too late.
    void start(Handlers handlers) override {
        if (started_ || cancelled_) return;
        started_ = true;
        handlers_ = std::move(handlers);
    }

    // The datagram leaves from the listener's port, which is the address the peer wrote to. The
    // result is not returned; a send error shows up through the socket's error signal.
    void send(ByteView datagram) override {
        if (cancelled_ || !core_ || !core_->socket) return;
        core_->socket->writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                                     static_cast<qint64>(datagram.size()), address_, port_);
    }

    // The flag is set before anything is released, so a second call returns at once. The exchanged
    // local pointer keeps the Core alive while forget() edits its table; if this was the last
    // owner, the Core and its socket go afterwards. The peer's next datagram then counts as a new
    // flow.
    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        handlers_ = {};
        if (auto core = std::exchange(core_, nullptr)) core->forget(key_, this);
    }

    std::string remoteAddress() const override { return peerHost(address_); }

    bool live() const { return started_ && !cancelled_; }

    // The handler may cancel this connection or drop the last reference to it. The extra reference
    // and the copied function keep both the object and the running closure alive until the call
    // returns.
    void deliver(ByteView datagram) {
        if (!live() || !handlers_.onMessage) return;
        auto keep = shared_from_this();
        auto handler = handlers_.onMessage;
        handler(datagram);
    }

    // The connection is fully shut down before the handler runs, so onFailed is called at most
    // once and a cancel() from inside it does nothing.
    void fail(const UdpError& error) {
        if (!live()) return;
        auto keep = shared_from_this();
        auto handler = std::move(handlers_.onFailed);
        // No datagrams come after a failure.
        cancelled_ = true;
        handlers_ = {};
        if (auto core = std::exchange(core_, nullptr)) core->forget(key_, this);
        if (handler) handler(error);
    }

private:
    std::shared_ptr<Core> core_;
    FlowKey key_;
    QHostAddress address_;
    quint16 port_;
    Handlers handlers_;
    bool started_ = false;
    bool cancelled_ = false;
};

class Listener : public QtUdpListener, public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<Core> core, SystemLog* notices) : core_(std::move(core)), notices_(notices) {}

    ~Listener() override { withdraw(); }

    // Must be called on an object owned by a shared_ptr, as weak_from_this() has nothing to give
    // otherwise. Until this registers the listener with the Core, dispatch() finds no owner and
    // drops datagrams from unknown peers.
    void start(const UdpService& service, Handlers handlers) override {
        if (started_ || cancelled_) return;
        started_ = true;
        handlers_ = std::move(handlers);
        core_->listener = weak_from_this();

        advertiser_ =
            std::make_unique<DnsSdAdvertiser>(service.name, service.type, core_->socket->localPort(),
                                              /*ipv4Only=*/!core_->dualStack);
        // The closure captures the log pointer and not the listener, so the log has to outlive the
        // advertisement.
        advertiser_->onNotice = [notices = notices_](const std::string& message) {
            if (notices != nullptr) {
                notices->write(message);
            } else {
                qWarning().noquote() << QString::fromStdString(message);
            }
        };
        advertiser_->start();

        // The socket is already bound; the state is reported on the next turn, like every handler.
        std::weak_ptr<Listener> self = weak_from_this();
        // With the socket as context, Qt discards the queued call if the socket is destroyed
        // first. The weak pointer covers a listener that goes away while connections still hold
        // the socket.
        QMetaObject::invokeMethod(
            core_->socket.get(),
            [self] {
                if (auto listener = self.lock()) listener->report(State{StateKind::ready, std::nullopt});
            },
            Qt::QueuedConnection);
    }

    std::optional<std::uint16_t> port() const override {
        if (!core_ || !core_->socket) return std::nullopt;
        return core_->socket->localPort();
    }

    // Ends the advertisement and the intake of new peers. Connections already taken own their
    // share of the Core and carry on; port() has no value from here on.
    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        handlers_ = {};
        withdraw();
    }

    bool dualStack() const override { return core_ && core_->dualStack; }
    std::size_t receiveBufferSize() const override {
        return core_ && core_->socket ? grantedReceiveBuffer(*core_->socket) : 0;
    }
    const DnsSdAdvertiser* advertiser() const override { return advertiser_.get(); }

    bool offering() const { return started_ && !cancelled_; }

    // As in Connection::deliver(), the handler may cancel or release this object, hence the extra
    // reference and the copy.
    void report(const State& state) {
        if (!offering() || !handlers_.onState) return;
        auto keep = shared_from_this();
        auto handler = handlers_.onState;
        handler(state);
    }

    void offer(const std::shared_ptr<Connection>& connection) {
        if (!offering() || !handlers_.onNewConnection) return;
        auto keep = shared_from_this();
        auto handler = handlers_.onNewConnection;
        handler(connection);
    }

private:
    // The advertisement goes before the socket is released, so the port is not announced after
    // this listener let go of it. When the destructor calls this, the weak pointer has already
    // expired and lock() cannot match this object; the expired() test covers that case.
    void withdraw() {
        advertiser_.reset();
        if (core_) {
            if (core_->listener.lock().get() == this || core_->listener.expired()) core_->listener.reset();
            core_.reset();
        }
    }

    std::shared_ptr<Core> core_;
    SystemLog* notices_;
    Handlers handlers_;
    std::unique_ptr<DnsSdAdvertiser> advertiser_;
    bool started_ = false;
    bool cancelled_ = false;
};

void Core::readPending() {
    // A handler may let go of the listener and every connection; the table lives until we return.
    auto keep = shared_from_this();
    // Drains the socket, because Qt does not signal again for datagrams left unread. An empty
    // datagram is valid and is dispatched with size 0; a negative size alone means the read
    // failed.
    while (socket && socket->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        const qint64 size =
            socket->readDatagram(buffer.data(), static_cast<qint64>(buffer.size()), &from, &port);
        if (size < 0) break;
        dispatch(
            from, port,
            ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(size)));
    }
}

void Core::dispatch(const QHostAddress& from, quint16 port, ByteView datagram) {
    const FlowKey key = flowKey(from, port);
    // Known flows come first and do not consult the listener, which is why they go on after it is
    // cancelled.
    if (auto it = flows.find(key); it != flows.end()) {
        if (auto connection = it->second.lock()) {
            connection->deliver(datagram);
            return;
        }
        flows.erase(it);
    }
    auto owner = listener.lock();
    if (!owner || !owner->offering()) return;  // nobody takes new flows any more
    auto connection = std::make_shared<Connection>(shared_from_this(), key, from, port);
    // Registered before the offer, so a cancel() inside the handler finds the entry to remove. The
    // map's pointer is weak: if the handler starts the connection but keeps no reference, it is
    // destroyed when this method returns and its destructor clears the entry.
    flows[key] = connection;
    owner->offer(connection);
    if (!connection->live()) {
        // Not taken: the datagram is dropped and the flow forgotten.
        connection->cancel();
        return;
    }
    // The datagram that opened the flow is delivered too, through the handlers set during the
    // offer.
    connection->deliver(datagram);
}

void Core::socketFailed(const QString& description) {
    auto keep = shared_from_this();
    const UdpError error{description.toStdString()};
    // fail() erases the connection's entry from flows, which would break a loop running over that
    // map. Strong references are collected first, and they also keep each connection alive until
    // its turn.
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto& [key, weak] : flows) {
        if (auto connection = weak.lock()) live.push_back(connection);
    }
    for (const auto& connection : live) connection->fail(error);
    if (auto owner = listener.lock())
        owner->report(UdpListener::State{UdpListener::StateKind::failed, error});
}

// One socket serves all peers, so an error tied to a single datagram or destination must not end
// the other flows. Errors not listed here count as the socket's own failure.
bool transient(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::TemporaryError:
        case QAbstractSocket::DatagramTooLargeError:
        case QAbstractSocket::ConnectionRefusedError:  // an ICMP answer to something we sent
        case QAbstractSocket::NetworkError:            // a send that found no route
        case QAbstractSocket::HostNotFoundError: return true;
        default: return false;
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> prettyHostName(const std::string& machineInfo) {
    std::size_t lineStart = 0;
    // The bound is inclusive and lineStart ends up one past the size. For "A=1\nB=2" (7
    // characters) it takes the values 0, 4 and 8, so a last line without a newline is still read.
    while (lineStart <= machineInfo.size()) {
        std::size_t lineEnd = machineInfo.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = machineInfo.size();
        const std::string line = trimmed(machineInfo.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;
        static constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
        if (!line.starts_with(prefix)) continue;
        // Shell-style: quotes group, a backslash escapes the next character outside single quotes.
        std::string value;
        char quote = 0;
        // For example 'Living'" \"Room\"" gives Living "Room": the single quotes close after
        // Living, then the double quotes keep the space and each backslash yields a literal quote.
        // An unclosed quote runs to the end of the line, and a lone backslash at the very end is
        // kept.
        for (std::size_t i = prefix.size(); i < line.size(); ++i) {
            const char c = line[i];
            if (quote == '\'') {
                if (c == '\'') {
                    quote = 0;
                } else {
                    value += c;
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (quote == '"') {
                if (c == '"') {
                    quote = 0;
                } else {
                    value += c;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else {
                value += c;
            }
        }
        return value;
    }
    return std::nullopt;
}

QtUdpNetwork::QtUdpNetwork(SystemLog* notices) : notices_(notices) {}

QtUdpNetwork::~QtUdpNetwork() = default;

std::variant<std::shared_ptr<UdpListener>, UdpError> QtUdpNetwork::makeListener() {
    auto core = std::make_shared<Core>();
    core->socket.reset(new QUdpSocket);
    // QHostAddress::Any is dual-stack where the machine has IPv6 (IPv4 peers then arrive as
    // mapped addresses) and plain IPv4 where it has not.
    if (!core->socket->bind(QHostAddress::Any, 0)) {
        return UdpError{core->socket->errorString().toStdString()};
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // The family the kernel reports shows which kind of socket the bind produced. If the query
    // fails, dualStack stays false and the service is advertised for IPv4 alone.
    if (getsockname(static_cast<int>(core->socket->socketDescriptor()), reinterpret_cast<sockaddr*>(&local),
                    &localLength) == 0) {
        core->dualStack = local.ss_family == AF_INET6;
    }
    enlargeReceiveBuffer(*core->socket);

    std::weak_ptr<Core> weak = core;
    // The Core owns the socket, so a strong capture would keep both alive for good. The socket may
    // also outlive the Core by a turn through LaterDeleter, and a signal arriving then finds
    // nothing to lock.
    QObject::connect(core->socket.get(), &QUdpSocket::readyRead, core->socket.get(), [weak] {
        if (auto c = weak.lock()) c->readPending();
    });
    QObject::connect(core->socket.get(), &QAbstractSocket::errorOccurred, core->socket.get(),
                     [weak](QAbstractSocket::SocketError error) {
                         auto c = weak.lock();
                         if (!c || !c->socket || transient(error)) return;
                         c->socketFailed(c->socket->errorString());
                     });
    // After the return the listener is the sole owner of the Core, so dropping it before a
    // connection is taken closes the socket.
    return std::shared_ptr<UdpListener>(std::make_shared<Listener>(core, notices_));
}

std::optional<std::string> QtUdpNetwork::localizedHostName() const {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        // A name that is empty or just spaces counts as unset and falls through to the system host
        // name.
        if (auto pretty = prettyHostName(file.readAll().toStdString()); pretty && !trimmed(*pretty).empty()) {
            return trimmed(*pretty);
        }
    }
    std::string host = QSysInfo::machineHostName().toStdString();
    // "den.example.org" becomes "den". A leading dot is left alone, since cutting there would
    // leave nothing.
    if (auto dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
    if (host.empty()) return std::nullopt;
    return host;
}

std::string peerHost(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) return QHostAddress(ipv4).toString().toStdString();
    QHostAddress bare = address;
    // Works on a copy, since the scope is cleared: fe80::1%wlan0 becomes fe80::1.
    bare.setScopeId({});
    return bare.toString().toStdString();
}

}  // namespace orvo::desktop
