/*
 * Runs a private headless GNOME desktop for a test, and a probe program inside it. The
 * MutterSession constructor starts a session bus, the compositor with its XWayland, PipeWire and
 * WirePlumber in that order, since each step uses sockets or addresses the earlier ones made; the
 * first failure is kept in problem_ and ends the start. Input and screenshots then go through
 * mutter's own D-Bus interfaces on the connection bus() gives, with screenshot frames read from
 * the session's PipeWire. WaylandProbe starts its program with the environment it is given and
 * gathers the lines it prints, which the tests wait for.
 */
#include "linux/support/MutterSession.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QImage>
#include <QObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/desktop/PipeWireStream.h"

namespace orvo::test {

namespace {

const QString mutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
const QString mutterScreenCast = "org.gnome.Mutter.ScreenCast";

// Asks politely first and kills after 5 s, so a hung program cannot hold up the test run. A
// process that never started counts as NotRunning, which lets the destructor call this for
// everything, however far the constructor came.
void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Blocks for at most 10 s without running the Qt event loop. A failure or timeout comes back as a
// message of another type, so callers compare type() with ReplyMessage before they use the
// arguments.
QDBusMessage callOn(const QDBusConnection& bus, const QString& service, const QString& path,
                    const QString& interface, const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection(bus).call(message, QDBus::Block, 10000);
}

// Hears which PipeWire node a stream of mutter's screen cast became.
class StreamAdded : public QObject {
    Q_OBJECT
public:
    // Empty until the signal has come, which is what screenshot() waits for.
    std::optional<uint> node;
public Q_SLOTS:
    void added(uint id) { node = id; }
};

}  // namespace

std::string MutterSession::shellUnavailableReason() {
    if (QStandardPaths::findExecutable("gnome-shell").isEmpty())
        return "gnome-shell is not installed (scripts/install-deps.sh installs it)";
    return unavailableReason();
}

std::string MutterSession::unavailableReason() {
    for (const char* program : {"mutter", "dbus-daemon", "pipewire", "wireplumber", "Xwayland"}) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            return std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
    }
    // This program lives outside PATH, so findExecutable would not find it; its full path is
    // tested instead.
    if (access("/usr/libexec/xdg-desktop-portal-gnome", X_OK) != 0)
        return "xdg-desktop-portal-gnome is not installed (scripts/install-deps.sh installs it)";
    return {};
}

