// orvo-remote: a command-line controller for the Orvo receiver over Wi-Fi (UDP).

#include <poll.h>
#include <sys/socket.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "Controller.h"
#include "Discovery.h"
#include "IdentityFile.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/MotionSmoother.h"
#include "OrvoCore/PresentationTimer.h"
#include "Script.h"
#include "Terminal.h"

using namespace orvo;
using namespace orvo::remote;

namespace {

// help() cuts the key list out of this text by looking for lines that start with "Interactive
// keys" and "Script commands", so rewording either heading changes what the ? key prints.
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

// Set by the signal handlers and polled by both loops in main; volatile sig_atomic_t is a type the
// standard lets a handler write.
volatile std::sig_atomic_t interrupted = 0;

// Seconds on the monotonic clock, the base of the "now" values passed around below. The zero point
// is arbitrary, so these values are good for differences and not as a time of day.
double uptime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string alertText(double secondsLeft) {
    if (secondsLeft <= 0) return "time is up";
    // The cast drops the remainder: 300 gives "5 minutes left", 90 gives "1 minute left" and 30
    // gives "0 minutes left".
    const int minutes = static_cast<int>(secondsLeft / 60);
    return std::to_string(minutes) + (minutes == 1 ? " minute left" : " minutes left");
}

std::string hostName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and ends the
    // string even when a long name is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "this computer";
    std::string host(name);
    // Keeps the part before the first dot: "desk.example" becomes "desk". A dot in first place is
    // left alone, since cutting there would leave an empty name.
    if (auto dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
    return host;
}

// Sends one datagram; failures are like a lost datagram. An error left on the socket by an
// earlier datagram (the receiver's port was closed) fails this send and is cleared by it, so the
// datagram is tried once more.
void sendDatagram(int fd, ByteView datagram) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ECONNREFUSED alone earns the second attempt. Other failures, such as EAGAIN from the
        // non-blocking socket, drop the datagram at once.
        if (send(fd, datagram.data(), datagram.size(), 0) >= 0 || errno != ECONNREFUSED) return;
    }
}

// Longer than anyone waits for a receiver to show up.
constexpr double maxBrowseSeconds = 3600;

// Command-line values as parseOptions leaves them. An empty optional means the option was not
// given; host and port are either both set or both empty in a returned Options.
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

    // Event text overwrites the status line: carriage return and erase-to-end clear it, the text
    // scrolls up with its newline, and the stored status is drawn again without one so the cursor
    // stays on the bottom line.
    void line(const std::string& text) {
        if (statusLine_) std::cout << "\r\033[K";
        std::cout << text << '\n';
        if (statusLine_) std::cout << status_;
        std::cout.flush();
    }
    void status(const std::string& text) {
        // An unchanged text is skipped, so frequent ticks do not redraw the terminal for nothing.
        if (!statusLine_ || text == status_) return;
        status_ = text;
        std::cout << "\r\033[K" << status_ << std::flush;
    }
    // Clears the status line so that whatever prints next, usually the shell prompt, starts on an
    // empty line.
    void finish() {
        if (statusLine_) std::cout << "\r\033[K" << std::flush;
    }

private:
    bool statusLine_;
    std::string status_;
};

// A press, an even move and a release over a span of time (a scripted pointer motion).
struct Motion {
    // start is a time on the uptime() clock and duration is in seconds; the angles below are in
    // degrees.
    double start, duration;
    double yaw0, pitch0, yaw1, pitch1;
    // Time of the latest press or move, used to space the moves 20 ms apart.
    double lastSent = -1;
};

