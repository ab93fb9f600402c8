// The real receiver on a GNOME session: mutter 43 headless with its XWayland, pipewire and the
// desktop portals (support/MutterSession), a native Wayland application in front (the probe), the
// receiver under XWayland with a Wi-Fi controller approved before. A panel's tray is there (a
// StatusNotifierWatcher), so the receiver opens no window of its own.

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvoCore/ControllerIdentity.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/LensCheck.h"
#include "linux/support/LoopbackController.h"
#include "linux/support/MutterSession.h"
#include "linux/support/ReceiverProcess.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t approvedID = 0x00C0FFEE0000F00D;

class OrvoGnomeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        if (std::string reason = shell() ? test::MutterSession::shellUnavailableReason()
                                         : test::MutterSession::unavailableReason();
            !reason.empty())
            GTEST_SKIP() << reason;
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty())
            GTEST_FAIL() << "orvo or orvo-remote is not built (build the whole tree)";
        session = std::make_unique<test::MutterSession>(1280, 720, shell());
        ASSERT_EQ(session->problem(), "");

        tray.setProcessEnvironment(session->environment());
        tray.start("/usr/bin/python3", {ORVO_STATUS_NOTIFIER_WATCHER});
        ASSERT_TRUE(test::waitUntil([&] { return tray.canReadLine(); }, 20)) << "no tray watcher";

        probe = std::make_unique<test::WaylandProbe>(session->environment(), probeArguments());
        ASSERT_TRUE(probe->ready()) << probe->output() << session->log();
        // Mutter sends nothing for the first pointer event of a remote-desktop session.
        // gnome-shell starts in its overview: a click on the application's picture there leaves it.
        if (!test::waitUntil(
                [&] {
                    if (shell() && !pointerReached()) session->click(500, 300);
                    return session->moveTo(warmUpPoint, warmUpPoint) && pointerReached();
                },
                20)) {
            const auto shot = std::filesystem::path(test::artifactsFolder()) / "gnome-setup.png";
            session->screenshot(shot.string());
            FAIL() << "the application got no pointer (screen in " << shot.string() << ")\n"
                   << probe->output();
        }

        nlohmann::json defaults = {
            {"connection.wifiEnabled", true},
            {"onboarding.completed", true},
            {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}};
        defaults.update(extraDefaults());
        receiver.writeDefaults(defaults);
    }

    // gnome-shell instead of bare mutter; the probe's arguments; settings beyond the approval.
    virtual bool shell() const { return false; }
    virtual QStringList probeArguments() const { return {}; }
    virtual nlohmann::json extraDefaults() const { return nlohmann::json::object(); }
    // Where the pointer first goes; a fullscreen probe says it got there.
    int warmUpPoint = 10;
    virtual bool pointerReached() { return probe->saw("motion 10 10"); }

    void TearDown() override {
        for (QProcess* process : {&remote, &answer, &tray}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        receiver.stop();
        probe.reset();
        session.reset();
    }

    // The receiver as GNOME starts it: on XWayland, in the session's bus.
    void startReceiver(std::vector<std::pair<QString, QString>> extra = {}) {
        std::vector<std::pair<QString, QString>> environment = {
            {"QT_QPA_PLATFORM", "xcb"},
            {"DISPLAY", session->x11Display()},
            {"XAUTHORITY", session->xauthority()},
            {"WAYLAND_DISPLAY", session->waylandDisplay()},
            {"DBUS_SESSION_BUS_ADDRESS", session->busAddress()},
            {"XDG_RUNTIME_DIR", session->environment().value("XDG_RUNTIME_DIR")},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
        };
        environment.insert(environment.end(), extra.begin(), extra.end());
        ASSERT_TRUE(receiver.start({"--wifi-only"}, environment));
        const auto listening = receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)", 30);
        ASSERT_TRUE(listening) << receiver.log() << receiver.process().readAllStandardError().toStdString();
        port = *listening;
    }

    // Answers the portal's screen-share dialog ("window TITLE", "screen" or "cancel") once it shows.
    bool answerScreenCast(const QStringList& answerWith) {
        QProcess picker;
        picker.setProcessEnvironment(session->environment());
        picker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        picker.start("/usr/bin/python3", QStringList{ORVO_ANSWER_SCREEN_CAST} + answerWith);
        return test::waitUntil([&] { return picker.state() == QProcess::NotRunning; }, 40) &&
               picker.exitCode() == 0;
    }

    // Answers the portal's dialog ("share" with remote interaction, or "cancel") once it shows.
    bool answerDialog(const char* answerWith) {
        answer.setProcessEnvironment(session->environment());
        answer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        answer.start("/usr/bin/python3", {ORVO_ANSWER_REMOTE_DESKTOP, answerWith, "30"});
        return test::waitUntil([&] { return answer.state() == QProcess::NotRunning; }, 40) &&
               answer.exitCode() == 0;
    }

    QStringList remoteArguments() {
        const fs::path identity = receiver.path("controller-identity");
        std::ofstream(identity) << ControllerIdentity::text(approvedID) << "\n";
        return {"--host",   "127.0.0.1", "--port",     QString::number(port),
                "--name",   "Presenter", "--identity", QString::fromStdString(identity.string()),
                "--script", "-"};
    }

    // Runs orvo-remote as the approved controller with `script`; true when it ended well.
    bool runRemote(const std::string& script) {
        remote.start(test::ReceiverProcess::remoteProgram(), remoteArguments());
        if (!remote.waitForStarted(5000)) return false;
        remote.write(("wait-verdict approved 10\n" + script).c_str());
        remote.closeWriteChannel();
        test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 30);
        return remote.exitStatus() == QProcess::NormalExit && remote.exitCode() == 0;
    }

    // Starts orvo-remote pointing (and whatever else `script` says) without waiting for it.
    void startRemote(const std::string& script) {
        remote.start(test::ReceiverProcess::remoteProgram(), remoteArguments());
        ASSERT_TRUE(remote.waitForStarted(5000));
        remote.write(("wait-verdict approved 10\n" + script).c_str());
        remote.closeWriteChannel();
    }

    std::unique_ptr<test::MutterSession> session;
    std::unique_ptr<test::WaylandProbe> probe;
    test::ReceiverProcess receiver;
    QProcess tray, remote, answer;
    int port = 0;
};

