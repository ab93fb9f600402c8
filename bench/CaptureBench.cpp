// Cost of the magnifier's screen capture per frame, on private Xvfb servers of 1920×1080 and
// 3840×2160 that the bench starts itself: composing the windows below the overlay (Composite +
// RENDER) and reading them back (MIT-SHM) into a frame, for the lens's region (300×300 pixels) and
// for the whole screen. The reference is a plain XShm grab of the same region of the root window
// in the same run, which is cheaper but would show the overlay itself. A last set measures one
// magnifier move when every move brings a new frame (the live feed at its worst), painted as the
// overlay window paints it.
//
// A frame of the stream costs what the changed part costs: a still screen costs nothing, a
// lens-sized change the lens-region figure, a changing whole screen the whole-screen figure.
//
// BM_MagnifierCpu runs the magnifier as the receiver does (the screen feed's stream on the 4K
// server, each frame posted to the loop and painted in the lens while the pointer circles, 600
// points a second), with the capture reading only the lens's surroundings (region:1) beside the
// whole screen as before (region:0), for a few seconds while another process repaints part of the
// screen every 1/60 s: nothing, a lens-sized square under the lens, or the whole screen, as a
// full-screen video does. It reports the CPU our process spent as a share of one core (`cpu_pct`),
// the frames that reached the lens (`fps`) and the X server's CPU share (`server_pct`: its
// composing and copying for us, plus the painter's filling).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CompositingSurface.h"
#include "OrvoReceiver/LaserOverlay.h"
#include "OrvoReceiver/ScreenFeed.h"
#include "platform/linux/x11/X11ScreenCapture.h"
#include "platform/render/OverlayCompositor.h"

using namespace orvo;
using namespace orvo::desktop;

namespace {

// A private Xvfb, stopped when this goes.
class PrivateServer {
public:
    PrivateServer(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            const std::string fd = std::to_string(fds[1]);
            std::freopen("/dev/null", "w", stderr);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "+extension", "COMPOSITE", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (got > 0) name_ = ":" + std::string(buffer, std::size_t(got) - (buffer[got - 1] == '\n' ? 1 : 0));
    }
    ~PrivateServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A desktop to capture: a patterned window over the whole screen, a few windows on it, and a
// full-screen window on top standing for the overlay.
struct Desktop {
    xcb_connection_t* c = nullptr;
    xcb_window_t background = 0;
    xcb_window_t overlay = 0;
    int width = 0, height = 0;

