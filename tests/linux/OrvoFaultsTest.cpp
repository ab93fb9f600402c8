// The orvo program when the machine lets it down: a settings folder it cannot write, a full disk,
// a log folder it cannot write. It keeps receiving, says what is wrong once (on standard error,
// beside the system log), and keeps every setting it acknowledged to the controller: once the
// disk takes writes again, they are in the file when it quits on SIGHUP, SIGTERM or SIGINT.
//
// The disk faults are mounts in a mount namespace of the program's own (unshare -m): a read-only
// bind mount, or a tmpfs of one page. Skipped, with the reason, where that is not allowed. The UDP
// port that cannot be had needs no namespace: a preloaded library refuses the program's UDP binds.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/ReceiverProcess.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t approvedID = 0x00C0FFEE0000FA17;

// Runs orvo-remote against the receiver's UDP port as the pre-approved controller, feeding it
// `script`; `lines` gets what it printed once it ended well.
void runApprovedRemote(QProcess& remote, int port, const fs::path& identity, const std::string& script,
                       std::string& lines) {
    std::ofstream(identity) << ControllerIdentity::text(approvedID) << "\n";
    remote.start(test::ReceiverProcess::remoteProgram(),
                 {"--host", "127.0.0.1", "--port", QString::number(port), "--name", "Presenter", "--identity",
                  QString::fromStdString(identity.string()), "--script", "-"});
    ASSERT_TRUE(remote.waitForStarted(5000));
    remote.write(script.c_str());
    remote.closeWriteChannel();
    ASSERT_TRUE(test::waitUntil([&] { return remote.state() == QProcess::NotRunning; }, 30));
    EXPECT_EQ(remote.exitCode(), 0) << remote.readAllStandardError().toStdString();
    lines = remote.readAllStandardOutput().toStdString();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The UDP port a process listens on, from its sockets' inodes in /proc (its log may be the thing
// that cannot be written).
std::optional<int> udpPortOf(long pid) {
    std::vector<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"udp", "udp6"}) {
        std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

struct Fault {
    std::string name;
    std::string block;    // shell commands run in the program's mount namespace before it starts
    std::string unblock;  // and when the test lets the disk take writes again (may be empty)
    std::string message;  // what the program says, once
    std::string reason;   // the system's words for the fault, in the message
    int quitSignal = 0;   // how the program is ended afterwards: each of them quits cleanly
    friend void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }
};

// $C is the settings folder, $S the log folder, $H the home folder.
const Fault readOnlySettings{.name = "ReadOnlySettingsFolder",
                             .block = R"(mount --bind "$C" "$C" && mount -o remount,bind,ro "$C")",
                             .unblock = R"(mount -o remount,bind,rw "$C")",
                             .message = "Orvo: 설정을 저장하지 못했습니다: ",
                             .reason = "Read-only file system",
                             .quitSignal = SIGHUP};
const Fault fullDisk{.name = "FullDisk",
                     .block =
                         R"(cp "$C/defaults.json" "$H/seed.json" && mount -t tmpfs -o size=4k tmpfs "$C" && )"
                         R"(cp "$H/seed.json" "$C/defaults.json")",
                     .unblock = R"(mount -o remount,size=1m "$C")",
                     .message = "Orvo: 설정을 저장하지 못했습니다: ",
                     .reason = "No space left on device",
                     .quitSignal = SIGTERM};
const Fault readOnlyLog{
    .name = "ReadOnlyLogFolder",
    .block = R"(mkdir -p "$S" && mount --bind "$S" "$S" && mount -o remount,bind,ro "$S")",
    .unblock = "",
    .message = "Orvo: 기록을 남기지 못했습니다 (",
    .reason = "Read-only file system",
    .quitSignal = SIGINT};

