/*
 * Sends real datagrams over loopback to a QtUdpNetwork listener and checks how they are sorted
 * into connections, delivered, answered and cut off. The fixture starts a listener before each
 * test and waits for its first state before reading the port. Peer sockets then send to that port,
 * and a Recorder stores what the listener's and connections' handlers report. Arrival is
 * asynchronous, so a test sends, waits with test::waitUntil until the recorder's counts match, and
 * looks at the contents after that. The last test needs no socket: it feeds prettyHostName() file
 * texts and compares the results.
 */
#include "platform/linux/net/QtUdpNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <map>
#include <string>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/net/DnsSdAdvertiser.h"
#include "platform/sim/RecordingSystemLog.h"

namespace orvo::desktop {
namespace {

// A controller's end: a plain datagram socket on loopback.
class Peer {
public:
    explicit Peer(int family = AF_INET) : family_(family) {
        // Non-blocking, because received() reads until recv() fails; on a blocking socket that
        // loop would hang as soon as the queue was empty.
        fd_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // sin_port stays 0 from the braces, so the kernel picks a free port at bind(). Two
            // Peers therefore have different ports, which makes them two flows to the listener.
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_loopback;
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
    }
    ~Peer() { close(fd_); }
    // A copy would close the same descriptor a second time in its destructor.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool valid() const { return fd_ >= 0; }

    void sendTo(std::uint16_t port, const Bytes& datagram) const {
        if (family_ == AF_INET) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            to.sin6_port = htons(port);
            sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    // Datagrams that have arrived, oldest first.
    std::vector<Bytes>& received() {
        std::uint8_t buffer[2048];
        // Drains the socket without waiting. An empty datagram gives n == 0 and is kept as empty
        // Bytes; a negative n ends the loop, normally because nothing is queued.
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) break;
            received_.emplace_back(buffer, buffer + n);
        }
        // The list grows over calls and is not reset, so a test can call this again and again
        // inside waitUntil and still find the first datagram at index 0.
        return received_;
    }

private:
    int family_;
    int fd_ = -1;
    std::vector<Bytes> received_;
};

// What a started listener saw: its states and, per offered connection, the datagrams delivered.
struct Recorder {
    std::vector<UdpListener::State> states;
    std::vector<std::shared_ptr<UdpConnection>> connections;
    // Keyed by the position in connections, so messages[0] belongs to the flow that was started
    // first. A flow that has delivered nothing has no entry until a test reads it with [].
    std::map<std::size_t, std::vector<Bytes>> messages;
    std::map<std::size_t, int> failures;
    // While false, an offered connection is counted but neither kept nor started.
    bool startOffered = true;
    int offers = 0;

    // The handlers capture this, so the Recorder must stay in place until the listener and its
    // connections are cancelled; TearDown does that before the fixture's members are destroyed.
    UdpListener::Handlers handlers() {
        UdpListener::Handlers h;
        h.onState = [this](const UdpListener::State& state) { states.push_back(state); };
        h.onNewConnection = [this](std::shared_ptr<UdpConnection> connection) {
            ++offers;
            if (!startOffered) return;
            // Taken before push_back, so it is the position the new connection gets. The handlers
            // copy the number because size() changes with the next flow.
            const std::size_t index = connections.size();
            connections.push_back(connection);
            UdpConnection::Handlers ch;
            ch.onMessage = [this, index](ByteView content) {
                messages[index].emplace_back(content.begin(), content.end());
            };
            ch.onFailed = [this, index](const UdpError&) { ++failures[index]; };
            connection->start(std::move(ch));
        };
        return h;
    }

    std::size_t total() const {
        std::size_t n = 0;
        for (const auto& [index, list] : messages) n += list.size();
        return n;
    }
};

class QtUdpNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        auto made = network.makeListener();
        // The error text is read with std::get only if the assertion fails; gtest does not
        // evaluate the streamed part on success, when the variant holds no UdpError.
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<UdpListener>>(made))
            << std::get<UdpError>(made).localizedDescription;
        listener = std::get<std::shared_ptr<UdpListener>>(made);
        listener->start(UdpService{"Orvo test", "_orvo._udp"}, recorder.handlers());
        // Starting is asynchronous: the first state arrives through the handler, so the port is
        // read after it.
        ASSERT_TRUE(test::waitUntil([&] { return !recorder.states.empty(); }));
        ASSERT_TRUE(listener->port().has_value());
        port = *listener->port();
    }

    void TearDown() override {
        // Connections go one by one because cancelling the listener does not end flows it has
        // already offered.
        for (auto& connection : recorder.connections) connection->cancel();
        // Null if SetUp stopped early. Some tests have cancelled this listener already, so
        // cancel() has to bear a second call.
        if (listener) listener->cancel();
    }

    // Declared before network, which takes its address, so it is built earlier and destroyed
    // later.
    sim::RecordingSystemLog notices;
    QtUdpNetwork network{&notices};
    std::shared_ptr<UdpListener> listener;
    Recorder recorder;
    std::uint16_t port = 0;
};

