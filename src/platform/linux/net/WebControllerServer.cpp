/*
 * Serves the controller page over TLS and turns its WebSocket upgrades into connections for the
 * link. A WebListener takes accepted descriptors, encrypts them and peeks at the request, then
 * either sends one HTTP answer or hands the socket to a QWebSocketServer; finished upgrades come
 * back as WebConnection objects through onNewConnection. The server, its listeners and their
 * connections jointly own one Shared block, so it lasts as long as the last of them. The socket
 * limits rest on counters that follow the lifetime of each socket. Nothing is bound before the
 * listener's start(), and the page has no address until readiness is reported on a later turn of
 * the event loop.
 */
#include "platform/linux/net/WebControllerServer.h"

#include "platform/linux/net/QtUdpNetwork.h"

#include <unistd.h>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/net/BrowserCredentials.h"
#include "platform/linux/net/PageRequest.h"
#include "platform/linux/net/TlsIdentity.h"

// Outside any namespace, as Q_INIT_RESOURCE requires.
static void initBrowserControllerPage() {
    // Resources linked in from a static library may not register themselves; without this call
    // QFile could then find none of the page's files.
    Q_INIT_RESOURCE(browser_controller);
}

namespace orvo::desktop {

struct WebControllerServer::Shared {
    Options options;
    // Not owned. Null means problems are not logged, so each use checks it first.
    SystemLog* notices = nullptr;
    // Empty until a listener has loaded or made an identity. It stays after that listener is
    // cancelled, and a failed later attempt leaves it as it was.
    std::optional<std::string> fingerprint;
    // The port of the listener that is ready now; the page has no address otherwise.
    std::optional<std::uint16_t> readyPort;
    // Id of the listener that published readyPort, 0 for none; ids start at 1, so 0 matches no
    // listener. A cancelled listener clears the port only while this is its own id, so cancelling
    // an old one after a new one became ready leaves the new address standing.
    std::uint64_t readyListener = 0;
    std::uint64_t nextListener = 1;
    // The addresses the certificate names, which the page is offered on.
    std::vector<std::string> offered;
    std::unique_ptr<BrowserCredentials> credentials;
    std::function<void()> changed;  // the server's onChange, while the server lives
};

namespace {

// The type byte comes first and a verdict's code second, so the denial sent from here is the two
// bytes A2 03 and an approval starts with A2 01.
constexpr std::uint8_t helloType = 0xA1;
constexpr std::uint8_t verdictType = 0xA2;
constexpr std::uint8_t approvedVerdict = 1;
constexpr std::uint8_t deniedVerdict = 3;

// The identifier text of a hello [A1, id × 8 big-endian, name], as the link writes it.
std::optional<std::string> helloID(const Bytes& datagram) {
    // Nine bytes are the type and the id alone, so a hello with an empty name still counts.
    if (datagram.size() < 9 || datagram[0] != helloType) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 1; i < 9; ++i) {
        // High half first, leading zeros kept: byte 0x0F becomes "0f", and eight bytes give 16
        // lower-case digits.
        text += digits[datagram[i] >> 4];
        text += digits[datagram[i] & 0xF];
    }
    return text;
}

// Non-loopback IPv4 addresses of the interfaces that are up, each once, sorted.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback()) continue;
            addresses.push_back(ip.toString().toStdString());
        }
    }
    return addresses;
}

std::vector<std::string> offeredAddresses(const WebControllerServer::Options& options) {
    std::vector<std::string> addresses =
        options.localAddresses ? options.localAddresses() : interfaceAddresses();
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

// The text a browser puts in the Origin and Host of a page opened at this address.
QString hostText(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) return QHostAddress(ipv4).toString();
    QHostAddress bare = address;
    // A scope such as %eth0 has meaning on this machine only and is no part of what the browser
    // sends.
    bare.setScopeId({});
    return "[" + bare.toString() + "]";
}

// Also supplies the body of answers that have none. A status without a case here goes out as 500,
// so a new one needs its own line.
QByteArray statusLine(int status) {
    switch (status) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 405: return "405 Method Not Allowed";
        case 429: return "429 Too Many Requests";
        case 431: return "431 Request Header Fields Too Large";
        default: return "500 Internal Server Error";
    }
}