// Turns keys and script commands into controller calls, and prints what the controller reports.
// Nothing here runs on its own: scripted motion, the held pointer and timer alerts advance only
// when tick() is called, and nextDue() tells the caller how long it may wait before the next call.
class Remote : public ScriptHost {
public:
    // Both callbacks capture this, so the object must stay at its address, and the controller must
    // not call them once it is gone.
    Remote(Controller& controller, Screen& screen) : controller_(controller), screen_(screen) {
        controller_.onVerdict = [this](LinkVerdict verdict) {
            std::string text = "verdict " + verdictName(verdict);
            // The code is added for a pending verdict alone, because that is when the user
            // compares it with the receiver's window.
            if (verdict == LinkVerdict::pending) text += " " + controller_.identity().code();
            screen_.line(text);
            if (interactive_) explainVerdict(verdict);
        };
        controller_.onState = [this](const ReceiverState& state) {
            // Counting arrivals lets a caller notice a new state even when its values equal the
            // previous ones.
            ++statesReceived_;
            screen_.line("state " + modeName(state.pointerMode) + " " + std::to_string(state.sensitivity));
        };
    }

    // Turns on the verdict explanations, the bell on timer alerts and the status updates; off by
    // default, which suits scripts.
    void setInteractive(bool on) { interactive_ = on; }
    int statesReceived() const override { return statesReceived_; }

    // --- Time-driven work shared by both modes ---

    void tick(double now) {
        controller_.tick(now);
        if (motion_) stepMotion(now);
        if (pointing_) stepPointer(now);
        const double timerNow = now;
        // Asks for alerts over the whole span since the last check, so a point that falls between
        // two ticks is still found.
        for (double point : timer_.alertsCrossed(lastTimerCheck_, timerNow)) {
            screen_.line("timer alert " + std::to_string(static_cast<int>(point)) + " (" + alertText(point) +
                         ")" + (interactive_ ? "\a" : ""));
        }
        lastTimerCheck_ = timerNow;
        if (interactive_) screen_.status(statusText(now));
    }

    // Latest time by which tick() should run again. The controller's own deadline is the starting
    // point, and activity here can only bring it closer.
    double nextDue(double now) const {
        double due = controller_.nextDue();
        // 20 ms matches the spacing of moves in stepMotion and stepPointer, giving about 50 a
        // second.
        if (motion_ || pointing_) due = std::min(due, now + 0.02);
        // Four wakeups a second keep the displayed time current and let alerts appear within about
        // a quarter of a second.
        if (timer_.isRunning() || interactive_) due = std::min(due, now + 0.25);
        return due;
    }

    bool motionRunning() const override { return motion_.has_value(); }

    void startMotion(const command::Motion& motion, double now) override {
        motion_ = Motion{now, motion.seconds, motion.yaw0, motion.pitch0, motion.yaw1, motion.pitch1};
        // The press goes out immediately at the starting angles. Setting lastSent to the same time
        // puts the first move at least 20 ms later, unless the motion has already reached its end.
        controller_.pointerDown(motion.yaw0, motion.pitch0, now);
        motion_->lastSent = now;
    }

    // Timer operations return a new timer, which replaces the old one. An unknown word leaves the
    // timer as it is.
    void timerCommand(const std::string& what, double now) override {
        if (what == "start") timer_ = timer_.started(now);
        if (what == "pause") timer_ = timer_.paused(now);
        if (what == "reset") timer_ = timer_.reset();
        // The next alert check starts here. With the old value, the changed timer would be asked
        // about a span that began before the change.
        lastTimerCheck_ = now;
    }
    void timerTarget(std::optional<double> seconds, double now) override {
        timer_ = timer_.withTarget(seconds, now);
        lastTimerCheck_ = now;
    }

    // --- Interactive keys ---

