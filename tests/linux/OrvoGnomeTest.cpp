// The real receiver on a GNOME session: mutter 43 headless with its XWayland, pipewire and the
// desktop portals (support/MutterSession), a native Wayland application in front (the probe), the
// receiver under XWayland with a Wi-Fi controller approved before. A panel's tray is there (a
// StatusNotifierWatcher), so the receiver opens no window of its own.

#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvoCore/ControllerIdentity.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/LoopbackController.h"
#include "linux/support/MutterSession.h"
#include "linux/support/ReceiverProcess.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t approvedID = 0x00C0FFEE0000F00D;

class OrvoGnomeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        if (std::string reason = test::MutterSession::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty())
            GTEST_FAIL() << "orvo or orvo-remote is not built (build the whole tree)";
        session = std::make_unique<test::MutterSession>();
        ASSERT_EQ(session->problem(), "");

        tray.setProcessEnvironment(session->environment());
        tray.start("/usr/bin/python3", {ORVO_STATUS_NOTIFIER_WATCHER});
        ASSERT_TRUE(test::waitUntil([&] { return tray.canReadLine(); }, 20)) << "no tray watcher";

        probe = std::make_unique<test::WaylandProbe>(session->environment());
        ASSERT_TRUE(probe->ready()) << probe->output() << session->log();
        // Mutter sends nothing for the first pointer event of a remote-desktop session.
        ASSERT_TRUE(
            test::waitUntil([&] { return session->moveTo(10, 10) && probe->saw("motion 10 10"); }, 20))
            << probe->output();

        receiver.writeDefaults(
            {{"connection.wifiEnabled", true},
             {"onboarding.completed", true},
             {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}});
    }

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

}  // namespace
}  // namespace orvo::desktop
