#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test {

// A GNOME session of its own: a private session bus, mutter headless with one virtual monitor,
// its XWayland, pipewire and wireplumber, and the desktop portals (activated on that bus, with the
// GNOME backend and the accessibility bus). Everything stops when this goes.
class MutterSession {
public:
    // With `shell`, gnome-shell runs headless instead of bare mutter (its share dialog lists
    // windows; bare mutter's lists none).
    explicit MutterSession(int width = 1280, int height = 720, bool shell = false);
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    // Empty when the session runs; else why it could not start (for GTEST_SKIP or a failure).
    const std::string& problem() const { return problem_; }
    // Why this machine cannot run it at all (nothing installed); empty when it can.
    static std::string unavailableReason();
    static std::string shellUnavailableReason();

    // The environment of a program in the session (Wayland, XWayland, bus, runtime folder).
    QProcessEnvironment environment() const;
    QString busAddress() const { return busAddress_; }
    QString x11Display() const { return x11Display_; }
    QString waylandDisplay() const { return waylandDisplay_; }
    QString xauthority() const { return xauthority_; }
    QDBusConnection bus() const;

    // Moves mutter's own remote-desktop pointer to (x, y) of the monitor and clicks the left
    // button there, as a user at the desktop would. False when mutter refused.
    bool moveTo(double x, double y);
    bool click(double x, double y);
    // Presses and releases the key of an X keysym on mutter's own remote-desktop keyboard.
    bool pressKey(unsigned keysym);
    // A picture of the monitor as mutter composes it (XWayland's windows included, the cursor left
    // out), written to `path` as PNG: one frame of mutter's own screen cast of the monitor, read
    // with PipeWire. False when none came.
    bool screenshot(const std::string& path);
    // The mutter log so far.
    std::string log() const;

private:
    bool startRemoteDesktop();

    std::string problem_;
    QTemporaryDir runtime_;
    QString busAddress_, x11Display_, waylandDisplay_, connectionName_, xauthority_;
    QProcess dbus_, systemBus_, mutter_, pipewire_, wireplumber_;
    QString remoteSession_, stream_;
    QByteArray mutterLog_;
};

// The native test application (orvo-wayland-probe) in a session, and the lines it printed.
class WaylandProbe {
public:
    WaylandProbe(const QProcessEnvironment& environment, const QStringList& arguments = {});
    ~WaylandProbe();
    bool ready();  // waits for its "ready" line
    // Whether it printed `line` (exactly) since start.
    bool saw(const std::string& line);
    // Waits for `line`.
    bool waitFor(const std::string& line, double seconds = 20);
    std::vector<std::string> lines();
    std::string output();
    // For measurements that read its output themselves.
    QProcess& process() { return process_; }

private:
    QProcess process_;
    std::string buffer_;
};

}  // namespace orvo::test