TEST_F(OrvoGnomeTest, ClicksReachTheNativeAppWhileTheReceiverIsIdleAndAwayFromTheDotWhileItPoints) {
    startReceiver();
    if (HasFatalFailure()) return;
    // The session is found to be GNOME's by itself.
    EXPECT_NE(receiver.log().find("Wayland (GNOME)"), std::string::npos) << receiver.log();
    // The user declines the remote control: the laser needs none.
    ASSERT_TRUE(answerDialog("cancel"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return session->click(300, 200) && probe->waitFor("button 1 release 300 200", 1); }, 20))
        << probe->output();

    // Pointing: the dot starts in the middle of the screen and stays there while the angles do.
    const QStringList arguments = remoteArguments();
    remote.start(test::ReceiverProcess::remoteProgram(), arguments);
    ASSERT_TRUE(remote.waitForStarted(5000));
    remote.write("wait-verdict approved 10\nmotion 0 0 0 0 6\n");
    remote.closeWriteChannel();
    qputenv("XAUTHORITY", session->xauthority().toLocal8Bit());
    test::XClient x11(session->x11Display().toStdString());
    ASSERT_TRUE(x11.connected());
    std::vector<test::ShownWindow> shown;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            shown = x11.windowsOf(receiver.pid());
            return !shown.empty();
        },
        20))
        << "the dot never showed";
    ASSERT_EQ(shown.size(), 1u);
    const test::ShownWindow dot = shown.front();
    // No larger than the dot and its glow, around the middle of the screen.
    EXPECT_LT(dot.width, 200);
    EXPECT_LT(dot.height, 200);
    EXPECT_TRUE(dot.x < 640 && 640 < dot.x + dot.width && dot.y < 360 && 360 < dot.y + dot.height)
        << dot.x << "," << dot.y << " " << dot.width << "x" << dot.height;
    EXPECT_TRUE(session->click(100, 600));
    EXPECT_TRUE(probe->waitFor("button 1 release 100 600")) << probe->output();
    // On the dot itself: whether XWayland lets the click through the window's empty input shape.
    const int onDotX = dot.x + dot.width / 2, onDotY = dot.y + dot.height / 2;
    EXPECT_TRUE(session->click(onDotX, onDotY));
    const std::string onDot = "button 1 release " + std::to_string(onDotX) + " " + std::to_string(onDotY);
    const bool passed = probe->waitFor(onDot, 3);
    std::cout << "a click on the dot's window " << (passed ? "reached" : "did not reach")
              << " the application below it\n";

    // Once pointing ends the window goes, and the whole screen takes clicks again.
    ASSERT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 30));
    ASSERT_TRUE(test::waitUntil([&] { return x11.windowsOf(receiver.pid()).empty(); }, 20));
    EXPECT_TRUE(session->click(641, 361));
    EXPECT_TRUE(probe->waitFor("button 1 release 641 361")) << probe->output();
}