TEST_F(QtUdpNetworkTest, ReportsReadyOnALaterTurnWithThePortItIsBoundTo) {
    ASSERT_EQ(recorder.states.size(), 1u);
    EXPECT_EQ(recorder.states[0].kind, UdpListener::StateKind::ready);
    EXPECT_NE(port, 0);
    EXPECT_GE(std::dynamic_pointer_cast<QtUdpListener>(listener)->receiveBufferSize(), 256u * 1024)
        << "the receive buffer was not enlarged";
}

TEST_F(QtUdpNetworkTest, EachRemoteAddressAndPortIsItsOwnFlowAndRepliesReachTheirPeer) {
    Peer first, second;
    // The first byte names the sender and the second counts its datagrams, so a mixed-up flow or a
    // changed order shows in the comparison.
    first.sendTo(port, {1, 1});
    second.sendTo(port, {2, 1});
    first.sendTo(port, {1, 2});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 3; }));
    ASSERT_EQ(recorder.connections.size(), 2u);
    EXPECT_EQ(recorder.messages[0], (std::vector<Bytes>{{1, 1}, {1, 2}}));
    EXPECT_EQ(recorder.messages[1], (std::vector<Bytes>{{2, 1}}));

    // Answered in the opposite order to the offers, so a reply sent to the wrong remote address
    // would not go unnoticed.
    recorder.connections[1]->send(Bytes{0xA2, 2});
    recorder.connections[0]->send(Bytes{0xA2, 1});
    ASSERT_TRUE(
        test::waitUntil([&] { return first.received().size() == 1 && second.received().size() == 1; }));
    EXPECT_EQ(first.received()[0], (Bytes{0xA2, 1}));
    EXPECT_EQ(second.received()[0], (Bytes{0xA2, 2}));
}

TEST_F(QtUdpNetworkTest, IPv4AndIPv6PeersAreBothHeardOnADualStackSocket) {
    if (!std::dynamic_pointer_cast<QtUdpListener>(listener)->dualStack()) GTEST_SKIP() << "no IPv6 here";
    Peer v4(AF_INET), v6(AF_INET6);
    ASSERT_TRUE(v6.valid());
    v4.sendTo(port, {4});
    v6.sendTo(port, {6});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 2; }));
    ASSERT_EQ(recorder.connections.size(), 2u);
    recorder.connections[0]->send(Bytes{40});
    recorder.connections[1]->send(Bytes{60});
    ASSERT_TRUE(test::waitUntil([&] { return !v4.received().empty() && !v6.received().empty(); }));
    // With IPv4 heard first, messages[0] is {4} and v4 must hold 4 * 10 = 40, the byte sent on
    // connection 0. With IPv6 first, v4 is connection 1 and gets 60, which equals
    // messages[0][0][0] * 10 again, so the check holds in either order.
    EXPECT_EQ(v4.received()[0], (Bytes{static_cast<std::uint8_t>(recorder.messages[0][0][0] * 10)}));
    EXPECT_EQ(v6.received()[0], (Bytes{static_cast<std::uint8_t>(recorder.messages[1][0][0] * 10)}));
}

TEST_F(QtUdpNetworkTest, ACancelledFlowHearsNothingAndItsNextDatagramStartsANewFlow) {
    Peer peer;
    peer.sendTo(port, {1});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 1; }));
    recorder.connections[0]->cancel();
    recorder.connections[0]->send(Bytes{9});  // nothing goes out after cancel()
    peer.sendTo(port, {2});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.connections.size() == 2 && recorder.total() == 2; }));
    EXPECT_EQ(recorder.messages[0], (std::vector<Bytes>{{1}}));
    EXPECT_EQ(recorder.messages[1], (std::vector<Bytes>{{2}}));
    // The absence of a datagram cannot be waited for, so events run for a fixed time in which a
    // wrongly sent 9 could arrive.
    test::pumpEvents(0.05);
    EXPECT_TRUE(peer.received().empty());
    // Cancelling is not reported through onFailed.
    EXPECT_TRUE(recorder.failures.empty());
}

TEST_F(QtUdpNetworkTest, AConnectionNotStartedDropsItsDatagramAndTheFlowIsOfferedAgain) {
    Peer peer;
    recorder.startOffered = false;
    peer.sendTo(port, {1});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.offers == 1; }));
    recorder.startOffered = true;
    peer.sendTo(port, {2});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 1; }));
    EXPECT_EQ(recorder.offers, 2);
    // The datagram {1} is not delivered late to the second offer. Index 0 is the second offer,
    // because the refused one was never stored.
    EXPECT_EQ(recorder.messages[0], (std::vector<Bytes>{{2}}));
}