    void press(const KeyReader::Key& key, double now, bool& quit) {
        // An arrow key is handled whole here; its character field stays out of the switch below.
        if (key.arrow) {
            arrow(*key.arrow, now);
            return;
        }
        switch (key.character) {
            case 'n':
            case ' ': controller_.key(SlideKey::next, now); break;
            case 'p':
            // Backspace arrives as 127 (DEL) or 8 (BS) depending on the terminal, so both are
            // accepted.
            case 127:
            case 8: controller_.key(SlideKey::previous, now); break;
            case 'b': controller_.key(SlideKey::blank, now); break;
            case 'c': controller_.key(SlideKey::click, now); break;
            case '+':
            // On common keyboards = and + share a key, as do - and _, so volume works with or
            // without Shift.
            case '=': controller_.key(SlideKey::volumeUp, now); break;
            case '-':
            case '_': controller_.key(SlideKey::volumeDown, now); break;
            // Steps on from the mode in the controller's current state. Before there is a state,
            // laser stands in, so the request is for the mode after laser.
            case 'm': {
                const PointerMode current =
                    controller_.state() ? controller_.state()->pointerMode : PointerMode::laser;
                controller_.setting(RemoteSetting::pointerMode(orvo::next(current)), now);
                break;
            }
            case '[':
            case ']': {
                // Until a state is known, 50 stands in, so ] asks for 60 and [ for 40. The clamp
                // keeps the request a percentage: 95 with ] becomes 100, not 105.
                const int current = controller_.state() ? controller_.state()->sensitivity : 50;
                const int changed = std::clamp(current + (key.character == ']' ? 10 : -10), 0, 100);
                controller_.setting(RemoteSetting::sensitivity(changed), now);
                break;
            }
            case '\r':
            case '\n':
            case '.': release(now); break;
            case 't': timerCommand(timer_.isRunning() ? "pause" : "start", now); break;
            case 'r': timerCommand("reset", now); break;
            case 'd': cycleTarget(now); break;
            case '?':
            case 'h': help(); break;
            // Just raises the flag; main leaves its loop after handling the other keys from the
            // same read.
            case 'q': quit = true; break;
            default: break;
        }
    }

    void help() {
        // Goes through the usage text line by line and prints from the keys heading up to the
        // script heading. Using screen_.line() keeps the status line intact below the output.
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
    // Advice for a person at the keyboard, printed under the plain verdict line; the verdict
    // callback calls it in interactive mode only.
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
            case LinkVerdict::denied: screen_.line("  refused by the receiver"); break;
        }
    }

    void arrow(Arrow direction, double now) {
        constexpr double step = 1.5;  // degrees per key press
        // The first arrow opens a press at 0, 0, and later arrows add to the same angles: three
        // presses of right give a yaw of 4.5 degrees. The smoother is reset so that samples from
        // an earlier press do not carry over.
        if (!pointing_) {
            pointing_ = true;
            yaw_ = pitch_ = 0;
            smoother_.reset();
            smoother_.push(yaw_, pitch_, now);
            controller_.pointerDown(yaw_, pitch_, now);
        }
        switch (direction) {
            case Arrow::right: yaw_ += step; break;
            case Arrow::left: yaw_ -= step; break;
            case Arrow::up: pitch_ += step; break;
            case Arrow::down: pitch_ -= step; break;
        }
        // Records the new target without sending a move; stepPointer() does that on a following
        // tick.
        smoother_.push(yaw_, pitch_, now);
        // Restarts the 1.5 s countdown to the automatic release.
        lastArrow_ = now;
    }

    void stepPointer(double now) {
        // A terminal reports no key-up, so a pause in arrow keys counts as letting go.
        if (now - lastArrow_ > 1.5) {
            release(now);
            return;
        }
        // Moves keep flowing while the pointer is held: the receiver ends a pointing session
        // that hears nothing for a moment.
        if (now - lastMove_ < 0.02) return;
        // The held angles are pushed again as a sample for the present time, and the smoother's
        // position is what gets sent. If it has none, no move goes out, and the next try still
        // waits 20 ms.
        smoother_.push(yaw_, pitch_, now);
        if (auto at = smoother_.position(now)) controller_.pointerMove(at->x, at->y, now);
        lastMove_ = now;
    }

    void release(double now) {
        // Enter can be pressed with no pointer down; the guard keeps that from sending a release
        // without a press.
        if (!pointing_) return;
        pointing_ = false;
        controller_.pointerUp(now);
    }

    // Needs motion_ to be set, which tick() checks before calling.
    void stepMotion(double now) {
        Motion& m = *motion_;
        // Fraction of the motion done, capped at 1. From yaw 0 to 30 over 2 s, 0.5 s in gives 0.25
        // and a yaw of 7.5. A duration of zero or less counts as finished, which also avoids
        // dividing by zero.
        const double progress = m.duration > 0 ? std::min(1.0, (now - m.start) / m.duration) : 1.0;
        // The last move ignores the 20 ms spacing, so the pointer reaches the end angles before
        // the release.
        if (now - m.lastSent >= 0.02 || progress >= 1.0) {
            controller_.pointerMove(m.yaw0 + (m.yaw1 - m.yaw0) * progress,
                                    m.pitch0 + (m.pitch1 - m.pitch0) * progress, now);
            m.lastSent = now;
        }
        if (progress >= 1.0) {
            controller_.pointerUp(now);
            // m refers to the value inside motion_, so the reset has to be the last use of it.
            motion_.reset();
        }
    }

    void cycleTarget(double now) {
        static const std::vector<std::optional<double>> targets = {std::nullopt, 300,  600,  900,
                                                                   1200,         1800, 2700, 3600};
        // Looks up the current target by exact value. From 900 the next is 1200, shown as "20
        // min"; after 3600, or from a target not in the table, such as 100, it starts over at
        // none.
        auto it = std::find(targets.begin(), targets.end(), timer_.targetSeconds());
        const auto next = (it == targets.end() || it + 1 == targets.end()) ? targets.begin() : it + 1;
        timerTarget(*next, now);
        screen_.line(*next ? "timer target " + std::to_string(static_cast<int>(**next / 60)) + " min"
                           : "timer target none (counting up)");
    }

    // Builds the status line from the controller's verdict and state and the local timer. Parts
    // that are not known yet are left out, except the verdict, which reads "waiting for the
    // receiver".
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
        // A stopped timer counts as paused only if it is no longer fresh, so a fresh one carries
        // no mark.
        if (!timer_.isRunning() && !timer_.isFresh()) text += " paused";
        text += " | ? keys";
        return text;
    }

    // Both are borrowed from the caller and must outlive this object.
    Controller& controller_;
    Screen& screen_;
    bool interactive_ = false;
    int statesReceived_ = 0;
    std::optional<Motion> motion_;
    bool pointing_ = false;
    // Angles of the held pointer in degrees, then the times of the last arrow key and the last
    // stepPointer() move.
    double yaw_ = 0, pitch_ = 0, lastArrow_ = 0, lastMove_ = 0;
    MotionSmoother smoother_{0.06, 0.05, 0.1};
    PresentationTimer timer_;
    // End of the span already searched for timer alerts.
    double lastTimerCheck_ = 0;
};

