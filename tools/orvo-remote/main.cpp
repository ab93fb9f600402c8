// orvo-remote: a command-line controller for the Orvo receiver over Wi-Fi (UDP).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Controller.h"
#include "Discovery.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/MotionSmoother.h"
#include "OrvoCore/PresentationTimer.h"
#include "Terminal.h"

using namespace orvo;
using namespace orvo::remote;

namespace {

constexpr const char* usage = R"(Usage: orvo-remote [options]

A controller for the Orvo receiver over Wi-Fi. Finds the receiver by DNS-SD ("_orvo._udp")
unless --host and --port are given, says hello until the receiver answers, prints its verdict
(for "pending", the 4-character code to compare with the receiver's window) and the pointer
mode and sensitivity the receiver reports, and sends slide keys, pointer and settings.

Options:
  --host HOST        receiver address or name (needs --port)
  --port PORT        receiver UDP port
  --service NAME     the DNS-SD instance to use when several receivers are advertised
  --browse SECONDS   how long to look for a receiver by DNS-SD (default 5, at most 3600)
  --name NAME        this controller's display name (default "orvo-remote on HOSTNAME")
  --identity FILE    file with this controller's identifier (default
                     $XDG_CONFIG_HOME/orvo-remote/identity, created on first use)
  --script FILE      run commands from FILE ("-" for standard input) instead of the
                     interactive keys, then exit
  --help             show this text

Interactive keys (in a terminal):
  arrow keys         press and move the pointer; Enter or "." releases it
                     (it is also released 1.5 s after the last arrow key)
  n, space           next slide            p, backspace   previous slide
  b                  blank screen          c              click
  +, -               volume up, down       m              next pointer mode
  [, ]               sensitivity -10, +10
  t                  start or pause the presentation timer
  d                  timer target: none, 5, 10, 15, 20, 30, 45, 60 minutes
  r                  reset the timer       ?              these keys
  q                  quit

Script commands (one a line, "#" starts a comment):
  wait-verdict [approved|pending|denied|needsPairing] [SECONDS]
                     wait for a verdict (the given one); exit 2 when it does not come
  wait-state [SECONDS]
                     wait for the next receiver state; exit 2 when it does not come
  sleep SECONDS      keep the session alive and print what arrives
  silence SECONDS    send nothing at all, not even keep-alives
  key next|previous|blank|click|volumeUp|volumeDown
  down YAW PITCH | move YAW PITCH | up
                     pointer press, move and release; angles in degrees
  motion YAW0 PITCH0 YAW1 PITCH1 SECONDS
                     press, move evenly at 50 per second, release
  mode laser|spotlight|magnify|mouse
  sensitivity PERCENT
  timer start|pause|reset | timer target SECONDS|none
  quit

Output lines: "verdict approved", "verdict pending CODE", "verdict needsPairing",
"verdict denied", "state MODE SENSITIVITY", "timer alert SECONDS-LEFT".
Exit status: 0 done, 1 usage or network error, 2 a script wait timed out.
)";

volatile std::sig_atomic_t interrupted = 0;

double uptime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string verdictName(LinkVerdict verdict) {
    switch (verdict) {
        case LinkVerdict::approved:
            return "approved";
        case LinkVerdict::pending:
            return "pending";
        case LinkVerdict::denied:
            return "denied";
        case LinkVerdict::needsPairing:
            return "needsPairing";
    }
    return "?";
}

std::string modeName(PointerMode mode) {
    switch (mode) {
        case PointerMode::laser:
            return "laser";
        case PointerMode::spotlight:
            return "spotlight";
        case PointerMode::magnify:
            return "magnify";
        case PointerMode::mouse:
            return "mouse";
    }
    return "?";
}

std::optional<PointerMode> modeNamed(const std::string& name) {
    for (PointerMode mode : PointerModes::allCases) {
        if (modeName(mode) == name) return mode;
    }
    return std::nullopt;
}

std::optional<SlideKey> keyNamed(const std::string& name) {
    static const std::pair<const char*, SlideKey> keys[] = {
        {"next", SlideKey::next},   {"previous", SlideKey::previous}, {"blank", SlideKey::blank},
        {"click", SlideKey::click}, {"volumeUp", SlideKey::volumeUp}, {"volumeDown", SlideKey::volumeDown},
    };
    for (const auto& [text, key] : keys) {
        if (name == text) return key;
    }
    return std::nullopt;
}

