// orvo-remote in script mode against the Wi-Fi link running on the real UDP backend in this
// process: what the controller prints and what reaches the receiver's callbacks.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/linux/net/QtUdpNetwork.h"

namespace orvo::desktop {
namespace {

// The ORVO_REMOTE environment variable wins, so a build can point at its own binary. The fallback
// is relative to the folder of the test executable, and applicationDirPath() needs the
// QCoreApplication to exist already.
QString remoteProgram() {
    if (const char* given = std::getenv("ORVO_REMOTE")) return QString::fromLocal8Bit(given);
    return QCoreApplication::applicationDirPath() + "/../tools/orvo-remote/orvo-remote";
}

// A UDP port on loopback that nothing listens on: datagrams to it come back as ICMP errors.
int closedPort() {
    // Binding with sin_port left at zero lets the kernel pick a free port, and getsockname reads
    // back which one. Closing the socket then leaves that port number without a listener.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

struct Measured {
    // -1 stands for a program that could not be spawned or was ended by a signal, so it cannot
    // pass for a real exit code.
    int exitCode = -1;
    double cpuSeconds = 0, wallSeconds = 0;
};

// Runs the program to its end (killed after 20 s) and reports the CPU time it used.
Measured runMeasured(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // posix_spawn wants char* entries. The pointers refer into the caller's strings, which outlive
    // the call, and the list must end with a null pointer.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Measured measured;
    // posix_spawn does no PATH search, so the first argument has to be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return measured;
    int status = 0;
    rusage usage{};
    // WNOHANG makes wait4 return 0 while the child still runs. Its usage figures belong to this
    // child alone, whereas getrusage for children would add up all those reaped so far. After
    // SIGKILL the loop goes on until the child is reaped, so no zombie stays behind.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The poll interval can add about 20 ms to the wall time, which is small against runs of
    // seconds.
    measured.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A timeval of 1 s and 250000 µs becomes 1.25.
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    measured.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    measured.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measured;
}

class OrvoRemoteTest : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, so the Qt members below find an application
    // object.
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        ASSERT_TRUE(QFileInfo(remoteProgram()).isExecutable())
            << remoteProgram().toStdString() << " is not built";
        // The callbacks are set before start(), because the port is learned from an event line the
        // receiver emits.
        receiver.onPacket = [this](const InputPacket& packet) { packets.push_back(packet); };
        receiver.onEvent = [this](const std::string& line) {
            events.push_back(line);
            const std::string marker = "(포트 ";
            // Takes the port out of the log line: from "(포트 51234)" stoi reads 51234 and stops at
            // the bracket. The search depends on the exact wording of that event.
            if (auto at = line.find(marker); at != std::string::npos)
                port = std::stoi(line.substr(at + marker.size()));
        };
        // Answers each change with a fixed state, spotlight at 40, which the pairing test expects
        // to see printed as "state spotlight 40".
        receiver.onChange = [this] { receiver.sendState(ReceiverState(PointerMode::spotlight, 40).data()); };
        receiver.start();
        // run() passes this port on the command line, so no test body may start while it is still
        // 0.
        ASSERT_TRUE(test::waitUntil([&] { return port != 0; }));
    }

    void TearDown() override {
        // A test that stops at a failed ASSERT may leave the controller running; it is ended here
        // before the fixture goes away.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2000);
        }
    }

    // In folders that do not exist yet.
    QString identityFile() const { return folder.filePath("config/orvo-remote/identity"); }

    // Starts orvo-remote with the script; its identifier lives in the test's folder.
    void run(const std::string& script, const std::string& name = "Test remote") {
        // The script file is overwritten on each call and there is one QProcess, so the previous
        // run must have finished first. A failed ASSERT in here leaves only this helper, not the
        // calling test.
        const QString file = folder.filePath("script.txt");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(script.c_str());
        out.close();
        process.start(remoteProgram(),
                      {"--host", "127.0.0.1", "--port", QString::number(port), "--name",
                       QString::fromStdString(name), "--identity", identityFile(), "--script", file});
        ASSERT_TRUE(process.waitForStarted(5000));
    }