// Answers carry nosniff, so a browser refuses a script or style sheet sent as octet-stream; a new
// kind of page file needs its suffix here.
QByteArray contentType(const std::string& resource) {
    auto endsWith = [&](std::string_view suffix) {
        return resource.size() >= suffix.size() &&
               resource.compare(resource.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// TLS 1.3's suites (all AEAD) and TLS 1.2's forward-secret AEAD ones (ECDHE with GCM or
// ChaCha20-Poly1305): no CBC, no SHA-1 MACs, no static RSA key exchange.
QList<QSslCipher> aeadCiphers() {
    QList<QSslCipher> kept;
    for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
        const QString method = cipher.encryptionMethod();
        const bool aead = method.contains(QLatin1String("GCM")) || method.contains(QLatin1String("CHACHA20"));
        // TLS 1.3 suite names (TLS_AES_128_GCM_SHA256) name no key exchange, so the ECDH test
        // alone would drop them. TLS 1.2 names from OpenSSL look like ECDHE-RSA-AES128-GCM-SHA256
        // and have to pass that test.
        const bool tls13 = cipher.name().startsWith(QLatin1String("TLS_"));
        const bool forwardSecret = cipher.keyExchangeMethod().startsWith(QLatin1String("ECDH"));
        if (aead && (tls13 || forwardSecret)) kept.push_back(cipher);
    }
    return kept;
}

// One page's WebSocket as the link sees it. Incoming messages pass the credential checks in
// received(), wait in queued_ until start(), and reach the link through deliver(). It ends from
// this side with cancel() or destruction, or from the page's side with closed().
class WebConnection : public UdpConnection, public std::enable_shared_from_this<WebConnection> {
public:
    // Bounds what a page can pile up before start(): with 32 messages waiting, the next one is
    // dropped without an answer.
    static constexpr std::size_t maxQueued = 32;

    WebConnection(QWebSocket* socket, std::shared_ptr<WebControllerServer::Shared> shared)
        : socket_(socket), address_(peerHost(socket->peerAddress())), shared_(std::move(shared)) {}

    // After construction, once shared.
    void attach() {
        // Connecting needs weak_from_this(), which is still empty inside the constructor. The
        // handlers hold weak references because the socket can outlive the connection while its
        // closing handshake runs.
        std::weak_ptr<WebConnection> weak = weak_from_this();
        QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_,
                         [weak](const QByteArray& message) {
                             if (auto self = weak.lock()) self->received(message);
                         });
        // The raw socket is captured because close() has already cleared socket_ when this fires
        // on our own close; the socket is then deleted even if the connection is gone.
        QObject::connect(socket_, &QWebSocket::disconnected, socket_, [weak, socket = socket_.data()] {
            socket->deleteLater();
            if (auto self = weak.lock()) self->closed();
        });
    }

    ~WebConnection() override { close(); }

    void start(Handlers handlers) override {
        if (started_ || cancelled_) return;
        started_ = true;
        handlers_ = std::move(handlers);
        if (queued_.empty() || !socket_) return;
        // Later turn, as for every datagram.
        std::weak_ptr<WebConnection> weak = weak_from_this();
        // Bound to the socket, so the call is dropped if the socket is deleted first; the weak
        // reference covers a connection released in between.
        QTimer::singleShot(0, socket_, [weak] {
            if (auto self = weak.lock()) self->flush();
        });
    }

    void send(ByteView datagram) override {
        if (cancelled_ || !socket_) return;
        // Approved under an identifier with no credential yet: this page gets it, first.
        if (judgedID_ && datagram.size() >= 2 && datagram[0] == verdictType &&
            datagram[1] == approvedVerdict) {
            // When a credential is issued, it and the verdict leave in this one call, so nothing
            // else can be sent between them.
            if (auto credential = shared_->credentials->issue(*judgedID_)) {
                const Bytes message = BrowserCredentials::message(*credential);
                std::fill(credential->begin(), credential->end(), std::uint8_t{0});
                transmit(message);
            }
        }
        transmit(datagram);
    }

    // Writes without looking at the content, for the server's own messages as well as the link's.
    // A message passed to send() instead would be examined as a possible approval.
    void transmit(ByteView datagram) {
        if (!socket_) return;
        socket_->sendBinaryMessage(QByteArray(reinterpret_cast<const char*>(datagram.data()),
                                              static_cast<qsizetype>(datagram.size())));
    }

    void cancel() override {
        // Set before closing, because the close leads to the disconnected signal and so to
        // closed(), which must stay silent after a cancel. Clearing the handlers also releases
        // whatever they captured.
        cancelled_ = true;
        handlers_ = {};
        queued_.clear();
        close();
    }

    std::string remoteAddress() const override { return address_; }

private:
    void received(const QByteArray& message) {
        // close() only begins the closing handshake, so messages can still arrive after cancel().
        if (cancelled_) return;
        Bytes datagram(message.begin(), message.end());
        // The page's credential is for the server; the link never sees it.
        if (auto credential = BrowserCredentials::fromMessage(datagram)) {
            // A later credential replaces an earlier one. It has to arrive before the hello it
            // belongs to, since admits() is asked the moment the hello comes.
            presented_ = std::move(*credential);
            return;
        }
        // Checked before the queue, so a refused hello neither waits for start() nor becomes
        // judgedID_. The connection stays open after the denial.
        if (auto id = helloID(datagram); id && !shared_->credentials->admits(*id, presented_)) {
            const Bytes refused{verdictType, deniedVerdict};
            transmit(refused);
            return;
        }
        if (!started_) {
            if (queued_.size() < maxQueued) queued_.push_back(std::move(datagram));
            return;
        }
        auto keep = shared_from_this();
        deliver(datagram);
    }

    // The link's next verdict is about the identifier of the last hello it was given.
    void deliver(const Bytes& datagram) {
        // Set before the handler runs: the link may answer from inside onMessage, and send() then
        // needs to know whose approval it is. Messages that are no hello leave it unchanged.
        if (auto id = helloID(datagram)) judgedID_ = std::move(id);
        if (handlers_.onMessage) handlers_.onMessage(ByteView(datagram));
    }

    void flush() {
        // A handler may cancel or release this connection in the middle of the loop. The reference
        // keeps the object alive, and cancelled_ is looked at again before each message.
        auto keep = shared_from_this();
        while (!queued_.empty() && !cancelled_) {
            // Moved out of the queue first, because cancel() from within the handler clears the
            // queue and would destroy the message being read.
            Bytes datagram = std::move(queued_.front());
            queued_.pop_front();
            deliver(datagram);
        }
    }

    void closed() {
        // A failure is reported at most once, and a close this side asked for is not a failure.
        if (cancelled_ || failed_) return;
        failed_ = true;
        if (!started_) return;
        auto keep = shared_from_this();
        // A copy, because the handler may call cancel(), which empties handlers_ and would destroy
        // the function while it is running.
        auto onFailed = handlers_.onFailed;
        if (onFailed) onFailed(UdpError{"The browser closed the connection."});
    }

    void close() {
        if (!socket_) return;
        // Cleared first, so that a signal sent during the close, or the destructor running after
        // cancel(), finds nothing left to close.
        QWebSocket* socket = std::exchange(socket_, nullptr);
        // A socket that is already unconnected sends no further disconnected signal, so it is
        // deleted here. In the other case the handler from attach() deletes it once the close is
        // done.
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
            return;
        }
        socket->close(QWebSocketProtocol::CloseCodeNormal);
        // A peer that never answers the close frame is cut off.
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    }

    // Turns null by itself when the socket is deleted, which is why each use tests it.
    QPointer<QWebSocket> socket_;
    // Taken at construction, so remoteAddress() still answers once the socket is gone.
    std::string address_;
    std::shared_ptr<WebControllerServer::Shared> shared_;
    Bytes presented_;                      // the credential the page presented, if any
    std::optional<std::string> judgedID_;  // of the last hello given to the link
    Handlers handlers_;
    std::deque<Bytes> queued_;
    bool started_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
};