std::string alertText(double secondsLeft) {
    if (secondsLeft <= 0) return "time is up";
    const int minutes = static_cast<int>(secondsLeft / 60);
    return std::to_string(minutes) + (minutes == 1 ? " minute left" : " minutes left");
}

std::filesystem::path defaultIdentityFile() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = ".";
    }
    return base / "orvo-remote" / "identity";
}

// Makes the missing folders of `folder` (which hold a credential) private to this user.
bool makePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The identifier kept in the file: 16 hexadecimal digits. A missing or unreadable file gets a
// new random identifier (never 0). The identifier is this controller's credential with the
// receiver: the file is readable by this user only, and written under a fresh name (never an
// existing file or a link someone put there) that is renamed over it once complete.
std::optional<std::uint64_t> loadOrCreateIdentifier(const std::filesystem::path& file, std::string& error) {
    {
        std::ifstream in(file);
        std::string text;
        if (in >> text && text.size() == 16 &&
            text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            const std::uint64_t id = std::stoull(text, nullptr, 16);
            if (id != 0) return id;
        }
    }
    std::random_device random;
    std::uint64_t id = 0;
    while (id == 0) id = (std::uint64_t(random()) << 32) | random();

    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (!makePrivateFolders(folder)) {
        error = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string temporary = (folder / (file.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = "cannot write in " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string text = ControllerIdentity::text(id) + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int problem = errno;
    if (close(fd) != 0 && written) {
        written = false;
        problem = errno;
    }
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        if (written) problem = errno;
        unlink(temporary.c_str());
        error = "cannot write " + file.string() + ": " + std::strerror(problem);
        return std::nullopt;
    }
    // The rename itself is kept on disk with the folder.
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return id;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "this computer";
    std::string host(name);
    if (auto dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
    return host;
}

// Sends one datagram; failures are like a lost datagram. An error left on the socket by an
// earlier datagram (the receiver's port was closed) fails this send and is cleared by it, so the
// datagram is tried once more.
void sendDatagram(int fd, ByteView datagram) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (send(fd, datagram.data(), datagram.size(), 0) >= 0 || errno != ECONNREFUSED) return;
    }
}

// Longer than anyone waits for a receiver to show up.
constexpr double maxBrowseSeconds = 3600;

struct Options {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> service;
    double browseSeconds = 5;
    std::optional<std::string> name;
    std::optional<std::string> identityFile;
    std::optional<std::string> script;
};

// The screen: event lines, and in a terminal a status line kept at the bottom.
class Screen {
public:
    explicit Screen(bool statusLine) : statusLine_(statusLine) {}

    void line(const std::string& text) {
        if (statusLine_) std::cout << "\r\033[K";
        std::cout << text << '\n';
        if (statusLine_) std::cout << status_;
        std::cout.flush();
    }
    void status(const std::string& text) {
        if (!statusLine_ || text == status_) return;
        status_ = text;
        std::cout << "\r\033[K" << status_ << std::flush;
    }
    void finish() {
        if (statusLine_) std::cout << "\r\033[K" << std::flush;
    }

private:
    bool statusLine_;
    std::string status_;
};

// A press, an even move and a release over a span of time (a scripted pointer motion).
struct Motion {
    double start, duration;
    double yaw0, pitch0, yaw1, pitch1;
    double lastSent = -1;
};

class Remote {
public:
    Remote(Controller& controller, Screen& screen) : controller_(controller), screen_(screen) {
        controller_.onVerdict = [this](LinkVerdict verdict) {
            std::string text = "verdict " + verdictName(verdict);
            if (verdict == LinkVerdict::pending) text += " " + controller_.identity().code();
            screen_.line(text);
            if (interactive_) explainVerdict(verdict);
        };
        controller_.onState = [this](const ReceiverState& state) {
            ++statesReceived_;
            screen_.line("state " + modeName(state.pointerMode) + " " + std::to_string(state.sensitivity));
        };
    }

    void setInteractive(bool on) { interactive_ = on; }
    int statesReceived() const { return statesReceived_; }

    // --- Time-driven work shared by both modes ---

    void tick(double now) {
        controller_.tick(now);
        if (motion_) stepMotion(now);
        if (pointing_) stepPointer(now);
        const double timerNow = now;
        for (double point : timer_.alertsCrossed(lastTimerCheck_, timerNow)) {
            screen_.line("timer alert " + std::to_string(static_cast<int>(point)) + " (" + alertText(point) +
                         ")" + (interactive_ ? "\a" : ""));
        }
        lastTimerCheck_ = timerNow;
        if (interactive_) screen_.status(statusText(now));
    }

    double nextDue(double now) const {
        double due = controller_.nextDue();
        if (motion_ || pointing_) due = std::min(due, now + 0.02);
        if (timer_.isRunning() || interactive_) due = std::min(due, now + 0.25);
        return due;
    }

    bool motionRunning() const { return motion_.has_value(); }

    void startMotion(const Motion& motion, double now) {
        motion_ = motion;
        controller_.pointerDown(motion.yaw0, motion.pitch0, now);
        motion_->lastSent = now;
    }

    void timerCommand(const std::string& what, double now) {
        if (what == "start") timer_ = timer_.started(now);
        if (what == "pause") timer_ = timer_.paused(now);
        if (what == "reset") timer_ = timer_.reset();
        lastTimerCheck_ = now;
    }
    void timerTarget(std::optional<double> seconds, double now) {
        timer_ = timer_.withTarget(seconds, now);
        lastTimerCheck_ = now;
    }

    // --- Interactive keys ---

    void press(const KeyReader::Key& key, double now, bool& quit) {
        if (key.arrow) {
            arrow(*key.arrow, now);
            return;
        }
        switch (key.character) {
            case 'n':
            case ' ':
                controller_.key(SlideKey::next, now);
                break;
            case 'p':
            case 127:
            case 8:
                controller_.key(SlideKey::previous, now);
                break;
            case 'b':
                controller_.key(SlideKey::blank, now);
                break;
            case 'c':
                controller_.key(SlideKey::click, now);
                break;
            case '+':
            case '=':
                controller_.key(SlideKey::volumeUp, now);
                break;
            case '-':
            case '_':
                controller_.key(SlideKey::volumeDown, now);
                break;
            case 'm': {
                const PointerMode current =
                    controller_.state() ? controller_.state()->pointerMode : PointerMode::laser;
                controller_.setting(RemoteSetting::pointerMode(orvo::next(current)), now);
                break;
            }
            case '[':
            case ']': {
                const int current = controller_.state() ? controller_.state()->sensitivity : 50;
                const int changed = std::clamp(current + (key.character == ']' ? 10 : -10), 0, 100);
                controller_.setting(RemoteSetting::sensitivity(changed), now);
                break;
            }
            case '\r':
            case '\n':
            case '.':
                release(now);
                break;
            case 't':
                timerCommand(timer_.isRunning() ? "pause" : "start", now);
                break;
            case 'r':
                timerCommand("reset", now);
                break;
            case 'd':
                cycleTarget(now);
                break;
            case '?':
            case 'h':
                help();
                break;
            case 'q':
                quit = true;
                break;
            default:
                break;
        }
    }

    void help() {
        std::istringstream text(usage);
        std::string line;
        bool inKeys = false;
        while (std::getline(text, line)) {
            if (line.starts_with("Interactive keys")) inKeys = true;
            if (line.starts_with("Script commands")) break;
            if (inKeys) screen_.line(line);
        }
    }

private:
    void explainVerdict(LinkVerdict verdict) {
        switch (verdict) {
            case LinkVerdict::approved:
                screen_.line("  approved: keys and pointer act on the receiver");
                break;
            case LinkVerdict::pending:
                screen_.line("  waiting for approval: check that the receiver shows the code " +
                             controller_.identity().code());
                break;
            case LinkVerdict::needsPairing:
                screen_.line(
                    "  unknown to the receiver: open its pairing window (first-run guide or settings)");
                break;
            case LinkVerdict::denied:
                screen_.line("  refused by the receiver");
                break;
        }
    }

    void arrow(Arrow direction, double now) {
        constexpr double step = 1.5;  // degrees per key press
        if (!pointing_) {
            pointing_ = true;
            yaw_ = pitch_ = 0;
            smoother_.reset();
            smoother_.push(yaw_, pitch_, now);
            controller_.pointerDown(yaw_, pitch_, now);
        }
        switch (direction) {
            case Arrow::right:
                yaw_ += step;
                break;
            case Arrow::left:
                yaw_ -= step;
                break;
            case Arrow::up:
                pitch_ += step;
                break;
            case Arrow::down:
                pitch_ -= step;
                break;
        }
        smoother_.push(yaw_, pitch_, now);
        lastArrow_ = now;
    }

    void stepPointer(double now) {
        if (now - lastArrow_ > 1.5) {
            release(now);
            return;
        }
        // Moves keep flowing while the pointer is held: the receiver ends a pointing session
        // that hears nothing for a moment.
        if (now - lastMove_ < 0.02) return;
        smoother_.push(yaw_, pitch_, now);
        if (auto at = smoother_.position(now)) controller_.pointerMove(at->x, at->y, now);
        lastMove_ = now;
    }

    void release(double now) {
        if (!pointing_) return;
        pointing_ = false;
        controller_.pointerUp(now);
    }

    void stepMotion(double now) {
        Motion& m = *motion_;
        const double progress = m.duration > 0 ? std::min(1.0, (now - m.start) / m.duration) : 1.0;
        if (now - m.lastSent >= 0.02 || progress >= 1.0) {
            controller_.pointerMove(m.yaw0 + (m.yaw1 - m.yaw0) * progress,
                                    m.pitch0 + (m.pitch1 - m.pitch0) * progress, now);
            m.lastSent = now;
        }
        if (progress >= 1.0) {
            controller_.pointerUp(now);
            motion_.reset();
        }
    }

    void cycleTarget(double now) {
        static const std::vector<std::optional<double>> targets = {std::nullopt, 300,  600,  900,
                                                                   1200,         1800, 2700, 3600};
        auto it = std::find(targets.begin(), targets.end(), timer_.targetSeconds());
        const auto next = (it == targets.end() || it + 1 == targets.end()) ? targets.begin() : it + 1;
        timerTarget(*next, now);
        screen_.line(*next ? "timer target " + std::to_string(static_cast<int>(**next / 60)) + " min"
                           : "timer target none (counting up)");
    }

    std::string statusText(double now) const {
        std::string text = "[";
        text += controller_.verdict() ? verdictName(*controller_.verdict()) : "waiting for the receiver";
        text += "]";
        if (controller_.state()) {
            text += " " + modeName(controller_.state()->pointerMode) + " " +
                    std::to_string(controller_.state()->sensitivity) + "%";
        }
        text += pointing_ ? " | pointing" : "";
        const TimerDisplay display = timer_.display(now);
        text += " | timer " + display.text;
        if (display.phase == TimerPhase::warning) text += " (warning)";
        if (display.phase == TimerPhase::over) text += " (over)";
        if (!timer_.isRunning() && !timer_.isFresh()) text += " paused";
        text += " | ? keys";
        return text;
    }

    Controller& controller_;
    Screen& screen_;
    bool interactive_ = false;
    int statesReceived_ = 0;
    std::optional<Motion> motion_;
    bool pointing_ = false;
    double yaw_ = 0, pitch_ = 0, lastArrow_ = 0, lastMove_ = 0;
    MotionSmoother smoother_{0.06, 0.05, 0.1};
    PresentationTimer timer_;
    double lastTimerCheck_ = 0;
};

// Runs script commands one after another; a wait keeps the loop turning until it is over.
class Script {
public:
    Script(std::vector<std::string> lines, Remote& remote, Controller& controller)
        : lines_(std::move(lines)), remote_(remote), controller_(controller) {}

    enum class Outcome { running, done, timedOut, failed };

    Outcome step(double now) {
        for (;;) {
            if (waiting_) {
                const Outcome wait = checkWait(now);
                if (wait != Outcome::done) return wait;
                waiting_.reset();
            }
            if (remote_.motionRunning()) return Outcome::running;
            if (next_ >= lines_.size()) return Outcome::done;
            const std::string line = lines_[next_++];
            const Outcome outcome = run(line, now);
            if (outcome != Outcome::running) return outcome;
        }
    }

    double nextDue() const { return waiting_ ? waiting_->until : 1e18; }
    const std::string& error() const { return error_; }

private:
    struct Wait {
        enum class Kind { time, verdict, state, silence } kind;
        double until;
        std::optional<LinkVerdict> verdict;
        int states = 0;
    };

    Outcome checkWait(double now) {
        Wait& wait = *waiting_;
        switch (wait.kind) {
            case Wait::Kind::time:
                return now >= wait.until ? Outcome::done : Outcome::running;
            case Wait::Kind::silence:
                if (now < wait.until) return Outcome::running;
                controller_.setSilent(false, now);
                return Outcome::done;
            case Wait::Kind::verdict:
                if (controller_.verdict() && (!wait.verdict || controller_.verdict() == wait.verdict))
                    return Outcome::done;
                if (now < wait.until) return Outcome::running;
                error_ = "timed out waiting for the verdict" +
                         (wait.verdict ? " " + verdictName(*wait.verdict) : "");
                return Outcome::timedOut;
            case Wait::Kind::state:
                if (remote_.statesReceived() > wait.states) return Outcome::done;
                if (now < wait.until) return Outcome::running;
                error_ = "timed out waiting for the receiver state";
                return Outcome::timedOut;
        }
        return Outcome::done;
    }

    Outcome fail(const std::string& line, const std::string& why) {
        error_ = "script line " + std::to_string(next_) + " (\"" + line + "\"): " + why;
        return Outcome::failed;
    }

    Outcome run(const std::string& line, double now) {
        std::istringstream in(line.substr(0, line.find('#')));
        std::string command;
        if (!(in >> command)) return Outcome::running;
        std::vector<std::string> args;
        for (std::string arg; in >> arg;) args.push_back(arg);
        // Finite numbers only: a NaN or infinite wait would never end.
        auto number = [&](std::size_t i, double fallback) -> std::optional<double> {
            if (i >= args.size()) return fallback;
            try {
                std::size_t used = 0;
                const double value = std::stod(args[i], &used);
                if (used != args[i].size() || !std::isfinite(value)) return std::nullopt;
                return value;
            } catch (...) {
                return std::nullopt;
            }
        };

        if (command == "wait-verdict") {
            Wait wait{Wait::Kind::verdict, 0, std::nullopt, 0};
            std::size_t secondsAt = 0;
            if (!args.empty() && !number(0, 0)) {
                bool known = false;
                for (LinkVerdict v : {LinkVerdict::approved, LinkVerdict::pending, LinkVerdict::denied,
                                      LinkVerdict::needsPairing}) {
                    if (verdictName(v) == args[0]) {
                        wait.verdict = v;
                        known = true;
                    }
                }
                if (!known) return fail(line, "unknown verdict");
                secondsAt = 1;
            }
            const auto seconds = number(secondsAt, 10);
            if (!seconds) return fail(line, "not a number of seconds");
            wait.until = now + *seconds;
            waiting_ = wait;
        } else if (command == "wait-state") {
            const auto seconds = number(0, 10);
            if (!seconds) return fail(line, "not a number of seconds");
            waiting_ = Wait{Wait::Kind::state, now + *seconds, std::nullopt, remote_.statesReceived()};
        } else if (command == "sleep" || command == "silence") {
            const auto seconds = number(0, -1);
            if (!seconds || *seconds < 0) return fail(line, "needs a number of seconds");
            if (command == "silence") controller_.setSilent(true, now);
            waiting_ = Wait{command == "sleep" ? Wait::Kind::time : Wait::Kind::silence, now + *seconds,
                            std::nullopt, 0};
        } else if (command == "key") {
            const auto key = args.empty() ? std::nullopt : keyNamed(args[0]);
            if (!key) return fail(line, "unknown key");
            controller_.key(*key, now);
        } else if (command == "down" || command == "move") {
            const auto yaw = number(0, NAN), pitch = number(1, NAN);
            if (args.size() != 2 || !yaw || !pitch) return fail(line, "needs YAW PITCH");
            if (command == "down") {
                controller_.pointerDown(*yaw, *pitch, now);
            } else {
                controller_.pointerMove(*yaw, *pitch, now);
            }
        } else if (command == "up") {
            controller_.pointerUp(now);
        } else if (command == "motion") {
            std::vector<double> values;
            for (std::size_t i = 0; i < 5; ++i) {
                if (auto v = number(i, NAN); v && i < args.size()) values.push_back(*v);
            }
            if (values.size() != 5 || args.size() != 5)
                return fail(line, "needs YAW0 PITCH0 YAW1 PITCH1 SECONDS");
            remote_.startMotion(Motion{now, values[4], values[0], values[1], values[2], values[3]}, now);
            return Outcome::running;
        } else if (command == "mode") {
            const auto mode = args.empty() ? std::nullopt : modeNamed(args[0]);
            if (!mode) return fail(line, "unknown pointer mode");
            controller_.setting(RemoteSetting::pointerMode(*mode), now);
        } else if (command == "sensitivity") {
            const auto percent = number(0, NAN);
            if (args.size() != 1 || !percent) return fail(line, "needs a percentage");
            // Clamped before the conversion, which is undefined for values beyond int.
            controller_.setting(
                RemoteSetting::sensitivity(static_cast<int>(std::clamp(*percent, 0.0, 100.0))), now);
        } else if (command == "timer") {
            if (args.empty()) return fail(line, "needs start, pause, reset or target");
            if (args[0] == "target") {
                if (args.size() == 2 && args[1] == "none") {
                    remote_.timerTarget(std::nullopt, now);
                } else if (auto seconds = number(1, NAN); args.size() == 2 && seconds) {
                    remote_.timerTarget(*seconds, now);
                } else {
                    return fail(line, "needs a number of seconds or none");
                }
            } else if (args[0] == "start" || args[0] == "pause" || args[0] == "reset") {
                remote_.timerCommand(args[0], now);
            } else {
                return fail(line, "needs start, pause, reset or target");
            }
        } else if (command == "quit") {
            next_ = lines_.size();
            return Outcome::done;
        } else {
            return fail(line, "unknown command");
        }
        return Outcome::running;
    }

    std::vector<std::string> lines_;
    Remote& remote_;
    Controller& controller_;
    std::size_t next_ = 0;
    std::optional<Wait> waiting_;
    std::string error_;
};

std::optional<Options> parseOptions(int argc, char** argv, int& status) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            status = 0;
            return std::nullopt;
        }
        if (arg != "--host" && arg != "--port" && arg != "--service" && arg != "--browse" &&
            arg != "--name" && arg != "--identity" && arg != "--script") {
            std::cerr << "orvo-remote: unknown option " << arg << "\n(see --help)\n";
            status = 1;
            return std::nullopt;
        }
        if (!(v = value())) {
            std::cerr << "orvo-remote: " << arg << " needs a value\n";
            status = 1;
            return std::nullopt;
        }
        if (arg == "--host") options.host = *v;
        if (arg == "--service") options.service = *v;
        if (arg == "--name") options.name = *v;
        if (arg == "--identity") options.identityFile = *v;
        if (arg == "--script") options.script = *v;
        if (arg == "--port" || arg == "--browse") {
            char* end = nullptr;
            const double number = std::strtod(v->c_str(), &end);
            const bool isPort = arg == "--port";
            // Written so that NaN fails every comparison and is refused.
            const bool good = end != v->c_str() && *end == '\0' &&
                              (isPort ? number >= 1 && number <= 65535 && number == std::floor(number)
                                      : number >= 0 && number <= maxBrowseSeconds);
            if (!good) {
                std::cerr << "orvo-remote: bad value for " << arg << ": " << *v << "\n";
                status = 1;
                return std::nullopt;
            }
            if (isPort) {
                options.port = static_cast<std::uint16_t>(number);
            } else {
                options.browseSeconds = number;
            }
        }
    }
    if (options.host.has_value() != options.port.has_value()) {
        std::cerr << "orvo-remote: --host and --port go together\n";
        status = 1;
        return std::nullopt;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const auto options = parseOptions(argc, argv, status);
    if (!options) return status;

    std::string error;
    const auto identityFile =
        options->identityFile ? std::filesystem::path(*options->identityFile) : defaultIdentityFile();
    const auto id = loadOrCreateIdentifier(identityFile, error);
    if (!id) {
        std::cerr << "orvo-remote: " << error << "\n";
        return 1;
    }
    const ControllerIdentity identity(*id, options->name.value_or("orvo-remote on " + hostName()));

    const auto found = options->host ? resolveEndpoint(*options->host, *options->port)
                                     : browseEndpoint(options->service, options->browseSeconds);
    if (const auto* problem = std::get_if<std::string>(&found)) {
        std::cerr << "orvo-remote: " << *problem << "\n";
        return 1;
    }
    const Endpoint endpoint = std::get<Endpoint>(found);

    const int fd = socket(endpoint.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
        std::cerr << "orvo-remote: cannot reach " << endpoint.description << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }

    std::vector<std::string> scriptLines;
    if (options->script) {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (*options->script != "-") {
            file.open(*options->script);
            if (!file) {
                std::cerr << "orvo-remote: cannot read " << *options->script << "\n";
                return 1;
            }
            in = &file;
        }
        for (std::string line; std::getline(*in, line);) scriptLines.push_back(line);
    }
    const bool interactive = !options->script && isatty(STDIN_FILENO);
    if (!options->script && !interactive) {
        // Commands on a pipe read like a script.
        for (std::string line; std::getline(std::cin, line);) scriptLines.push_back(line);
    }

    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });

    Screen screen(interactive);
    Controller controller(identity, [fd](ByteView datagram) { sendDatagram(fd, datagram); });
    Remote remote(controller, screen);
    remote.setInteractive(interactive);
    Script script(scriptLines, remote, controller);
    std::optional<RawTerminal> terminal;
    KeyReader keys;
    if (interactive) {
        terminal.emplace(STDIN_FILENO);
        std::cout << "orvo-remote: \"" << identity.name << "\" (code " << identity.code() << ") to "
                  << endpoint.description << "; ? for keys, q to quit\n";
    } else {
        std::cerr << "orvo-remote: \"" << identity.name << "\" (" << identity.idText() << ") to "
                  << endpoint.description << "\n";
    }

    const double start = uptime();
    controller.start(start);
    remote.timerCommand("reset", start);
    int exitStatus = 0;
    bool quit = false;
    while (!quit && !interrupted) {
        double now = uptime();
        if (!interactive) {
            const auto outcome = script.step(now);
            if (outcome == Script::Outcome::done) break;
            if (outcome != Script::Outcome::running) {
                std::cerr << "orvo-remote: " << script.error() << "\n";
                exitStatus = outcome == Script::Outcome::timedOut ? 2 : 1;
                break;
            }
        }
        remote.tick(now);

        const double due = std::min({remote.nextDue(now), script.nextDue(), now + 1.0});
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int waitMs = std::max(0, static_cast<int>(std::ceil((due - now) * 1000)));
        if (poll(fds, interactive ? 2 : 1, waitMs) < 0 && errno != EINTR) break;
        now = uptime();
        // An error pending on the socket (the port is closed: the receiver is not running yet) is
        // reported without POLLIN; only reading clears it, so it is read like a datagram, or
        // poll() would return at once forever.
        if (fds[0].revents & (POLLIN | POLLERR)) {
            std::uint8_t buffer[2048];
            for (int errors = 0; errors < 8;) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // drained
                    ++errors;  // from the network, and now cleared: ignored like a lost datagram
                    continue;
                }
                controller.receive(ByteView(buffer, static_cast<std::size_t>(n)), now);
            }
        }
        if (interactive && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char input[64];
            const ssize_t n = read(STDIN_FILENO, input, sizeof input);
            if (n <= 0) break;
            keys.feed(input, static_cast<std::size_t>(n));
            while (auto key = keys.next()) remote.press(*key, now, quit);
        }
    }
    // Copies of the last packets still go out, so a final key is not lost.
    const double end = uptime() + 0.1;
    while (uptime() < end && !interrupted) {
        controller.tick(uptime());
        usleep(10000);
    }
    screen.finish();
    close(fd);
    return exitStatus;
}