TEST_F(QtUdpNetworkTest, OfferedFlowsOutliveTheListenerButNewOnesAreNotOffered) {
    Peer known, stranger;
    known.sendTo(port, {1});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 1; }));
    // From here the known peer's flow must go on receiving and sending, while the stranger's
    // datagram must not lead to an offer.
    listener->cancel();
    known.sendTo(port, {2});
    stranger.sendTo(port, {3});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 2; }));
    test::pumpEvents(0.05);
    EXPECT_EQ(recorder.connections.size(), 1u);
    EXPECT_EQ(recorder.messages[0], (std::vector<Bytes>{{1}, {2}}));
    recorder.connections[0]->send(Bytes{7});
    ASSERT_TRUE(test::waitUntil([&] { return !known.received().empty(); }));
}

TEST_F(QtUdpNetworkTest, ABurstOfThreeHundredDatagramsArrivesWholeAndInOrder) {
    Peer peer;
    constexpr int burst = 300;
    for (int i = 0; i < burst; ++i) {
        // A byte holds 0 to 255, so the counter is split: for i = 299, byte 0 is 299 >> 8 = 1 and
        // byte 1, left from the fill, is 299 - 256 = 43.
        Bytes datagram(40, static_cast<std::uint8_t>(i));
        datagram[0] = static_cast<std::uint8_t>(i >> 8);
        peer.sendTo(port, datagram);
    }
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == burst; }, 5))
        << "received " << recorder.total() << " of " << burst;
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(recorder.messages[0][i][0], static_cast<std::uint8_t>(i >> 8));
        ASSERT_EQ(recorder.messages[0][i][1], static_cast<std::uint8_t>(i));
    }
}

TEST_F(QtUdpNetworkTest, AHandlerMayCancelEverythingWhileDatagramsAreStillQueued) {
    Peer peer;
    recorder.connections.clear();
    listener->cancel();
    auto made = network.makeListener();
    auto second = std::get<std::shared_ptr<UdpListener>>(made);
    std::shared_ptr<UdpConnection> connection;
    int delivered = 0;
    UdpListener::Handlers handlers;
    // Captures locals by reference, which holds because events run only inside this test while
    // those locals exist.
    handlers.onNewConnection = [&](std::shared_ptr<UdpConnection> offered) {
        connection = offered;
        UdpConnection::Handlers ch;
        ch.onMessage = [&](ByteView) {
            ++delivered;
            // As a receiver that stops: cancel and let go of everything from inside the handler.
            connection->cancel();
            connection.reset();
            second->cancel();
            second.reset();
        };
        offered->start(std::move(ch));
    };
    second->start(UdpService{"Orvo test 2", "_orvo._udp"}, handlers);
    // Read straight after start() without waiting for a state, so the port must be known by the
    // time start() returns.
    const std::uint16_t secondPort = *second->port();
    // All 20 are sent before events run. The first delivery cancels everything, so the other 19
    // must be dropped even if they have already been read from the socket.
    for (int i = 0; i < 20; ++i) peer.sendTo(secondPort, {static_cast<std::uint8_t>(i)});
    test::pumpEvents(0.2);
    EXPECT_EQ(delivered, 1);
}

TEST_F(QtUdpNetworkTest, WithoutADnsSdDaemonItStillReceivesAndTheLogSaysItIsNotAdvertised) {
    const auto* advertiser = std::dynamic_pointer_cast<QtUdpListener>(listener)->advertiser();
    ASSERT_NE(advertiser, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return advertiser->status() != DnsSdAdvertiser::Status::starting; }));
    // The outcome depends on the machine: where a daemon answers, the failure path cannot be
    // checked.
    if (advertiser->status() == DnsSdAdvertiser::Status::advertised)
        GTEST_SKIP() << "an avahi daemon runs here";
    ASSERT_FALSE(notices.messages().empty());
    EXPECT_EQ(advertiser->status(), DnsSdAdvertiser::Status::unavailable);
    EXPECT_NE(notices.messages()[0].find("DNS-SD로 알리지 못함"), std::string::npos) << notices.messages()[0];
    Peer peer;
    peer.sendTo(port, {1});
    ASSERT_TRUE(test::waitUntil([&] { return recorder.total() == 1; }));
}

TEST(PrettyHostNameTest, ReadsTheShellQuotedValue) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"PRETTY_HOSTNAME=\"Jisoo's Laptop\"\n", "Jisoo's Laptop"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='발표용 노트북'\nDEPLOYMENT=x\n", "발표용 노트북"},
        {"PRETTY_HOSTNAME=Plain\\ Name", "Plain Name"},
        {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" word\"", "a \"quoted\" word"},
        {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [file, expected] : cases) EXPECT_EQ(prettyHostName(file), expected) << file;
}

}  // namespace
}  // namespace orvo::desktop