class OrvoFaultsTest : public ::testing::TestWithParam<Fault> {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty()) {
            GTEST_FAIL() << "orvo or orvo-remote is not built (build the whole tree)";
        }
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start("unshare", {"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"",
                                QString::fromStdString(home().string())});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0) {
            GTEST_SKIP() << "cannot mount in a mount namespace of its own here (unshare -m): "
                         << probe.readAll().toStdString();
        }
        fs::create_directories(settingsFolder());
        // Padding makes the file take most of a page, so the one-page disk cannot hold a second copy.
        const nlohmann::json defaults = {
            {"connection.wifiEnabled", true},
            {"onboarding.completed", true},
            {"pointer.degreesAcrossWidth", 40.0},
            {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}},
            {"padding", std::string(2500, '.')}};
        std::ofstream(settingsFolder() / "defaults.json") << defaults.dump();
    }

    void TearDown() override {
        for (QProcess* process : {&remote, &orvo}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->kill();
            process->waitForFinished(5000);
        }
    }

    fs::path home() const { return folder.path().toStdString(); }
    fs::path settingsFolder() const { return home() / "config" / "orvo"; }
    fs::path logFolder() const { return home() / "state" / "orvo"; }

    // The program, behind the fault; returns its UDP port.
    std::optional<int> startReceiver(const Fault& fault) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home().string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home() / "config").string()));
        environment.insert("XDG_STATE_HOME", QString::fromStdString((home() / "state").string()));
        environment.insert("C", QString::fromStdString(settingsFolder().string()));
        environment.insert("S", QString::fromStdString(logFolder().string()));
        environment.insert("H", QString::fromStdString(home().string()));
        // The system's reasons as this test reads them, untranslated: without a language the
        // program would take Korean, the system's messages included.
        environment.insert("LANGUAGE", "en");
        orvo.setProcessEnvironment(environment);
        // The program replaces the shell, so its process is the one the test started. The watcher
        // lifts the fault when the test asks and, once the program has ended, copies the settings
        // file out of the namespace (a tmpfs there is not seen from outside).
        const std::string script =
            "set -e; " + fault.block + "; ( while [ ! -e \"$H/unblock\" ]; do sleep 0.05; done; " +
            (fault.unblock.empty() ? ":" : fault.unblock) +
            "; touch \"$H/unblocked\"; while kill -0 $$ 2>/dev/null; do sleep 0.05; done; "
            "cp \"$C/defaults.json\" \"$H/final.json\"; touch \"$H/copied\" ) & exec \"$0\" --wifi-only";
        orvo.start("unshare", {"-m", "--propagation", "private", "sh", "-c", QString::fromStdString(script),
                               test::ReceiverProcess::program()});
        if (!orvo.waitForStarted(5000)) return std::nullopt;
        std::optional<int> port;
        test::waitUntil(
            [&] { return orvo.state() == QProcess::NotRunning || (port = udpPortOf(orvo.processId())); }, 15);
        return port;
    }

    std::string errors() {
        errorText += orvo.readAllStandardError().toStdString();
        return errorText;
    }

    QTemporaryDir folder;
    QProcess orvo;
    QProcess remote;
    std::string errorText;
};

TEST_P(OrvoFaultsTest, TheReceiverKeepsRunningSaysWhatIsWrongOnceAndKeepsAcknowledgedSettings) {
    const Fault& fault = GetParam();
    const std::optional<int> port = startReceiver(fault);
    ASSERT_TRUE(port) << "the receiver did not open its Wi-Fi link: " << errors();

    // Each change is acknowledged with the receiver's new state.
    std::string lines;
    runApprovedRemote(
        remote, *port, home() / "identity",
        "wait-verdict approved 10\nsensitivity 50\nwait-state 5\nsensitivity 25\nwait-state 5\n", lines);
    EXPECT_NE(lines.find("state laser 25\n"), std::string::npos) << lines;

    test::pumpEvents(0.5);
    ASSERT_EQ(orvo.state(), QProcess::Running) << errors();
    EXPECT_EQ(occurrences(errors(), fault.message), 1u) << errors();
    EXPECT_NE(errors().find(fault.reason), std::string::npos) << errors();

    // The disk takes writes again; quitting writes what was acknowledged.
    std::ofstream(home() / "unblock");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(home() / "unblocked"); }, 10));
    ::kill(pid_t(orvo.processId()), fault.quitSignal);
    ASSERT_TRUE(orvo.waitForFinished(10000));
    EXPECT_EQ(orvo.exitStatus(), QProcess::NormalExit) << "ended by the signal rather than quitting";
    EXPECT_EQ(orvo.exitCode(), 0) << errors();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(home() / "copied"); }, 10));
    const auto settings = nlohmann::json::parse(readFile(home() / "final.json"), nullptr, false);
    EXPECT_EQ(settings.value("pointer.degreesAcrossWidth", 0.0), 65.0) << settings.dump();
    EXPECT_EQ(settings.value("padding", std::string()).size(), 2500u);
}

INSTANTIATE_TEST_SUITE_P(Faults, OrvoFaultsTest, testing::Values(readOnlySettings, fullDisk, readOnlyLog),
                         [](const testing::TestParamInfo<Fault>& param) { return param.param.name; });

// The UDP port the system will not give: taken, or not allowed. A library preloaded into the
// program refuses its UDP binds while a control file says so; no namespace is needed.
struct PortFault {
    std::string name;
    std::string refusal;  // what the control file says
    std::string reason;   // the platform's words for it
    friend void PrintTo(const PortFault& fault, std::ostream* os) { *os << fault.name; }
};

