/*
 * Runs a WebControllerServer inside the test process and checks it from the client's side over
 * loopback TLS. The fixture starts a server, takes the listener it makes and hooks up handlers
 * that record states, connections, messages and failures in plain members. Tests then send raw
 * HTTP requests or open WebSockets, and compare what the client got with what those members hold.
 * Client and handlers depend on the Qt event loop, so a test has to wait with waitUntil or
 * pumpEvents before it looks at a result.
 */
#include "platform/linux/net/WebControllerServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using test::pumpEvents;
using test::waitUntil;

// A browser's side without a browser: TLS that takes the self-signed certificate, requests as text.
class WebControllerServerTest : public testing::Test {
protected:
    // The folder is named after the process id, so test processes running side by side don't share
    // an identity. Clearing it first removes what an earlier process with the same id may have
    // left. The small limits are the numbers the tests count against: 6 sockets, 256 bytes a
    // message, 1500 ms for a request.
    WebControllerServerTest() {
        test::coreApp();
        folder = fs::temp_directory_path() / ("orvo-web-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        // Limits per host above the overall ones: these tests come from one host.
        serve({.identityFolder = folder,
               .maxSockets = 6,
               .maxSocketsPerAddress = 6,
               .maxWebSocketsPerAddress = 10,
               .maxMessageBytes = 256,
               .requestTimeoutMs = 1500});
    }

    // Also replaces a running server: the old listener is cancelled before the assignment destroys
    // its server, and states is emptied so that the wait at the end sees the new listener's first
    // state, not an old one. connections, messages and failures are not reset, so a test that
    // calls this again should do so before it opens a WebSocket.
    void serve(const WebControllerServer::Options& options) {
        if (listener) listener->cancel();
        states.clear();
        server = std::make_unique<WebControllerServer>(options);
        auto made = server->makeListener();
        // Throws if makeListener returned its other alternative, which ends the test here.
        listener = std::get<std::shared_ptr<UdpListener>>(made);
        UdpListener::Handlers handlers;
        handlers.onState = [this](const UdpListener::State& state) { states.push_back(state); };
        // Connections are kept in order of arrival, so connections[i] belongs to the i-th
        // WebSocket that was accepted. The vector also keeps them alive after their socket has
        // ended.
        handlers.onNewConnection = [this](std::shared_ptr<UdpConnection> connection) {
            connections.push_back(connection);
            UdpConnection::Handlers each;
            each.onMessage = [this](ByteView message) {
                messages.emplace_back(message.begin(), message.end());
            };
            // One count for all connections together; tests tell them apart by ending one at a
            // time.
            each.onFailed = [this](const UdpError&) { ++failures; };
            connection->start(std::move(each));
        };
        listener->start(UdpService{"test", "_orvo._udp"}, std::move(handlers));
        // Any first state ends the wait, a failure as well; ServesThePageFilesAndNothingElse
        // checks that it is ready.
        waitUntil([this] { return !states.empty(); }, 10);
    }
    // The handlers write to members of this fixture, so the listener is cancelled while those
    // members still exist.
    ~WebControllerServerTest() override {
        listener->cancel();
        fs::remove_all(folder);
    }

    // Port 0 stands for a listener that has none, so a client fails to connect instead of the test
    // reading an empty optional.
    std::uint16_t port() const { return listener->port().value_or(0); }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }

    // One request on its own socket (from `from`, a loopback address); the whole answer once the
    // server closes it.
    QByteArray exchange(const QByteArray& request, const QString& from = QStringLiteral("127.0.0.1")) {
        QSslSocket socket;
        socket.bind(QHostAddress(from));
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
        // This text matches no expected status line, so a failed handshake shows up as a failed
        // check in the caller.
        if (!waitUntil([&] { return socket.isEncrypted(); }, 10)) return "not encrypted";
        socket.write(request);
        QByteArray answer;
        // The answer counts as complete when the server closes the connection. If it stayed open,
        // the wait would run its full ten seconds and return what had come so far.
        waitUntil(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            10);
        return answer + socket.readAll();
    }