MutterSession::MutterSession(int width, int height, bool shell) {
    if (problem_ = shell ? shellUnavailableReason() : unavailableReason(); !problem_.empty()) return;
    // The waits below run the Qt event loop, which needs an application object.
    coreApp();
    // XWayland puts its socket here and refuses a folder that others cannot write to.
    struct stat folder {};
    if (stat("/tmp/.X11-unix", &folder) != 0) {
        mkdir("/tmp/.X11-unix", 01777);
        // The umask cuts the mode given to mkdir (022 turns 01777 into 01755), so it is set again
        // in full.
        chmod("/tmp/.X11-unix", 01777);
    } else if ((folder.st_mode & 01777) != 01777 && (folder.st_uid == getuid() || getuid() == 0)) {
        // Only the folder's owner or root may change its mode, hence the test on the user before
        // this.
        chmod("/tmp/.X11-unix", 01777);
    }
    // The folder serves as XDG_RUNTIME_DIR, which must be open to its user alone.
    chmod(runtime_.path().toLocal8Bit().constData(), 0700);

    // Without forking, the daemon stays this object's child and can be stopped later; it prints
    // its address as the first line on standard output, where it is read below.
    dbus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!dbus_.waitForStarted(5000) ||
        !waitUntil([&] { return dbus_.canReadLine() || dbus_.state() != QProcess::Running; }, 10) ||
        !dbus_.canReadLine()) {
        problem_ = "the session bus did not start";
        return;
    }
    busAddress_ = QString::fromUtf8(dbus_.readLine()).trimmed();
    static std::atomic<int> sessions{0};
    // The process id keeps apart test programs running side by side, and the counter the sessions
    // within one, as in orvo-mutter-4242-1. The D-Bus connection name is built from it because Qt
    // keeps connections by name for the whole process.
    waylandDisplay_ = QStringLiteral("orvo-mutter-%1-%2").arg(getpid()).arg(++sessions);
    connectionName_ = "mutter-session-" + waylandDisplay_;

    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    // Without this the programs started here would inherit the display of the desktop the tests
    // were started from.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) base.remove(name);
    base.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    base.insert("XDG_RUNTIME_DIR", runtime_.path());
    base.insert("XDG_CURRENT_DESKTOP", "GNOME");
    base.insert("XDG_SESSION_TYPE", "wayland");
    base.insert("LANG", "C.UTF-8");
    base.remove("LANGUAGE");

    // A copy, so that the private system bus is given to the compositor only; PipeWire and
    // WirePlumber get the plain base.
    QProcessEnvironment compositor = base;
    if (shell) {
        // gnome-shell asks logind on the system bus and gives up where there is no bus at all: a
        // private one, where nothing answers, is enough.
        const QString address = "unix:path=" + runtime_.path() + "/system-bus";
        systemBus_.start("dbus-daemon", {"--session", "--nofork", "--address=" + address});
        if (!systemBus_.waitForStarted(5000) ||
            !waitUntil([&] { return QFile::exists(runtime_.path() + "/system-bus"); }, 10)) {
            problem_ = "the private system bus did not start";
            return;
        }
        compositor.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    }
    mutter_.setProcessEnvironment(compositor);
    // Both channels are merged, so the XWayland line is found whichever one it is written to, and
    // the log holds everything for the error message.
    mutter_.setProcessChannelMode(QProcess::MergedChannels);
    mutter_.start(shell ? "gnome-shell" : "mutter",
                  {"--headless", "--wayland", "--wayland-display", waylandDisplay_, "--virtual-monitor",
                   QStringLiteral("%1x%2").arg(width).arg(height)});
    const QRegularExpression xdisplay("Using public X11 display (:[0-9]+)");
    const bool up = waitUntil(
        [&] {
            // Output is added up because the line may arrive in pieces. The wait also ends when
            // the compositor exits, so a crash at the start does not cost the full 30 s.
            mutterLog_ += mutter_.readAll();
            return xdisplay.match(QString::fromUtf8(mutterLog_)).hasMatch() ||
                   mutter_.state() != QProcess::Running;
        },
        30);
    const auto match = xdisplay.match(QString::fromUtf8(mutterLog_));
    if (!up || !match.hasMatch()) {
        problem_ = "mutter did not start its XWayland: " + mutterLog_.toStdString();
        return;
    }
    // The captured part is the display name with its colon, such as :1.
    x11Display_ = match.captured(1);
    // XWayland lets in only the clients that show the cookie mutter wrote beside its sockets.
    const QStringList cookies =
        QDir(runtime_.path()).entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
    // The file's name begins with a dot, hence QDir::Hidden in the search. When there is none,
    // xauthority_ stays empty and environment() sets no XAUTHORITY.
    if (!cookies.isEmpty()) xauthority_ = runtime_.path() + "/" + cookies.first();
    if (!waitUntil([&] { return QFile::exists(runtime_.path() + "/" + waylandDisplay_); }, 20)) {
        problem_ = "mutter did not open its Wayland display";
        return;
    }

    pipewire_.setProcessEnvironment(base);
    pipewire_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pipewire_.setStandardOutputFile(QProcess::nullDevice());
    pipewire_.start("pipewire", {});
    // The socket file is the sign that PipeWire takes connections; screenshot() connects to this
    // same path.
    if (!waitUntil([&] { return QFile::exists(runtime_.path() + "/pipewire-0"); }, 20)) {
        problem_ = "pipewire did not start";
        return;
    }
    // WirePlumber is PipeWire's session manager, which links streams to the nodes they ask for.
    // Its start is not waited for.
    wireplumber_.setProcessEnvironment(base);
    wireplumber_.setStandardOutputFile(QProcess::nullDevice());
    wireplumber_.setStandardErrorFile(QProcess::nullDevice());
    wireplumber_.start("wireplumber", {});

    // The portals start on demand, from the bus daemon: they need the session's displays too.
    QVariantMap activation;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "LANG"})
        activation.insert(name, base.value(name));
    activation.insert("WAYLAND_DISPLAY", waylandDisplay_);
    activation.insert("DISPLAY", x11Display_);
    // The bus method takes a map of strings to strings (a{ss}). The QVariantMap would be sent as
    // a{sv}, so the values are copied to a QMap of strings, a type QtDBus can send only once it is
    // registered.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> variables;
    for (auto it = activation.begin(); it != activation.end(); ++it)
        variables.insert(it.key(), it.value().toString());
    QDBusMessage update =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "UpdateActivationEnvironment");
    update << QVariant::fromValue(variables);
    // This must come before the first use of a portal: a service the bus starts gets the variables
    // as they are at that moment.
    if (bus().call(update, QDBus::Block, 5000).type() != QDBusMessage::ReplyMessage) {
        problem_ = "the bus did not take the activation environment";
        return;
    }
    // Mutter takes its bus names on its own time, and a call before that would fail, so the
    // constructor ends only once the remote desktop name is there.
    if (!waitUntil([&] { return bus().interface()->isServiceRegistered(mutterRemoteDesktop).value(); }, 20)) {
        problem_ = "mutter offers no remote desktop";
        return;
    }
}

