// The real receiver on a real sway session (headless, XWayland on) in front of a fullscreen native
// Wayland application that reports what reaches it: the overlay holds no click, the dot is drawn
// above the application, and slide keys, blank and mouse mode reach it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"

#include "OrvoCore/ControllerIdentity.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/LensCheck.h"
#include "linux/support/LoopbackController.h"
#include "linux/support/ReceiverProcess.h"
#include "linux/support/SwaySession.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

constexpr std::uint64_t approvedID = 0x00C0FFEE0000B0A7;

class OrvoSwayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty() ||
            test::builtProgram("tests/orvo-wayland-probe").isEmpty() ||
            test::builtProgram("tests/orvo-wayland-user-pointer").isEmpty()) {
            GTEST_FAIL()
                << "orvo, orvo-remote or the Wayland test programs are not built (build the whole tree)";
        }
        session = std::make_unique<test::SwaySession>();
        if (!session->unavailable().empty())
            GTEST_SKIP() << "no sway session here: " << session->unavailable();
        pointer = std::make_unique<test::SessionProgram>(*session);
        ASSERT_TRUE(pointer->start(test::builtProgram("tests/orvo-wayland-user-pointer"),
                                   {QString::number(session->width()), QString::number(session->height())}));
        ASSERT_TRUE(pointer->waitForLine("ready")) << "the user's pointer did not come up";
        // A panel with a tray (swaybar's or waybar's StatusNotifierItem host), so the receiver keeps
        // its settings window closed as it does on a desktop with a tray.
        tray = std::make_unique<test::SessionProgram>(*session);
        std::filesystem::path here(__FILE__);
        // A relative __FILE__ is relative to the build folder, the test's parent folder.
        if (here.is_relative())
            here = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / here;
        const auto watcher =
            (here.parent_path() / "support" / "status_notifier_watcher.py").lexically_normal();
        ASSERT_TRUE(tray->start("/usr/bin/python3", {QString::fromStdString(watcher.string())}));
        ASSERT_TRUE(tray->waitForLine("ready")) << "no tray";
        app = std::make_unique<test::SessionProgram>(*session);
        ASSERT_TRUE(app->start(test::builtProgram("tests/orvo-wayland-probe"), probeArguments(),
                               {{"QT_QPA_PLATFORM", "wayland"}}));
        ASSERT_TRUE(app->waitForLine("ready")) << "the native application did not come up";
        // Fullscreen once sway has laid it out: a click near a corner lands inside it.
        ASSERT_TRUE(test::waitUntil([&] { return click(20, 20); }, 10));
    }

    virtual QStringList probeArguments() const { return {}; }

    // Starts the receiver with a controller approved before and `settings`; its UDP port.
    std::optional<int> startReceiver(const nlohmann::json& settings = nlohmann::json::object()) {
        receiver.setRunner(session->runner(), session->owner());
        nlohmann::json defaults = {
            {"connection.wifiEnabled", true},
            {"onboarding.completed", true},
            {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}};
        defaults.update(settings);
        receiver.writeDefaults(defaults);
        receiver.process().setProcessChannelMode(QProcess::ForwardedChannels);
        auto environment = session->environment();
        environment.emplace_back("LANG", "en_US.UTF-8");
        if (!receiver.start({"--wifi-only"}, environment)) return std::nullopt;
        return receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
    }

    // Runs orvo-remote as the approved controller.
    void remote(QProcess& process, int port, const std::string& script) {
        const std::string identity = receiver.path("identity");
        std::ofstream(identity) << ControllerIdentity::text(approvedID) << "\n";
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(test::ReceiverProcess::remoteProgram(),
                      {"--host", "127.0.0.1", "--port", QString::number(port), "--name", "Presenter",
                       "--identity", QString::fromStdString(identity), "--script", "-"});
        ASSERT_TRUE(process.waitForStarted(5000));
        process.write(script.c_str());
        process.closeWriteChannel();
    }
    void remoteToEnd(int port, const std::string& script) {
        QProcess process;
        remote(process, port, script);
        ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
    }

    // The user clicks at a point of the screen; whether the application got that click there.
    bool click(int x, int y) {
        pointer->send("move " + std::to_string(x) + " " + std::to_string(y));
        pointer->send("click");
        if (!pointer->waitForLine("ok") || !pointer->waitForLine("ok")) return false;
        return app->waitForLine("button 1 release " + std::to_string(x) + " " + std::to_string(y), 2)
            .has_value();
    }

    std::unique_ptr<test::SwaySession> session;
    std::unique_ptr<test::SessionProgram> pointer;
    std::unique_ptr<test::SessionProgram> tray;
    std::unique_ptr<test::SessionProgram> app;
    test::ReceiverProcess receiver;
};

