// A phone's browser as the controller: headless Chromium, driven over DevTools with touch input and
// emulated orientation, opens the page the real orvo serves on the private X display, trusts the
// receiver's own certificate by its key, is approved in the pairing window (pressed through the
// accessibility bus, as assistive technology would), and then points, turns slides and changes the
// receiver's settings. Screenshots of the page and of the desktop are kept among the artifacts.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/DevToolsBrowser.h"
#include "linux/support/ReceiverProcess.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A controller on UDP that the receiver already knows: the path the browser is compared with.
constexpr std::uint64_t udpID = 0x00C0FFEE0000AB14;
// The pad turns 0.06° per CSS pixel, so this drag is a 9° turn: a fifth of the screen at the
// default 40° across.
constexpr double dragPixels = 150;

// The base64 SHA-256 of the certificate's public key, as Chromium's pin list takes it.
std::string keyPin(const std::string& certificate) {
    QProcess openssl;
    openssl.start("bash", {"-c",
                           "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
                           "openssl dgst -sha256 -binary | openssl enc -base64",
                           QString::fromStdString(certificate)});
    openssl.waitForFinished(10000);
    return openssl.readAllStandardOutput().trimmed().toStdString();
}

// The dot's hot middle: far redder than the grey desktop or the white window under it.
bool isDot(std::uint32_t rgb) {
    return test::redOf(rgb) > 200 && test::redOf(rgb) - test::greenOf(rgb) > 50 &&
           test::redOf(rgb) - test::blueOf(rgb) > 50;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

class OrvoBrowserChromiumTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty())
            GTEST_FAIL() << "orvo is not built (build the whole tree)";
        if (!test::DevToolsBrowser::installed())
            GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(client.connected());
    }

    void TearDown() override {
        if (HasFailure()) client.saveScreen(test::artifactsFolder() / "browser-failed.png");
    }

    // Starts the receiver with its settings window on the pairing tab, and the browser on its page.
    void startBoth(nlohmann::json defaults) {
        defaults["connection.wifiEnabled"] = true;
        defaults["onboarding.completed"] = true;
        defaults["settings.selectedTab"] = 2;  // the connection tab, where new controllers are approved
        defaults["connection.approvedDevices"] = {{ControllerIdentity::text(udpID), "Presenter"}};
        receiver.writeDefaults(defaults);
        ASSERT_TRUE(receiver.start({"--wifi-only", "--settings"},
                                   {{"QT_ACCESSIBILITY", "1"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}));
        const auto page = receiver.waitForLogNumber("브라우저 페이지 시작 \\(포트 ([0-9]+)\\)");
        const auto wifi = receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
        ASSERT_TRUE(page && wifi) << receiver.log();
        pagePort = *page;
        wifiPort = *wifi;

        // Trust exactly the receiver's certificate, as a user accepting the warning would.
        const std::string pin = keyPin(receiver.path("data/orvo/browser-controller/certificate.pem"));
        ASSERT_FALSE(pin.empty());
        ASSERT_TRUE(browser.start(
            {QString::fromStdString("--ignore-certificate-errors-spki-list=" + pin), "--lang=en-US"}))
            << browser.error();
        ASSERT_TRUE(browser.navigate(QString("https://127.0.0.1:%1/").arg(pagePort))) << browser.error();
    }

    // Says hello from the page and approves it in the settings window by the code the page shows.
    void pairBrowser() {
        ASSERT_TRUE(browser.evaluate("window.isSecureContext").toBool()) << "sensors need a secure page";
        std::string code;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                code =
                    browser.evaluate("document.getElementById('code').textContent").toString().toStdString();
                return code.size() == 4 && browser.evaluate("document.getElementById('status').textContent")
                                               .toString()
                                               .startsWith("Confirm this code");
            },
            15))
            << "the page shows no code to confirm; log:\n"
            << receiver.log();
        browser.screenshot(test::artifactsFolder() / "browser-page-code.png");

        QProcess press;
        press.start("/usr/bin/python3", {ORVO_PRESS_BUTTON, QString::number(receiver.pid()), "허용",
                                         QString::fromStdString(code)});
        ASSERT_TRUE(press.waitForFinished(30000));
        ASSERT_EQ(press.exitCode(), 0) << press.readAllStandardError().toStdString();
        ASSERT_TRUE(test::waitUntil(
            [&] { return browser.evaluate("document.body.className").toString() == "approved"; }, 10))
            << receiver.log();
    }

    bool pageShowsMode(const QString& mode) {
        return test::waitUntil(
            [&] {
                return browser.evaluate("document.querySelector('[data-mode].active').dataset.mode")
                           .toString() == mode;
            },
            10);
    }

    // Where the red dot is on the screen once it has settled.
    std::optional<std::pair<int, int>> dot() {
        std::optional<std::pair<int, int>> found;
        test::waitUntil(
            [&] {
                found = client.centreOf(test::isRed);
                return found.has_value();
            },
            5);
        test::pumpEvents(0.3);
        return client.centreOf(test::isRed);
    }

    test::XClient client;
    test::ReceiverProcess receiver;
    test::DevToolsBrowser browser;
    int pagePort = 0, wifiPort = 0;
};