TEST_F(OrvoGnomeTest, KeysFromAControllerReachTheNativeAppOnceTheDesktopsDialogIsAnswered) {
    startReceiver();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerDialog("share")) << "the dialog did not appear";
    // The dialog had the keyboard focus; the user goes back to the application.
    ASSERT_TRUE(test::waitUntil(
        [&] { return session->click(640, 360) && probe->waitFor("button 1 release 640 360", 1); }, 20))
        << probe->output();

    // Keys posted before the grant arrived are refused; a volume key shows when they go through.
    ASSERT_TRUE(test::waitUntil(
        [&] { return runRemote("key volumeUp\n") && probe->saw("key XF86AudioRaiseVolume release"); }, 40))
        << probe->output() << receiver.log();
    ASSERT_TRUE(runRemote("key next\nkey previous\nkey blank\nsleep 1\n"));
    for (const char* line : {"key Next press", "key Next release", "key Prior press", "key Prior release",
                             "key b press", "key b release"}) {
        EXPECT_TRUE(probe->waitFor(line)) << line << "\n" << probe->output() << receiver.log();
    }
}

// Seconds from a key datagram sent to its key press reaching the native application through the
// RemoteDesktop portal (one of the three paths; the sway test times the other two). A
// measurement, not a check: it runs when ORVO_MEASURE is set.
TEST_F(OrvoGnomeTest, MeasureKeyLatencyThroughThePortal) {
    if (!std::getenv("ORVO_MEASURE")) GTEST_SKIP() << "a measurement: set ORVO_MEASURE=1 to run it";
    constexpr int keys = 200;
    startReceiver();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerDialog("share")) << "the dialog did not appear";
    ASSERT_TRUE(test::waitUntil(
        [&] { return session->click(640, 360) && probe->waitFor("button 1 release 640 360", 1); }, 20));
    ASSERT_TRUE(test::waitUntil(
        [&] { return runRemote("key volumeUp\n") && probe->saw("key XF86AudioRaiseVolume release"); }, 40));
    test::LoopbackController controller(port, approvedID);
    ASSERT_TRUE(controller.approve());
    test::pumpEvents(0.5);
    probe->process().readAllStandardOutput();
    const auto viaPortal = controller.measureKeys(probe->process(), keys);
    std::printf("key datagram to key press in the application\n  RemoteDesktop portal (mutter): %s\n",
                test::LoopbackController::summary(viaPortal, keys).c_str());
    EXPECT_FALSE(viaPortal.empty());
}

// The magnifier over a fullscreen checkerboard of 40-pixel squares, magnified twice.
class OrvoGnomeMagnifierTest : public OrvoGnomeTest {
protected:
    static constexpr int cell = 40;
    QStringList probeArguments() const override { return {"--checkerboard", QString::number(cell)}; }
    nlohmann::json extraDefaults() const override {
        return {{"pointer.mode", 2}, {"pointer.magnifyZoom", 2}};
    }

    // The receiver with keys granted (so its slide keys reach the board), the application focused
    // again by a click at (x, y), a place not clicked before.
    void startWithKeys(int x, int y) {
        startReceiver();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(answerDialog("share")) << "the remote desktop dialog did not appear";
        const std::string released = "button 1 release " + std::to_string(x) + " " + std::to_string(y);
        ASSERT_TRUE(test::waitUntil([&] { return session->click(x, y) && probe->waitFor(released, 1); }, 20))
            << probe->output();
    }