    // `extra` must be whole header lines, each with its own CRLF, because the final CRLF here is
    // the blank line that ends the head. With "A: 1\r\n" the request ends in "A: 1\r\n\r\n";
    // without that inner CRLF the head would never be finished.
    QByteArray get(const QByteArray& path, const QByteArray& extra = {}) {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) +
                        "\r\n" + extra + "\r\n");
    }

    // A WebSocket as the page opens it, with the given Origin.
    std::unique_ptr<QWebSocket> openSocket(const QString& fromOrigin) {
        auto socket = std::make_unique<QWebSocket>(fromOrigin);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/socket").arg(port())));
        // Either outcome ends the wait, so a refused upgrade comes back as an unconnected socket
        // without costing ten seconds. Callers have to check the state themselves.
        waitUntil(
            [&] {
                return socket->state() == QAbstractSocket::ConnectedState ||
                       socket->state() == QAbstractSocket::UnconnectedState;
            },
            10);
        return socket;
    }

    fs::path folder;
    std::unique_ptr<WebControllerServer> server;
    std::shared_ptr<UdpListener> listener;
    std::vector<UdpListener::State> states;
    std::vector<std::shared_ptr<UdpConnection>> connections;
    // Binary messages of all connections in order of arrival; an empty message is an entry too.
    std::vector<Bytes> messages;
    int failures = 0;
};

TEST_F(WebControllerServerTest, ServesThePageFilesAndNothingElse) {
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].kind, UdpListener::StateKind::ready);
    ASSERT_TRUE(server->certificateFingerprint());
    // 32 bytes of SHA-256 as two hex digits each with 31 colons between them: 32 * 3 - 1 = 95
    // characters.
    EXPECT_EQ(server->certificateFingerprint()->size(), 32u * 3 - 1);

    const QByteArray page = get("/");
    EXPECT_TRUE(page.startsWith("HTTP/1.1 200 OK\r\n")) << page.left(200).toStdString();
    EXPECT_TRUE(page.contains("Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(
        page.contains("Content-Security-Policy: default-src 'self'; connect-src 'self' wss://127.0.0.1:" +
                      QByteArray::number(port())));
    EXPECT_TRUE(page.contains("<script src=\"/protocol.js\"></script>"));
    for (const char* asset : {"/controller.js", "/protocol.js", "/style.css"}) {
        EXPECT_TRUE(get(asset).startsWith("HTTP/1.1 200 OK\r\n")) << asset;
    }

    struct Case {
        QByteArray request;
        QByteArray status;
    };
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port()) + "\r\n";
    // Paths are matched exactly: the page is found at "/" but not at "/index.html", and a query
    // string turns a known file into a 404. The path starting with ":/" has the form of a Qt
    // resource name, which must not reach the resources directly.
    const std::vector<Case> refused = {
        {"GET /index.html HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"GET /style.css?x=1 HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"GET :/browser-controller/index.html HTTP/1.1\r\n" + host + "\r\n", "404"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "405"},
        {"GET /socket HTTP/1.1\r\n" + host + "\r\n", "400"},  // not an upgrade
        {"nonsense\r\n\r\n", "400"},
    };
    for (const Case& c : refused) {
        EXPECT_TRUE(exchange(c.request).startsWith("HTTP/1.1 " + c.status)) << c.request.toStdString();
    }
}