    bool finished(double seconds = 10) {
        // QProcess::waitForFinished would block this thread without running its event loop, while
        // the receiver in this same process still has to answer. Gives false if the time runs out.
        return test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, seconds);
    }

    std::vector<std::string> outputLines() {
        // Reading drains the process buffer, so the text is gathered in a member and each call
        // returns the lines from the beginning again. A last line without its newline is left out:
        // "a\nb" gives only "a".
        output += process.readAllStandardOutput().toStdString();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(output.substr(start, end - start));
        }
        return lines;
    }

    std::string identityText() {
        QFile file(identityFile());
        // Empty until the controller has written its file, so tests that need the identifier first
        // wait for the controller to show up in the registry.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll().trimmed().toStdString();
    }

    // Declaration order is construction order: the defaults path is built from folder, the
    // registry from defaults, and the receiver from the four members it is given.
    QTemporaryDir folder;
    SystemClock clock;
    QtRunLoop loop;
    QtUdpNetwork network;
    JsonDefaultsStore defaults{std::filesystem::path(folder.path().toStdString()) / "defaults.json"};
    DeviceRegistry registry{defaults};
    WifiReceiver receiver{registry, network, clock, loop};
    int port = 0;
    std::vector<InputPacket> packets;
    std::vector<std::string> events;
    QProcess process;
    std::string output;
};