    explicit Desktop(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        width = screen->width_in_pixels;
        height = screen->height_in_pixels;
        auto window = [&](int x, int y, int w, int h, std::uint32_t pixel) {
            const xcb_window_t id = xcb_generate_id(c);
            const std::uint32_t values[] = {pixel, 1};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, std::int16_t(x), std::int16_t(y),
                              std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(c, id);
            return id;
        };
        background = window(0, 0, width, height, 0x3060C0);
        for (int i = 0; i < 6; ++i)
            window(100 + 200 * i, 80 + 90 * i, 800, 600, 0x202020u * std::uint32_t(i + 1));
        overlay = window(0, 0, width, height, 0x00FF00);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    ~Desktop() { xcb_disconnect(c); }
};

struct Setup {
    std::unique_ptr<PrivateServer> server;
    std::unique_ptr<Desktop> desktop;
};

std::map<int, Setup>& setups() {
    static std::map<int, Setup> all;
    return all;
}

Setup* setupFor(int height) {
    auto& all = setups();
    auto it = all.find(height);
    if (it == all.end()) {
        Setup s;
        s.server = std::make_unique<PrivateServer>(height == 1080 ? 1920 : 3840, height);
        if (!s.server->name().empty()) s.desktop = std::make_unique<Desktop>(s.server->name());
        it = all.emplace(height, std::move(s)).first;
    }
    return it->second.desktop ? &it->second : nullptr;
}

// The region of a case: the lens's (300×300 pixels round the middle) or the whole screen.
PixelRect regionOf(const Desktop& d, bool whole) {
    if (whole) return {0, 0, d.width, d.height};
    return {d.width / 2 - 150, d.height / 2 - 150, 300, 300};
}

void BM_ComposeWithoutOverlay(benchmark::State& state) {
    Setup* setup = setupFor(int(state.range(0)));
    if (!setup) return state.SkipWithError("no Xvfb");
    const Desktop& d = *setup->desktop;
    const PixelRect screen{0, 0, d.width, d.height};
    X11ScreenComposer composer(setup->server->name(), screen, {d.overlay});
    if (composer.error()) return state.SkipWithError(composer.error()->localizedDescription.c_str());
    Image frame = Image::blank(d.width, d.height);
    const PixelRect part = regionOf(d, state.range(1) != 0);
    for (auto _ : state) {
        composer.compose(part, frame);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.counters["pixels"] = double(part.width) * part.height;
}

// Reference: the root window's pixels of the same region through XShm, overlay included.
void BM_PlainShmGrab(benchmark::State& state) {
    Setup* setup = setupFor(int(state.range(0)));
    if (!setup) return state.SkipWithError("no Xvfb");
    const Desktop& d = *setup->desktop;
    const PixelRect part = regionOf(d, state.range(1) != 0);
    xcb_connection_t* c = xcb_connect(setup->server->name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const int id =
        shmget(IPC_PRIVATE, std::size_t(part.width) * std::size_t(part.height) * 4, IPC_CREAT | 0600);
    void* memory = shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, std::uint32_t(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    for (auto _ : state) {
        std::free(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root, std::int16_t(part.x), std::int16_t(part.y), std::uint16_t(part.width),
                              std::uint16_t(part.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
            nullptr));
        benchmark::DoNotOptimize(memory);
    }
    state.counters["pixels"] = double(part.width) * part.height;
    shmdt(memory);
    xcb_disconnect(c);
}

using bench::CompositingSurface;

// One magnifier move that comes with a new screen frame: setLensContents plus show(at:), each
// painted into the window's buffer.
void BM_MagnifierMoveWithNewFrame(benchmark::State& state) {
    const int width = state.range(0) == 1080 ? 1920 : 3840, height = int(state.range(0));
    CompositingSurface surface(width, height);
    LaserView view(surface, {0, 0, double(width), double(height)});
    view.setStyle({.mode = PointerMode::magnify});
    std::vector<std::shared_ptr<const Image>> frames;
    for (int i = 0; i < 3; ++i) {
        auto frame = std::make_shared<Image>(Image::blank(width, height));
        for (std::size_t p = 0; p < frame->pixels.size(); ++p)
            frame->pixels[p] = (p % 4 == 3) ? 255 : std::uint8_t(p * 37 % 251 + std::size_t(i));
        frames.push_back(frame);
    }
    std::size_t step = 0;
    for (auto _ : state) {
        view.setLensContents(frames[step % frames.size()]);
        const double angle = double(step % 157) * 0.04;
        view.show({width / 2.0 + 200 * std::cos(angle), height / 2.0 + 200 * std::sin(angle)});
        ++step;
    }
}

// Another process that fills `area` of a window with a new colour every 1/60 s until it is stopped.
class Painter {
public:
    Painter(const std::string& display, std::uint32_t window, PixelRect area) {
        pid_ = fork();
        if (pid_ != 0) return;
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        const xcb_rectangle_t r{std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(area.width),
                                std::uint16_t(area.height)};
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t frame = 0;; ++frame) {
            const std::uint32_t colour = 0x102030u + (frame * 0x050709u & 0x7F7F7Fu);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            xcb_poly_fill_rectangle(c, window, gc, 1, &r);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    }
    ~Painter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

private:
    pid_t pid_ = -1;
};

// The receiver's run loop, on the bench's thread: posted work runs in `runFor`, between the
// pointer's moves.
class QueueLoop : public RunLoop {
public:
    void post(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(fn));
        }
        wake_.notify_one();
    }
    Timer after(double, std::function<void()>) override { return {}; }
    Timer every(double, std::function<void()>) override { return {}; }

    // Runs posted work until `end`, calling `tick` every 1/60 s.
    template <typename Tick>
    void runFor(std::chrono::steady_clock::time_point end, Tick tick) {
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::function<void()>> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, std::min(next, end), [&] { return !posted_.empty(); });
                work.swap(posted_);
            }
            for (auto& fn : work) fn();
            if (std::chrono::steady_clock::now() >= next) {
                tick();
                next += std::chrono::microseconds(16667);
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> posted_;
};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds another process has used so far (user and system).
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

enum Change : std::int64_t { still = 0, lensSized = 1, wholeScreen = 2 };

// The magnifier as the receiver runs it, on the 4K screen for 3 s: the screen feed's stream, its
// frames posted to the loop and shown in the lens, painted as the overlay paints it, while the
// pointer circles the middle at 60 moves a second and the screen changes as the case says.
void BM_MagnifierCpu(benchmark::State& state) {
    Setup* setup = setupFor(2160);
    if (!setup) return state.SkipWithError("no Xvfb");
    const Desktop& d = *setup->desktop;
    const auto change = Change(state.range(0));
    std::unique_ptr<Painter> painter;
    if (change != still) {
        painter = std::make_unique<Painter>(
            setup->server->name(), d.background,
            change == wholeScreen ? PixelRect{0, 0, d.width, d.height} : regionOf(d, /*whole=*/false));
    }
    QueueLoop loop;
    X11ScreenCapture capture(
        loop, setup->server->name(),
        [&](std::uint32_t) {
            return std::optional(PixelRect{0, 0, d.width, d.height});
        },
        [] { return std::vector<std::uint32_t>{1}; });
    CompositingSurface surface(d.width, d.height);
    LaserView view(surface, {0, 0, double(d.width), double(d.height)});
    view.setStyle({.mode = PointerMode::magnify});
    ScreenFeed feed(capture, loop);
    int frames = 0;
    std::string problem;
    feed.onFrame = [&](std::shared_ptr<const Image> frame, const Rect& part) {
        view.setLensContents(std::move(frame), part);
        ++frames;
    };
    feed.onProblem = [&](const std::string& text) { problem = text; };
    // Following the lens, the stream reads only the lens's surroundings; without, the whole
    // screen, as every capture did before regions.
    if (state.range(1) != 0) view.onLensPlaced = [&](const Rect& source) { feed.follow(source); };
    std::size_t step = 0;
    auto move = [&] {
        const double angle = double(step++) * 0.05;
        view.show({d.width / 2.0 + 200 * std::cos(angle), d.height / 2.0 + 200 * std::sin(angle)});
    };
    move();
    feed.start(1, {double(d.width), double(d.height)}, 1, d.overlay);
    // The first frame composes everything once; the measurement starts a little after it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames == 0 && problem.empty() && std::chrono::steady_clock::now() < limit)
        loop.runFor(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), move);
    if (!problem.empty() || frames == 0)
        return state.SkipWithError(problem.empty() ? "no frame" : problem.c_str());
    loop.runFor(std::chrono::steady_clock::now() + std::chrono::milliseconds(300), move);

    double cpu = 0, server = 0, wall = 0;
    int delivered = 0;
    for (auto _ : state) {
        const int framesBefore = frames;
        const double cpuBefore = processCpuSeconds(), serverBefore = cpuSecondsOf(setup->server->pid());
        const auto wallBefore = std::chrono::steady_clock::now();
        loop.runFor(wallBefore + std::chrono::seconds(3), move);
        cpu += processCpuSeconds() - cpuBefore;
        server += cpuSecondsOf(setup->server->pid()) - serverBefore;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        delivered += frames - framesBefore;
    }
    feed.stop();
    state.counters["cpu_pct"] = 100 * cpu / wall;
    state.counters["fps"] = delivered / wall;
    state.counters["server_pct"] = 100 * server / wall;
}

void cases(benchmark::internal::Benchmark* b) {
    for (std::int64_t height : {1080, 2160}) {
        b->Args({height, 0});
        b->Args({height, 1});
    }
    b->ArgNames({"h", "whole"});
}

BENCHMARK(BM_ComposeWithoutOverlay)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainShmGrab)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MagnifierCpu)
    ->ArgNames({"change", "region"})
    ->ArgsProduct({{still, lensSized, wholeScreen}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MagnifierMoveWithNewFrame)->Arg(1080)->Arg(2160)->ArgName("h")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setups().clear();
    return 0;
}