TEST_F(WebControllerServerTest, RequestsTooLargeOrTooSlowAndSocketsBeyondTheLimitAreCutOff) {
    // One header of 9000 bytes takes the head over its limit, and the client is told so with a
    // status instead of just being cut off.
    EXPECT_TRUE(get("/", "X-Filler: " + QByteArray(9000, 'a') + "\r\n").startsWith("HTTP/1.1 431"));

    // Sockets that never finish a TLS handshake hold places until the request timeout.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Seven connections against a limit of six. As plain TCP sockets they send nothing, so the
    // server waits for a handshake on those it keeps.
    for (int i = 0; i < 7; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port());
    }
    auto closed = [&] {
        int n = 0;
        for (const auto& socket : idle) n += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return closed() == 1; }, 5));  // the seventh
    // 0.3 s is well inside the 1500 ms timeout, so a count still at one shows that the other six
    // are being held.
    pumpEvents(0.3);
    EXPECT_EQ(closed(), 1);
    EXPECT_TRUE(waitUntil([&] { return closed() == 7; }, 10));  // the timeout
    // Then the server has room again.
    EXPECT_TRUE(get("/").startsWith("HTTP/1.1 200 OK"));
}

TEST_F(WebControllerServerTest, AWebSocketFromAnotherOriginIsRefused) {
    // A complete upgrade apart from the Origin, so that a 403 can be put down to the Origin alone.
    const QByteArray upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Another host, the right host and port under http instead of https, and no Origin header at
    // all: the whole origin has to match, and leaving it out does not get round the check.
    for (const QByteArray& from :
         {QByteArray("https://evil.example"), QByteArray("http://127.0.0.1:") + QByteArray::number(port()),
          QByteArray()}) {
        const QByteArray answer =
            get("/socket", upgrade + (from.isEmpty() ? QByteArray() : "Origin: " + from + "\r\n"));
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 403"))
            << from.toStdString() << ": " << answer.left(40).toStdString();
    }
    auto socket = openSocket(QStringLiteral("https://evil.example"));
    EXPECT_NE(socket->state(), QAbstractSocket::ConnectedState);
    // Leaves time for a connection that is reported late, which an immediate check would miss.
    pumpEvents(0.2);
    EXPECT_TRUE(connections.empty());
}

TEST_F(WebControllerServerTest, ABinaryMessageIsADatagramBothWaysTextAndOversizeAreNot) {
    auto socket = openSocket(origin());
    ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    ASSERT_TRUE(waitUntil([&] { return connections.size() == 1; }, 10));

    std::vector<QByteArray> received;
    QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived,
                     [&](const QByteArray& message) { received.push_back(message); });
    // The text message is dropped without ending the connection: the two binary messages after it
    // still arrive, and are the first two recorded.
    socket->sendTextMessage(QStringLiteral("\xA1 text is dropped"));
    socket->sendBinaryMessage(QByteArray("\xA1\x01\x02\x03\x04\x05\x06\x07\x08hi", 11));
    // An empty message is delivered as an empty datagram, not skipped, which is why two messages
    // are awaited.
    socket->sendBinaryMessage(QByteArray());
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }, 10));
    EXPECT_EQ(messages[0], (Bytes{0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 'h', 'i'}));
    EXPECT_TRUE(messages[1].empty());

    // Deliberately not 0xA2 0x01: that is the approval, before which the server would send a
    // credential, making two messages instead of one.
    connections[0]->send(Bytes{0xA2, 0x02});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, 10));
    EXPECT_EQ(received[0], QByteArray("\xA2\x02", 2));

    // Beyond the message limit the server closes the socket, and the link hears of it.
    socket->sendBinaryMessage(QByteArray(300, 'x'));
    // 300 bytes against the fixture's limit of 256. The message itself must not be delivered, so
    // the count stays at two.
    EXPECT_TRUE(waitUntil([&] { return failures == 1; }, 10));
    EXPECT_EQ(messages.size(), 2u);
}