TEST_F(OrvoSwayTest, ClicksReachTheApplicationAndTheDotIsDrawnAboveIt) {
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    EXPECT_NE(receiver.log().find("layer-shell"), std::string::npos) << receiver.log();
    // Idle: the whole screen is the application's.
    EXPECT_TRUE(click(1000, 600));
    EXPECT_TRUE(click(640, 360));

    // Pointing at the middle of the screen for a while.
    QProcess pointing;
    remote(pointing, *port, "wait-verdict approved 10\nmotion -1 0 1 0 6\n");
    const std::string shot = (std::filesystem::path(test::artifactsFolder()) / "sway-dot.png").string();
    bool dotShown = false;
    test::waitUntil(
        [&] {
            if (!session->screenshot(shot)) return false;
            const QImage image(QString::fromStdString(shot));
            for (int y = 300; y < 420 && !image.isNull() && !dotShown; ++y) {
                for (int x = 560; x < 720 && !dotShown; ++x) dotShown = test::isRed(image.pixel(x, y));
            }
            return dotShown;
        },
        10);
    EXPECT_TRUE(dotShown) << "no laser dot above the application in " << shot << "\n" << receiver.log();
    // A click away from the dot still reaches the application while it points.
    EXPECT_TRUE(click(200, 150));
    EXPECT_TRUE(test::waitUntil([&] { return pointing.state() == QProcess::NotRunning; }, 20));
}

TEST_F(OrvoSwayTest, SlideKeysBlankAndVolumeReachTheApplication) {
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    remoteToEnd(*port,
                "wait-verdict approved 10\nkey next\nkey previous\nkey blank\nkey volumeUp\nkey volumeDown\n"
                "sleep 0.5\n");
    for (const char* key : {"Next", "Prior", "b", "XF86AudioRaiseVolume", "XF86AudioLowerVolume"}) {
        EXPECT_TRUE(app->waitForLine(std::string("key ") + key + " press", 5)) << key;
        EXPECT_TRUE(app->waitForLine(std::string("key ") + key + " release", 5)) << key;
    }
}

TEST_F(OrvoSwayTest, MouseModeMovesThePointerOverTheApplicationAndClicks) {
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    remoteToEnd(
        *port,
        "wait-verdict approved 10\nmode mouse\nwait-state 5\nmotion 0 0 8 -4 1\nkey click\nsleep 0.5\n");
    const auto moved = app->waitForLine("motion ", 5);
    ASSERT_TRUE(moved);
    const auto pressed = app->waitForLine("button 1 press", 5);
    ASSERT_TRUE(pressed);
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(pressed->c_str(), "button 1 press %d %d", &x, &y), 2);
    // Right of and below the middle, where the pointing moved it.
    EXPECT_GT(x, 640);
    EXPECT_GT(y, 360);
    EXPECT_TRUE(app->waitForLine("button 1 release", 5));
}

