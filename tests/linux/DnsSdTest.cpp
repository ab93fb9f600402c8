// DNS-SD for real: an avahi daemon on a private system bus, inside a network namespace of its
// own with only loopback, so nothing is announced beyond this test. The outer test runs this
// executable again under unshare(1); the inner tests do the work and skip when run directly.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>
#include <vector>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/linux/net/DnsSdAdvertiser.h"
#include "platform/linux/net/QtUdpNetwork.h"
#include "platform/sim/RecordingSystemLog.h"

namespace orvo::desktop {
namespace {

// Set by the outer test for the process it starts. Only its presence counts; the value is not
// read.
constexpr const char* insideVariable = "ORVO_DNSSD_NAMESPACE";

bool inside() {
    return std::getenv(insideVariable) != nullptr;
}

// Runs a program and returns its standard output and error as one text. exitCode becomes -1 when
// the program could not start or crashed, so comparing with 0 covers those cases too.
std::string run(const QString& program, const QStringList& arguments, int* exitCode = nullptr,
                int timeoutMs = 20000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        if (exitCode) *exitCode = -1;
        return program.toStdString() + " did not start";
    }
    process.waitForFinished(timeoutMs);
    if (exitCode) *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll().toStdString();
}

TEST(DnsSdTest, AdvertisementBrowsingRenamingAndWithdrawalInAPrivateNetwork) {
    // Keeps a process that already carries the variable from starting yet another run.
    if (inside()) GTEST_SKIP() << "the inner run";
    test::coreApp();
    int code = 0;
    // The command true does nothing, so a code other than 0 means that unshare is missing or may
    // not create the namespaces. That is a limit of the machine, hence a skip and not a failure.
    const std::string probe = run("unshare", {"-n", "-m", "true"}, &code);
    if (code != 0) GTEST_SKIP() << "cannot make a network namespace here (unshare -n -m): " << probe;
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "ip", "avahi-publish"}) {
        // "command -v" is built into the shell, so it has to go through sh. It prints where the
        // tool was found, and nothing if it was not.
        if (run("sh", {"-c", QString("command -v ") + tool}, &code).empty() || code != 0) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    // The child inherits the variable. It is unset right after the run, so the DnsSdInside tests
    // still skip in this process.
    qputenv(insideVariable, "1");
    // -n gives the run its own network and -m its own mounts, so the tmpfs mounted by the inner
    // suite does not appear on the host.
    const std::string output =
        run("unshare", {"-n", "-m", QCoreApplication::applicationFilePath(), "--gtest_filter=DnsSdInside.*"},
            &code, 120000);
    qunsetenv(insideVariable);
    EXPECT_EQ(code, 0) << output;
    // Exit code 0 would also come from a run whose tests were all skipped. The count demands that
    // each of the four DnsSdInside tests passed, so it must change when a test is added or removed
    // there.
    EXPECT_NE(output.find("[  PASSED  ] 4 tests"), std::string::npos) << output;
}

