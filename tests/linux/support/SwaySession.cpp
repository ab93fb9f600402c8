/*
 * Brings up a headless sway with XWayland and its own D-Bus session bus in a temporary folder,
 * then runs programs inside it and reads what they print. The constructor does all the setup in
 * order: optional test user, config, sway, display names, bus. On a failure it stores the reason
 * in unavailable_ and returns early, so callers must check that before using the session. Programs
 * go through SwaySession::start, which adds the session's environment and, under root, the prefix
 * from runner(). SessionProgram builds on it and turns a program's stdout into lines that a test
 * can wait for.
 */
#include "linux/support/SwaySession.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::test {

namespace {

constexpr const char* testUser = "orvo-wayland-test";

// True only for a normal exit with code 0. On a timeout the program is killed and `output` stays
// as it was.
bool run(const QString& program, const QStringList& arguments, std::string* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    if (output) *output = process.readAll().toStdString();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Looks the user up before making it, so later runs reuse the same account. The ids are copied out
// at once because getpwnam returns a pointer to static storage that a later call may overwrite.
std::optional<std::pair<unsigned, unsigned>> ensureTestUser(std::string& problem) {
    if (passwd* found = ::getpwnam(testUser)) return std::make_pair(found->pw_uid, found->pw_gid);
    std::string output;
    if (!run("useradd", {"--system", "--create-home", "--shell", "/usr/sbin/nologin", testUser}, &output)) {
        problem = "sway refuses root and no user could be made for it: " + output;
        return std::nullopt;
    }
    if (passwd* made = ::getpwnam(testUser)) return std::make_pair(made->pw_uid, made->pw_gid);
    problem = "the user made for sway cannot be found";
    return std::nullopt;
}

}  // namespace

QString builtProgram(const QString& relative) {
    const QString built = QCoreApplication::applicationDirPath() + "/../" + relative;
    return QFileInfo(built).isExecutable() ? QFileInfo(built).absoluteFilePath() : QString();
}

// user_ stays empty unless the test runs as root, and that emptiness is what runner() uses to
// decide whether a program needs a change of user.
SwaySession::SwaySession(int width, int height, int outputs) : width_(width), height_(height) {
    for (const char* needed : {"sway", "grim", "Xwayland"}) {
        if (QStandardPaths::findExecutable(needed).isEmpty()) {
            unavailable_ = std::string(needed) + " is not installed (scripts/install-deps.sh installs it)";
            return;
        }
    }
    if (::geteuid() == 0) {
        user_ = ensureTestUser(unavailable_);
        if (!user_) return;
    }
    QDir(folder_.path()).mkpath("runtime");
    runtime_ = folder_.filePath("runtime");
    // A runtime directory is expected to be accessible to its owner alone, so this must hold
    // before sway puts its sockets there.
    QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString envFile = folder_.filePath("session-env");
    const QString config = folder_.filePath("config");
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        QString text = "xwayland force\ndefault_border none\nfocus_follows_mouse no\n";
        // Headless outputs are numbered from 1 and placed edge to edge: with a width of 1280,
        // HEADLESS-1 is at x 0 and HEADLESS-2 at x 1280.
        for (int i = 0; i < outputs; ++i)
            text += QString("output HEADLESS-%1 resolution %2x%3 position %4 0\n")
                        .arg(i + 1)
                        .arg(width)
                        .arg(height)
                        .arg(i * width);
        // sway runs this once it is up, with both display names in its environment. Writing to a
        // .part file and renaming it means that the wait below, which looks only for the final
        // name, cannot read a half-written line.
        text += QString("exec sh -c 'echo \"$WAYLAND_DISPLAY $DISPLAY\" > %1.part && mv %1.part %1'\n")
                    .arg(envFile);
        file.write(text.toUtf8());
    }
    if (user_) {
        // The folder holds the session's sockets and files: the session's user owns it all.
        run("chown", {"-R", QString("%1:%2").arg(user_->first).arg(user_->second), folder_.path()});
        // QTemporaryDir creates its folder for the owner alone. Others may now list and enter it,
        // while the runtime folder inside keeps its own stricter mode.
        QFile::setPermissions(folder_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther);
    }
    // Built from nothing rather than from the test's environment, so a desktop the test itself
    // runs in does not leak its displays into sway.
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
    environment.insert("HOME", folder_.path());
    environment.insert("XDG_RUNTIME_DIR", runtime_);
    environment.insert("WLR_BACKENDS", "headless");
    environment.insert("WLR_RENDERER", "pixman");
    environment.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    environment.insert("WLR_HEADLESS_OUTPUTS", QString::number(outputs));
    sway_.setProcessEnvironment(environment);
    sway_.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList prefix = runner();
    // Under a runner the program started is the prefix's first word, and sway with its options
    // follows the remaining words as arguments.
    QStringList arguments = prefix.mid(1) + QStringList{"sway", "-c", config};
    sway_.start(prefix.isEmpty() ? "sway" : prefix.front(),
                prefix.isEmpty() ? QStringList{"-c", config} : arguments);
    if (!sway_.waitForStarted(5000)) {
        unavailable_ = "sway did not start";
        return;
    }
    // Also ends when sway exits, so a refused start does not cost the full 20 seconds. In that
    // case the file is absent and opening it below reports the failure.
    const bool up =
        waitUntil([&] { return QFile::exists(envFile) || sway_.state() == QProcess::NotRunning; }, 20);
    QFile file(envFile);
    if (!up || !file.open(QIODevice::ReadOnly)) {
        unavailable_ = "sway did not come up: " + sway_.readAll().toStdString();
        return;
    }
    // "wayland-1 :0" gives two names. With DISPLAY empty the line is "wayland-1 ", which
    // simplified() trims to a single name, so a missing XWayland shows up as a wrong count.
    const QStringList displays = QString::fromUtf8(file.readAll()).simplified().split(' ');
    if (displays.size() != 2) {
        unavailable_ = "sway started no XWayland: " + sway_.readAll().toStdString();
        return;
    }
    waylandDisplay_ = displays[0];
    x11Display_ = displays[1];
    // The session's own bus, which its user may talk to (the single receiver per session, the
    // handover of a second start).
    busAddress_ = "unix:path=" + folder_.filePath("runtime/bus");
    bus_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --nofork keeps the daemon as the direct child of bus_, which the destructor relies on to end
    // it. start() passes on busAddress_ through environment(), so the address has to be set first.
    if (!start(bus_, "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + busAddress_})) {
        unavailable_ = "no session bus could be started";
        return;
    }
    // A started process is not yet a listening one; the socket file shows that the bus has got
    // that far.
    if (!waitUntil([&] { return QFile::exists(folder_.filePath("runtime/bus")); }, 10)) {
        unavailable_ = "the session bus did not come up";
    }
}

// Both processes are waited for here, before the members are destroyed and folder_ removes the
// directory they work in.
SwaySession::~SwaySession() {
    if (bus_.state() != QProcess::NotRunning) {
        bus_.terminate();
        bus_.waitForFinished(3000);
    }
    if (sway_.state() == QProcess::NotRunning) return;
    sway_.terminate();
    if (!sway_.waitForFinished(5000)) sway_.kill();
    sway_.waitForFinished(2000);
}

std::vector<std::pair<QString, QString>> SwaySession::environment() const {
    // WAYLAND_DISPLAY is a socket name looked up inside XDG_RUNTIME_DIR, so the two must be passed
    // together.
    return {{"XDG_RUNTIME_DIR", runtime_},
            {"WAYLAND_DISPLAY", waylandDisplay_},
            {"DISPLAY", x11Display_},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "sway"},
            {"HOME", folder_.path()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
}

QStringList SwaySession::runner() const {
    if (!user_) return {};
    // --init-groups replaces root's supplementary groups with the user's own. The closing "--"
    // keeps setpriv from reading the started program's options as its own.
    return {
        "setpriv",       "--reuid", QString::number(user_->first), "--regid", QString::number(user_->second),
        "--init-groups", "--"};
}

std::optional<std::pair<unsigned, unsigned>> SwaySession::owner() const {
    return user_;
}

// Variables are layered: the test's environment, then the session's, then `extra`, each replacing
// earlier values of the same name. With a runner, true means only that setpriv started; a program
// it cannot find shows up later as an exit.
bool SwaySession::start(QProcess& process, const QString& program, const QStringList& arguments,
                        const std::vector<std::pair<QString, QString>>& extra) {
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : environment()) variables.insert(name, value);
    for (const auto& [name, value] : extra) variables.insert(name, value);
    process.setProcessEnvironment(variables);
    const QStringList prefix = runner();
    if (prefix.isEmpty()) {
        process.start(program, arguments);
    } else {
        process.start(prefix.front(), prefix.mid(1) + QStringList{program} + arguments);
    }
    return process.waitForStarted(5000);
}

// grim runs as the session's user, who may have no right to write at `path`, so it writes into the
// session's folder and the test copies the result. QFile::copy does not overwrite, hence the
// removal first.
bool SwaySession::screenshot(const std::string& path, const std::string& output) {
    QProcess grim;
    const QString inSession = folder_.filePath("shot.png");
    QStringList arguments{inSession};
    if (!output.empty()) arguments = QStringList{"-o", QString::fromStdString(output), inSession};
    if (!start(grim, "grim", arguments) || !grim.waitForFinished(20000) || grim.exitCode() != 0) return false;
    QFile::remove(QString::fromStdString(path));
    return QFile::copy(inSession, QString::fromStdString(path));
}

std::string SwaySession::swaymsg(const QStringList& arguments) {
    QProcess message;
    // The socket's name varies from run to run, so it is found by pattern. Qt lists sockets only
    // when QDir::System is asked for.
    const QString socket = QDir(runtime_).entryList({"sway-ipc.*.sock"}, QDir::System).value(0);
    if (!start(message, "swaymsg", QStringList{"-s", QDir(runtime_).filePath(socket)} + arguments)) return {};
    message.waitForFinished(10000);
    return message.readAllStandardOutput().toStdString();
}

// Closing stdin first lets a program that reads commands see the end of its input; SIGTERM and
// then a kill follow for one that stays.
SessionProgram::~SessionProgram() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(2000);
}

