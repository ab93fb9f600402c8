/*
 * Gives a test a private system bus and a Python script that plays the Bluetooth daemon on it. The
 * constructor writes a bus configuration and starts dbus-daemon; startDaemon then runs the script
 * against that bus and waits for its "ready" line. Most other methods are thin wrappers that send
 * one blocking call through control() to the script's own test interface. Hence the order: bus,
 * daemon, then control calls. The daemon can be killed and started again while the bus and its
 * clients stay connected.
 */
#include "linux/support/SimulatedBluetoothd.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::test {

namespace {

const QString controlInterface = QStringLiteral("app.orvo.test.Radio");
const QString controlPath = QStringLiteral("/app/orvo/test");
// Debian's interpreter: it has the dbus and gi modules (a python3 earlier on PATH may not).
const QString python = QStringLiteral("/usr/bin/python3");

// Beside this file; a relative __FILE__ is relative to the build folder, the test's parent folder.
QString script() {
    // With tests in /src/build/tests, a __FILE__ of ../tests/linux/support/x.cpp becomes
    // /src/build/../tests/linux/support, and the normalised script path is
    // /src/tests/linux/support/fake_bluetoothd.py.
    std::filesystem::path here(__FILE__);
    if (here.is_relative())
        here =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()).parent_path() / here;
    return QString::fromStdString((here.parent_path() / "fake_bluetoothd.py").lexically_normal().string());
}

// Reads only the first reply argument, as a string list. The empty check matters because
// constFirst needs an element.
std::vector<std::string> strings(const QVariantList& reply) {
    std::vector<std::string> out;
    if (reply.isEmpty()) return out;
    for (const QString& each : reply.constFirst().toStringList()) out.push_back(each.toStdString());
    return out;
}

// Kills without asking, then waits so that the process is collected. The reset leaves a null
// pointer, which makes a second stop do nothing.
void stop(std::unique_ptr<QProcess>& process) {
    if (!process) return;
    process->kill();
    process->waitForFinished(3000);
    process.reset();
}

}  // namespace