// Loopback up with multicast, a system bus of our own and avahi on loopback only.
class DnsSdInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::coreApp();
        // In a direct run nothing is set up; SetUp then skips each test and the pointers stay
        // null.
        if (!inside()) return;
        folder = new QTemporaryDir;
        const QString dir = folder->path();
        auto write = [&](const QString& name, const std::string& text) {
            QFile file(dir + "/" + name);
            file.open(QIODevice::WriteOnly);
            file.write(text.c_str());
        };
        // A system bus refuses to let clients own names unless a policy allows it, and
        // avahi-daemon has to claim its name here. This configuration therefore allows it to
        // everyone on the private bus.
        write(
            "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
            "<listen>unix:path=" +
                dir.toStdString() +
                "/system_bus_socket</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_type=\"*\"/></policy></busconfig>\n");
        // The rate limit is widened to 1000 packets per 1000000 microseconds, so the repeated
        // registering and browsing is not throttled. Host and workstation records are off, leaving
        // the services as what is published.
        write("avahi.conf",
              "[server]\nhost-name=orvo-test\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=yes\n"
              "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        int code = 0;
        // mDNS needs multicast, which loopback does not have switched on by default. The tmpfs
        // gives this daemon a runtime folder apart from that of a daemon on the host. The output
        // is kept as the reason for failure and cleared once the commands succeed.
        problem = run("sh",
                      {"-c",
                       "ip link set lo up && ip link set lo multicast on && mkdir -p /run/avahi-daemon && "
                       "mount -t tmpfs tmpfs /run/avahi-daemon"},
                      &code);
        if (code != 0) return;
        problem.clear();
        // Has to be set before anything connects to the system bus: this process and the tools it
        // starts all find the private bus through it.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/system_bus_socket").toUtf8());
        bus = new QProcess;
        bus->start("dbus-daemon", {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
        // The socket file appears once the bus listens, and avahi-daemon needs the bus when it
        // starts.
        if (!test::waitUntil([&] { return QFileInfo::exists(dir + "/system_bus_socket"); }, 10)) {
            problem = "the system bus did not start";
            return;
        }
        daemon = new QProcess;
        if (!startDaemon()) problem = "avahi-daemon did not start";
    }

    // Starts the daemon in the existing QProcess and waits up to 15 seconds for its startup
    // message. The last test calls it again after stopping the daemon, so it must work on a
    // process object that has already run once.
    static bool startDaemon() {
        daemon->setProcessChannelMode(QProcess::MergedChannels);
        daemon->start("avahi-daemon", {"-f", folder->path() + "/avahi.conf", "--no-drop-root", "--no-chroot",
                                       "--no-rlimits"});
        return test::waitUntil([&] { return daemon->readAll().contains("Server startup complete"); }, 15);
    }

    static void TearDownTestSuite() {
        // The daemon goes before the bus it is connected to. Either may be null, when the suite
        // was skipped or its setup stopped early.
        for (QProcess* process : {daemon, bus}) {
            if (process == nullptr) continue;
            process->terminate();
            if (!process->waitForFinished(3000)) process->kill();
            process->waitForFinished(3000);
            delete process;
        }
        daemon = bus = nullptr;
        // Comes last, because deleting the QTemporaryDir removes the folder with the bus socket
        // and the configuration files.
        delete std::exchange(folder, nullptr);
    }

    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs inside the outer test's network namespace";
        // Setup problems are reported here, so each test fails with the reason instead of running
        // without a daemon.
        ASSERT_TRUE(problem.empty()) << problem;
    }

    // Starts a listener under the given name and returns it as the concrete type, whose
    // advertiser() the tests ask for its status. std::get throws if makeListener returned its
    // other alternative.
    std::shared_ptr<QtUdpListener> listen(const std::string& name) {
        auto made = network.makeListener();
        auto listener =
            std::dynamic_pointer_cast<QtUdpListener>(std::get<std::shared_ptr<UdpListener>>(made));
        listener->start(UdpService{name, "_orvo._udp"}, {});
        return listener;
    }

    // -r resolves each service, -p prints fields separated by semicolons and -t ends after the
    // known services are listed. A port such as 4242 thus shows up as ";4242;", which is what the
    // tests search for.
    static std::string browse() { return run("avahi-browse", {"-rpt", "_orvo._udp"}); }

    static inline QTemporaryDir* folder = nullptr;
    static inline QProcess* bus = nullptr;
    static inline QProcess* daemon = nullptr;
    static inline std::string problem;

    // Declared before network, which keeps a pointer to it and so must be destroyed first.
    sim::RecordingSystemLog notices;
    QtUdpNetwork network{&notices};
};

TEST_F(DnsSdInside, TheListenerIsAdvertisedWithItsPortAndWithdrawnWhenCancelled) {
    auto listener = listen("발표실 컴퓨터");
    ASSERT_TRUE(test::waitUntil(
        [&] { return listener->advertiser()->status() == DnsSdAdvertiser::Status::advertised; }, 10))
        << (notices.messages().empty() ? "" : notices.messages().back());
    EXPECT_EQ(listener->advertiser()->registeredName(), "발표실 컴퓨터");
    const std::string found = browse();
    EXPECT_NE(found.find(";" + std::to_string(*listener->port()) + ";"), std::string::npos) << found;
    listener->cancel();
    // The daemon also hears its own announcements on loopback; the goodbye clears them in a second.
    EXPECT_TRUE(test::waitUntil([&] { return browse().find("_orvo._udp;local;") == std::string::npos; }, 5))
        << "still advertised after cancel()";
}