bool SessionProgram::start(const QString& program, const QStringList& arguments,
                           const std::vector<std::pair<QString, QString>>& extra) {
    // stderr goes to the test's own, so diagnostics do not mix with the stdout lines that waits
    // match against.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    return session_.start(process_, program, arguments, extra);
}

// Output arrives in arbitrary pieces. After "ready 12" and then "80 720\nkey", lines_ gains "ready
// 1280 720" and partial_ keeps "key" until its newline comes.
void SessionProgram::readLines() {
    partial_ += process_.readAllStandardOutput().toStdString();
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
    }
}

// Lines passed over are consumed as well as the match. Given "motion 1 1" and "key b press",
// waiting for "key" returns the second, and a later wait for "motion" no longer sees the first.
// Returns nullopt when the time runs out.
std::optional<std::string> SessionProgram::waitForLine(const std::string& prefix, double seconds) {
    std::optional<std::string> found;
    waitUntil(
        [&] {
            readLines();
            for (; consumed_ < lines_.size(); ++consumed_) {
                if (lines_[consumed_].rfind(prefix, 0) == 0) {
                    found = lines_[consumed_++];
                    return true;
                }
            }
            return false;
        },
        seconds);
    return found;
}

// Leaves consumed_ alone, so looking at the lines does not take them from a later waitForLine.
std::vector<std::string> SessionProgram::lines() {
    readLines();
    return lines_;
}

void SessionProgram::send(const std::string& line) {
    process_.write((line + "\n").c_str());
    // write() only queues the bytes; waiting pushes them out without needing the event loop to
    // run.
    process_.waitForBytesWritten(2000);
}

}  // namespace orvo::test