TEST_F(OrvoSwayTest, HotKeyActionsAreHandedToTheRunningReceiverWithoutAWindow) {
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    for (const char* action : {"--calibrate-buds", "--recenter-buds"}) {
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        auto environment = session->environment();
        environment.emplace_back("XDG_CONFIG_HOME", QString::fromStdString(receiver.path("config")));
        environment.emplace_back("XDG_STATE_HOME", QString::fromStdString(receiver.path("state")));
        ASSERT_TRUE(session->start(second, test::ReceiverProcess::program(), {action}, environment));
        ASSERT_TRUE(second.waitForFinished(20000));
        EXPECT_EQ(second.exitCode(), 0) << action;
    }
    // Neither opened the settings window over the presentation: the application keeps the focus.
    const std::string tree = session->swaymsg({"-t", "get_tree"});
    EXPECT_EQ(tree.find("\"name\": \"Orvo"), std::string::npos) << tree;
    EXPECT_EQ(receiver.process().state(), QProcess::Running);
}

// The magnifier over a checkerboard of 40-pixel squares: the still picture, magnified twice.
class OrvoSwayMagnifierTest : public OrvoSwayTest {
protected:
    static constexpr int cell = 40;
    QStringList probeArguments() const override { return {"--checkerboard", QString::number(cell)}; }
    bool lensShowsBoard(const QImage& shot, bool turned, std::string& why) {
        return test::lensShowsBoard(shot, cell, turned, why);
    }
};

TEST_F(OrvoSwayMagnifierTest, TheLensShowsAStillOfTheApplicationMagnifiedAndASlideKeyRefreshesIt) {
    const auto port = startReceiver({{"pointer.mode", 2}});
    ASSERT_TRUE(port) << receiver.log();
    EXPECT_NE(receiver.log().find("screencopy"), std::string::npos) << receiver.log();
    QProcess pointing;
    remote(pointing, *port, "wait-verdict approved 10\nmotion 0 0 0.05 0 5\nkey next\nmotion 0 0 0.05 0 6\n");
    const std::string still =
        (std::filesystem::path(test::artifactsFolder()) / "sway-magnifier.png").string();
    std::string why;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return session->screenshot(still) &&
                   lensShowsBoard(QImage(QString::fromStdString(still)), false, why);
        },
        5))
        << why << " in " << still;
    // The slide turns (the key the receiver sent): the lens shows the new one once it is drawn.
    ASSERT_TRUE(app->waitForLine("painted 1", 10)) << receiver.log();
    const std::string turned =
        (std::filesystem::path(test::artifactsFolder()) / "sway-magnifier-turned.png").string();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return session->screenshot(turned) &&
                   lensShowsBoard(QImage(QString::fromStdString(turned)), true, why);
        },
        5))
        << why << " in " << turned;
    EXPECT_TRUE(test::waitUntil([&] { return pointing.state() == QProcess::NotRunning; }, 20));
}

// The receiver on the test's own X server (no Wayland), with the same controller approved; its
// UDP port.
std::optional<int> startOnTheXServer(test::ReceiverProcess& receiver) {
    receiver.writeDefaults(
        {{"connection.wifiEnabled", true},
         {"onboarding.completed", true},
         {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}});
    if (!receiver.start({"--wifi-only"}, {{"LANG", "en_US.UTF-8"}})) return std::nullopt;
    return receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
}