// Sockets open now: all of them, and per remote host those open and those upgrading or upgraded
// to WebSockets.
struct OpenSockets {
    std::size_t all = 0;
    std::map<std::string, std::size_t> perAddress;
    // These sockets are counted in the other two as well: under the default limits, a host with
    // two WebSockets has two sockets left for page requests.
    std::map<std::string, std::size_t> webSockets;
};

// A socket's place under the server's limits, from accept until the socket is deleted, by whoever
// deletes it: a child of the socket rather than a connection to its destroyed signal, which a
// QWebSocket cuts with all of its socket's connections.
class Place : public QObject {
public:
    Place(QObject* socket, std::shared_ptr<OpenSockets> open, std::string address)
        : QObject(socket), open_(std::move(open)), address_(std::move(address)) {
        ++open_->all;
        ++open_->perAddress[address_];
    }
    ~Place() override {
        --open_->all;
        // Erased at zero, so the map holds hosts with open sockets rather than every host ever
        // seen.
        if (--open_->perAddress[address_] == 0) open_->perAddress.erase(address_);
    }

private:
    // Shared, because an upgraded socket can outlive the listener that counted it.
    std::shared_ptr<OpenSockets> open_;
    // Kept because children are deleted when the socket can no longer be asked for its peer.
    std::string address_;
};