// An empty result means the program should end at once with the code in status: 0 after --help, 1
// after a bad command line. When an option is repeated, the last value wins.
std::optional<Options> parseOptions(int argc, char** argv, int& status) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it. It is taken as it stands, so "--name
        // --help" sets the name to "--help".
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
        // Checked before a value is taken, so a mistyped option at the end of the line is reported
        // as unknown and not as lacking a value.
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
            // The whole text must be a number: "80x" leaves end at the x and is refused, as is an
            // empty value. A port must also be whole, so 5000.5 fails while "5e3" passes as 5000.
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
    // main reads the port whenever a host is given, so this check is what makes that access valid.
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

    // Either call gives an Endpoint or a string that says what went wrong. A given host skips
    // DNS-SD altogether.
    const auto found = options->host ? resolveEndpoint(*options->host, *options->port)
                                     : browseEndpoint(options->service, options->browseSeconds);
    if (const auto* problem = std::get_if<std::string>(&found)) {
        std::cerr << "orvo-remote: " << *problem << "\n";
        return 1;
    }
    const Endpoint endpoint = std::get<Endpoint>(found);

    // Non-blocking matters below: the receive loop reads until EAGAIN and would otherwise hang on
    // an empty socket.
    const int fd = socket(endpoint.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing. It fixes the peer, so send() and recv() need no
    // address, datagrams from other addresses are filtered out by the kernel, and a closed port
    // shows up as ECONNREFUSED.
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
        // The script is read to its end before the session starts, so with "-" the first hello
        // waits until standard input closes.
        for (std::string line; std::getline(*in, line);) scriptLines.push_back(line);
    }
    const bool interactive = !options->script && isatty(STDIN_FILENO);
    if (!options->script && !interactive) {
        // Commands on a pipe read like a script.
        for (std::string line; std::getline(std::cin, line);) scriptLines.push_back(line);
    }

    // Handling these signals lets main return normally, so the RawTerminal destructor runs and
    // restores the terminal. The handler just sets the flag; a waiting poll() fails with EINTR and
    // the loop condition does the rest.
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });

    // The order of these declarations matters: each object refers to ones above it, and
    // destruction runs in reverse.
    Screen screen(interactive);
    Controller controller(identity, [fd](ByteView datagram) { sendDatagram(fd, datagram); });
    Remote remote(controller, screen);
    remote.setInteractive(interactive);
    Script script(scriptLines, remote, controller);
    // Stays empty in script mode, which leaves the terminal settings untouched.
    std::optional<RawTerminal> terminal;
    KeyReader keys;
    if (interactive) {
        terminal.emplace(STDIN_FILENO);
        std::cout << "orvo-remote: \"" << identity.name << "\" (code " << identity.code() << ") to "
                  << endpoint.description << "; ? for keys, q to quit\n";
    } else {
        // Goes to standard error, so a program reading standard output gets just the event lines.
        std::cerr << "orvo-remote: \"" << identity.name << "\" (" << identity.idText() << ") to "
                  << endpoint.description << "\n";
    }

    const double start = uptime();
    controller.start(start);
    // Sets the alert check to the session's start; otherwise the first tick would search from time
    // 0 on the uptime() clock.
    remote.timerCommand("reset", start);
    int exitStatus = 0;
    bool quit = false;
    // Each round runs the script step and the timed work, sleeps in poll() until something is due
    // or arrives, then handles datagrams and keys.
    while (!quit && !interrupted) {
        double now = uptime();
        if (!interactive) {
            const auto outcome = script.step(now);
            if (outcome == Script::Outcome::done) break;
            if (outcome != Script::Outcome::running) {
                std::cerr << "orvo-remote: " << script.error() << "\n";
                // A wait that timed out exits with 2 and other script failures with 1, as the
                // usage text promises.
                exitStatus = outcome == Script::Outcome::timedOut ? 2 : 1;
                break;
            }
        }
        remote.tick(now);

        // The one-second cap bounds the sleep even when nothing is due soon.
        const double due = std::min({remote.nextDue(now), script.nextDue(), now + 1.0});
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Rounded up, so 0.4 ms left becomes 1 and not 0, which would spin. The floor of 0 matters
        // for overdue work, since poll() takes a negative timeout as "wait forever".
        const int waitMs = std::max(0, static_cast<int>(std::ceil((due - now) * 1000)));
        if (poll(fds, interactive ? 2 : 1, waitMs) < 0 && errno != EINTR) break;
        // poll() may have slept for up to a second, so input is stamped with a fresh time.
        now = uptime();
        // An error pending on the socket (the port is closed: the receiver is not running yet) is
        // reported without POLLIN; only reading clears it, so it is read like a datagram, or
        // poll() would return at once forever.
        if (fds[0].revents & (POLLIN | POLLERR)) {
            std::uint8_t buffer[2048];
            // Datagrams are read until the socket is empty. Failed reads are limited to eight per
            // round, so an error that persists cannot trap the loop here.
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
            // End of input or a read error on the terminal ends the session, as no more keys can
            // come.
            if (n <= 0) break;
            // A read can stop in the middle of an arrow sequence; the reader keeps the partial
            // bytes until the rest arrives.
            keys.feed(input, static_cast<std::size_t>(n));
            while (auto key = keys.next()) remote.press(*key, now, quit);
        }
    }
    // Copies of the last packets still go out, so a final key is not lost.
    const double end = uptime() + 0.1;
    // Ticks the controller about every 10 ms for a tenth of a second, without reading replies.
    // Ctrl-C skips or cuts short this wait.
    while (uptime() < end && !interrupted) {
        controller.tick(uptime());
        usleep(10000);
    }
    screen.finish();
    // The controller's send callback holds this descriptor number, so the controller must not be
    // ticked after this point.
    close(fd);
    return exitStatus;
}
