// The orvo program on the private X display, with orvo-remote as a Wi-Fi controller on loopback:
// verdicts, the receiver state, keys pressed with XTest, a sensitivity change stored and sent
// back, and the silence limit closing the session.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/ReceiverProcess.h"

namespace orvo::desktop {
namespace {

constexpr std::uint64_t approvedID = 0x00C0FFEE0000AB12;

class OrvoEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty()) {
            GTEST_FAIL() << "orvo or orvo-remote is not built (build the whole tree)";
        }
    }

    void TearDown() override {
        if (remote.state() != QProcess::NotRunning) {
            remote.terminate();
            if (!remote.waitForFinished(5000)) remote.kill();
            remote.waitForFinished(2000);
        }
        receiver.stop();
    }

    std::string path(const std::string& relative) const { return receiver.path(relative); }
    void writeDefaults(const nlohmann::json& defaults) { receiver.writeDefaults(defaults); }
    nlohmann::json readDefaults() const { return receiver.readDefaults(); }
    std::string log() const { return receiver.log(); }

    // Starts the receiver with Wi-Fi on and waits for its port.
    void startReceiver(const QStringList& arguments = {}) {
        ASSERT_TRUE(receiver.start(QStringList{"--wifi-only"} + arguments));
        const auto listening = receiver.waitForLogNumber("와이파이 수신 시작 \\(포트 ([0-9]+)\\)");
        ASSERT_TRUE(listening) << "the receiver did not start its Wi-Fi link; log:\n" << log();
        port = *listening;
    }

    // Runs orvo-remote with a script, as the controller with this identifier and name.
    void startRemote(const std::string& script, std::optional<std::uint64_t> id, const std::string& name) {
        if (id) {
            QFile file(QString::fromStdString(path("identity")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write((ControllerIdentity::text(*id) + "\n").c_str());
        }
        remote.start(
            test::ReceiverProcess::remoteProgram(),
            {"--host", "127.0.0.1", "--port", QString::number(port), "--name", QString::fromStdString(name),
             "--identity", QString::fromStdString(path("identity")), "--script", "-"});
        ASSERT_TRUE(remote.waitForStarted(5000));
        remote.write(script.c_str());
        // Delivered now: the test may block on the X display next, without turning Qt's loop.
        remote.waitForBytesWritten(5000);
        remote.closeWriteChannel();
    }

    std::vector<std::string> remoteLines() {
        remoteOutput += remote.readAllStandardOutput().toStdString();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = remoteOutput.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(remoteOutput.substr(start, end - start));
        }
        return lines;
    }

    bool remoteFinished(double seconds) {
        return test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, seconds);
    }

    test::ReceiverProcess receiver;
    QProcess remote;
    std::string remoteOutput;
    int port = 0;
};

TEST_F(OrvoEndToEndTest, AnUnknownControllerIsToldToPairAndWithThePairingGuideOpenItWaitsWithItsCode) {
    writeDefaults({{"connection.wifiEnabled", true}, {"onboarding.completed", true}});
    startReceiver();
    startRemote("wait-verdict 10\n", std::nullopt, "Unknown phone");
    ASSERT_TRUE(remoteFinished(15));
    EXPECT_EQ(remote.exitCode(), 0) << remote.readAllStandardError().toStdString();
    EXPECT_EQ(remoteLines(), (std::vector<std::string>{"verdict needsPairing"}));
    TearDown();

    // The first-run guide accepts newcomers while it is open.
    remoteOutput.clear();
    startReceiver({"--onboarding"});
    startRemote("wait-verdict 10\n", std::nullopt, "Unknown phone");
    ASSERT_TRUE(remoteFinished(15));
    QFile idFile(QString::fromStdString(path("identity")));
    ASSERT_TRUE(idFile.open(QIODevice::ReadOnly));
    const std::string id = idFile.readAll().trimmed().toStdString();
    EXPECT_EQ(remoteLines(), (std::vector<std::string>{"verdict pending " + ControllerIdentity::code(id)}));
}

TEST_F(OrvoEndToEndTest, AnApprovedControllerGetsStateThenApprovalItsKeysArePressedAndSilenceEndsIt) {
    writeDefaults({{"connection.wifiEnabled", true},
                   {"onboarding.completed", true},
                   {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}});
    // The presentation program in front: a focused window that records its keys.
    test::XClient client;
    ASSERT_TRUE(client.connected());
    const auto window = client.openWindow(0, 0, 400, 300, 0x203040, /*input=*/true);
    client.focus(window);
    client.readInput(1000, 0.05);

    startReceiver();
    // Without a tray the receiver opens its settings window, which takes the focus.
    test::pumpEvents(1);
    client.focus(window);
    client.readInput(1000, 0.05);
    startRemote(
        "wait-verdict approved 10\nkey next\nkey previous\nsleep 1\nsensitivity 50\nwait-state 5\n"
        "sleep 0.5\nsilence 7\n",
        approvedID, "Presenter");

    // Next and previous arrive once each, although every key travels three times.
    std::vector<unsigned long> pressed;
    for (const auto& input : client.readInput(8, 5)) {
        if (input.type == test::ReceivedInput::Type::keyPress) pressed.push_back(input.keysym);
    }
    EXPECT_EQ(pressed, (std::vector<unsigned long>{XK_Page_Down, XK_Prior})) << log();

    ASSERT_TRUE(remoteFinished(20));
    EXPECT_EQ(remote.exitCode(), 0) << remote.readAllStandardError().toStdString();
    const auto lines = remoteLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("state ")) << "the state comes before the approval: " << lines[0];
    EXPECT_EQ(lines[1], "verdict approved");
    EXPECT_EQ(lines.back(), "state laser 50");

    // The sensitivity is stored as the pointer's span (80° at 0 %, 20° at 100 %).
    EXPECT_EQ(readDefaults().value("pointer.degreesAcrossWidth", 0.0), 50.0);

    const std::string text = log();
    EXPECT_NE(text.find("컨트롤러 Presenter 와이파이로 연결됨"), std::string::npos) << text;
    EXPECT_NE(text.find("컨트롤러 Presenter 와이파이 연결 끊김"), std::string::npos)
        << "7 s of silence did not close the session:\n"
        << text;
    client.closeWindow(window);
}

}  // namespace
}  // namespace orvo::desktop