// A WebSocket's place under its host's share, from the upgrade request on.
class WebSocketPlace : public QObject {
public:
    WebSocketPlace(QObject* socket, std::shared_ptr<OpenSockets> open, std::string address)
        : QObject(socket), open_(std::move(open)), address_(std::move(address)) {
        // Counting at the request rather than at the finished handshake keeps several upgrades
        // started at once from passing the limit together.
        ++open_->webSockets[address_];
    }
    ~WebSocketPlace() override {
        if (--open_->webSockets[address_] == 0) open_->webSockets.erase(address_);
    }

private:
    std::shared_ptr<OpenSockets> open_;
    std::string address_;
};

// Counts every socket from accept on, so the limit holds for handshakes too.
class CountingServer : public QTcpServer {
public:
    // Has to be set before listen(), since it is called without a check.
    std::function<void(qintptr)> onIncoming;

protected:
    // QTcpServer itself would wrap the descriptor in a QTcpSocket. Here the callback takes it over
    // and is responsible for closing it.
    void incomingConnection(qintptr handle) override { onIncoming(handle); }
};

// A socket moves from incoming() to readable(), and from there to respond(), or through upgrade()
// to upgraded(). start() works once; a cancelled listener is not started again but replaced by
// another from makeListener().
class WebListener : public UdpListener, public std::enable_shared_from_this<WebListener> {
public:
    explicit WebListener(std::shared_ptr<WebControllerServer::Shared> shared)
        : shared_(std::move(shared)), id_(shared_->nextListener++) {}

    ~WebListener() override { cancel(); }

    void start(const UdpService&, Handlers handlers) override {
        if (started_) return;
        started_ = true;
        handlers_ = std::move(handlers);
        const auto& options = shared_->options;

        ssl_ = QSslConfiguration::defaultConfiguration();
        ssl_.setProtocol(QSsl::TlsV1_2OrLater);
        ssl_.setCiphers(aeadCiphers());
        // Browsers are not asked for a certificate of their own; pages identify themselves with
        // the credential they send over the WebSocket.
        ssl_.setPeerVerifyMode(QSslSocket::VerifyNone);
        std::vector<std::string> addresses = offeredAddresses(options);
        // Done before listening, so no socket is accepted without a certificate to show.
        if (auto problem = useIdentity(addresses)) {
            if (shared_->notices) shared_->notices->write("browser controller page: " + *problem);
            reportLater({StateKind::failed, UdpError{*problem}});
            return;
        }
        shared_->offered = std::move(addresses);

        server_ = std::make_unique<CountingServer>();
        // The bare `this` holds because the listener owns server_, and cancel(), which the
        // destructor calls too, destroys it.
        server_->onIncoming = [this](qintptr handle) { incoming(handle); };
        // Does not listen itself: it takes over sockets that server_ accepted and that are
        // encrypted already, hence NonSecureMode.
        sockets_ =
            std::make_unique<QWebSocketServer>(QStringLiteral("Orvo"), QWebSocketServer::NonSecureMode);
        sockets_->setHandshakeTimeout(options.requestTimeoutMs);
        QObject::connect(sockets_.get(), &QWebSocketServer::newConnection, sockets_.get(),
                         [this] { upgraded(); });

        // Bound to every address, so a change of addresses calls for a new certificate but no new
        // listen().
        const bool bound =
            (options.preferredPort != 0 && server_->listen(QHostAddress::Any, options.preferredPort)) ||
            server_->listen(QHostAddress::Any, 0);
        if (!bound) {
            // Read before the reset destroys the server that holds it.
            const std::string reason = server_->errorString().toStdString();
            server_.reset();
            reportLater({StateKind::failed, UdpError{reason}});
            return;
        }
        // Read back from the server, because listening on port 0 lets the system choose a free
        // one.
        port_ = server_->serverPort();
        addressCheck_ = std::make_unique<QTimer>();
        QObject::connect(addressCheck_.get(), &QTimer::timeout, addressCheck_.get(),
                         [this] { checkAddresses(); });
        addressCheck_->start(options.addressCheckMs);
        reportLater({StateKind::ready, std::nullopt});
    }