TEST_F(OrvoRemoteTest, AnUnknownControllerIsToldToPairAndItsInputIsIgnored) {
    // Pairing has not been opened here, hence needsPairing. The final sleep gives the key
    // datagrams time to arrive, so that the empty packet list means they were ignored and not
    // merely late.
    run("wait-verdict needsPairing 5\nkey next\nsleep 0.3\n");
    ASSERT_TRUE(finished());
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(outputLines(), (std::vector<std::string>{"verdict needsPairing"}));
    EXPECT_TRUE(packets.empty());
    // The identifier file was made, and is kept for the next run.
    const std::string id = identityText();
    // Checked with ASSERT because two empty identifiers would also compare equal at the end of the
    // test.
    ASSERT_EQ(id.size(), 16u);
    // It is the controller's credential: for this user's eyes only, and nothing left beside it.
    struct stat info {};
    ASSERT_EQ(stat(identityFile().toLocal8Bit().constData(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.filePath("config").toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Hidden files are listed too, so a leftover temporary file whose name starts with a dot would
    // show up.
    EXPECT_EQ(QDir(folder.filePath("config/orvo-remote")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"identity"});
    // Without a verdict name the wait is not tied to a particular answer; this run is only about
    // the identifier staying the same.
    run("wait-verdict 5\n");
    ASSERT_TRUE(finished());
    EXPECT_EQ(identityText(), id);
}

TEST_F(OrvoRemoteTest, PairingShowsTheCodeThenApprovalBringsStateAndVerdictAndInputCountsOnce) {
    registry.setAccepting(true);
    // The inputs come after the wait for approval, since those of an unapproved controller are
    // dropped. The closing sleep lets the last datagrams arrive.
    run("wait-verdict pending 5\nwait-verdict approved 10\n"
        "key next\nkey previous\nmode magnify\nsensitivity 70\nsensitivity 1e300\nmotion 0 0 10 -5 "
        "0.3\nsleep 0.5\n",
        "발표자 리모컨");
    // A candidate in the list means the hello has arrived, so the identifier can be read from its
    // file and approved.
    ASSERT_TRUE(test::waitUntil([&] { return registry.candidates().size() == 1; }));
    const std::string id = identityText();
    EXPECT_EQ(registry.candidates()[0].name, "발표자 리모컨");
    registry.approve(id);
    ASSERT_TRUE(finished());
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    const auto lines = outputLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "verdict pending " + ControllerIdentity::code(id));
    // The state datagram comes before the verdict that approves.
    EXPECT_EQ(lines[1], "state spotlight 40");
    EXPECT_EQ(lines[2], "verdict approved");

    // Keys and settings are sent three times with one sequence number: each arrives once.
    ASSERT_GE(packets.size(), 7u);
    EXPECT_EQ(packets[0], InputPacket::key(SlideKey::next));
    EXPECT_EQ(packets[1], InputPacket::key(SlideKey::previous));
    EXPECT_EQ(packets[2], InputPacket::setting(RemoteSetting::pointerMode(PointerMode::magnify)));
    EXPECT_EQ(packets[3], InputPacket::setting(RemoteSetting::sensitivity(70)));
    // The script's 1e300 arrives as 100: a huge finite value is limited, while nan is refused as a
    // bad line.
    EXPECT_EQ(packets[4], InputPacket::setting(RemoteSetting::sensitivity(100)));
    EXPECT_EQ(packets[5], InputPacket::pointerDown(0, 0));
    EXPECT_EQ(packets.back(), InputPacket::pointerUp());
    // 0.3 s at 50 per second is about 15 moves; asking for 10 leaves room for a slow machine.
    const auto moves = std::count_if(packets.begin(), packets.end(), [](const InputPacket& p) {
        return p.as<InputPacket::PointerMove>() != nullptr;
    });
    EXPECT_GE(moves, 10) << "a 0.3 s motion at 50 per second";
    // The move just before pointerUp must be the exact end point of the motion, not an
    // interpolated position short of it.
    const auto* last = packets[packets.size() - 2].as<InputPacket::PointerMove>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, (InputPacket::PointerMove{10, -5}));
}

TEST_F(OrvoRemoteTest, KeepAlivesHoldTheSessionAndSilenceEndsIt) {
    registry.setAccepting(true);
    // In the script "sleep" goes on sending keep-alives, while "silence" keeps the program running
    // without them. The receiver therefore has to notice the loss by itself.
    run("wait-verdict pending 5\nwait-verdict approved 10\nsleep 6\nsilence 6.5\n");
    ASSERT_TRUE(test::waitUntil([&] { return registry.candidates().size() == 1; }));
    registry.approve(identityText());
    ASSERT_TRUE(test::waitUntil([&] { return !receiver.connectedNames().empty(); }));
    // Six seconds with only keep-alives: still connected.
    test::pumpEvents(6);
    EXPECT_EQ(receiver.connectedNames(), (std::vector<std::string>{"Test remote"}));
    // The script's silence starts at about this moment, so the 8 s limit covers its 6.5 s with
    // some slack.
    ASSERT_TRUE(test::waitUntil([&] { return receiver.connectedNames().empty(); }, 8));
    EXPECT_EQ(events.back(), "컨트롤러 Test remote 와이파이 연결 끊김");
    ASSERT_TRUE(finished());
}

TEST_F(OrvoRemoteTest, AWaitThatIsNotAnsweredFailsTheScript) {
    // With the receiver stopped nothing answers at the port, so the wait has to run out. Exit code
    // 2 marks that, apart from the 1 used for bad input.
    receiver.stop();
    run("wait-verdict 0.5\n");
    ASSERT_TRUE(finished());
    EXPECT_EQ(process.exitCode(), 2);
}

TEST_F(OrvoRemoteTest, BadScriptLinesAndOptionValuesAreRefused) {
    receiver.stop();
    // A NaN or infinite number of seconds would never end the wait.
    for (const char* line : {"frobnicate", "sleep nan", "sleep inf", "sleep -1", "silence nan",
                             "wait-state inf", "wait-verdict approved nan", "sensitivity nan", "down nan 0",
                             "motion 0 0 1 1 inf", "timer target inf"}) {
        run(std::string(line) + "\n");
        ASSERT_TRUE(finished(5)) << line;
        EXPECT_EQ(process.exitCode(), 1) << line;
        const std::string error = process.readAllStandardError().toStdString();
        EXPECT_NE(error.find("script line 1"), std::string::npos) << line << ": " << error;
    }
    // Finite values can be bad too: 1.5 is not a whole port number, and 70000 is above 65535, the
    // highest port.
    for (const auto& [option, value] : std::vector<std::pair<QString, QString>>{{"--browse", "inf"},
                                                                                {"--browse", "nan"},
                                                                                {"--browse", "1e300"},
                                                                                {"--browse", "-1"},
                                                                                {"--port", "nan"},
                                                                                {"--port", "1.5"},
                                                                                {"--port", "70000"}}) {
        // start() leaves the NotRunning state at once, so finished() cannot succeed before the
        // program has run.
        process.start(remoteProgram(), {option, value, "--identity", folder.filePath("identity")});
        ASSERT_TRUE(finished(5)) << value.toStdString();
        EXPECT_EQ(process.exitCode(), 1) << value.toStdString();
        const std::string error = process.readAllStandardError().toStdString();
        EXPECT_NE(error.find("bad value for " + option.toStdString()), std::string::npos) << error;
    }
}

TEST_F(OrvoRemoteTest, NoReceiverAtThePortCostsNoBusyWaiting) {
    // Each hello comes back as "port unreachable", an error on the socket that must be read away.
    const QString file = folder.filePath("sleep.txt");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("sleep 2\n");
    out.close();
    // runMeasured blocks this thread, which does no harm here because the controller talks to a
    // closed port and not to the receiver.
    const Measured run = runMeasured(
        {remoteProgram().toStdString(), "--host", "127.0.0.1", "--port", std::to_string(closedPort()),
         "--identity", folder.filePath("identity").toStdString(), "--script", file.toStdString()});
    // An unreachable receiver is no error for a script that waits for no answer.
    EXPECT_EQ(run.exitCode, 0);
    // For a run of 2 s the limit is 0.3 s of CPU; a loop spinning on the unread socket error would
    // use close to the full 2 s.
    EXPECT_LT(run.cpuSeconds, 0.15 * run.wallSeconds)
        << run.cpuSeconds << " s CPU in " << run.wallSeconds << " s";
}

}  // namespace
}  // namespace orvo::desktop