// The order matters: the remote session is stopped while the bus and mutter still run, then our
// connection goes, then the processes in roughly the reverse of their start, with the session bus
// last because the others are connected to it.
MutterSession::~MutterSession() {
    if (!remoteSession_.isEmpty())
        callOn(bus(), mutterRemoteDesktop, remoteSession_, mutterRemoteDesktop + ".Session", "Stop");
    QDBusConnection::disconnectFromBus(connectionName_);
    stopProcess(wireplumber_);
    stopProcess(pipewire_);
    stopProcess(mutter_);
    stopProcess(systemBus_);
    stopProcess(dbus_);
}

// Starts from the test's environment at the time of the call, so variables a test has changed
// reach the program, and lays the session's own addresses over it.
QProcessEnvironment MutterSession::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    environment.insert("XDG_RUNTIME_DIR", runtime_.path());
    environment.insert("XDG_CURRENT_DESKTOP", "GNOME");
    environment.insert("XDG_SESSION_TYPE", "wayland");
    environment.insert("WAYLAND_DISPLAY", waylandDisplay_);
    environment.insert("DISPLAY", x11Display_);
    if (!xauthority_.isEmpty()) environment.insert("XAUTHORITY", xauthority_);
    environment.remove("QT_QPA_PLATFORM");
    return environment;
}

// Opens the connection on the first call; later calls with the same name get that same connection
// back until the destructor disconnects it.
QDBusConnection MutterSession::bus() const {
    return QDBusConnection::connectToBus(busAddress_, connectionName_);
}

std::string MutterSession::log() const {
    return mutterLog_.toStdString();
}