    // Whether the board is turned over now, as the probe last painted it.
    bool turnedNow() {
        bool turned = false;
        for (const std::string& line : probe->lines()) {
            if (line == "painted 1") turned = true;
            if (line == "painted 0") turned = false;
        }
        return turned;
    }

    bool lensShowsBoard(const QImage& shot, bool turned, std::string& why) {
        return test::lensShowsBoard(shot, cell, turned, why);
    }

    // Waits until a screenshot (kept as `name` among the artifacts) shows the board in the lens.
    bool waitForBoard(const std::string& name, bool turned, double seconds, std::string& why) {
        const std::string shot = (std::filesystem::path(test::artifactsFolder()) / name).string();
        return test::waitUntil(
            [&] {
                return session->screenshot(shot) &&
                       lensShowsBoard(QImage(QString::fromStdString(shot)), turned, why);
            },
            seconds);
    }
};

// Bare mutter's dialog lists no windows: the user shares the whole screen, which holds the lens
// too, so the lens shows a still taken while it is hidden, and a new one after a slide key.
TEST_F(OrvoGnomeMagnifierTest, AWholeScreenSharedGivesAStillWithoutTheLensThatASlideKeyRefreshes) {
    // What a user pastes into a bug report names the portal and what it remembers.
    QProcess diagnose;
    QProcessEnvironment environment = session->environment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    diagnose.setProcessEnvironment(environment);
    diagnose.start(test::ReceiverProcess::program(), {"--diagnose"});
    ASSERT_TRUE(diagnose.waitForFinished(30000));
    const std::string diagnosis = diagnose.readAllStandardOutput().toStdString();
    EXPECT_NE(diagnosis.find("magnifier: ScreenCast portal"), std::string::npos) << diagnosis;
    EXPECT_NE(diagnosis.find("portal version 4: the desktop asks for the window once"), std::string::npos)
        << diagnosis;

    startWithKeys(640, 360);
    if (HasFatalFailure()) return;
    EXPECT_NE(receiver.log().find("ScreenCast portal"), std::string::npos) << receiver.log();
    startRemote("motion 0 0 0.05 0 25\nkey next\nmotion 0 0 0.05 0 8\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerScreenCast({"screen"})) << "the screen-share dialog did not appear\n" << receiver.log();
    std::string why;
    EXPECT_TRUE(waitForBoard("gnome-magnifier-screen.png", false, 20, why)) << why << "\n" << receiver.log();
    // The slide turns (the key the receiver sent): the lens shows the new one once it is drawn.
    ASSERT_TRUE(probe->waitFor("painted 1", 40)) << probe->output() << receiver.log();
    EXPECT_TRUE(waitForBoard("gnome-magnifier-screen-turned.png", true, 10, why)) << why;
    EXPECT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 30));

    // The choice was remembered: a new start asks nothing and shows the board at once.
    const auto stored = receiver.readDefaults();
    ASSERT_TRUE(stored.contains("desktop.screenCastRestoreToken")) << stored.dump();
    receiver.stop();
    startWithKeys(600, 340);
    if (HasFatalFailure()) return;
    startRemote("motion 0 0 0.05 0 12\n");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitForBoard("gnome-magnifier-restored.png", turnedNow(), 10, why))
        << why << "\n"
        << receiver.log() << probe->output();
    EXPECT_FALSE(answerScreenCast({"cancel", "1"})) << "the desktop asked again";
}

// The user cancels the choice: the lens shows no picture, the log says why once, and the desktop
// is not asked again at every pointing (the settings window's "창 고르기…" asks again).
TEST_F(OrvoGnomeMagnifierTest, ACancelledChoiceIsSaidOnceAndNotAskedAgainAtTheNextPointing) {
    startReceiver();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerDialog("cancel"));
    startRemote("motion 0 0 0.05 0 6\nsleep 5\nmotion 0 0 0.05 0 6\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerScreenCast({"cancel"})) << receiver.log();
    const std::string said = "돋보기에 보여 줄 창을 고르지 않았습니다";
    ASSERT_TRUE(test::waitUntil([&] { return receiver.log().find(said) != std::string::npos; }, 20))
        << receiver.log();
    EXPECT_FALSE(answerScreenCast({"cancel", "12"})) << "the desktop asked again";
    EXPECT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 30));
    const std::string log = receiver.log();
    EXPECT_EQ(log.find(said), log.rfind(said)) << "said more than once:\n" << log;
}