    std::optional<std::uint16_t> port() const override { return port_; }

    void cancel() override {
        cancelled_ = true;
        handlers_ = {};
        if (shared_->readyListener == id_) {
            shared_->readyListener = 0;
            shared_->readyPort.reset();
        }
        // Sockets still in their request or handshake go with the servers; offered connections
        // were moved out and stay.
        sockets_.reset();
        server_.reset();
        addressCheck_.reset();
    }

private:
    // The certificate for these addresses, loaded or made, in the configuration new sockets get;
    // why not, in words for the log.
    std::optional<std::string> useIdentity(const std::vector<std::string>& addresses) {
        TlsIdentity::Options wanted;
        wanted.addresses = addresses;
        auto identity = TlsIdentity::loadOrCreate(shared_->options.identityFolder,
                                                  std::chrono::system_clock::now(), wanted);
        // Returning here leaves ssl_ and the fingerprint untouched, so after a failed attempt a
        // running listener goes on with the certificate it had.
        if (const auto* problem = std::get_if<std::string>(&identity)) return *problem;
        const auto& tls = std::get<TlsIdentity>(identity);
        shared_->fingerprint = tls.fingerprint;
        ssl_.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls.certificatePem), QSsl::Pem));
        // Read as an elliptic-curve key; a PEM key of another kind would give a null QSslKey.
        ssl_.setPrivateKey(QSslKey(QByteArray::fromStdString(tls.keyPem), QSsl::Ec, QSsl::Pem));
        return std::nullopt;
    }

    // Sockets already open keep the certificate they were given.
    void checkAddresses() {
        std::vector<std::string> addresses = offeredAddresses(shared_->options);
        // The ordinary tick ends here, without touching the identity folder.
        if (addresses == shared_->offered) return;
        if (auto problem = useIdentity(addresses)) {
            // Offered where it was until a certificate for the new addresses can be had.
            if (problem != std::exchange(lastProblem_, *problem) && shared_->notices)
                shared_->notices->write("browser controller page: " + *problem);
            return;
        }
        // While a problem lasts, its text is logged once and not at every tick. Forgetting it
        // after a success lets the same problem be logged again if it returns.
        lastProblem_.clear();
        shared_->offered = std::move(addresses);
        // Stays quiet before this listener is ready, when pageAddresses() is still empty, and
        // after the server is gone, when `changed` is null.
        if (shared_->readyListener == id_ && shared_->changed) shared_->changed();
    }

    void reportLater(State state) {
        // Reporting on a later turn lets start() return before any handler runs. A listener
        // released or cancelled in the meantime reports nothing.
        std::weak_ptr<WebListener> weak = weak_from_this();
        QTimer::singleShot(0, [weak, state] {
            auto self = weak.lock();
            if (!self || self->cancelled_) return;
            if (state.kind == StateKind::ready) {
                // Published before onState is called, so a handler that asks for pageAddresses()
                // on `ready` already gets them.
                self->shared_->readyListener = self->id_;
                self->shared_->readyPort = self->port_;
            }
            if (self->handlers_.onState) self->handlers_.onState(state);
        });
    }

    void incoming(qintptr handle) {
        const auto& options = shared_->options;
        // Comes before any socket object or TLS work exists: with 32 open, the next descriptor is
        // simply closed.
        if (open_->all >= options.maxSockets) {
            ::close(static_cast<int>(handle));
            return;
        }
        auto* socket = new QSslSocket(server_.get());
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(static_cast<int>(handle));
            return;
        }
        // The host is known only once the socket has its descriptor, so its share is checked after
        // the total. With the default of 4, a fifth socket is aborted; it has no Place yet, so the
        // counts stay as they are.
        std::string address = peerHost(socket->peerAddress());
        if (auto it = open_->perAddress.find(address);
            it != open_->perAddress.end() && it->second >= options.maxSocketsPerAddress) {
            socket->abort();
            delete socket;
            return;
        }
        // Owned by the socket as its child, which is why the pointer is not kept.
        new Place(socket, open_, std::move(address));
        // Using the server as context for these connections lets upgrade() cut them all with one
        // disconnect. Two of the handlers may both ask for deletion, and repeated deleteLater()
        // calls do no harm.
        CountingServer* server = server_.get();
        QObject::connect(socket, &QAbstractSocket::disconnected, server, [socket] { socket->deleteLater(); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, server, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        QObject::connect(socket, &QSslSocket::readyRead, server, [this, socket] { readable(socket); });
        auto* deadline = new QTimer(socket);
        // The name is how upgrade() finds this timer to delete it.
        deadline->setObjectName(QStringLiteral("deadline"));
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // respond() does not stop it, so the same time also covers sending the answer: a peer that
        // reads too slowly is cut off.
        deadline->start(options.requestTimeoutMs);
        socket->setSslConfiguration(ssl_);
        socket->startServerEncryption();
    }

    void readable(QSslSocket* socket) {
        const auto& options = shared_->options;
        // Peeked, not read: an upgrade leaves the request for the WebSocket server to read.
        const QByteArray head = socket->peek(static_cast<qint64>(options.maxRequestBytes) + 1);
        const QByteArray self =
            (hostText(socket->localAddress()) + ":" + QString::number(port_.value_or(0))).toUtf8();
        const PageRequest request = PageRequest::decide(head, options.maxRequestBytes, self);
        switch (request.kind) {
            // The next readyRead looks again; a request that never completes is ended by the
            // deadline.
            case PageRequest::Kind::incomplete: return;
            case PageRequest::Kind::respond: return respond(socket, request.status);
            case PageRequest::Kind::upgrade: return upgrade(socket);
            case PageRequest::Kind::serve: break;
        }
        QFile file(QString::fromStdString(request.resource));
        if (!file.open(QIODevice::ReadOnly)) return respond(socket, 404);
        respond(socket, 200, contentType(request.resource), file.readAll(), socket->localAddress());
    }

    void respond(QSslSocket* socket, int status, const QByteArray& type = "text/plain; charset=utf-8",
                 QByteArray body = {}, const QHostAddress& page = {}) {
        // One answer per socket: bytes that arrive while it is being sent must not start another.
        QObject::disconnect(socket, &QSslSocket::readyRead, server_.get(), nullptr);
        // A 404 without a body thus sends "404 Not Found" and a newline, with a Content-Length of
        // 14.
        if (body.isEmpty()) body = statusLine(status) + "\n";
        QByteArray response = "HTTP/1.1 " + statusLine(status) + "\r\n";
        response += "Content-Type: " + type + "\r\n";
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        response += "Cache-Control: no-store\r\nConnection: close\r\n";
        response +=
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
        // Given for page files only, not for error answers. The wss origin is spelled out because
        // not every browser lets 'self' cover a WebSocket on the same host and port.
        if (!page.isNull()) {
            const QByteArray socketOrigin =
                "wss://" + (hostText(page) + ":" + QString::number(port_.value_or(0))).toUtf8();
            response += "Content-Security-Policy: default-src 'self'; connect-src 'self' " + socketOrigin +
                        "; frame-ancestors 'none'\r\n";
        }
        response += "\r\n" + body;
        socket->write(response);
        // Waits for the written bytes to go out, where abort() would discard them. The
        // disconnected signal then deletes the socket.
        socket->disconnectFromHost();
    }

    void upgrade(QSslSocket* socket) {
        std::string address = peerHost(socket->peerAddress());
        // Has to come before the handlers are cut below, because respond() relies on them to
        // delete the socket. With the default of 2, a host's third WebSocket gets the 429.
        if (auto it = open_->webSockets.find(address);
            it != open_->webSockets.end() && it->second >= shared_->options.maxWebSocketsPerAddress) {
            return respond(socket, 429);
        }
        new WebSocketPlace(socket, open_, std::move(address));
        // From here the WebSocket server reads the socket; its place under the limit stays.
        QObject::disconnect(socket, nullptr, server_.get(), nullptr);
        // A QWebSocket made from it only uses it, and the socket keeps its place until deleted:
        // it goes with its WebSocket (below). One the WebSocket server turns down, it deletes.
        upgrading_.emplace_back(socket);
        // The WebSocket server has its own handshake timeout.
        delete socket->findChild<QTimer*>(QStringLiteral("deadline"));
        // Handed over last: when the handshake completes, upgraded() expects to find the socket in
        // upgrading_.
        sockets_->handleConnection(socket);
    }

    // The socket a WebSocket was made from, among those handed over.
    QSslSocket* upgradedFrom(const QWebSocket& webSocket) {
        // Sockets that were turned down or timed out have been deleted, and their entries are null
        // by now.
        std::erase_if(upgrading_, [](const QPointer<QSslSocket>& socket) { return socket.isNull(); });
        for (auto it = upgrading_.begin(); it != upgrading_.end(); ++it) {
            // A QWebSocket does not reveal the socket beneath it, so the two are matched by the
            // peer's address and port and the local port.
            QSslSocket* socket = *it;
            if (socket->peerPort() == webSocket.peerPort() &&
                socket->peerAddress() == webSocket.peerAddress() &&
                socket->localPort() == webSocket.localPort()) {
                upgrading_.erase(it);
                return socket;
            }
        }
        return nullptr;
    }

    void upgraded() {
        // sockets_ is tested in each round because a handler may cancel the listener, which
        // destroys it.
        while (sockets_ && sockets_->hasPendingConnections()) {
            QWebSocket* socket = sockets_->nextPendingConnection();
            if (socket == nullptr) break;
            // Otherwise the socket would remain a child of the WebSocket server and be deleted
            // with it on cancel(), although connections already offered are to stay.
            socket->setParent(nullptr);
            // Deleted after the WebSocket, which closes it on the way.
            if (QSslSocket* underlying = upgradedFrom(*socket)) underlying->setParent(socket);
            socket->setMaxAllowedIncomingMessageSize(shared_->options.maxMessageBytes);
            socket->setMaxAllowedIncomingFrameSize(shared_->options.maxMessageBytes);
            auto connection = std::make_shared<WebConnection>(socket, shared_);
            connection->attach();
            if (cancelled_ || !handlers_.onNewConnection) continue;  // closed as it goes
            auto keep = shared_from_this();
            handlers_.onNewConnection(std::move(connection));
        }
    }

    std::shared_ptr<WebControllerServer::Shared> shared_;
    std::uint64_t id_;
    Handlers handlers_;
    // Copied into each new socket, so a replaced certificate reaches only sockets accepted
    // afterwards.
    QSslConfiguration ssl_;
    std::unique_ptr<CountingServer> server_;
    std::unique_ptr<QWebSocketServer> sockets_;
    std::vector<QPointer<QSslSocket>> upgrading_;  // handed to the WebSocket server, not yet upgraded
    std::optional<std::uint16_t> port_;
    std::unique_ptr<QTimer> addressCheck_;
    std::string lastProblem_;
    std::shared_ptr<OpenSockets> open_ = std::make_shared<OpenSockets>();  // sockets holding a Place
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace

WebControllerServer::WebControllerServer(Options options, SystemLog* notices)
    : shared_(std::make_shared<Shared>()) {
    initBrowserControllerPage();
    shared_->options = std::move(options);
    shared_->notices = notices;
    // Created after the options are in place, since it takes the settings store from them.
    shared_->credentials = std::make_unique<BrowserCredentials>(shared_->options.settings);
    // Looks up onChange when called, so the owner may set or replace it after construction.
    shared_->changed = [this] {
        if (onChange) onChange();
    };
}

WebControllerServer::~WebControllerServer() {
    // Listeners and connections can keep Shared alive beyond this point, and the function captured
    // a pointer to this object.
    shared_->changed = nullptr;
}

std::variant<std::shared_ptr<UdpListener>, UdpError> WebControllerServer::makeListener() {
    // Succeeds without touching the network: trouble with the certificate or the port arrives
    // later through the listener's onState.
    return std::shared_ptr<UdpListener>(std::make_shared<WebListener>(shared_));
}

std::vector<std::string> WebControllerServer::pageAddresses() const {
    std::vector<std::string> addresses;
    if (!shared_->readyPort) return addresses;
    for (const std::string& address : shared_->offered) {
        const QHostAddress ip(QString::fromStdString(address));
        addresses.push_back("https://" + hostText(ip).toStdString() + ":" +
                            std::to_string(*shared_->readyPort) + "/");
    }
    return addresses;
}

std::optional<std::string> WebControllerServer::certificateFingerprint() const {
    return shared_->fingerprint;
}

void WebControllerServer::forget(std::string_view deviceID) {
    // Only the stored credential is dropped; a WebSocket that is open is not closed here.
    shared_->credentials->forget(deviceID);
}

}  // namespace orvo::desktop