// What one host may hold: a few sockets, two WebSockets; other hosts are served meanwhile.
TEST_F(WebControllerServerTest, OneHostHoldsAFewSocketsAndTwoWebSocketsOthersAreStillServed) {
    // The limits per address are left at their defaults and the overall one is raised to 32, so
    // any refusal below comes from what one host may hold.
    serve({.identityFolder = folder, .maxSockets = 32, .requestTimeoutMs = 1500});
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.66")));
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port());
    }
    auto closed = [&] {
        int n = 0;
        for (const auto& socket : idle) n += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return closed() == 2; }, 5)) << closed();  // beyond the host's four
    // Sent while the first host's four idle sockets still hold their places, from an address that
    // has none open.
    EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) + "\r\n\r\n",
                         QStringLiteral("127.0.0.2"))
                    .startsWith("HTTP/1.1 200 OK"))
        << "another host is served";
    // The deadline for TLS and the request head ends the idle ones.
    EXPECT_TRUE(waitUntil([&] { return closed() == 6; }, 5));

    auto first = openSocket(origin());
    auto second = openSocket(origin());
    ASSERT_EQ(first->state(), QAbstractSocket::ConnectedState);
    ASSERT_EQ(second->state(), QAbstractSocket::ConnectedState);
    // Well formed and with the right Origin, so the 429 can only come from the two WebSockets
    // already open.
    const QByteArray third = get("/socket",
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
                                     origin().toUtf8() + "\r\n");
    EXPECT_TRUE(third.startsWith("HTTP/1.1 429")) << third.left(40).toStdString();
    first->close();
    // The failure shows that the server has seen the close; asking for the place before that could
    // still be refused.
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }, 10));
    pumpEvents(0.2);
    auto again = openSocket(origin());
    EXPECT_EQ(again->state(), QAbstractSocket::ConnectedState) << "an ended WebSocket leaves room";
}

TEST_F(WebControllerServerTest, TlsOffersOnlyForwardSecretAeadSuites) {
    // Each suite lacks one of the two properties: the first two have the ephemeral key exchange
    // but no AEAD cipher, the third has GCM but a key exchange without forward secrecy.
    for (const char* name : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256"}) {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Pinned to TLS 1.2, since the suites of TLS 1.3 have both properties anyway and would let
        // the handshake succeed.
        tls.setProtocol(QSsl::TlsV1_2);
        tls.setCiphers(QString::fromLatin1(name));
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
        waitUntil([&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; },
                  10);
        EXPECT_FALSE(socket.isEncrypted()) << name << " was agreed";
    }
    // The counterpart to the loop: the same protocol version with the default suites must connect.
    // Otherwise a server that refused TLS 1.2 altogether would pass.
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
    ASSERT_TRUE(waitUntil([&] { return socket.isEncrypted(); }, 10));
    EXPECT_TRUE(socket.sessionCipher().encryptionMethod().contains(QLatin1String("GCM")) ||
                socket.sessionCipher().encryptionMethod().contains(QLatin1String("CHACHA20")))
        << socket.sessionCipher().name().toStdString();
}

// The socket limit counts open sockets: WebSockets that have ended, from either side, leave room
// for more than the limit of them one after another.
TEST_F(WebControllerServerTest, EndedWebSocketsLeaveRoomForNewSockets) {
    // Ten rounds against a limit of six: if ended WebSockets kept their places, a later round
    // could not connect. Even rounds end from the page's side, odd ones from the server's.
    for (std::size_t i = 0; i < 10; ++i) {
        auto socket = openSocket(origin());
        ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState) << i;
        // The vector still holds the connections of earlier rounds, so a place has to be freed by
        // the end of the socket, not by the destruction of its UdpConnection.
        ASSERT_TRUE(waitUntil([&] { return connections.size() == i + 1; }, 10));
        if (i % 2 == 0) {
            socket->close();
        } else {
            connections.back()->cancel();
        }
        ASSERT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 10));
    }
    // An upgrade the WebSocket server itself turns down (no key) ends its socket too.
    for (int i = 0; i < 8; ++i) {
        // The Origin is right, so the request passes that check and fails later for want of a key.
        // Eight of these would fill the six places if such sockets stayed open.
        const QByteArray answer = get(
            "/socket", "Upgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + origin().toUtf8() + "\r\n");
        ASSERT_FALSE(answer.startsWith("HTTP/1.1 101")) << answer.left(40).toStdString();
    }
    EXPECT_TRUE(get("/").startsWith("HTTP/1.1 200 OK"));
}