// A remote-desktop session of mutter's own with a stream of the monitor, so that absolute moves
// have a place to go. Mutter sends nothing for a session's first pointer event: the first move
// only warms it up.
bool MutterSession::startRemoteDesktop() {
    // One session serves all moves, keys and clicks.
    if (!remoteSession_.isEmpty()) return true;
    const QDBusConnection b = bus();
    const QDBusMessage created = callOn(b, mutterRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                        mutterRemoteDesktop, "CreateSession");
    if (created.type() != QDBusMessage::ReplyMessage) return false;
    const QString session = created.arguments().value(0).value<QDBusObjectPath>().path();
    // The identifier is read to tie the screen cast to this session. Without that tie, mutter
    // would not accept the cast's stream as the target of absolute moves.
    const QDBusMessage id = callOn(b, mutterRemoteDesktop, session, "org.freedesktop.DBus.Properties", "Get",
                                   {mutterRemoteDesktop + ".Session", QStringLiteral("SessionId")});
    const QString sessionId = id.arguments().value(0).value<QDBusVariant>().variant().toString();
    QVariantMap castOptions{{"remote-desktop-session-id", sessionId}};
    const QDBusMessage cast = callOn(b, mutterScreenCast, "/org/gnome/Mutter/ScreenCast", mutterScreenCast,
                                     "CreateSession", {castOptions});
    if (cast.type() != QDBusMessage::ReplyMessage) return false;
    const QString castSession = cast.arguments().value(0).value<QDBusObjectPath>().path();
    const QDBusMessage stream = callOn(b, mutterScreenCast, castSession, mutterScreenCast + ".Session",
                                       "RecordMonitor", {QString(), QVariantMap()});
    if (stream.type() != QDBusMessage::ReplyMessage) return false;
    stream_ = stream.arguments().value(0).value<QDBusObjectPath>().path();
    // Start comes after the stream has been recorded, and goes to the remote desktop session,
    // which starts the cast tied to it as well.
    if (callOn(b, mutterRemoteDesktop, session, mutterRemoteDesktop + ".Session", "Start").type() !=
        QDBusMessage::ReplyMessage)
        return false;
    // Set only after everything has worked, so after a failure the next call begins again with a
    // new session.
    remoteSession_ = session;
    return true;
}

