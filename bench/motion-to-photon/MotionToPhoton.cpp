// Motion to photon: how long after a controller's pointer move leaves the socket the dot shows at
// its new place on screen, for the real receiver and for a minimal X client (the reference) side
// by side. Run on a private display with a compositing manager (bench/motion-to-photon.sh).
//
// The receiver runs with its own home, a pre-approved controller and no smoothing, so one move
// puts the dot where it ends up. Both targets get the same moves between the same two far-apart
// places, interleaved half a period apart, from the same sender and watched by the same poller:
// each step is timed from just before sendto() to the first grab of a few pixels that shows red
// at the new place. A step not seen before the other target's next move is a miss. A system tray
// (trayer) runs as on a desktop, so the receiver lives there rather than in its settings window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepUntil(double t) {
    double left = t - now();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "motion-to-photon: %s\n", why.c_str());
    std::exit(1);
}

// A child process, killed when this ends.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // A child that ignores the request must not keep the benchmark from ending.
        int status = 0;
        const double deadline = now() + 5;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (now() > deadline) {
                std::fprintf(stderr, "motion-to-photon: pid %d ignored SIGTERM; killed\n",
                             static_cast<int>(pid));
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }
    // Seconds of CPU (user + system) used so far.
    double cpu() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
        return ticks / double(sysconf(_SC_CLK_TCK));
    }
};

// Starts a program; with `out`, its standard output comes through that pipe.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* out) {
    int pipeFds[2] = {-1, -1};
    if (out && pipe(pipeFds) != 0) fail("pipe");
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (out) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    if (out) {
        close(pipeFds[1]);
        *out = pipeFds[0];
    }
    return pid;
}

// The poller: reads a few pixels of the root window, which the compositing manager paints.
class RootPixels {
public:
    RootPixels() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) fail("no X display (run it through bench/motion-to-photon.sh)");
        root_ = DefaultRootWindow(display_);
        width_ = DisplayWidth(display_, DefaultScreen(display_));
        height_ = DisplayHeight(display_, DefaultScreen(display_));
    }
    ~RootPixels() { XCloseDisplay(display_); }
    int width() const { return width_; }
    int height() const { return height_; }

    static bool red(unsigned long pixel) {
        const unsigned long r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        // The receiver's dot has a paler, hot middle: bright and clearly reddish counts.
        return r >= 180 && r >= g + 50 && r >= b + 50;
    }
    // Whether the 3 × 3 pixels around (x, y) are all red.
    bool redAt(int x, int y) {
        XImage* image = XGetImage(display_, root_, x - 1, y - 1, 3, 3, AllPlanes, ZPixmap);
        if (!image) return false;
        bool all = true;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) all = all && red(XGetPixel(image, i, j));
        XDestroyImage(image);
        return all;
    }
    // The middle of the red pixels in a band of rows, if any.
    std::optional<std::pair<int, int>> findRed(int top, int bottom) {
        XImage* image =
            XGetImage(display_, root_, 0, top, unsigned(width_), unsigned(bottom - top), AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        long sx = 0, sy = 0, n = 0;
        for (int y = 0; y < bottom - top; ++y)
            for (int x = 0; x < width_; ++x)
                if (red(XGetPixel(image, x, y))) sx += x, sy += y + top, ++n;
        XDestroyImage(image);
        if (n == 0) return std::nullopt;
        return std::pair{int(sx / n), int(sy / n)};
    }

private:
    Display* display_;
    Window root_;
    int width_, height_;
};

struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    explicit Udp(int port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Udp() { close(fd); }
    // The time just before the datagram went to the kernel.
    double send(const void* data, std::size_t size) {
        const double at = now();
        sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return at;
    }
    std::optional<WifiDatagram> receive() {
        std::uint8_t buffer[1500];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return WifiDatagram::decode(ByteView(buffer, std::size_t(n)));
    }
};

struct Stats {
    std::vector<double> ms;  // seen steps
    int misses = 0;
    double cpuSeconds = 0;
    double at(double q) const {
        if (ms.empty()) return NAN;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
    }
};