TEST_F(OrvoBrowserChromiumTest,
       APhonesBrowserIsApprovedThenPointsByTouchAndTiltTurnsSlidesAndSetsTheReceiver) {
    const auto window = client.openWindow(0, 0, 400, 300, 0x203040, /*input=*/true);
    startBoth({{"pointer.smoothing", 1}});
    pairBrowser();
    EXPECT_TRUE(
        test::waitUntil([&] { return receiver.log().find("브라우저로 연결됨") != std::string::npos; }, 10))
        << receiver.log();

    // Mode buttons and the slider change the receiver's settings; the page shows the state sent back.
    browser.tapElement("[data-mode=spotlight]");
    EXPECT_TRUE(pageShowsMode("spotlight"));
    EXPECT_TRUE(test::waitUntil([&] { return receiver.readDefaults().value("pointer.mode", -1) == 1; }, 10));
    browser.tapElement("[data-mode=laser]");
    EXPECT_TRUE(pageShowsMode("laser"));
    double sliderX = 0, sliderY = 0;
    ASSERT_TRUE(browser.centreOf("#sensitivity", sliderX, sliderY));
    const double sliderWidth =
        browser.evaluate("document.getElementById('sensitivity').offsetWidth").toDouble();
    browser.tap(sliderX + sliderWidth * 0.3, sliderY);  // about 80 of 100
    int shown = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            shown =
                browser.evaluate("Number(document.getElementById('sensitivity-value').textContent)").toInt();
            return shown >= 70 && shown <= 90;
        },
        10))
        << "the page shows sensitivity " << shown;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const double degrees = receiver.readDefaults().value("pointer.degreesAcrossWidth", 40.0);
            return degrees < 40.0 - 1;
        },
        10))
        << "a higher sensitivity narrows the sweep";

    // Next is a key press in the focused window.
    client.focus(window);
    client.readInput(1000, 0.05);
    browser.tapElement("[data-key=next]");
    std::vector<unsigned long> pressed;
    for (const auto& input : client.readInput(2, 5)) {
        if (input.type == test::ReceivedInput::Type::keyPress) pressed.push_back(input.keysym);
    }
    EXPECT_EQ(pressed, (std::vector<unsigned long>{XK_Page_Down})) << receiver.log();

    // Dragging on the pad: the dot appears, follows the finger to the right, and goes on lifting.
    double padX = 0, padY = 0;
    ASSERT_TRUE(browser.centreOf("#pad", padX, padY));
    browser.touch("touchStart", padX - dragPixels / 2, padY);
    const auto start = dot();
    ASSERT_TRUE(start) << "no dot while touching the pad";
    for (int step = 1; step <= 10; ++step)
        browser.touch("touchMove", padX - dragPixels / 2 + dragPixels * step / 10, padY);
    const auto moved = dot();
    ASSERT_TRUE(moved);
    browser.screenshot(test::artifactsFolder() / "browser-page-pointing.png");
    client.saveScreen(test::artifactsFolder() / "browser-dot.png");
    EXPECT_GT(moved->first - start->first, client.screenWidth() / 10)
        << "the dot follows the finger to the right";
    EXPECT_NEAR(moved->second, start->second, 8) << "a level drag keeps the height";
    browser.touch("touchEnd", padX + dragPixels / 2, padY);
    EXPECT_TRUE(test::waitUntil([&] { return !client.centreOf(test::isRed); }, 5)) << "lifting ends pointing";

    // Holding the tilt button points with the phone's orientation: turning it left moves the dot left.
    double tiltX = 0, tiltY = 0;
    ASSERT_TRUE(browser.centreOf("#tilt", tiltX, tiltY));
    ASSERT_TRUE(browser.setOrientation(40, 10, 0)) << browser.error();
    browser.touch("touchStart", tiltX, tiltY);
    ASSERT_TRUE(browser.setOrientation(40.5, 10, 0));
    const auto upright = dot();
    ASSERT_TRUE(upright) << "no dot while holding the tilt button";
    ASSERT_TRUE(browser.setOrientation(49, 10, 0));
    const auto turned = dot();
    ASSERT_TRUE(turned);
    client.saveScreen(test::artifactsFolder() / "browser-dot-tilted.png");
    EXPECT_LT(turned->first - upright->first, -client.screenWidth() / 10) << "alpha grows turning left";
    browser.touch("touchEnd", tiltX, tiltY);
    EXPECT_TRUE(test::waitUntil([&] { return !client.centreOf(test::isRed); }, 5));
    browser.screenshot(test::artifactsFolder() / "browser-page-approved.png");

    // Reloaded, the page presents the credential it was given at approval and is in again.
    EXPECT_TRUE(browser.evaluate("/^[0-9a-f]{64}$/.test(localStorage.getItem('orvo.credential'))").toBool());
    ASSERT_TRUE(browser.navigate(QString("https://127.0.0.1:%1/").arg(pagePort))) << browser.error();
    EXPECT_TRUE(test::waitUntil(
        [&] { return browser.evaluate("document.body.className").toString() == "approved"; }, 10))
        << receiver.log();
    client.closeWindow(window);
}

