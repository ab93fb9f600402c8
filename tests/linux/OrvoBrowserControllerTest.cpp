// The orvo program on the private X display with a browser's side of the controller page on
// loopback: the page is served over TLS with the certificate the receiver made, a WebSocket from
// the page's origin is a Wi-Fi controller under the link's rules, its keys are pressed with XTest.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/ReceiverProcess.h"

namespace orvo::desktop {
namespace {

// The identifier the tests write into the approved devices and then use in their hello; the
// receiver can only match the two if both come from this constant.
constexpr std::uint64_t approvedID = 0x00C0FFEE0000AB13;

// Copies the datagram into the byte array, so passing a temporary from an encoder is fine.
QByteArray bytes(const Bytes& datagram) {
    return QByteArray(reinterpret_cast<const char*>(datagram.data()),
                      static_cast<qsizetype>(datagram.size()));
}

// Runs the real receiver as a process and plays the page's side of its WebSocket. A test calls
// startReceiver first, since openSocket needs the port it finds; whatever the socket then receives
// piles up in arrival order for verdicts and the tests to look at.
class OrvoBrowserControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty())
            GTEST_FAIL() << "orvo is not built (build the whole tree)";
    }

    std::string path(const std::string& relative) const { return receiver.path(relative); }
    std::string log() const { return receiver.log(); }

    void startReceiver(const nlohmann::json& defaults) {
        // Written before the start, so the process finds these settings when it comes up.
        receiver.writeDefaults(defaults);
        ASSERT_TRUE(receiver.start({"--wifi-only"}));
        // The port is taken from the receiver's own log line, so waiting for that line also waits
        // until the page is being served.
        const auto served = receiver.waitForLogNumber("브라우저 페이지 시작 \\(포트 ([0-9]+)\\)");
        ASSERT_TRUE(served) << "the receiver did not serve its page; log:\n" << log();
        port = *served;
    }

    // A WebSocket as the page opens it, with the origin the page has at this address.
    void openSocket() {
        // The constructor's argument is the Origin header sent with the handshake. An origin is
        // scheme, host and port, so it has to carry the same port as the address opened below.
        socket = std::make_unique<QWebSocket>(QStringLiteral("https://127.0.0.1:%1").arg(port));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The receiver makes its own certificate, which no authority vouches for, so normal peer
        // verification would end the handshake.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        // Appends only: opening another socket does not empty the list, so a test that reconnects
        // clears it first or it would read verdicts of the earlier connection.
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, [this](const QByteArray& message) {
            received.emplace_back(message.begin(), message.end());
        });
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/socket").arg(port)));
        ASSERT_TRUE(test::waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 10));
    }

    // The verdicts among what arrived, in order.
    std::vector<LinkVerdict> verdicts() const {
        std::vector<LinkVerdict> found;
        for (const Bytes& message : received) {
            // Messages that don't decode, and those of another kind such as the state, are passed
            // over, so the result can be empty while messages have arrived.
            auto decoded = WifiDatagram::decode(message);
            if (decoded && decoded->as<WifiDatagram::Verdict>())
                found.push_back(decoded->as<WifiDatagram::Verdict>()->verdict);
        }
        return found;
    }

    test::ReceiverProcess receiver;
    int port = 0;
    std::unique_ptr<QWebSocket> socket;
    std::vector<Bytes> received;
};