// Phones open the page at the computer's LAN addresses, so the certificate names them; when they
// change it is made again around the same key, and the receiver hears of it.
TEST_F(WebControllerServerTest, TheCertificateNamesThePageAddressesAndFollowsThemAroundTheSameKey) {
    // The server asks for the addresses through a reference to this vector, every 50 ms, so
    // assigning to it is how the test moves the computer to another network.
    std::vector<std::string> lan{"192.0.2.1"};
    serve({.identityFolder = folder,
           .requestTimeoutMs = 1500,
           .localAddresses = [&] { return lan; },
           .addressCheckMs = 50});
    int changes = 0;
    // Set once the server is running, so it counts changes after the first certificate.
    server->onChange = [&] { ++changes; };
    // Makes a new handshake on each call, so it returns the certificate being presented now and
    // not one remembered from before.
    auto served = [&] {
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port());
        waitUntil([&] { return socket.isEncrypted(); }, 10);
        return socket.peerCertificate();
    };
    // DNS names and IP addresses come from one map keyed by kind; sorting the values together
    // gives a single line to compare, with digits before "localhost".
    auto named = [](const QSslCertificate& certificate) {
        QStringList names = certificate.subjectAlternativeNames().values();
        names.sort();
        return names.join(' ').toStdString();
    };
    const auto page = [&](const char* address) {
        return "https://" + std::string(address) + ":" + std::to_string(port()) + "/";
    };

    const QSslCertificate first = served();
    EXPECT_EQ(named(first), "127.0.0.1 192.0.2.1 localhost");
    // The loopback names are in the certificate but not among the page addresses, which are meant
    // for other devices.
    EXPECT_THAT(server->pageAddresses(), testing::ElementsAre(page("192.0.2.1")));
    const std::string firstFingerprint = server->certificateFingerprint().value_or("");

    lan = {"198.51.100.3", "192.0.2.9"};
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 10));
    EXPECT_THAT(server->pageAddresses(), testing::ElementsAre(page("192.0.2.9"), page("198.51.100.3")));
    const QSslCertificate second = served();
    EXPECT_EQ(named(second), "127.0.0.1 192.0.2.9 198.51.100.3 localhost");
    EXPECT_EQ(second.publicKey().toDer(), first.publicKey().toDer());
    // The fingerprint covers the whole certificate, so new names change it although the key stays
    // the same.
    EXPECT_NE(server->certificateFingerprint(), firstFingerprint);
    EXPECT_EQ(server->certificateFingerprint(),
              second.digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString());

    // About six address checks at 50 ms each, none of which may report a change.
    pumpEvents(0.3);
    EXPECT_EQ(changes, 1) << "no change while the addresses stay";
}

