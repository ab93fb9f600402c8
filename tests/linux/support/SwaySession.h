#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test {

// A real sway session for the tests: sway headless (pixman renderer, no input devices) with one
// output of `width` × `height` and XWayland started at once, in a runtime folder of its own. sway
// refuses to run as root, so under root the session and every program the test runs in it belong
// to an unprivileged user made for the tests ("orvo-wayland-test"); XWayland admits only that
// user's clients. Stopped, with everything started through it, when this goes.
class SwaySession {
public:
    // `outputs` side by side, left to right, each `width` × `height`.
    explicit SwaySession(int width = 1280, int height = 720, int outputs = 1);
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Empty once the session runs; else why it cannot run here (a test skips with it).
    const std::string& unavailable() const { return unavailable_; }

    // What a program in the session needs: its Wayland and X displays, runtime folder and type.
    std::vector<std::pair<QString, QString>> environment() const;
    // The prefix that runs a program as the session's user (empty when that is the test's own).
    QStringList runner() const;
    std::optional<std::pair<unsigned, unsigned>> owner() const;
    // Starts a program in the session, its output readable from `process`.
    bool start(QProcess& process, const QString& program, const QStringList& arguments = {},
               const std::vector<std::pair<QString, QString>>& extra = {});
    // A screenshot of the whole output, or of the named one (grim), as a PNG file; false when it
    // failed.
    bool screenshot(const std::string& path, const std::string& output = {});
    // A sway IPC command (swaymsg), its output.
    std::string swaymsg(const QStringList& arguments);

    // The compositor's socket, as a path a client of any user can connect to.
    QString waylandSocket() const { return runtime_ + "/" + waylandDisplay_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    std::string unavailable_;
    QTemporaryDir folder_;
    QString runtime_;
    QString waylandDisplay_, x11Display_;
    std::optional<std::pair<unsigned, unsigned>> user_;
    QString busAddress_;
    QProcess sway_;
    QProcess bus_;
};

// A program in the session that reads commands on stdin and answers a line each (the user's
// pointer), or just prints what it gets (the probe application): its lines as they come.
class SessionProgram {
public:
    explicit SessionProgram(SwaySession& session) : session_(session) {}
    ~SessionProgram();
    bool start(const QString& program, const QStringList& arguments = {},
               const std::vector<std::pair<QString, QString>>& extra = {});
    // Waits for a line starting with `prefix` printed since the last such wait; returns it.
    std::optional<std::string> waitForLine(const std::string& prefix, double seconds = 10);
    // Every line so far.
    std::vector<std::string> lines();
    void send(const std::string& line);
    QProcess& process() { return process_; }

private:
    void readLines();
    SwaySession& session_;
    QProcess process_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0;
};

// A program of the build tree beside the tests (e.g. "tests/orvo-wayland-probe"); empty when it is
// not built.
QString builtProgram(const QString& relative);

}  // namespace orvo::test