// The program's path, found along $PATH; empty when it is not there.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

std::string loadText() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string orvo, reference;
    int steps = 400;
    std::vector<double> rates{15, 60};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&] {
            if (++i >= argc) fail(arg + " needs a value");
            return std::string(argv[i]);
        };
        if (arg == "--orvo") {
            orvo = value();
        } else if (arg == "--reference") {
            reference = value();
        } else if (arg == "--steps") {
            steps = std::stoi(value());
        } else if (arg == "--rate") {
            static bool given = false;
            if (!given) rates.clear(), given = true;
            rates.push_back(std::stod(value()));
        } else {
            fail("usage: motion-to-photon --orvo PATH --reference PATH [--steps N] [--rate R]...");
        }
    }
    if (orvo.empty() || reference.empty()) fail("--orvo and --reference are needed");
    constexpr int warmUp = 20;

    RootPixels screen;
    const int W = screen.width(), H = screen.height();

    // The receiver, with a home of its own and the bench's controller approved.
    char homeTemplate[] = "/tmp/orvo-m2p.XXXXXX";
    if (!mkdtemp(homeTemplate)) fail("mkdtemp");
    const fs::path home = homeTemplate;
    fs::create_directories(home / "config" / "orvo");
    const ControllerIdentity identity(0x6d32702062656e63ULL, "Bench");
    std::ofstream(home / "config" / "orvo" / "defaults.json")
        << "{\"connection.approvedDevices\": {\"" << identity.idText() << "\": \"Bench\"}, "
        << "\"connection.wifiEnabled\": true, \"pointer.smoothing\": 1, \"onboarding.completed\": true}";
    const fs::path log = home / "state" / "orvo" / "Orvo.log";
    Child tray, receiver, ref;
    if (const std::string trayer = findProgram("trayer"); !trayer.empty()) {
        tray.pid = spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                          "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                         {}, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
        std::printf("no trayer: the receiver opens its settings window, which costs it time\n");
    }
    receiver.pid =
        spawn({orvo, "--wifi-only"},
              {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
               "XDG_STATE_HOME=" + (home / "state").string(), "XDG_DATA_HOME=" + (home / "data").string(),
               "XDG_CACHE_HOME=" + (home / "cache").string()},
              nullptr);
    int port = 0;
    for (double until = now() + 20; port == 0 && now() < until;) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string marker = "(포트 ";
        if (auto at = text.find(marker); at != std::string::npos)
            port = std::atoi(text.c_str() + at + marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) fail("the receiver did not log its port");

    int refOut = -1;
    ref.pid = spawn({reference}, {}, &refOut);
    char line[32] = {};
    if (read(refOut, line, sizeof line - 1) <= 0) fail("the reference did not start");
    close(refOut);
    const int refPort = std::atoi(line);

    Udp toOrvo(port), toRef(refPort);
    const Bytes hello = WifiDatagram::hello(identity.id, identity.name);
    std::uint8_t sequence = 0;
    auto input = [&](const Bytes& packet) { return toOrvo.send(packet.data(), packet.size()); };
    auto drain = [&] {
        bool approved = false;
        while (auto d = toOrvo.receive())
            if (auto* v = std::get_if<WifiDatagram::Verdict>(&d->value))
                approved = approved || v->verdict == LinkVerdict::approved;
        return approved;
    };
    bool approved = false;
    for (double until = now() + 10; !approved && now() < until;) {
        toOrvo.send(hello.data(), hello.size());
        for (double wait = now() + 0.2; !approved && now() < wait;) {
            approved = drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!approved) fail("the receiver did not approve the bench's controller");

    // Where the two places land: the press puts the dot in the middle, a turn of `yaw` moves it
    // sideways. Found on screen, so the mapping need not be known here.
    const double yaw = 12;
    auto press = [&] {
        Bytes down = WifiDatagram::input(identity.id, PacketEncoder::pointerDown(sequence++, 0, 0));
        input(down);
    };
    auto move = [&](double y) {
        return input(WifiDatagram::input(identity.id, PacketEncoder::pointerMove(sequence++, y, 0)));
    };
    press();
    std::pair<int, int> place[2];
    for (int side = 0; side < 2; ++side) {
        std::optional<std::pair<int, int>> found;
        for (int tries = 0; tries < 20 && !found; ++tries) {
            move(side ? yaw : -yaw);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            found = screen.findRed(H / 4, 3 * H / 4);
        }
        if (!found) fail("the receiver's dot did not show");
        place[side] = *found;
    }
    if (std::abs(place[0].first - place[1].first) < W / 4) fail("the two places are too close");
    // The reference's dot: the same columns, lower down, clear of the receiver's glow.
    const int refRow = std::min(H - 20, place[0].second + H / 4);
    std::printf("places: (%d, %d) and (%d, %d); reference row %d; screen %dx%d\n", place[0].first,
                place[0].second, place[1].first, place[1].second, refRow, W, H);

    struct Result {
        double rate;
        Stats orvo, ref;
        std::string loadBefore, loadAfter;
    };
    std::vector<Result> results;
    for (double rate : rates) {
        Result result{rate, {}, {}, loadText(), {}};
        const double period = 1 / rate;
        // Both targets start at place 0.
        move(-yaw);
        std::int32_t at0[2] = {place[0].first, refRow};
        toRef.send(at0, sizeof at0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double cpuOrvo0 = receiver.cpu(), cpuRef0 = ref.cpu();
        const double start = now() + 0.05;
        for (int k = 0; k < warmUp + steps; ++k) {
            const int side = (k + 1) % 2;
            const auto [x, y] = place[side];
            for (int target = 0; target < 2; ++target) {
                const double slot = start + k * period + target * period / 2;
                sleepUntil(slot);
                double sent;
                int px = x, py = y;
                if (target == 0) {
                    sent = move(side ? yaw : -yaw);
                } else {
                    std::int32_t to[2] = {x, refRow};
                    py = refRow;
                    sent = toRef.send(to, sizeof to);
                }
                const double deadline = slot + period / 2 - 0.0005;
                bool seen = false;
                double shown = 0;
                while (now() < deadline) {
                    if (screen.redAt(px, py)) {
                        shown = now();
                        seen = true;
                        break;
                    }
                }
                if (target == 0) drain();
                if (k < warmUp) continue;
                Stats& stats = target == 0 ? result.orvo : result.ref;
                if (seen) {
                    stats.ms.push_back((shown - sent) * 1000);
                } else {
                    ++stats.misses;
                    if (target == 0) press();  // in case the session ended: the middle again
                }
            }
        }
        const double seconds = now() - start;
        result.orvo.cpuSeconds = receiver.cpu() - cpuOrvo0;
        result.ref.cpuSeconds = ref.cpu() - cpuRef0;
        result.loadAfter = loadText();
        const double cpuSpan = seconds;
        std::printf("\n%.0f moves/s, %d steps each (load %s -> %s)\n", rate, steps, result.loadBefore.c_str(),
                    result.loadAfter.c_str());
        std::printf("  %-9s %8s %8s %8s %8s %7s %7s\n", "target", "median", "p90", "p99", "max", "misses",
                    "CPU");
        for (int target = 0; target < 2; ++target) {
            const Stats& s = target == 0 ? result.orvo : result.ref;
            std::printf("  %-9s %6.3fms %6.3fms %6.3fms %6.3fms %7d %6.1f%%\n",
                        target == 0 ? "orvo" : "reference", s.at(0.5), s.at(0.9), s.at(0.99), s.at(1.0),
                        s.misses, 100 * s.cpuSeconds / cpuSpan);
        }
        std::printf("  %-9s %7.2fx %7.2fx %7.2fx %7.2fx\n", "ratio", result.orvo.at(0.5) / result.ref.at(0.5),
                    result.orvo.at(0.9) / result.ref.at(0.9), result.orvo.at(0.99) / result.ref.at(0.99),
                    result.orvo.at(1.0) / result.ref.at(1.0));
        std::fflush(stdout);
        results.push_back(std::move(result));
    }

    receiver.stop();
    ref.stop();
    tray.stop();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