TEST_F(DnsSdInside, ANameTakenByAnotherServiceIsReplacedByAnAlternative) {
    QProcess other;
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start("avahi-publish", {"-s", "Orvo Room", "_orvo._udp", "4242"});
    // The name has to be taken before the listener asks for it, otherwise the other publisher
    // could be the one to lose it.
    ASSERT_TRUE(test::waitUntil([&] { return other.readAll().contains("Established"); }, 10));
    auto listener = listen("Orvo Room");
    ASSERT_TRUE(test::waitUntil(
        [&] { return listener->advertiser()->status() == DnsSdAdvertiser::Status::advertised; }, 10));
    // Avahi forms the alternative by appending a number, so "Orvo Room" becomes "Orvo Room #2".
    // The notice must name it too.
    EXPECT_EQ(listener->advertiser()->registeredName(), "Orvo Room #2");
    ASSERT_FALSE(notices.messages().empty());
    EXPECT_NE(notices.messages().back().find("Orvo Room #2"), std::string::npos) << notices.messages().back();
    other.terminate();
    other.waitForFinished(3000);
}

TEST_F(DnsSdInside, OrvoRemoteFindsTheReceiverByItsAdvertisement) {
    const QString remote = QCoreApplication::applicationDirPath() + "/../tools/orvo-remote/orvo-remote";
    ASSERT_TRUE(QFileInfo(remote).isExecutable()) << remote.toStdString() << " is not built";
    SystemClock clock;
    QtRunLoop loop;
    // The file is new in the suite's folder, so the registry starts without approved devices; that
    // is why the remote is told needsPairing below.
    JsonDefaultsStore defaults(std::filesystem::path(folder->path().toStdString()) / "defaults.json");
    DeviceRegistry registry(defaults);
    WifiReceiver receiver(registry, network, clock, loop);
    receiver.start();
    test::pumpEvents(1);

    QProcess process;
    process.start(remote, {"--service", QString::fromStdString(network.localizedHostName().value_or("Mac")),
                           "--browse", "10", "--identity", folder->path() + "/identity", "--script", "-"});
    process.write("wait-verdict 10\n");
    // Ends the remote's input after its single command.
    process.closeWriteChannel();
    // The receiver lives in this thread, so events have to keep running while the remote talks to
    // it. A blocking waitForFinished would leave the remote without answers.
    ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.readAllStandardOutput().toStdString(), "verdict needsPairing\n");
}

// Last: it stops and restarts the suite's daemon.
TEST_F(DnsSdInside, AnAdvertisementOutlivesTheDaemonGoingAwayAndIsBackWhenItReturns) {
    auto listener = listen("발표실 컴퓨터");
    const auto status = [&] { return listener->advertiser()->status(); };
    ASSERT_TRUE(test::waitUntil([&] { return status() == DnsSdAdvertiser::Status::advertised; }, 10));
    const std::size_t before = notices.messages().size();

    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(5000));
    ASSERT_TRUE(test::waitUntil([&] { return status() == DnsSdAdvertiser::Status::unavailable; }, 10));
    // Leaves a second for further attempts, so that a notice repeated for each of them would be
    // counted below.
    test::pumpEvents(1);
    ASSERT_EQ(notices.messages().size(), before + 1) << "said once, not per retry";
    EXPECT_NE(notices.messages().back().find("avahi 데몬이 실행 중이 아닙니다"), std::string::npos)
        << notices.messages().back();
    // The link itself does not depend on the daemon.
    EXPECT_TRUE(listener->port().has_value());

    ASSERT_TRUE(startDaemon());
    // The listener is not touched after the restart, so it has to register again by itself.
    ASSERT_TRUE(test::waitUntil([&] { return status() == DnsSdAdvertiser::Status::advertised; }, 15));
    // The status is only the listener's own view; browsing shows that the new daemon really has
    // the service, with the port unchanged.
    EXPECT_TRUE(test::waitUntil(
        [&] { return browse().find(";" + std::to_string(*listener->port()) + ";") != std::string::npos; },
        10));
}

}  // namespace
}  // namespace orvo::desktop
