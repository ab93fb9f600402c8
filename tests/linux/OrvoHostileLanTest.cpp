// The orvo program on loopback, tried as a host on the same network would: datagrams carrying an
// approved controller's identifier from other ports, floods of flows from one host, and browsers
// waiting meanwhile. Hosts are told apart by their loopback address (127.0.0.x), as the receiver
// tells LAN hosts apart. Every attack is bounded in datagrams and time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/ReceiverProcess.h"

namespace orvo::desktop {
namespace {

constexpr std::uint64_t phoneID = 0x00C0FFEE0000FA17;
constexpr std::uint64_t tabletID = 0x00C0FFEE0000FA18;

// A UDP socket bound to one loopback address, talking to the receiver's port.
class Peer {
public:
    Peer(const std::string& address, int receiverPort) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(receiverPort));
        ::inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool bound() const { return bound_; }
    void send(const Bytes& datagram) const {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_);
    }
    // Everything that arrived so far.
    std::vector<Bytes> drain() {
        std::vector<Bytes> got;
        std::uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) break;
            got.emplace_back(buffer, buffer + n);
        }
        received_.insert(received_.end(), got.begin(), got.end());
        return got;
    }
    std::vector<LinkVerdict> verdicts() {
        drain();
        std::vector<LinkVerdict> found;
        for (const Bytes& message : received_) {
            auto decoded = WifiDatagram::decode(message);
            if (decoded && decoded->as<WifiDatagram::Verdict>())
                found.push_back(decoded->as<WifiDatagram::Verdict>()->verdict);
        }
        return found;
    }
    // Waits for a verdict (pumping the test's own loop, which the receiver does not need).
    std::optional<LinkVerdict> waitForVerdict(double seconds = 10) {
        std::optional<LinkVerdict> last;
        test::waitUntil(
            [&] {
                auto all = verdicts();
                if (!all.empty()) last = all.back();
                return last.has_value();
            },
            seconds);
        return last;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_in to_{};
    std::vector<Bytes> received_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class OrvoHostileLanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty())
            GTEST_FAIL() << "orvo is not built (build the whole tree)";
        receiver.writeDefaults({{"connection.wifiEnabled", true},
                                {"onboarding.completed", true},
                                {"connection.approvedDevices",
                                 {{ControllerIdentity::text(phoneID), "Presenter"},
                                  {ControllerIdentity::text(tabletID), "Tablet"}}}});
        ASSERT_TRUE(receiver.start({"--wifi-only"}));
        const auto udp = receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
        ASSERT_TRUE(udp) << "no Wi-Fi link; log:\n" << receiver.log();
        port = *udp;
        const auto page = receiver.waitForLogNumber("브라우저 페이지 시작 \\(포트 ([0-9]+)\\)");
        ASSERT_TRUE(page) << "no page; log:\n" << receiver.log();
        pagePort = *page;
    }

    // A WebSocket as the page opens it, saying hello as an unknown browser: it waits (the
    // receiver keeps its session open, told to pair).
    std::unique_ptr<QWebSocket> waitingBrowser() {
        auto socket = std::make_unique<QWebSocket>(QStringLiteral("https://127.0.0.1:%1").arg(pagePort));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/socket").arg(pagePort)));
        EXPECT_TRUE(test::waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 10));
        const Bytes hello = WifiDatagram::hello(0x0B0B0B0B0B0B0B0B, "Browser");
        socket->sendBinaryMessage(
            QByteArray(reinterpret_cast<const char*>(hello.data()), static_cast<qsizetype>(hello.size())));
        test::pumpEvents(0.3);
        return socket;
    }

    test::ReceiverProcess receiver;
    int port = 0;
    int pagePort = 0;
};

TEST_F(OrvoHostileLanTest, AnotherPortWithALiveApprovedIdentifierIsRefusedAndChangesNothing) {
    Peer phone("127.0.0.1", port);
    Peer intruder("127.0.0.66", port);
    ASSERT_TRUE(phone.bound() && intruder.bound());
    phone.send(WifiDatagram::hello(phoneID, "Presenter"));
    ASSERT_EQ(phone.waitForVerdict(), LinkVerdict::approved) << receiver.log();

    for (int i = 0; i < 5; ++i) {
        intruder.send(WifiDatagram::hello(phoneID, "Intruder"));
        intruder.send(WifiDatagram::input(
            phoneID, PacketEncoder::setting(static_cast<std::uint8_t>(i),
                                            RemoteSetting::pointerMode(PointerMode::mouse))));
        test::pumpEvents(0.05);
    }
    ASSERT_TRUE(test::waitUntil([&] { return intruder.verdicts().size() >= 5; }, 10));
    for (LinkVerdict verdict : intruder.verdicts()) EXPECT_EQ(verdict, LinkVerdict::denied);
    test::pumpEvents(0.5);  // the settings writer is quick; give it time to show a change
    const auto defaults = receiver.readDefaults();
    EXPECT_FALSE(defaults.contains("pointer.mode")) << defaults.dump();
    EXPECT_EQ(defaults["connection.approvedDevices"][ControllerIdentity::text(phoneID)], "Presenter");
    EXPECT_EQ(occurrences(receiver.log(), "127.0.0.66에서 온 와이파이 연결을 거절함"), 1u) << receiver.log();
}