SimulatedBluetoothd::SimulatedBluetoothd() : folder_(std::make_unique<QTemporaryDir>()) {
    static int instance = 0;
    connectionName_ = QStringLiteral("orvo-simulated-bluetoothd-%1").arg(++instance);
    const QString dir = folder_->path();
    // The socket lies in the temporary folder, and the open policy lets the script own org.bluez
    // without root or an installed bus policy.
    QFile config(dir + "/bus.conf");
    config.open(QIODevice::WriteOnly);
    config.write(
        ("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
         "<listen>unix:path=" +
         dir.toStdString() +
         "/system_bus_socket</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_type=\"*\"/>"
         // A reply nobody asked for (to a call sent without expecting one) is let through, where
         // the system bus rejects and logs it, so that the daemon can tell it was sent.
         "<allow send_requested_reply=\"false\" send_type=\"method_return\"/>"
         "<allow send_requested_reply=\"false\" send_type=\"error\"/>"
         "<allow receive_requested_reply=\"false\" receive_type=\"method_return\"/>"
         "<allow receive_requested_reply=\"false\" receive_type=\"error\"/></policy></busconfig>\n")
            .c_str());
    config.close();
    bus_ = std::make_unique<QProcess>();
    // Merged so that what dbus-daemon prints on stderr ends up in the problem text below.
    bus_->setProcessChannelMode(QProcess::MergedChannels);
    // With --nofork the daemon stays the direct child, so its state can be watched and killing it
    // ends the bus.
    bus_->start("dbus-daemon", {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
    if (!bus_->waitForStarted(5000)) {
        // A failed start does not throw: the object exists with the reason in busProblem_, and the
        // destructor still cleans up.
        busProblem_ = "dbus-daemon did not start (is it installed?)";
        return;
    }
    // Waits for the socket or an early exit, whichever comes first. The state is checked again
    // afterwards because the end of the process also ends the wait and must count as a failure.
    if (!waitUntil(
            [&] {
                return QFileInfo::exists(dir + "/system_bus_socket") || bus_->state() == QProcess::NotRunning;
            },
            10) ||
        bus_->state() == QProcess::NotRunning) {
        busProblem_ = "a private system bus cannot run here: " + bus_->readAll().toStdString();
    }
}

// Takes things down in reverse: the daemon, then the client connections, and the bus they all
// depend on last. The loop rebuilds the names that connect() made, so both must form them alike.
SimulatedBluetoothd::~SimulatedBluetoothd() {
    stop(daemon_);
    for (int i = 1; i <= connections_; ++i)
        QDBusConnection::disconnectFromBus(connectionName_ + QString::number(i));
    QDBusConnection::disconnectFromBus(connectionName_);
    stop(bus_);
}

// Must name the same socket as the listen element in the constructor's configuration.
QString SimulatedBluetoothd::address() const {
    return "unix:path=" + folder_->path() + "/system_bus_socket";
}

// The counter makes each call open a further connection instead of returning an earlier one, and
// tells the destructor how many to close.
QDBusConnection SimulatedBluetoothd::connect() {
    return QDBusConnection::connectToBus(address(), connectionName_ + QString::number(++connections_));
}

// AA:BB:CC:DD:EE:FF becomes /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. The copy is needed because
// replace changes the string in place, and the letter case is kept.
QString SimulatedBluetoothd::devicePath(const QString& address) {
    return "/org/bluez/hci0/dev_" + QString(address).replace(':', '_');
}

// Replaces a running daemon, so calling it again is a restart with new options. On false, problem_
// holds the reason.
bool SimulatedBluetoothd::startDaemon(bool adapter, bool powered, bool brokenTree) {
    stop(daemon_);
    if (!QFileInfo(python).isExecutable()) {
        problem_ = "/usr/bin/python3 is missing (scripts/install-deps.sh installs it)";
        return false;
    }
    daemon_ = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // D-Bus libraries read the system bus address from this variable, which turns the script from
    // the machine's own bus to the private one.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address());
    daemon_->setProcessEnvironment(environment);
    // Kept apart so that a warning on stderr cannot be taken for the "ready" line, and can still
    // be quoted if the start fails.
    daemon_->setProcessChannelMode(QProcess::SeparateChannels);
    QStringList arguments{script()};
    if (adapter) arguments << "--with-adapter";
    if (powered) arguments << "--powered";
    if (brokenTree) arguments << "--broken-tree";
    daemon_->start(python, arguments);
    // A script that dies early ends the wait without a line; readLine then returns nothing, which
    // fails the "ready" check just as a timeout does.
    if (!waitUntil([&] { return daemon_->canReadLine() || daemon_->state() == QProcess::NotRunning; }, 15) ||
        !daemon_->readLine().startsWith("ready")) {
        problem_ =
            "the simulated bluetoothd did not start: " + daemon_->readAllStandardError().toStdString() +
            " (scripts/install-deps.sh installs python3-dbus and python3-gi)";
        return false;
    }
    return true;
}

// The bus stays up, so its clients see org.bluez lose its owner, as they would after a crash of
// the daemon.
void SimulatedBluetoothd::killDaemon() {
    stop(daemon_);
}

// The wrappers below all go through here, so their method names and argument order have to match
// the script's. Needs a running daemon. An error or no answer within five seconds is recorded as a
// test failure, but the test goes on with whatever arguments came back.
QVariantList SimulatedBluetoothd::control(const QString& method, const QVariantList& arguments) {
    // Qt returns the existing connection when the name is already known, so only the first call
    // really connects.
    QDBusConnection bus = QDBusConnection::connectToBus(address(), connectionName_);
    auto call = QDBusMessage::createMethodCall("org.bluez", controlPath, controlInterface, method);
    call.setArguments(arguments);
    // The daemon answers its script calls before it acts, so waiting here cannot block it.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
    return reply.arguments();
}

void SimulatedBluetoothd::setAdapter(bool present, bool powered) {
    control("SetAdapter", {present, powered});
}

void SimulatedBluetoothd::addController(const QString& address, const QString& name, const Bytes& identity,
                                        const QVariantMap& options) {
    // A QByteArray travels as a D-Bus byte array (ay); the explicit size keeps zero bytes inside
    // the identity.
    control("AddController", {address, name,
                              QByteArray(reinterpret_cast<const char*>(identity.data()),
                                         static_cast<qsizetype>(identity.size())),
                              options});
}

// The UUID is put in lower case here; the other wrappers pass theirs as given, so callers there
// must supply the spelling the script expects.
void SimulatedBluetoothd::notify(const QString& address, const QString& uuid, const Bytes& value) {
    control("Notify",
            {address, uuid.toLower(),
             QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()))});
}