// Latency from a touch move in the page to the dot at its new place on the screen, against the
// same moves from a UDP controller in the same run. Takes about a minute, so it runs on request:
// ORVO_MEASURE=1.
TEST_F(OrvoBrowserChromiumTest, MeasureTouchToDotAgainstUdp) {
    if (!std::getenv("ORVO_MEASURE")) GTEST_SKIP() << "set ORVO_MEASURE=1 to measure";
    startBoth({{"pointer.smoothing", 1}, {"pointer.degreesAcrossWidth", 40}});
    pairBrowser();

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(wifiPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendUdp = [&](const Bytes& datagram) {
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    std::uint8_t sequence = 0;

    double padX = 0, padY = 0;
    ASSERT_TRUE(browser.centreOf("#pad", padX, padY));
    const double left = padX - dragPixels / 2;

    // Each path: press at the left, find the dot at both ends, then step between them and time each
    // step until the new place turns red.
    constexpr int blocks = 5, stepsPerBlock = 24;
    std::vector<double> browserTimes, udpTimes;
    // When the page's handler ran, on the wall clock both sides share, to split the browser's part
    // (input to script) from the rest (WebSocket, receiver, drawing).
    std::vector<double> sentAt, handledAt;
    browser.evaluate(
        "window.handledAt = []; document.getElementById('pad').addEventListener("
        "'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove',"
        "function () { handledAt.push(performance.timeOrigin + performance.now()); })");
    auto wallNow = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    int browserMisses = 0, udpMisses = 0;
    // Like an app, the UDP controller repeats its position while it points (the page does too).
    int udpEnd = -1;
    QTimer repeat;
    QObject::connect(&repeat, &QTimer::timeout, [&] {
        if (udpEnd >= 0)
            sendUdp(WifiDatagram::input(udpID, PacketEncoder::pointerMove(++sequence, 9.0 * udpEnd, 0)));
    });
    repeat.start(100);
    auto run = [&](bool viaBrowser, std::vector<double>& times, int& misses) {
        auto move = [&](int end, bool wait) {
            if (viaBrowser) {
                browser.touch("touchMove", left + dragPixels * end, padY, wait);
            } else {
                udpEnd = end;
                sendUdp(WifiDatagram::input(udpID, PacketEncoder::pointerMove(++sequence, 9.0 * end, 0)));
            }
        };
        if (viaBrowser) {
            browser.touch("touchStart", left, padY);
        } else {
            sendUdp(WifiDatagram::hello(udpID, "Presenter"));  // its session ended while the browser pointed
            test::pumpEvents(0.2);
            sendUdp(WifiDatagram::input(udpID, PacketEncoder::pointerDown(++sequence, 0, 0)));
            udpEnd = 0;
        }
        const auto leftDot = dot();
        move(1, true);
        const auto rightDot = dot();
        ASSERT_TRUE(leftDot && rightDot);
        std::pair<int, int> places[2] = {*leftDot, *rightDot};
        for (int step = 0; step < stepsPerBlock; ++step) {
            const int end = step % 2 == 0 ? 0 : 1;
            const auto [x, y] = places[end];
            if (viaBrowser) sentAt.push_back(wallNow());
            const auto sent = Clock::now();
            move(end, false);
            bool shown = false;
            while (Clock::now() - sent < std::chrono::milliseconds(500)) {
                if (isDot(client.pixel(x, y))) {
                    shown = true;
                    break;
                }
            }
            if (shown) {
                times.push_back(milliseconds(Clock::now() - sent));
            } else {
                ++misses;
            }
            test::pumpEvents(0.04 + 0.002 * (step % 7));  // DevTools answers, and a gap that varies
        }
        if (viaBrowser) {
            browser.touch("touchEnd", left, padY);
        } else {
            udpEnd = -1;
            sendUdp(WifiDatagram::input(udpID, PacketEncoder::pointerUp(++sequence)));
        }
        test::waitUntil([&] { return !client.centreOf(test::isRed); }, 5);
    };
    for (int block = 0; block < blocks; ++block) {
        browser.evaluate("handledAt.length = 0");
        sentAt.clear();
        run(true, browserTimes, browserMisses);
        const QJsonArray handled = browser.evaluate("handledAt").toArray();
        if (handled.size() == qsizetype(sentAt.size()) + 1) {  // and the first move, before timing
            for (std::size_t i = 0; i < sentAt.size(); ++i)
                handledAt.push_back(handled[qsizetype(i) + 1].toDouble() - sentAt[i]);
        }
        run(false, udpTimes, udpMisses);
    }
    ::close(udp);

    auto report = [](const char* name, std::vector<double> times, int misses) {
        std::sort(times.begin(), times.end());
        auto at = [&](double q) {
            return times.empty() ? NAN : times[std::size_t(q * double(times.size() - 1))];
        };
        std::printf("%-32s n=%zu misses=%d median=%.2f ms p90=%.2f p99=%.2f max=%.2f\n", name, times.size(),
                    misses, at(0.5), at(0.9), at(0.99), at(1.0));
        return at(0.5);
    };
    const double browserMedian = report("browser", browserTimes, browserMisses);
    report("  input to the page's handler", handledAt, 0);
    const double udpMedian = report("udp", udpTimes, udpMisses);
    std::printf("ratio of medians: %.2f\n", browserMedian / udpMedian);
    EXPECT_GE(browserTimes.size(), 100u);
    EXPECT_GE(udpTimes.size(), 100u);
}

}  // namespace
}  // namespace orvo::desktop