TEST_F(OrvoSwayTest, MeasureKeyLatencyOfTheVirtualKeyboardBesideXTest) {
    if (!std::getenv("ORVO_MEASURE")) GTEST_SKIP() << "a measurement: set ORVO_MEASURE=1 to run it";
    constexpr int keys = 200;
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    test::LoopbackController wayland(*port, approvedID);
    ASSERT_TRUE(wayland.approve());
    test::pumpEvents(0.5);
    app->lines();  // what came before
    const auto viaVirtualKeyboard = wayland.measureKeys(app->process(), keys);
    receiver.stop();

    // XTest on the test's own X server, to an X11 window under the pointer.
    QProcess x11App;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    x11App.setProcessEnvironment(environment);
    x11App.start(test::builtProgram("tests/orvo-wayland-probe"));
    ASSERT_TRUE(x11App.waitForStarted(5000));
    ASSERT_TRUE(test::waitUntil([&] { return x11App.waitForReadyRead(10); }, 10));
    QProcess::execute("xdotool", {"mousemove", "300", "300"});
    test::TrayProcess x11Tray;  // so the settings window stays closed and the keys go to the application
    ASSERT_TRUE(x11Tray.running());
    test::ReceiverProcess x11Receiver;
    const auto x11Port = startOnTheXServer(x11Receiver);
    ASSERT_TRUE(x11Port);
    test::LoopbackController x11(*x11Port, approvedID);
    ASSERT_TRUE(x11.approve());
    test::pumpEvents(0.5);
    x11App.readAllStandardOutput();
    const auto viaXTest = x11.measureKeys(x11App, keys);
    x11App.kill();
    x11App.waitForFinished(2000);

    std::printf(
        "key datagram to key press in the application\n  virtual keyboard (sway): %s\n  XTest (X server): "
        "%s\n",
        test::LoopbackController::summary(viaVirtualKeyboard, keys).c_str(),
        test::LoopbackController::summary(viaXTest, keys).c_str());
    EXPECT_FALSE(viaVirtualKeyboard.empty());
    EXPECT_FALSE(viaXTest.empty());
}

// The receiver's processor time (user and system) so far, in seconds.
double cpuSeconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Points at 60 moves a second for `seconds`, the dot going back and forth; the receiver's share of
// one core meanwhile.
double pointAndMeasure(test::LoopbackController& link, qint64 pid, double seconds) {
    std::uint8_t seq = 0;
    link.sendInput(PacketEncoder::pointerDown(seq++, 0, 0));
    test::pumpEvents(0.3);
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    const int moves = static_cast<int>(seconds * 60);
    for (int i = 0; i < moves; ++i) {
        const double yaw = (i % 120 < 60 ? i % 60 : 60 - i % 60) * 0.2 - 6;
        link.sendInput(PacketEncoder::pointerMove(seq++, yaw, 0));
        const auto due = start + std::chrono::microseconds(static_cast<long>((i + 1) * 1e6 / 60));
        while (std::chrono::steady_clock::now() < due) test::pumpEvents(0.002);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = cpuSeconds(pid) - before;
    link.sendInput(PacketEncoder::pointerUp(seq++));
    return used / elapsed;
}

TEST_F(OrvoSwayTest, MeasurePointingCostOfTheLayerShellOverlayBesideTheX11Overlay) {
    if (!std::getenv("ORVO_MEASURE")) GTEST_SKIP() << "a measurement: set ORVO_MEASURE=1 to run it";
    constexpr double seconds = 20;
    const auto port = startReceiver();
    ASSERT_TRUE(port) << receiver.log();
    test::LoopbackController wayland(*port, approvedID);
    ASSERT_TRUE(wayland.approve());
    const double layerShell = pointAndMeasure(wayland, receiver.pid(), seconds);
    receiver.stop();

    test::TrayProcess x11Tray;
    ASSERT_TRUE(x11Tray.running());
    test::ReceiverProcess x11Receiver;
    const auto x11Port = startOnTheXServer(x11Receiver);
    ASSERT_TRUE(x11Port);
    test::LoopbackController x11(*x11Port, approvedID);
    ASSERT_TRUE(x11.approve());
    const double x11Window = pointAndMeasure(x11, x11Receiver.pid(), seconds);

    std::printf(
        "the receiver pointing at 60 moves/s for %.0f s (laser dot, 1280x720)\n"
        "  layer-shell overlay (sway): %.1f %% of a core, %.3f ms per move\n"
        "  X11 overlay (Xvfb, xcompmgr): %.1f %% of a core, %.3f ms per move\n",
        seconds, layerShell * 100, layerShell * 1e3 / 60, x11Window * 100, x11Window * 1e3 / 60);
}

}  // namespace
}  // namespace orvo::desktop
