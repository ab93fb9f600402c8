// The orvo program on the private X display with a simulated bluetoothd on a private system bus and
// a pair of buds played by the test on its end of the RFCOMM socket: the session opens, asks for the
// sensors and keeps them alive, a turn of the head moves the dot, ⌃⌥C re-centres and ⌃⌥B calibrates,
// the motion log is written, and losing the buds is survived. Also measures how long a frame takes from the
// socket to the pointer, beside the Wi-Fi path, in the same run (printed, never asserted).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/BudsPeer.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SimulatedBluetoothd.h"
#include "support/Artifacts.h"

// Last: Xlib's macros (Bool, Status, ...) clash with Qt's and GoogleTest's headers.
#include <X11/Xlib.h>

namespace orvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

const QString budsAddress = "A0:BD:00:00:00:01";
const QString budsService = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
const QString serialPort = "00001101-0000-1000-8000-00805f9b34fb";
const QString audioSink = "0000110b-0000-1000-8000-00805f9b34fb";
const ControllerIdentity phone{0x00C0FFEE0000AB12, "Presenter"};
constexpr std::uint32_t desktopBlue = 0x3060C0;

QString built(const QString& relative) {
    return QCoreApplication::applicationDirPath() + "/../" + relative;
}

struct RedSpot {
    double x = 0, y = 0;
    int count = 0;
};

// The red of the dot, below the top strip where the tray shows the receiver's icon.
RedSpot findRed(const QImage& image) {
    RedSpot spot;
    for (int y = 64; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            if (!test::isRed(image.pixel(x, y) & 0xFFFFFF)) continue;
            spot.x += x;
            spot.y += y;
            ++spot.count;
        }
    if (spot.count > 0) {
        spot.x /= spot.count;
        spot.y /= spot.count;
    }
    return spot;
}

// Types keys on the test's display, to whichever client grabbed them.
bool xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("xdotool", arguments);
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The pointer's position on the X display, read straight from the server.
class PointerReader {
public:
    PointerReader() : display_(XOpenDisplay(nullptr)) {}
    ~PointerReader() {
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }
    std::pair<int, int> position() {
        Window root, child;
        int rootX = 0, rootY = 0, x, y;
        unsigned mask;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return {rootX, rootY};
    }

private:
    Display* display_;
};

class OrvoBudsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
        ASSERT_TRUE(QFileInfo(built("src/app/orvo")).isExecutable()) << "orvo is not built";
        QDir(folder.path()).mkpath("config/orvo");
        streamer.setInterval(20);
        QObject::connect(&streamer, &QTimer::timeout, [this] { stream(); });
    }

    void TearDown() override {
        streamer.stop();
        if (orvo.state() == QProcess::NotRunning) return;
        orvo.terminate();
        if (!orvo.waitForFinished(5000)) orvo.kill();
        orvo.waitForFinished(2000);
    }

    void writeDefaults(const std::string& json) {
        QFile defaults(folder.filePath("config/orvo/defaults.json"));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(json.c_str());
    }

    void startOrvo(const QStringList& arguments, const QString& language = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!language.isEmpty()) {
            environment.insert("LANG", language + ".UTF-8");
            environment.insert("LANGUAGE", language);
        }
        environment.insert("XDG_CONFIG_HOME", folder.filePath("config"));
        environment.insert("XDG_STATE_HOME", folder.filePath("state"));
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", radio.address());
        environment.insert("ORVO_BUDS_MOTION_LOG", "1");
        orvo.setProcessEnvironment(environment);
        orvo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        orvo.start(built("src/app/orvo"), arguments);
        ASSERT_TRUE(orvo.waitForStarted(5000));
    }

    std::string read(const QString& relative) const {
        QFile file(folder.filePath(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
    std::string log() const { return read("state/orvo/Orvo.log"); }
    bool logged(const std::string& line, double seconds = 20) {
        return test::waitUntil([&] { return log().find(line) != std::string::npos; }, seconds);
    }
    int countInLog(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // The buds paired, with their end of the next connection in `peer`.
    void pairBuds() {
        radio.addPaired(budsAddress, "Galaxy Buds2 Pro", {audioSink, budsService, serialPort});
        peer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
    }

    // Once asked for the sensors, the buds report their orientation every 20 ms, with motion: the
    // case lifted by `liftUp` about the level axis across its pointing direction (the buds' default
    // one, (-0.66, 0.75, 0.02)), then turned by `headingRight` about the vertical.
    void stream() {
        if (!peer) return;
        peer->poll();
        if (peer->receiverClosed() || peer->count(test::BudsPeer::spatialControl, 0x00) == 0) return;
        const double turn = -headingRight * M_PI / 360, lift = liftUp * M_PI / 360;
        const double across = std::hypot(0.75, 0.66), kx = 0.75 / across, ky = 0.66 / across;
        // (cos t, 0, 0, sin t) times (cos l, kx sin l, ky sin l, 0).
        const double w = std::cos(turn) * std::cos(lift);
        const double x = std::cos(turn) * kx * std::sin(lift) - std::sin(turn) * ky * std::sin(lift);
        const double y = std::cos(turn) * ky * std::sin(lift) + std::sin(turn) * kx * std::sin(lift);
        const double z = std::sin(turn) * std::cos(lift);
        const double still[3] = {0.01, 0, 0}, gravity[3] = {0, 0, 1};
        peer->write(test::BudsPeer::orientationWithMotion(w, x, y, z, still, gravity));
        ++framesSent;
    }

    QTemporaryDir folder;
    test::SimulatedBluetoothd radio;
    QProcess orvo;
    std::unique_ptr<test::BudsPeer> peer;
    QTimer streamer;
    double headingRight = 0;  // degrees the case is turned to the right
    double liftUp = 0;        // degrees it is lifted
    int framesSent = 0;
};

TEST_F(OrvoBudsTest, TheBudsTurnTheDotToTheRightAndTheHotKeysRecentreAndCalibrate) {
    ASSERT_TRUE(radio.startDaemon()) << radio.problem();
    writeDefaults(R"({"onboarding.completed": true, "buds.guideShown": true})");
    test::XClient client;
    ASSERT_TRUE(client.connected());
    const auto desktop = client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue);
    // With a tray the receiver opens no window of its own that could cover the dot.
    test::TrayProcess tray;
    ASSERT_TRUE(tray.running());
    pairBuds();
    startOrvo({"--buds"});
    streamer.start();

    // The session opens the buds' own service and asks for the sensors, in the documented order.
    ASSERT_TRUE(logged("버즈 센서 요청 보냄(받은 패킷 0개)")) << log();
    const std::string opening = "버즈 채널 " + budsService.toStdString() + " 여는 중: Galaxy Buds2 Pro";
    EXPECT_NE(log().find(opening), std::string::npos) << log();
    EXPECT_NE(log().find("버즈 채널 열림"), std::string::npos) << log();
    ASSERT_TRUE(test::waitUntil([&] { return peer->frames().size() >= 3; }));
    const auto request = peer->frames();
    EXPECT_EQ(request[0], (test::BudsPeer::Frame{0x88, {0x01, 0x01, 0x22}, true}));
    EXPECT_EQ(request[1], (test::BudsPeer::Frame{0xC3, {0x06}, true}));
    EXPECT_EQ(request[2], (test::BudsPeer::Frame{0xC3, {0x00}, true}));

    // Looking straight ahead: the dot near the middle.
    const auto centreFile = test::artifactsFolder() / "buds-dot-centre.png";
    QImage centre;
    ASSERT_TRUE(test::waitUntil([&] {
        if (!client.saveScreen(centreFile.string())) return false;
        centre = QImage(QString::fromStdString(centreFile.string()));
        return findRed(centre).count > 10;
    })) << "no dot; log:\n"
        << log();
    test::pumpEvents(0.5);
    ASSERT_TRUE(client.saveScreen(centreFile.string()));
    centre = QImage(QString::fromStdString(centreFile.string()));
    const RedSpot before = findRed(centre);
    EXPECT_NEAR(before.x, centre.width() / 2.0, centre.width() * 0.05);

    // A turn of 10° to the right: 11° of the default 40° across the width, so about a quarter of
    // the width to the right, at the same height.
    headingRight = 10;
    test::pumpEvents(1);
    const auto turnedFile = test::artifactsFolder() / "buds-dot-turned.png";
    ASSERT_TRUE(client.saveScreen(turnedFile.string()));
    const QImage turned(QString::fromStdString(turnedFile.string()));
    const RedSpot after = findRed(turned);
    ASSERT_GT(after.count, 10) << log();
    EXPECT_NEAR(after.x - before.x, turned.width() * 11.0 / 40, turned.width() * 0.06);
    EXPECT_NEAR(after.y, before.y, turned.height() * 0.03);

    // The stream is kept alive, and what the receiver sent is well-formed.
    ASSERT_TRUE(test::waitUntil([&] { return peer->count(0xC3, 0x04) > 0; }, 5)) << "no keep-alive";
    for (const auto& frame : peer->frames()) EXPECT_TRUE(frame.checksumOK);
    EXPECT_TRUE(logged("버즈 초당 ")) << log();
    EXPECT_NE(log().find("가리키기 시작"), std::string::npos) << log();

    // ⌃⌥C: where the buds point now becomes the middle, once the case is still.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+c"}));
    ASSERT_TRUE(logged("버즈 가운데 다시 맞춤", 5)) << log();
    ASSERT_TRUE(logged("버즈 가운데 고정 끝", 5)) << log();
    test::pumpEvents(0.5);
    const auto recentredFile = test::artifactsFolder() / "buds-dot-recentred.png";
    ASSERT_TRUE(client.saveScreen(recentredFile.string()));
    const QImage recentred(QString::fromStdString(recentredFile.string()));
    EXPECT_NEAR(findRed(recentred).x, recentred.width() / 2.0, recentred.width() * 0.05);
    std::cout << "[   INFO   ] screenshots: " << centreFile.string() << ", " << turnedFile.string() << ", "
              << recentredFile.string() << "\n";

    // ⌃⌥B, then the case lifted a little and held: the pointing axis is learned and stored.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+b"}));
    test::pumpEvents(0.5);
    for (int step = 1; step <= 12; ++step) {
        liftUp = step;
        test::pumpEvents(0.05);
    }
    ASSERT_TRUE(logged("버즈 방향 맞춤: 가리키는 축", 10)) << log();
    EXPECT_TRUE(test::waitUntil([&] {
        return read("config/orvo/defaults.json").find("buds.pointingAxisWxyz") != std::string::npos;
    }));
    liftUp = 0;

    // The motion log, beside the event log in the XDG state folder.
    const std::string motion = read("state/orvo/Orvo-buds-motion.csv");
    ASSERT_FALSE(motion.empty());
    EXPECT_TRUE(std::regex_search(
        motion, std::regex(R"(^[0-9]+\.[0-9]{3},0\.0100,0\.0000,0\.0000,0\.0000,0\.0000,1\.0000\n)")))
        << motion.substr(0, 200);

    // The lid closes: the session notices, cannot reach the buds for a while, then opens again.
    peer->close();
    ASSERT_TRUE(logged("버즈 채널 닫힘")) << log();
    ASSERT_TRUE(logged("버즈 채널 열기 실패 0xb1e0001", 10)) << log();
    peer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
    ASSERT_TRUE(test::waitUntil([&] { return countInLog("버즈 채널 열림") == 2; }, 10)) << log();
    EXPECT_EQ(orvo.state(), QProcess::Running);
    client.closeWindow(desktop);
}

TEST_F(OrvoBudsTest, WithoutBluetoothTheSessionSaysSoOnce) {
    writeDefaults(R"({"onboarding.completed": true, "buds.guideShown": true})");
    // In English, where the status reads otherwise than the Korean log line.
    startOrvo({"--buds"}, "en_US");
    ASSERT_TRUE(logged("이 컴퓨터에는 블루투스가 없습니다")) << log();
    test::pumpEvents(7);  // two more attempts
    EXPECT_EQ(countInLog("이 컴퓨터에는 블루투스가 없습니다"), 1) << log();
    EXPECT_EQ(countInLog("짝지은 갤럭시 버즈가 없습니다"), 0) << log();
}

// From a frame written into the socket (or a datagram sent) to the pointer moving on the screen,
// in mouse mode, where the pointer's position can be read from the X server at once. A
// measurement of a minute and a half, not a check: it runs when ORVO_MEASURE is set.
TEST_F(OrvoBudsTest, MeasureFromFrameToPointerBesideWifi) {
    if (!std::getenv("ORVO_MEASURE")) GTEST_SKIP() << "a measurement: set ORVO_MEASURE=1 to run it";
    ASSERT_TRUE(radio.startDaemon()) << radio.problem();
    writeDefaults(R"({"onboarding.completed": true, "buds.guideShown": true, "pointer.mode": 3,
                      "connection.wifiEnabled": true, "connection.approvedDevices": {")" +
                  phone.idText() + R"(": "Presenter"}})");
    PointerReader pointer;
    ASSERT_TRUE(pointer.connected());
    pairBuds();
    startOrvo({"--buds"});
    streamer.start();
    ASSERT_TRUE(logged("가리키기 시작")) << log();
    streamer.stop();

    // Waits until the pointer has not moved for `still` seconds.
    auto settle = [&](double still, const std::function<void()>& keepAlive) {
        auto last = pointer.position();
        auto since = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - since).count() < still) {
            keepAlive();
            test::pumpEvents(0.02);
            const auto now = pointer.position();
            if (now != last) {
                last = now;
                since = Clock::now();
            }
        }
    };
    // Seconds from `send` until the pointer leaves where it rests; none when it does not move.
    auto measure = [&](const std::function<void()>& send) -> std::optional<double> {
        const auto start = pointer.position();
        const auto sent = Clock::now();
        send();
        // Shorter than the pointing session's silence limit, so a miss does not end the session.
        while (std::chrono::duration<double>(Clock::now() - sent).count() < 0.3) {
            QCoreApplication::processEvents();
            if (pointer.position() != start)
                return std::chrono::duration<double>(Clock::now() - sent).count();
        }
        return std::nullopt;
    };

    // Each way alternates between two directions, 6° apart, from a pointer at rest.
    constexpr int iterations = 110;
    const double still[3] = {0.01, 0, 0}, gravity[3] = {0, 0, 1};
    auto budsFrame = [&](double heading) {
        const double half = -heading * M_PI / 360;
        return test::BudsPeer::orientationWithMotion(std::cos(half), 0, 0, std::sin(half), still, gravity);
    };
    std::vector<double> buds;
    double heading = 0;
    for (int i = 0; i < iterations; ++i) {
        settle(0.15, [&] {
            peer->poll();
            peer->write(budsFrame(heading));
        });
        heading = i % 2 ? 0 : 6;
        if (auto t = measure([&] { peer->write(budsFrame(heading)); })) buds.push_back(*t);
    }
    peer->close();
    ASSERT_TRUE(logged("버즈 채널 닫힘")) << log();

    // The same through the Wi-Fi link, from an approved phone on loopback.
    const std::regex ready("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
    std::smatch match;
    const std::string text = log();
    ASSERT_TRUE(std::regex_search(text, match, ready)) << text;
    const quint16 port = static_cast<quint16>(std::stoi(match[1]));
    QUdpSocket socket;
    std::uint8_t sequence = 0;
    auto sendPacket = [&](const Bytes& packet) {
        const Bytes datagram = WifiDatagram::input(phone.id, packet);
        socket.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                             static_cast<qint64>(datagram.size()), QHostAddress::LocalHost, port);
    };
    const Bytes hello = WifiDatagram::hello(phone.id, phone.name);
    socket.writeDatagram(reinterpret_cast<const char*>(hello.data()), static_cast<qint64>(hello.size()),
                         QHostAddress::LocalHost, port);
    ASSERT_TRUE(logged("컨트롤러 Presenter 와이파이로 연결됨")) << log();
    sendPacket(PacketEncoder::pointerDown(sequence++, 0, 0));
    // Past the mouse mode's hold after a press, which keeps the cursor still for a moment.
    const auto pressed = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - pressed).count() < 1) {
        sendPacket(PacketEncoder::pointerMove(sequence++, 0, 0));
        test::pumpEvents(0.02);
    }
    std::vector<double> wifi;
    double yaw = 0;
    for (int i = 0; i < iterations; ++i) {
        settle(0.15, [&] { sendPacket(PacketEncoder::pointerMove(sequence++, yaw, 0)); });
        yaw = i % 2 ? 0 : 6;
        if (auto t = measure([&] { sendPacket(PacketEncoder::pointerMove(sequence++, yaw, 0)); }))
            wifi.push_back(*t);
    }
    sendPacket(PacketEncoder::pointerUp(sequence++));

    std::cout << "[   INFO   ] frame to pointer, median of " << buds.size() << ": buds "
              << median(buds) * 1000 << " ms; Wi-Fi, median of " << wifi.size() << ": " << median(wifi) * 1000
              << " ms\n";
    EXPECT_GE(buds.size(), 100u) << "buds frames that moved the pointer";
    EXPECT_GE(wifi.size(), 100u) << "datagrams that moved the pointer";
}

}  // namespace
}  // namespace orvo::desktop