void SimulatedBluetoothd::dropConnection(const QString& address) {
    control("DropConnection", {address});
}

void SimulatedBluetoothd::vanish(const QString& address) {
    control("Vanish", {address});
}

void SimulatedBluetoothd::setAdvertising(const QString& address, bool advertising) {
    control("SetAdvertising", {address, advertising});
}

void SimulatedBluetoothd::emitProperty(const QString& path, const QString& interface, const QString& name) {
    control("EmitProperty", {path, interface, name});
}

void SimulatedBluetoothd::addStrayObjects() {
    control("AddStrayObjects");
}

void SimulatedBluetoothd::failNext(const QString& method, const QString& errorName) {
    control("FailNext", {method, errorName});
}

void SimulatedBluetoothd::centralCall(const QString& uuid, const QString& call) {
    control("CentralCall", {uuid, call});
}

void SimulatedBluetoothd::setTemporaryTimeout(double seconds) {
    control("SetTemporaryTimeout", {seconds});
}

void SimulatedBluetoothd::connectClassic(const QString& address) {
    control("ConnectClassic", {address});
}

void SimulatedBluetoothd::addCentral(const QString& address, bool bonded) {
    control("AddCentral", {address, bonded});
}

void SimulatedBluetoothd::centralCallFrom(const QString& address, const QString& uuid, const QString& call) {
    control("CentralCallFrom", {address, uuid, call});
}

void SimulatedBluetoothd::centralLeave(const QString& address) {
    control("CentralLeave", {address});
}

// The profile travels inside a string-to-variant map (a{sv}), not as a plain fourth string.
void SimulatedBluetoothd::addPaired(const QString& address, const QString& name, const QStringList& uuids,
                                    const QString& profile) {
    control("AddPaired", {address, name, uuids, QVariantMap{{"profile", profile}}});
}

// Makes a connected socket pair and hands one end to the daemon as the stream of a connection.
// Close-on-exec keeps both ends out of programs the test starts later, where a stray copy would
// hide the end of the stream. Returns -1, with a test failure recorded, when no pair can be made.
int SimulatedBluetoothd::queueConnection(const QString& address) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return -1;
    }
    // The message carries a duplicate; the daemon's copy is the only one left of its end.
    control("QueueConnection", {address, QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))});
    ::close(ends[1]);
    // The caller owns this end and has to close it.
    return ends[0];
}

void SimulatedBluetoothd::setDeviceProperty(const QString& address, const QString& name,
                                            const QVariant& value) {
    // The wrapper sends the value as a D-Bus variant, so the method keeps one signature for all
    // types: true goes out as a variant holding a boolean, not as a bare one.
    control("SetDeviceProperty", {address, name, QVariant::fromValue(QDBusVariant(value))});
}

void SimulatedBluetoothd::requestDisconnection(const QString& address, const QString& uuid) {
    control("RequestDisconnection", {address, uuid});
}

std::vector<std::string> SimulatedBluetoothd::profiles() {
    return strings(control("Profiles"));
}

std::vector<std::string> SimulatedBluetoothd::calls() {
    return strings(control("Calls"));
}

void SimulatedBluetoothd::clearCalls() {
    control("ClearCalls");
}

std::vector<std::string> SimulatedBluetoothd::registrations() {
    return strings(control("Registrations"));
}

std::vector<std::string> SimulatedBluetoothd::centralResults() {
    return strings(control("CentralResults"));
}

// Fetches the list anew each time and compares beginnings only: "Pair" also matches an entry that
// starts with "Paired", so give enough of the text to tell them apart.
bool SimulatedBluetoothd::called(const std::string& prefix) {
    const auto all = calls();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& call) { return call.starts_with(prefix); });
}

}  // namespace orvo::test