// gnome-shell lists the windows: the user shares the presentation's, which covers the screen, and
// the lens shows it live, never itself.
class OrvoGnomeShellMagnifierTest : public OrvoGnomeMagnifierTest {
protected:
    bool shell() const override { return true; }
};

TEST_F(OrvoGnomeShellMagnifierTest, TheSharedFullscreenWindowIsMagnifiedLive) {
    startWithKeys(640, 360);
    if (HasFatalFailure()) return;
    startRemote("motion 0 0 0.05 0 30\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerScreenCast({"window", "orvo-wayland-probe"}))
        << "the screen-share dialog did not appear or listed no such window\n"
        << receiver.log();
    std::string why;
    EXPECT_TRUE(waitForBoard("gnome-shell-magnifier-window.png", false, 20, why)) << why << "\n"
                                                                                  << receiver.log();
    // The user turns the slide at the computer, not through the receiver: a live picture follows,
    // a still would not.
    ASSERT_TRUE(session->pressKey(0xff56));  // Page_Down
    ASSERT_TRUE(probe->waitFor("painted 1", 10)) << probe->output() << receiver.log();
    EXPECT_TRUE(waitForBoard("gnome-shell-magnifier-window-turned.png", true, 10, why)) << why;
    EXPECT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 40));

    receiver.stop();
    startWithKeys(600, 340);
    if (HasFatalFailure()) return;
    startRemote("motion 0 0 0.05 0 12\n");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitForBoard("gnome-shell-magnifier-restored.png", turnedNow(), 10, why))
        << why << "\n"
        << receiver.log() << probe->output();
    EXPECT_FALSE(answerScreenCast({"cancel", "1"})) << "the desktop asked again";
}

// A window that does not cover the screen: where it lies is unknown, so the lens says so rather than
// magnifying the wrong place.
class OrvoGnomeShellWindowedTest : public OrvoGnomeShellMagnifierTest {
protected:
    QStringList probeArguments() const override {
        return {"--checkerboard", QString::number(cell), "--windowed"};
    }
    void SetUp() override {
        warmUpPoint = 360;  // inside the window, wherever the shell put it
        OrvoGnomeShellMagnifierTest::SetUp();
    }
    bool pointerReached() override {
        for (const std::string& line : probe->lines()) {
            if (line.rfind("motion ", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(OrvoGnomeShellWindowedTest, AWindowSmallerThanTheScreenGivesThePlaceholderAndOneLogLine) {
    startReceiver();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerDialog("cancel"));
    startRemote("motion 0 0 0.05 0 20\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(answerScreenCast({"window", "orvo-wayland-probe"})) << receiver.log();
    const std::string said = "공유한 창이 화면 전체를 채우지 않아서";
    const std::string shot =
        (std::filesystem::path(test::artifactsFolder()) / "gnome-shell-windowed.png").string();
    ASSERT_TRUE(test::waitUntil([&] { return receiver.log().find(said) != std::string::npos; }, 20))
        << receiver.log() << (session->screenshot(shot) ? "screen in " + shot : "");
    // The lens shows its placeholder, a veil over what it covers: nothing pure white under it (the
    // board's white shows grey), and no magnified board.
    std::string why;
    auto veiled = [&] {
        const QImage image(QString::fromStdString(shot));
        if (image.isNull() || lensShowsBoard(image, false, why)) return false;
        int white = 0, compared = 0;
        for (int dy = -100; dy <= 100; dy += 10) {
            for (int dx = -100; dx <= 100; dx += 10) {
                if (dx * dx + dy * dy > 110 * 110) continue;
                const int gray = qGray(image.pixel(640 + dx, 360 + dy));
                ++compared;
                if (gray > 235) ++white;
            }
        }
        return compared > 100 && white == 0;
    };
    EXPECT_TRUE(test::waitUntil([&] { return session->screenshot(shot) && veiled(); }, 10)) << shot;
    EXPECT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 40));
    const std::string log = receiver.log();
    EXPECT_EQ(log.find(said), log.rfind(said)) << "said more than once:\n" << log;
}

}  // namespace
}  // namespace orvo::desktop