// Uses a screen cast session of its own, apart from the one for input, so it works without
// startRemoteDesktop() and leaves that session alone.
bool MutterSession::screenshot(const std::string& path) {
    const QDBusConnection b = bus();
    const QDBusMessage created = callOn(b, mutterScreenCast, "/org/gnome/Mutter/ScreenCast", mutterScreenCast,
                                        "CreateSession", {QVariantMap()});
    if (created.type() != QDBusMessage::ReplyMessage) return false;
    const QString session = created.arguments().value(0).value<QDBusObjectPath>().path();
    const QDBusMessage recorded = callOn(b, mutterScreenCast, session, mutterScreenCast + ".Session",
                                         "RecordMonitor", {QString(), QVariantMap{{"cursor-mode", 0u}}});
    bool saved = false;
    if (recorded.type() == QDBusMessage::ReplyMessage) {
        const QString streamPath = recorded.arguments().value(0).value<QDBusObjectPath>().path();
        StreamAdded added;
        // Connected before Start, because the signal answers Start and would be missed by a later
        // connection. It is delivered by the event loop that waitUntil runs.
        QDBusConnection(b).connect(mutterScreenCast, streamPath, mutterScreenCast + ".Stream",
                                   "PipeWireStreamAdded", &added, SLOT(added(uint)));
        if (callOn(b, mutterScreenCast, session, mutterScreenCast + ".Session", "Start").type() ==
                QDBusMessage::ReplyMessage &&
            waitUntil([&] { return added.node.has_value(); }, 10)) {
            // Straight to the session's PipeWire, as mutter's own clients do.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string socketPath = (runtime_.path() + "/pipewire-0").toStdString();
            // The address was zeroed and one byte is left over, so the path stays terminated even
            // at full length.
            std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                // The mutex and the frame are declared before the stream, so they outlive it: its
                // callback writes to both. The lock taken after the wait is released before the
                // stream is destroyed.
                std::mutex mutex;
                std::shared_ptr<const Image> frame;
                desktop::PipeWireStream stream(fd, *added.node, "orvo-test-screenshot",
                                               {[&](std::shared_ptr<const Image> image) {
                                                    std::lock_guard lock(mutex);
                                                    frame = std::move(image);
                                                },
                                                nullptr});
                waitUntil(
                    [&] {
                        std::lock_guard lock(mutex);
                        return frame != nullptr;
                    },
                    10);
                std::lock_guard lock(mutex);
                if (frame) {
                    // QImage only wraps the pixels here without copying them; the shared pointer
                    // in frame keeps them alive until the file is saved.
                    const QImage image(frame->pixels.data(), frame->width, frame->height, frame->stride,
                                       QImage::Format_ARGB32_Premultiplied);
                    saved = image.save(QString::fromStdString(path));
                }
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Reached on success and failure alike once the session exists, so no cast is left running in
    // mutter.
    callOn(b, mutterScreenCast, session, mutterScreenCast + ".Session", "Stop");
    return saved;
}

// True means that mutter took the call, not that the pointer has already arrived; a test should
// wait for the effect it expects.
bool MutterSession::moveTo(double x, double y) {
    if (!startRemoteDesktop()) return false;
    return callOn(bus(), mutterRemoteDesktop, remoteSession_, mutterRemoteDesktop + ".Session",
                  "NotifyPointerMotionAbsolute", {stream_, x, y})
               .type() == QDBusMessage::ReplyMessage;
}

bool MutterSession::pressKey(unsigned keysym) {
    if (!startRemoteDesktop()) return false;
    bool sent = true;
    for (bool pressed : {true, false}) {
        // The call stands before "&& sent", so the release goes out even when the press failed and
        // no key stays held down. The result is true only if both were taken.
        sent = callOn(bus(), mutterRemoteDesktop, remoteSession_, mutterRemoteDesktop + ".Session",
                      "NotifyKeyboardKeysym", {keysym, pressed})
                       .type() == QDBusMessage::ReplyMessage &&
               sent;
    }
    return sent;
}

bool MutterSession::click(double x, double y) {
    // The button call carries no position: the click lands wherever the pointer is, so the move
    // has to come first.
    if (!moveTo(x, y)) return false;
    constexpr int leftButton = 0x110;
    bool sent = true;
    for (bool pressed : {true, false}) {
        // As in pressKey(), the release is sent whatever became of the press.
        sent = callOn(bus(), mutterRemoteDesktop, remoteSession_, mutterRemoteDesktop + ".Session",
                      "NotifyPointerButton", {leftButton, pressed})
                       .type() == QDBusMessage::ReplyMessage &&
               sent;
    }
    return sent;
}

// Returns without waiting for the program to start; ready() does that. The platform is forced to
// wayland because the session's environment also names an X display. The probe is expected beside
// the test's own executable.
WaylandProbe::WaylandProbe(const QProcessEnvironment& environment, const QStringList& arguments) {
    QProcessEnvironment env = environment;
    env.insert("QT_QPA_PLATFORM", "wayland");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QCoreApplication::applicationDirPath() + "/orvo-wayland-probe", arguments);
}

WaylandProbe::~WaylandProbe() {
    stopProcess(process_);
}

// Cuts up everything printed since the start on each call, so earlier lines stay visible. The last
// entry may be a line still being written.
std::vector<std::string> WaylandProbe::lines() {
    buffer_ += process_.readAllStandardOutput().toStdString();
    std::vector<std::string> result;
    std::istringstream in(buffer_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::string WaylandProbe::output() {
    // Called only to bring buffer_ up to date.
    lines();
    return buffer_;
}

bool WaylandProbe::saw(const std::string& line) {
    for (const std::string& seen : lines()) {
        if (seen == line) return true;
    }
    return false;
}

// Since old lines are kept, one printed before this call counts too and ends the wait at once.
bool WaylandProbe::waitFor(const std::string& line, double seconds) {
    return waitUntil([&] { return saw(line); }, seconds);
}

bool WaylandProbe::ready() {
    const auto readySaid = [&] {
        for (const std::string& seen : lines()) {
            // Searching backwards from position 0 can match only there, so this tests whether the
            // line begins with "ready ".
            if (seen.rfind("ready ", 0) == 0) return true;
        }
        return false;
    };
    waitUntil([&] { return readySaid() || process_.state() == QProcess::NotRunning; }, 20);
    // Asked again after the wait, since that also ends when the program exits: the answer is false
    // if it went without saying ready.
    return readySaid();
}

}  // namespace orvo::test

#include "MutterSession.moc"