class OrvoUdpPortTest : public ::testing::TestWithParam<PortFault> {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        if (test::ReceiverProcess::program().isEmpty() || test::ReceiverProcess::remoteProgram().isEmpty()) {
            GTEST_FAIL() << "orvo or orvo-remote is not built (build the whole tree)";
        }
        receiver.writeDefaults(
            {{"connection.wifiEnabled", true},
             {"onboarding.completed", true},
             {"pointer.degreesAcrossWidth", 40.0},
             {"connection.approvedDevices", {{ControllerIdentity::text(approvedID), "Presenter"}}}});
    }

    void TearDown() override {
        if (remote.state() != QProcess::NotRunning) {
            remote.kill();
            remote.waitForFinished(5000);
        }
    }

    fs::path control() const { return receiver.path("refuse-udp-bind"); }

    // The receiver behind the library that refuses its UDP binds; each start begins a new log.
    void start() {
        ASSERT_TRUE(
            receiver.start({"--wifi-only"}, {{"HOME", QString::fromStdString(receiver.path(""))},
                                             {"LD_PRELOAD", ORVO_UDP_BIND_REFUSAL},
                                             {"ORVO_UDP_BIND_REFUSAL", QString::fromStdString(control())}}));
    }

    void quit(int signal) {
        ::kill(pid_t(orvo.processId()), signal);
        ASSERT_TRUE(orvo.waitForFinished(10000));
        EXPECT_EQ(orvo.exitStatus(), QProcess::NormalExit) << "ended by the signal rather than quitting";
        EXPECT_EQ(orvo.exitCode(), 0) << orvo.readAllStandardError().toStdString();
    }

    test::ReceiverProcess receiver;
    QProcess& orvo = receiver.process();
    QProcess remote;
};

TEST_P(OrvoUdpPortTest, TheReceiverRunsOnSaysWhyOnceAndLosesNothingTillTheNextStartGetsThePort) {
    const PortFault& fault = GetParam();
    std::ofstream(control()) << fault.refusal;
    start();
    const std::string failed = "와이파이 수신 실패 ";
    ASSERT_TRUE(test::waitUntil(
        [&] { return receiver.log().find(failed) != std::string::npos || orvo.state() != QProcess::Running; },
        15))
        << receiver.log() << orvo.readAllStandardError().toStdString();
    // No tray here: the settings window, which shows the link's state, opens as it always does.
    test::XClient client;
    ASSERT_TRUE(client.connected()) << "run the tests through scripts/with-display.sh";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            for (const test::ShownWindow& window : client.windowsOf(orvo.processId()))
                if (window.topLevel && !window.overrideRedirect) return true;
            return false;
        },
        15))
        << "the settings window did not open";
    ASSERT_EQ(orvo.state(), QProcess::Running) << orvo.readAllStandardError().toStdString();
    EXPECT_EQ(udpPortOf(orvo.processId()), std::nullopt);
    EXPECT_EQ(occurrences(receiver.log(), failed), 1u) << receiver.log();
    EXPECT_NE(receiver.log().find(failed + fault.reason), std::string::npos) << receiver.log();
    // The browser page is TCP: served all the same.
    EXPECT_TRUE(test::waitUntil(
        [&] { return receiver.log().find("브라우저 페이지 시작 (포트 ") != std::string::npos; }, 15))
        << receiver.log();

    // The port is free again. This run does not try again by itself (switching the link off and
    // on does); it quits keeping every setting, approvals included.
    std::ofstream(control()) << "";
    quit(SIGTERM);
    EXPECT_EQ(occurrences(receiver.log(), failed), 1u) << receiver.log();
    const nlohmann::json kept = receiver.readDefaults();
    EXPECT_EQ(kept.value("connection.wifiEnabled", false), true) << kept.dump();
    EXPECT_EQ(kept.value("pointer.degreesAcrossWidth", 0.0), 40.0) << kept.dump();

    // The next start gets its port, and the controller approved before is approved still.
    start();
    std::optional<int> port;
    ASSERT_TRUE(test::waitUntil(
        [&] { return orvo.state() != QProcess::Running || (port = udpPortOf(orvo.processId())); }, 15))
        << orvo.readAllStandardError().toStdString();
    ASSERT_TRUE(port) << "the receiver did not open its Wi-Fi link";
    std::string lines;
    runApprovedRemote(remote, *port, receiver.path("identity"),
                      "wait-verdict approved 10\nsensitivity 25\nwait-state 5\n", lines);
    EXPECT_NE(lines.find("state laser 25\n"), std::string::npos) << lines;
    quit(SIGINT);
    EXPECT_EQ(receiver.readDefaults().value("pointer.degreesAcrossWidth", 0.0), 65.0)
        << receiver.readDefaults().dump();
    EXPECT_EQ(occurrences(receiver.log(), failed), 0u) << "this run had its port:\n" << receiver.log();
}

INSTANTIATE_TEST_SUITE_P(Faults, OrvoUdpPortTest,
                         testing::Values(PortFault{"AddressInUse", "EADDRINUSE",
                                                   "The bound address is already in use"},
                                         PortFault{"NotAllowed", "EACCES", "The address is protected"}),
                         [](const testing::TestParamInfo<PortFault>& param) { return param.param.name; });

}  // namespace
}  // namespace orvo::desktop