TEST_F(OrvoBrowserControllerTest, ThePageIsServedAndItsSocketIsAControllerThatPressesKeys) {
    test::XClient client;
    ASSERT_TRUE(client.connected());
    const auto window = client.openWindow(0, 0, 400, 300, 0x203040, /*input=*/true);
    client.focus(window);
    client.readInput(1000, 0.05);

    startReceiver({{"connection.wifiEnabled", true},
                   {"onboarding.completed", true},
                   {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Browser"}}}});
    test::pumpEvents(1);
    // Focus is taken again once the receiver has had a second to come up, and pending input is
    // read and dropped, so that the key presses counted later come from the socket's message.
    client.focus(window);
    client.readInput(1000, 0.05);

    // The certificate was made for this user only.
    struct stat key {};
    ASSERT_EQ(::stat(path("data/orvo/browser-controller/key.pem").c_str(), &key), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    QSslSocket page;
    page.setPeerVerifyMode(QSslSocket::VerifyNone);
    page.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    ASSERT_TRUE(test::waitUntil([&] { return page.isEncrypted(); }, 10));
    page.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    test::waitUntil(
        [&] {
            // Reading comes before the state check, so the pass that sees the connection closed
            // has also collected the last bytes.
            answer += page.readAll();
            return page.state() == QAbstractSocket::UnconnectedState;
        },
        10);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK")) << answer.left(100).toStdString();

    openSocket();
    socket->sendBinaryMessage(bytes(WifiDatagram::hello(approvedID, "Browser")));
    ASSERT_TRUE(test::waitUntil([&] { return !verdicts().empty(); }, 10)) << log();
    EXPECT_EQ(verdicts().front(), LinkVerdict::approved);
    // Guards the access below and expects at least two messages, the state and the verdict.
    ASSERT_GE(received.size(), 2u);
    EXPECT_TRUE(WifiDatagram::decode(received.front())->as<WifiDatagram::State>()) << "the state comes first";

    socket->sendBinaryMessage(bytes(WifiDatagram::input(approvedID, PacketEncoder::key(1, SlideKey::next))));
    socket->flush();
    std::vector<unsigned long> pressed;
    // Asks for two inputs though one press is expected, so a second press would show up too; the
    // comparison with a one-element list then fails.
    for (const auto& input : client.readInput(2, 5)) {
        if (input.type == test::ReceivedInput::Type::keyPress) pressed.push_back(input.keysym);
    }
    EXPECT_EQ(pressed, (std::vector<unsigned long>{XK_Page_Down})) << log();

    socket->close();
    EXPECT_TRUE(test::waitUntil(
        [&] { return log().find("컨트롤러 Browser 브라우저 연결 끊김") != std::string::npos; }, 10))
        << log();
    EXPECT_NE(log().find("컨트롤러 Browser 브라우저로 연결됨"), std::string::npos);
    client.closeWindow(window);
}

// A browser approved before credentials existed gets one at its next approved hello; from then on
// another client with the identifier alone is refused, while the page, reloaded or after the
// receiver restarted, gets in with its credential. Only its hash is in the settings.
TEST_F(OrvoBrowserControllerTest, TheIdentifierAloneIsRefusedThePageWithItsCredentialGetsInAgain) {
    startReceiver({{"connection.wifiEnabled", true},
                   {"onboarding.completed", true},
                   {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Browser"}}}});
    const QByteArray hello = bytes(WifiDatagram::hello(approvedID, "Browser"));
    auto connectedLines = [&] {
        std::size_t count = 0;
        const std::string line = "컨트롤러 Browser 브라우저로 연결됨";
        // Each search resumes one past the last match: a line found at 120 is followed by a search
        // from 121.
        for (auto at = log().find(line); at != std::string::npos; at = log().find(line, at + 1)) ++count;
        return count;
    };

    openSocket();
    socket->sendBinaryMessage(hello);
    ASSERT_TRUE(test::waitUntil([&] { return !verdicts().empty(); }, 10)) << log();
    ASSERT_EQ(verdicts().front(), LinkVerdict::approved);
    QByteArray credential;
    for (const Bytes& message : received) {
        // 33 bytes are the leading 0xA4 and the 32 bytes of the credential. The message is kept
        // whole because the page sends it back in this same form.
        if (message.size() == 33 && message[0] == 0xA4) credential = bytes(message);
    }
    ASSERT_EQ(credential.size(), 33) << "no credential given";

    // The page reloads: its socket goes, and a client that knows only the identifier tries.
    socket->close();
    // Waits for the receiver to notice the close, so the next client is judged on its own hello
    // and not beside a live session.
    ASSERT_TRUE(test::waitUntil(
        [&] { return log().find("컨트롤러 Browser 브라우저 연결 끊김") != std::string::npos; }, 10));
    received.clear();
    openSocket();
    socket->sendBinaryMessage(hello);
    // Sent right behind the hello without waiting for the verdict; the single message expected
    // below shows that the key draws no reply either.
    socket->sendBinaryMessage(bytes(WifiDatagram::input(approvedID, PacketEncoder::key(1, SlideKey::next))));
    ASSERT_TRUE(test::waitUntil([&] { return !verdicts().empty(); }, 10)) << log();
    EXPECT_EQ(verdicts(), std::vector<LinkVerdict>{LinkVerdict::denied});
    EXPECT_EQ(received.size(), 1u) << "no state to a refused client";
    socket->close();

    auto pageGetsIn = [&] {
        // Without this the earlier refusal would end the wait at once and be read as the answer to
        // this attempt.
        received.clear();
        openSocket();
        // The credential goes ahead of the hello, so the receiver already has it when it decides
        // on the identifier.
        socket->sendBinaryMessage(credential);
        socket->sendBinaryMessage(hello);
        return test::waitUntil([&] { return !verdicts().empty(); }, 10) &&
               verdicts().front() == LinkVerdict::approved;
    };
    EXPECT_TRUE(pageGetsIn()) << log();
    // One line from the first approval and one from the return with the credential; the refused
    // client must not have added a third.
    EXPECT_TRUE(test::waitUntil([&] { return connectedLines() == 2; }, 10)) << log();

    // The settings hold the credential's SHA-256, not the credential.
    const auto hash = QCryptographicHash::hash(credential.mid(1), QCryptographicHash::Sha256);
    nlohmann::json stored;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            stored = receiver.readDefaults();
            return stored.contains("connection.browserCredentials");
        },
        10));
    EXPECT_EQ(stored["connection.browserCredentials"][ControllerIdentity::text(approvedID)]["$data"],
              hash.toBase64().toStdString());
    // The settings are searched as one text, so a copy of the credential under any key would be
    // found, in base64 or in hex.
    const std::string file = stored.dump();
    EXPECT_EQ(file.find(credential.mid(1).toBase64().toStdString()), std::string::npos);
    EXPECT_EQ(file.find(credential.mid(1).toHex().toStdString()), std::string::npos);

    socket->close();
    receiver.stop();
    // The defaults are not written again, so the restarted receiver has only what it stored itself
    // to recognise the credential by.
    ASSERT_TRUE(receiver.start({"--wifi-only"}));
    const auto served = receiver.waitForLogNumber("브라우저 페이지 시작 \\(포트 ([0-9]+)\\)");
    ASSERT_TRUE(served) << log();
    // The port is read anew, as openSocket builds both the address and the origin from it.
    port = *served;
    EXPECT_TRUE(pageGetsIn()) << "after a restart; log:\n" << log();
}

TEST_F(OrvoBrowserControllerTest, AnUnknownBrowserIsToldToPairAndCannotPress) {
    startReceiver({{"connection.wifiEnabled", true}, {"onboarding.completed", true}});
    openSocket();
    // This identifier is in no approved list, as the settings above contain none.
    socket->sendBinaryMessage(bytes(WifiDatagram::hello(0x1234, "Stranger")));
    ASSERT_TRUE(test::waitUntil([&] { return !verdicts().empty(); }, 10)) << log();
    EXPECT_EQ(verdicts().front(), LinkVerdict::needsPairing);
    EXPECT_EQ(received.size(), 1u) << "no receiver state before approval";
}

}  // namespace
}  // namespace orvo::desktop