TEST_F(OrvoHostileLanTest, SixtyFourFlowsWithOneApprovedIdentifierLockNobodyOutAndBarelyLog) {
    Peer phone("127.0.0.1", port);
    phone.send(WifiDatagram::hello(phoneID, "Presenter"));
    ASSERT_EQ(phone.waitForVerdict(), LinkVerdict::approved);
    const std::size_t linesBefore = occurrences(receiver.log(), "\n");

    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 64; ++i) flood.push_back(std::make_unique<Peer>("127.0.0.66", port));
    Peer tablet("127.0.0.2", port);
    for (int round = 0; round < 10; ++round) {
        for (auto& peer : flood) peer->send(WifiDatagram::hello(phoneID, "Presenter"));
        if (round == 5) tablet.send(WifiDatagram::hello(tabletID, "Tablet"));
        test::pumpEvents(0.1);
    }
    EXPECT_EQ(tablet.waitForVerdict(), LinkVerdict::approved) << "a second controller gets in";
    auto browser = waitingBrowser();
    EXPECT_EQ(browser->state(), QAbstractSocket::ConnectedState) << "a browser gets in";
    const std::string log = receiver.log();
    EXPECT_LE(occurrences(log, "\n") - linesBefore, 4u) << log;
}

TEST_F(OrvoHostileLanTest, AWaitingBrowserAndAnApprovedControllerOutlastAFloodOfJunkHellos) {
    Peer phone("127.0.0.1", port);
    phone.send(WifiDatagram::hello(phoneID, "Presenter"));
    ASSERT_EQ(phone.waitForVerdict(), LinkVerdict::approved);
    auto browser = waitingBrowser();
    bool closed = false;
    QObject::connect(browser.get(), &QWebSocket::disconnected, [&] { closed = true; });

    // 2000 fresh ports of one host, each with a hello of its own identifier.
    for (int i = 0; i < 2000; ++i) {
        Peer junk("127.0.0.66", port);
        junk.send(WifiDatagram::hello(0x7000000000000000ULL + static_cast<std::uint64_t>(i), "junk"));
        if (i % 200 == 0) test::pumpEvents(0.02);
    }
    test::pumpEvents(0.5);
    EXPECT_FALSE(closed) << "the waiting browser was pushed out";
    phone.drain();
    phone.send(WifiDatagram::hello(phoneID, "Presenter"));
    ASSERT_TRUE(test::waitUntil([&] { return !phone.drain().empty(); }, 10));
    EXPECT_EQ(phone.verdicts().back(), LinkVerdict::approved) << "the controller kept its session";
}

// Page loads from one host (a phone) while another holds idle TCP connections and opens WebSockets
// with the page's own Origin, as any client that is no browser can.
TEST_F(OrvoHostileLanTest, IdleConnectionsAndForgedWebSocketsFromOneHostLockNoPhoneOut) {
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.66")));
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(pagePort));
    }
    std::vector<std::unique_ptr<QWebSocket>> forged;
    for (int i = 0; i < 32; ++i) {
        forged.push_back(std::make_unique<QWebSocket>(QStringLiteral("https://127.0.0.1:%1").arg(pagePort)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        forged.back()->setSslConfiguration(tls);
        forged.back()->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/socket").arg(pagePort)));
    }
    test::pumpEvents(1.0);

    int loaded = 0;
    for (int attempt = 0; attempt < 25; ++attempt) {
        QSslSocket phone;
        phone.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        phone.setPeerVerifyMode(QSslSocket::VerifyNone);
        phone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(pagePort));
        if (!test::waitUntil([&] { return phone.isEncrypted(); }, 5)) continue;
        phone.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(pagePort) + "\r\n\r\n");
        QByteArray answer;
        test::waitUntil(
            [&] {
                answer += phone.readAll();
                return phone.state() == QAbstractSocket::UnconnectedState;
            },
            5);
        loaded += answer.startsWith("HTTP/1.1 200 OK") ? 1 : 0;
    }
    EXPECT_EQ(loaded, 25);
    int open = 0;
    for (const auto& socket : forged) open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    EXPECT_LE(open, 2) << "WebSockets from one host";
}

}  // namespace
}  // namespace orvo::desktop