// The link approves a page under an identifier; the server gives that page a credential, and from
// then on a hello with the identifier reaches the link only from a page that presents it.
TEST_F(WebControllerServerTest, OnlyThePageGivenTheCredentialSpeaksForItsIdentifier) {
    // 0xA1, the identifier's eight bytes, then "page": 1 + 8 + 4 = 13. The length is written out
    // because the identifier starts with a zero byte, at which a plain C string would end.
    const QByteArray hello("\xA1\x00\xA1\xB2\xC3\xD4\xE5\xF6\x07page", 13);
    const QByteArray approved("\xA2\x01", 2);
    const QByteArray denied("\xA2\x03", 2);
    struct Page {
        std::unique_ptr<QWebSocket> socket;
        std::vector<QByteArray> received;
    };
    auto open = [&] {
        auto page = std::make_unique<Page>();
        page->socket = openSocket(origin());
        // The handler keeps a pointer to the Page itself. It lives on the heap, so it stays put
        // when the unique_ptr is returned to the caller.
        QObject::connect(page->socket.get(), &QWebSocket::binaryMessageReceived,
                         [raw = page.get()](const QByteArray& message) { raw->received.push_back(message); });
        return page;
    };

    auto first = open();
    first->socket->sendBinaryMessage(hello);
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 1; }, 10));
    connections[0]->send(Bytes{0xA2, 0x01});
    // One message from the link becomes two for the page: the credential, 0xA4 and 32 more bytes,
    // and then the approval. The credential has to come first for received[0] to be it.
    ASSERT_TRUE(waitUntil([&] { return first->received.size() == 2; }, 10));
    ASSERT_EQ(first->received[0].size(), 33);
    EXPECT_EQ(first->received[0][0], '\xA4');
    EXPECT_EQ(first->received[1], approved);
    const QByteArray credential = first->received[0];
    // A second approval on the same connection passes through alone, so the count goes from two to
    // three.
    connections[0]->send(Bytes{0xA2, 0x01});
    ASSERT_TRUE(waitUntil([&] { return first->received.size() == 3; }, 10));
    EXPECT_EQ(first->received[2], approved) << "given once";

    // Another client with the identifier alone, or with a made-up credential: refused by the
    // server, and the link never hears the hello.
    auto thief = open();
    thief->socket->sendBinaryMessage(hello);
    QByteArray guessed = credential;
    // Flips one bit of the last byte: length and leading byte are still right, so only a
    // comparison of the whole credential can tell it from the real one.
    guessed[32] = static_cast<char>(guessed[32] ^ 1);
    thief->socket->sendBinaryMessage(guessed);
    thief->socket->sendBinaryMessage(hello);
    ASSERT_TRUE(waitUntil([&] { return thief->received.size() == 2; }, 10));
    // Two denials for two hellos; the wrong credential gets no answer of its own, and the
    // connection stays open.
    EXPECT_EQ(thief->received, (std::vector<QByteArray>{denied, denied}));
    EXPECT_EQ(messages.size(), 1u);

    // The page reloaded: it presents its credential first, its hello goes to the link, and the
    // credential does not.
    auto reloaded = open();
    reloaded->socket->sendBinaryMessage(credential);
    reloaded->socket->sendBinaryMessage(hello);
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }, 10));
    EXPECT_EQ(messages[1], Bytes(hello.begin(), hello.end()));
    // The newest connection is the reloaded page's. It already presented its credential, so the
    // approval arrives alone and no new one is issued.
    connections.back()->send(Bytes{0xA2, 0x01});
    ASSERT_TRUE(waitUntil([&] { return reloaded->received.size() == 1; }, 10));
    EXPECT_EQ(reloaded->received[0], approved);

    // Forgotten: the identifier is judged by the link again, whoever sends it.
    server->forget("00a1b2c3d4e5f607");
    // Sent on the socket that was denied twice: a denial doesn't stick to the connection, and each
    // hello is judged by what is known when it arrives.
    thief->socket->sendBinaryMessage(hello);
    EXPECT_TRUE(waitUntil([&] { return messages.size() == 3; }, 10));
}

TEST_F(WebControllerServerTest, ClosingEitherEndEndsTheConnection) {
    auto first = openSocket(origin());
    auto second = openSocket(origin());
    ASSERT_TRUE(waitUntil([&] { return connections.size() == 2; }, 10));

    first->close();
    EXPECT_TRUE(waitUntil([&] { return failures == 1; }, 10));

    // The second WebSocket's connection, as they are stored in order of arrival. Ending it from
    // this side closes the page's socket but is not reported as a failure.
    connections[1]->cancel();
    EXPECT_TRUE(waitUntil([&] { return second->state() == QAbstractSocket::UnconnectedState; }, 10));
    // Gives a failure that comes late the time to be counted before the check.
    pumpEvents(0.2);
    EXPECT_EQ(failures, 1);  // not after cancel

    // Cancelling the listener stops new sockets.
    listener->cancel();
    EXPECT_TRUE(server->pageAddresses().empty());
    QSslSocket late;
    late.connectToHost(QStringLiteral("127.0.0.1"), port());
    EXPECT_TRUE(waitUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }, 10));
}

}  // namespace
}  // namespace orvo::desktop
