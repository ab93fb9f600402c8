// The installed program as a user starts it: a child process on the test displays, with a home
// folder of its own.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "OrvoReceiver/LaunchOptions.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/NotificationServer.h"
#include "support/Artifacts.h"
// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#ifndef ORVO_PROGRAM
#error "ORVO_PROGRAM must name the orvo executable"
#endif

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t desktopBlue = 0x3060C0;
constexpr std::string_view compositorMissing = "합성 관리자가 없어";

// The screen of a display as one picture, taken in a single request.
QImage grabScreen(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {};
    const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    XImage* image =
        XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    QImage out;
    if (image) {
        out = QImage(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < width; ++x) row[x] = 0xFF000000u | QRgb(XGetPixel(image, x, y) & 0xFFFFFF);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return out;
}

std::uint32_t rgbAt(const QImage& image, int x, int y) {
    return image.pixel(x, y) & 0xFFFFFF;
}

// Where the red of the dot is: the centre of its red pixels, and how many there are.
struct RedSpot {
    double x = 0, y = 0;
    int count = 0;
};
RedSpot findRed(const QImage& image) {
    RedSpot spot;
    double sx = 0, sy = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!isRed(rgbAt(image, x, y))) continue;
            sx += x;
            sy += y;
            ++spot.count;
        }
    }
    if (spot.count > 0) {
        spot.x = sx / spot.count;
        spot.y = sy / spot.count;
    }
    return spot;
}

// Whether another client may grab a key combination on the display's root window now (and lets
// go of it at once); false when someone else holds it.
bool combinationFree(const std::string& display, KeySym keysym, unsigned modifiers) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    static bool refused;
    refused = false;
    XSync(d, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
    });
    const KeyCode key = XKeysymToKeycode(d, keysym);
    XGrabKey(d, key, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(previous);
    XUngrabKey(d, key, modifiers, DefaultRootWindow(d));
    XCloseDisplay(d);
    return !refused;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program with its own home, config, state, data and cache folders.
class OrvoRun {
public:
    explicit OrvoRun(const std::string& display) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = folder_.path();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_STATE_HOME", home + "/state");
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CACHE_HOME", home + "/cache");
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        process_.setProcessEnvironment(env);
        process_.setProgram(ORVO_PROGRAM);
    }

    // Settings as the program finds them at start: the defaults file's JSON text.
    void writeSettings(const std::string& json) {
        const fs::path folder = home() / "config" / "orvo";
        fs::create_directories(folder);
        std::ofstream(folder / "defaults.json") << json;
    }

    void setVariable(const QString& name, const QString& value) {
        QProcessEnvironment env = process_.processEnvironment();
        env.insert(name, value);
        process_.setProcessEnvironment(env);
    }

    void start(const QStringList& arguments) {
        process_.setArguments(arguments);
        clock_.start();
        process_.start();
    }
    bool running() { return process_.state() != QProcess::NotRunning; }
    // Lets the program run for a while (less if it ends).
    void wait(double seconds) { process_.waitForFinished(int(seconds * 1000)); }
    double seconds() const { return double(clock_.elapsed()) / 1000; }
    // Waits for the end; false when it did not come within `limit` seconds (the process is then
    // killed).
    bool finish(double limit) {
        if (!running() || process_.waitForFinished(int(limit * 1000))) return true;
        process_.kill();
        process_.waitForFinished();
        return false;
    }
    void terminate() { process_.terminate(); }
    long pid() const { return long(process_.processId()); }
    fs::path home() const { return folder_.path().toStdString(); }
    int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
    std::string output() { return process_.readAllStandardOutput().toStdString(); }
    std::string errors() { return process_.readAllStandardError().toStdString(); }
    fs::path logFile() const {
        return fs::path(folder_.path().toStdString()) / "state" / "orvo" / "Orvo.log";
    }

private:
    QTemporaryDir folder_;
    QProcess process_;
    QElapsedTimer clock_;
};

// A session bus of the test's own, as a desktop session has one: the receivers of one test meet
// there and nowhere else.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) return;
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(2000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// Two screenshots of a demo: when the dot first shows, and a while later.
struct DemoShots {
    QImage first, later;
    std::string log;
};

// Runs "--demo 2" on a display showing a blue desktop; takes screenshots while the dot shows,
// saves them as artifacts ("<name>.png", "<name>-later.png") and checks how the program ended and
// what it logged.
// `shows` tells a screenshot that shows the pointer; `settings` is the defaults file to start with.
DemoShots runDemo(
    const std::string& display, const std::string& name,
    const std::function<bool(const QImage&)>& shows =
        [](const QImage& image) { return findRed(image).count > 0; },
    const std::string& settings = "") {
    DemoShots shots;
    XClient client(display);
    EXPECT_TRUE(client.connected()) << "no X display " << display
                                    << ": run the tests through scripts/with-display.sh";
    if (!client.connected()) return shots;
    unsigned long desktop = client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue);
    // Mapped is not yet shown: a compositing manager paints it a moment later.
    EXPECT_TRUE(waitUntil([&] { return client.pixel(5, 5) == desktopBlue; })) << "the desktop did not show";

    OrvoRun run(display);
    if (!settings.empty()) run.writeSettings(settings);
    run.start({"--demo", "2"});
    double firstAt = 0, laterAt = 0;
    while (run.running()) {
        run.wait(0.05);
        if (!shots.later.isNull() || (!shots.first.isNull() && run.seconds() < firstAt + 0.5)) continue;
        QImage image = grabScreen(display);
        if (!shows(image)) continue;
        (shots.first.isNull() ? firstAt : laterAt) = run.seconds();
        (shots.first.isNull() ? shots.first : shots.later) = image;
    }
    EXPECT_TRUE(run.finish(20)) << "the demo did not end";
    const double ended = run.seconds();
    EXPECT_EQ(run.exitCode(), 0) << run.errors();
    // Two seconds of demo, then half a second until it quits; starting adds to it.
    EXPECT_GE(ended, 2.5);
    EXPECT_LT(ended, 15.0);
    std::cout << "[   INFO   ] demo on " << display << ": dot seen at " << firstAt << " s and " << laterAt
              << " s, program ended after " << ended << " s\n";

    const std::string log = shots.log = readFile(run.logFile());
    const std::regex started(R"((^|\n)\d\d:\d\d:\d\d\.\d\d\d 가리키기 시작\n)");
    const std::regex stopped(R"(\n\d\d:\d\d:\d\d\.\d\d\d 가리키기 끝\n)");
    EXPECT_TRUE(std::regex_search(log, started)) << log;
    EXPECT_TRUE(std::regex_search(log, stopped)) << log;
    EXPECT_LT(log.find("가리키기 시작"), log.find("가리키기 끝"));

    EXPECT_FALSE(shots.first.isNull()) << "the pointer did not appear on the screen during the demo";
    EXPECT_FALSE(shots.later.isNull()) << "the pointer did not stay for the demo";
    for (auto [shot, suffix] : {std::pair{&shots.first, ""}, std::pair{&shots.later, "-later"}}) {
        if (shot->isNull()) continue;
        const fs::path file = artifactsFolder() / (name + suffix + ".png");
        EXPECT_TRUE(shot->save(QString::fromStdString(file.string()))) << file;
        std::cout << "[   INFO   ] screenshot: " << file.string() << "\n";
    }
    client.closeWindow(desktop);
    return shots;
}

// Round the middle: the demo swings ±12° of yaw and ±4° of pitch around the screen's centre.
void expectNearTheMiddle(const QImage& shot, const RedSpot& dot) {
    EXPECT_LT(std::abs(dot.x - shot.width() / 2.0), shot.width() * 0.35) << dot.x;
    EXPECT_LT(std::abs(dot.y - shot.height() / 2.0), shot.height() * 0.25) << dot.y;
    // A dot, not a smear: its red fits in a small circle.
    EXPECT_LT(dot.count, 3000);
}

// The desktop's own pixels away from the dot: every tenth pixel further than `clearance` from it.
void expectDesktopAwayFromDot(const QImage& shot, const RedSpot& dot, double clearance) {
    int checked = 0, desktop = 0, black = 0;
    for (int y = 0; y < shot.height(); y += 10) {
        for (int x = 0; x < shot.width(); x += 10) {
            if (std::hypot(x - dot.x, y - dot.y) < clearance) continue;
            ++checked;
            std::uint32_t rgb = rgbAt(shot, x, y);
            desktop += rgb == desktopBlue;
            black += isBlack(rgb);
        }
    }
    EXPECT_EQ(black, 0);
    EXPECT_EQ(desktop, checked) << "pixels away from the dot that are not the desktop's";
}

// Runs xdotool on the display: moves the pointer, clicks, types to whichever window has the
// keyboard.
bool xdotool(const std::string& display, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    process.setProcessEnvironment(env);
    process.start("xdotool", arguments);
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The share of pixels in a rectangle of two screenshots that differ.
double changedShare(const QImage& before, const QImage& after, const ShownWindow& area) {
    const QRect rect = QRect(area.x, area.y, area.width, area.height) & before.rect() & after.rect();
    if (rect.isEmpty()) return 0;
    int changed = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            changed += rgbAt(before, x, y) != rgbAt(after, x, y);
    return double(changed) / (rect.width() * rect.height());
}

TEST(OrvoProgramTest, HelpAndVersionPrintAndExitWithoutADisplay) {
    for (const char* option : {"--help", "--version"}) {
        OrvoRun run("");
        run.start({option});
        ASSERT_TRUE(run.finish(10)) << option;
        EXPECT_EQ(run.exitCode(), 0) << option << run.errors();
        const std::string out = run.output();
        if (std::string(option) == "--version") {
            EXPECT_TRUE(std::regex_match(out, std::regex(R"(orvo \d+\.\d+\.\d+\n)"))) << out;
        } else {
            for (const orvo::CommandLineOption& listed : orvo::commandLineOptions()) {
                EXPECT_NE(out.find("  " + std::string(listed.name) + " "), std::string::npos) << listed.name;
            }
        }
    }
}

TEST(OrvoProgramTest, WithoutADisplayItSaysSoAndFails) {
    OrvoRun run("");
    run.start({"--demo", "1"});
    ASSERT_TRUE(run.finish(10));
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.errors().find("DISPLAY"), std::string::npos);
}

TEST(OrvoProgramTest, TheReceiverKeepsRunningWithItsHotKeysAndSettingsUntilEnded) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "run the tests through scripts/with-display.sh";
    ASSERT_TRUE(combinationFree(display, XK_b, ControlMask | Mod1Mask));
    OrvoRun run(display);
    run.start({});
    // Launching stores the screen choice first and takes the keys in the same turn. Probing a key
    // takes it for a moment, so probing while the receiver grabs could make its grab fail: wait
    // for the launch to be over first.
    const fs::path defaults = run.home() / "config" / "orvo" / "defaults.json";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(defaults) || !run.running(); }, 15)) << run.errors();
    pumpEvents(0.5);
    // ⌃⌥B and ⌃⌥C belong to the receiver once it has launched.
    EXPECT_FALSE(combinationFree(display, XK_b, ControlMask | Mod1Mask));
    EXPECT_FALSE(combinationFree(display, XK_c, ControlMask | Mod1Mask));
    EXPECT_FALSE(combinationFree(display, XK_c, ControlMask | Mod1Mask | Mod2Mask)) << "with NumLock";
    EXPECT_TRUE(run.running()) << run.errors();

    run.terminate();
    EXPECT_TRUE(run.finish(10));
    EXPECT_TRUE(waitUntil([&] { return combinationFree(display, XK_b, ControlMask | Mod1Mask); }));
}

TEST(OrvoProgramTest, TheDemoShowsAGlowingDotMovingMidScreenOverTheDesktopThenLogsAndQuits) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "run the tests through scripts/with-display.sh";
    DemoShots shots = runDemo(display, "demo-dot");
    EXPECT_EQ(shots.log.find(compositorMissing), std::string::npos) << shots.log;
    if (shots.first.isNull() || shots.later.isNull()) return;

    const RedSpot dot = findRed(shots.first), later = findRed(shots.later);
    expectNearTheMiddle(shots.first, dot);
    expectNearTheMiddle(shots.later, later);
    EXPECT_GT(std::hypot(later.x - dot.x, later.y - dot.y), 5) << "the dot does not move";

    // The glow: just outside the red, blends of red and the desktop, neither of them and not dark.
    const QImage& shot = shots.first;
    int glow = 0;
    for (double angle = 0; angle < 6.28; angle += 0.2) {
        for (double radius = 8; radius < 40; radius += 2) {
            int x = int(dot.x + radius * std::cos(angle)), y = int(dot.y + radius * std::sin(angle));
            if (x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) continue;
            std::uint32_t rgb = rgbAt(shot, x, y);
            if (rgb != desktopBlue && !isRed(rgb) && redOf(rgb) > redOf(desktopBlue) + 20 && blueOf(rgb) > 40)
                ++glow;
        }
    }
    EXPECT_GT(glow, 20) << "no glow round the dot";
    expectDesktopAwayFromDot(shot, dot, 80);
    expectDesktopAwayFromDot(shots.later, later, 80);
}

TEST(OrvoProgramTest, WithoutACompositorTheDemoNeverBlacksOutTheScreen) {
    const char* display = std::getenv("ORVO_BARE_DISPLAY");
    ASSERT_TRUE(display && *display) << "run the tests through scripts/with-display.sh";
    DemoShots shots = runDemo(display, "demo-dot-no-compositor");
    // The log tells why the pointer shows without its glow.
    EXPECT_NE(shots.log.find(compositorMissing), std::string::npos) << shots.log;
    for (const QImage* shot : {&shots.first, &shots.later}) {
        if (shot->isNull()) continue;
        const RedSpot dot = findRed(*shot);
        expectNearTheMiddle(*shot, dot);
        expectDesktopAwayFromDot(*shot, dot, 40);
    }
}

// The spotlight dims the desktop except round the pointer; the magnifier shows the desktop without
// a word of failure in the log.
TEST(OrvoProgramTest, TheOtherPointerModesShowInTheDemoToo) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "run the tests through scripts/with-display.sh";
    auto dimmed = [](std::uint32_t rgb) {
        // The desktop's blue, darker: still blue rather than grey or black.
        return rgb != desktopBlue && !isBlack(rgb) && blueOf(rgb) < blueOf(desktopBlue) &&
               blueOf(rgb) > redOf(rgb) + 20;
    };
    DemoShots spotlight = runDemo(
        display, "demo-spotlight", [&](const QImage& image) { return dimmed(rgbAt(image, 5, 5)); },
        R"({"pointer.mode": 1})");
    if (!spotlight.first.isNull()) {
        const QImage& shot = spotlight.first;
        // The desktop shows undimmed in one round hole near the middle.
        double sx = 0, sy = 0;
        int clear = 0;
        for (int y = 0; y < shot.height(); y += 2) {
            for (int x = 0; x < shot.width(); x += 2) {
                if (rgbAt(shot, x, y) != desktopBlue) continue;
                sx += x;
                sy += y;
                ++clear;
            }
        }
        ASSERT_GT(clear, 100);
        expectNearTheMiddle(shot, RedSpot{sx / clear, sy / clear, 0});
        for (auto [x, y] : {std::pair{5, 5}, {shot.width() - 5, 5}, {5, shot.height() - 5}})
            EXPECT_TRUE(dimmed(rgbAt(shot, x, y))) << std::hex << rgbAt(shot, x, y);
    }

    DemoShots magnifier = runDemo(
        display, "demo-magnifier",
        [](const QImage& image) {
            // The lens shows the blue desktop, so look for its white ring.
            for (int y = 0; y < image.height(); y += 2)
                for (int x = 0; x < image.width(); ++x)
                    if (const auto rgb = rgbAt(image, x, y); redOf(rgb) > 200 && greenOf(rgb) > 200)
                        return true;
            return false;
        },
        R"({"pointer.mode": 2})");
    EXPECT_EQ(magnifier.log.find("돋보기 화면 받아오기 실패: "), std::string::npos) << magnifier.log;
}

// What a lens in a screenshot shows: its centre (the middle of the ring's white pixels) and how
// many sampled pixels inside it show the checkerboard magnified `zoom` times about that centre.
struct LensSample {
    double x = 0, y = 0;
    int ring = 0, checked = 0, matching = 0;
    double share() const { return checked ? double(matching) / checked : 0; }
};

LensSample sampleLens(const QImage& shot, int cell, const std::vector<std::uint32_t>& colours, double zoom,
                      double radius) {
    LensSample lens;
    double sx = 0, sy = 0;
    auto white = [](std::uint32_t rgb) {
        return redOf(rgb) > 200 && greenOf(rgb) > 200 && blueOf(rgb) > 200;
    };
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (!white(rgbAt(shot, x, y))) continue;
            sx += x;
            sy += y;
            ++lens.ring;
        }
    }
    if (lens.ring < 100) return lens;
    lens.x = sx / lens.ring;
    lens.y = sy / lens.ring;
    // Away from the ring and from cell edges, where smoothing blends neighbours.
    for (double dy = -radius + 20; dy <= radius - 20; dy += 5) {
        for (double dx = -radius + 20; dx <= radius - 20; dx += 5) {
            if (std::hypot(dx, dy) > radius - 20) continue;
            const double sourceX = lens.x + dx / zoom, sourceY = lens.y + dy / zoom;
            const double inCellX = std::fmod(sourceX, cell), inCellY = std::fmod(sourceY, cell);
            if (inCellX < 3 || inCellX > cell - 3 || inCellY < 3 || inCellY > cell - 3) continue;
            const int px = int(std::lround(lens.x + dx)), py = int(std::lround(lens.y + dy));
            if (!shot.rect().contains(px, py)) continue;
            ++lens.checked;
            const std::uint32_t expected =
                XClient::checkerboardColour(int(sourceX), int(sourceY), cell, colours);
            const std::uint32_t seen = rgbAt(shot, px, py);
            lens.matching += std::abs(redOf(seen) - redOf(expected)) < 24 &&
                             std::abs(greenOf(seen) - greenOf(expected)) < 24 &&
                             std::abs(blueOf(seen) - blueOf(expected)) < 24;
        }
    }
    return lens;
}

// Over a checkerboard desktop, the magnifier of the demo shows the checkerboard under it enlarged
// by the configured zoom, while it moves over where it just was: a lens that saw itself would
// show its own picture, enlarged again, instead.
TEST(OrvoProgramTest, TheMagnifierShowsTheDesktopUnderItMagnifiedAndNeverItself) {
    const std::vector<std::uint32_t> colours = {0xD02020, 0x20A040, 0x2040D0, 0xD0A020, 0x8020A0};
    constexpr int cell = 24;
    constexpr double zoom = 2.5, radius = 150;
    for (const char* variable : {"DISPLAY", "ORVO_BARE_DISPLAY"}) {
        const char* display = std::getenv(variable);
        ASSERT_TRUE(display && *display) << "run the tests through scripts/with-display.sh";
        SCOPED_TRACE(variable);
        XClient client(display);
        ASSERT_TRUE(client.connected());
        const unsigned long board =
            client.openCheckerboard(0, 0, client.screenWidth(), client.screenHeight(), cell, colours);
        ASSERT_TRUE(waitUntil([&] { return client.pixel(5, 5) == colours[0]; }));

        OrvoRun run(display);
        run.writeSettings(R"({"pointer.mode": 2, "pointer.magnifyZoom": 2.5, "pointer.magnifyRadius": 150})");
        run.start({"--demo", "3"});
        std::vector<std::pair<QImage, LensSample>> shots;
        while (run.running()) {
            run.wait(0.1);
            QImage shot = grabScreen(display);
            LensSample lens = sampleLens(shot, cell, colours, zoom, radius);
            if (lens.ring >= 100) shots.emplace_back(std::move(shot), lens);
        }
        EXPECT_TRUE(run.finish(20));
        EXPECT_EQ(run.exitCode(), 0) << run.errors();
        client.closeWindow(board);
        const std::string log = readFile(run.logFile());
        EXPECT_EQ(log.find("돋보기 화면 받아오기 실패"), std::string::npos) << log;

        ASSERT_FALSE(shots.empty()) << "the lens never showed";
        // Once the lens has a picture, every later shot shows the desktop at the right zoom.
        auto firstPicture =
            std::find_if(shots.begin(), shots.end(), [](const auto& s) { return s.second.share() > 0.9; });
        ASSERT_NE(firstPicture, shots.end())
            << "the lens never showed the desktop magnified; best share "
            << std::max_element(shots.begin(), shots.end(), [](const auto& a, const auto& b) {
                   return a.second.share() < b.second.share();
               })->second.share();
        int good = 0, later = 0;
        for (auto it = firstPicture; it != shots.end(); ++it) {
            ++later;
            good += it->second.share() > 0.9;
        }
        EXPECT_GE(good, later * 9 / 10) << good << " of " << later << " shots show the desktop at 2.5×";
        EXPECT_GT(firstPicture->second.checked, 300);
        const std::string name = std::string("magnifier-live") + (variable[0] == 'O' ? "-no-compositor" : "");
        for (auto [shot, suffix] :
             {std::pair{&firstPicture->first, ""}, std::pair{&shots.back().first, "-later"}}) {
            const fs::path file = artifactsFolder() / (name + suffix + ".png");
            EXPECT_TRUE(shot->save(QString::fromStdString(file.string()))) << file;
            std::cout << "[   INFO   ] screenshot: " << file.string() << "\n";
        }
        std::cout << "[   INFO   ] " << variable << ": " << later << " shots with a picture, " << good
                  << " at the right zoom\n";
    }
}

// As a user meets it on a desktop with a panel: the icon in the tray, its menu on a click, and the
// last entry of that menu ending the program.
// Ended by the session or by ^C in a terminal, mid-demo: a normal exit with status 0, as the quit
// entry gives, and the pointer leaves the screen.
TEST(OrvoProgramTest, TerminationInterruptAndHangUpSignalsQuitCleanly) {
    const char* displayName = std::getenv("DISPLAY");
    ASSERT_TRUE(displayName && *displayName) << "run the tests through scripts/with-display.sh";
    const std::string display = displayName;
    XClient client(display);
    ASSERT_TRUE(client.connected());
    unsigned long desktop = client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue);
    ASSERT_TRUE(waitUntil([&] { return client.pixel(5, 5) == desktopBlue; })) << "the desktop did not show";

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        OrvoRun run(display);
        run.writeSettings(R"({"onboarding.completed": true})");
        run.start({"--demo", "60"});
        EXPECT_TRUE(waitUntil([&] { return findRed(grabScreen(display)).count > 0 || !run.running(); }))
            << "the demo's pointer did not show";
        ASSERT_TRUE(run.running()) << run.errors();

        ::kill(pid_t(run.pid()), signal);
        EXPECT_TRUE(run.finish(10)) << "the program did not quit";
        EXPECT_EQ(run.exitCode(), 0) << "killed by the signal rather than quitting: " << run.errors();
        EXPECT_TRUE(waitUntil([&] { return findRed(grabScreen(display)).count == 0; }))
            << "the pointer stayed on the screen";
    }
    client.closeWindow(desktop);
}

// Started again from the launcher while it runs from autostart: one receiver, whose windows the
// later starts open.
TEST(OrvoProgramTest, ASecondStartHandsItsOptionsToTheRunningReceiverAndEnds) {
    const char* displayName = std::getenv("DISPLAY");
    ASSERT_TRUE(displayName && *displayName) << "run the tests through scripts/with-display.sh";
    const std::string display = displayName;
    XClient client(display);
    ASSERT_TRUE(client.connected());
    // With a tray the receiver opens no window by itself.
    TrayProcess tray(display);
    ASSERT_TRUE(tray.running()) << "trayer did not start";
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";

    OrvoRun receiver(display);
    receiver.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address());
    receiver.writeSettings(R"({"onboarding.completed": true})");
    receiver.start({});
    // Launching stores the screen choice; the receiver holds its name on the bus before that.
    const fs::path receiverDefaults = receiver.home() / "config" / "orvo" / "defaults.json";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(receiverDefaults) || !receiver.running(); }, 15))
        << receiver.errors();
    ASSERT_TRUE(receiver.running()) << receiver.errors();
    pumpEvents(0.5);
    const std::vector<ShownWindow> atLaunch = client.windowsOf(receiver.pid());
    // The receiver's windows that were not there at launch: the settings window and the guide.
    auto opened = [&] {
        int count = 0;
        for (const ShownWindow& window : client.windowsOf(receiver.pid()))
            count += window.topLevel && !window.overrideRedirect &&
                     std::find(atLaunch.begin(), atLaunch.end(), window) == atLaunch.end();
        return count;
    };
    ASSERT_EQ(opened(), 0);

    struct Step {
        QStringList arguments;
        int windows;  // the receiver's windows open afterwards
        std::string note;
    };
    const Step steps[] = {
        {{}, 1, ""},                // the settings window
        {{"--settings"}, 1, ""},    // the same one again
        {{"--onboarding"}, 2, ""},  // and the guide
        {{"--wifi-only"}, 2, "--wifi-only applies only when it starts"},
        // What the bus hands over changes no stored setting.
        {{"--buds"}, 2, "--buds applies only when it starts"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.arguments.join(' ').toStdString());
        OrvoRun second(display);
        second.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address());
        second.start(step.arguments);
        ASSERT_TRUE(second.finish(20)) << "the second start did not end";
        EXPECT_EQ(second.exitCode(), 0);
        const std::string errors = second.errors();
        if (step.note.empty()) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find(step.note), std::string::npos) << errors;
        }
        EXPECT_FALSE(fs::exists(second.home() / "config" / "orvo" / "defaults.json"))
            << "the second start launched a receiver of its own";
        EXPECT_TRUE(waitUntil([&] { return opened() == step.windows; })) << opened() << " windows";
        ASSERT_TRUE(receiver.running()) << receiver.errors();
    }

    // The demo is a process of its own, beside the receiver.
    {
        OrvoRun demo(display);
        demo.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address());
        demo.start({"--demo", "1"});
        ASSERT_TRUE(demo.finish(20));
        EXPECT_EQ(demo.exitCode(), 0) << demo.errors();
        EXPECT_GE(demo.seconds(), 1.0);
        EXPECT_NE(readFile(demo.logFile()).find("가리키기 시작"), std::string::npos);
    }
    // Without a session bus a start cannot find the receiver and runs as one of its own.
    {
        OrvoRun alone(display);
        alone.setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvo-test-bus");
        alone.writeSettings(R"({"onboarding.completed": true})");
        alone.start({});
        const fs::path defaults = alone.home() / "config" / "orvo" / "defaults.json";
        EXPECT_TRUE(waitUntil([&] { return fs::exists(defaults) || !alone.running(); }, 15));
        EXPECT_TRUE(alone.running()) << alone.errors();
        alone.terminate();
        EXPECT_TRUE(alone.finish(10));
    }

    receiver.terminate();
    EXPECT_TRUE(receiver.finish(10));
    EXPECT_EQ(receiver.exitCode(), 0) << receiver.errors();
}

// On a desktop without a tray a start at login opens no window over the user's work: one
// notification says where the settings are, and starting the program again opens them.
TEST(OrvoProgramTest, StartedAtLoginWithoutATrayItNotifiesInsteadOfOpeningTheSettings) {
    const char* displayName = std::getenv("DISPLAY");
    ASSERT_TRUE(displayName && *displayName) << "run the tests through scripts/with-display.sh";
    const std::string display = displayName;
    XClient client(display);
    ASSERT_TRUE(client.connected());
    ASSERT_FALSE(client.trayRunning()) << "a tray runs already";
    coreApp();  // the notification service answers from this test's event loop
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    NotificationServer notifications(bus.address());
    ASSERT_TRUE(notifications.running());

    auto receiverWindows = [&](long pid) {
        int count = 0;
        for (const ShownWindow& window : client.windowsOf(pid))
            count += window.topLevel && !window.overrideRedirect;
        return count;
    };
    OrvoRun receiver(display);
    receiver.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // No language: the Korean texts.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) receiver.setVariable(name, "");
    receiver.setVariable("LANG", "C");
    receiver.writeSettings(R"({"onboarding.completed": true})");
    receiver.start({"--autostarted"});
    ASSERT_TRUE(waitUntil([&] { return !notifications.notifications().empty() || !receiver.running(); }, 20))
        << receiver.errors();
    ASSERT_TRUE(receiver.running()) << receiver.errors();
    const NotificationServer::Notification& told = notifications.notifications().front();
    EXPECT_EQ(told.appName, "Orvo");
    EXPECT_EQ(told.summary.toStdString(), "Orvo가 실행 중입니다");
    EXPECT_NE(told.body.toStdString().find("앱 목록에서 Orvo를 다시 실행하세요"), std::string::npos)
        << told.body.toStdString();
    pumpEvents(2.5);
    EXPECT_EQ(notifications.notifications().size(), 1u) << "told more than once";
    EXPECT_EQ(receiverWindows(receiver.pid()), 0) << "a window opened over the user's work";

    // As the notification says: starting Orvo again opens the settings.
    OrvoRun again(display);
    again.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address());
    again.start({});
    ASSERT_TRUE(again.finish(20)) << "the second start did not end";
    EXPECT_EQ(again.exitCode(), 0) << again.errors();
    EXPECT_TRUE(waitUntil([&] { return receiverWindows(receiver.pid()) == 1; }))
        << receiverWindows(receiver.pid());

    receiver.terminate();
    EXPECT_TRUE(receiver.finish(10));
    EXPECT_EQ(receiver.exitCode(), 0) << receiver.errors();
}

TEST(OrvoProgramTest, TheTrayIconOpensTheMenuWhoseLastEntryQuitsTheProgram) {
    const char* displayName = std::getenv("DISPLAY");
    ASSERT_TRUE(displayName && *displayName) << "run the tests through scripts/with-display.sh";
    const std::string display = displayName;
    XClient client(display);
    ASSERT_TRUE(client.connected());
    ASSERT_FALSE(client.trayRunning()) << "a tray runs already";
    unsigned long desktop = client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue);
    ASSERT_TRUE(waitUntil([&] { return client.pixel(5, 5) == desktopBlue; })) << "the desktop did not show";
    TrayProcess tray(display);
    ASSERT_TRUE(tray.running()) << "trayer did not start";

    OrvoRun run(display);
    // Without this the first-run guide would open over everything.
    run.writeSettings(R"({"onboarding.completed": true})");
    run.start({});

    // The icon: a window of the program embedded in the tray, painted with the dot's light core.
    ShownWindow icon;
    auto iconShown = [&] {
        for (const ShownWindow& window : client.windowsOf(run.pid())) {
            if (window.topLevel || window.width < 8 || window.height < 8) continue;
            icon = window;
            const std::uint32_t centre = client.pixel(icon.x + icon.width / 2, icon.y + icon.height / 2);
            return redOf(centre) > 0xD0 && greenOf(centre) > 0xD0 && blueOf(centre) > 0xD0;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return iconShown() || !run.running(); }, 15) && run.running())
        << "no icon in the tray; the program " << (run.running() ? "runs" : "ended") << ": " << run.errors();
    EXPECT_LT(icon.y, 32) << "the tray is at the top";
    EXPECT_GT(icon.x, client.screenWidth() - 100) << "the tray is at the right";

    // A click on it opens the menu: a popup window of the program's own, drawn next to the click.
    const std::vector<ShownWindow> before = client.windowsOf(run.pid());
    const QImage unopened = grabScreen(display);
    const int clickX = icon.x + icon.width / 2, clickY = icon.y + icon.height / 2;
    ASSERT_TRUE(
        xdotool(display, {"mousemove", QString::number(clickX), QString::number(clickY), "click", "1"}));
    // The largest new one: a tool tip of the icon may come and go too.
    ShownWindow menu;
    auto menuShown = [&] {
        menu = {};
        for (const ShownWindow& window : client.windowsOf(run.pid())) {
            if (window.topLevel && window.overrideRedirect &&
                std::find(before.begin(), before.end(), window) == before.end() &&
                window.width * window.height > menu.width * menu.height)
                menu = window;
        }
        return menu.id != 0 && changedShare(unopened, grabScreen(display), menu) > 0.5;
    };
    ASSERT_TRUE(waitUntil(menuShown, 5)) << "the menu did not open";
    // It lies by the click (the screen's edge may move it left).
    EXPECT_LE(menu.x, clickX);
    EXPECT_GE(menu.x + menu.width, clickX);
    EXPECT_LT(std::abs(menu.y - clickY), 40) << menu.y;
    // Room for its dozen entries and their headers.
    EXPECT_GT(menu.height, 150);
    // Once it is drawn completely: an artifact beside the test program.
    QImage shown = grabScreen(display);
    waitUntil(
        [&] {
            QImage next = grabScreen(display);
            const bool settled = changedShare(shown, next, menu) == 0;
            shown = next;
            return settled;
        },
        2);
    const fs::path file = artifactsFolder() / "tray-menu-program.png";
    EXPECT_TRUE(shown.save(QString::fromStdString(file.string()))) << file;
    std::cout << "[   INFO   ] screenshot: " << file.string() << "\n";

    // The pointer rests on the menu's edge, where it opened, so no entry is active yet: Up goes
    // to the last one, "Orvo 종료".
    ASSERT_TRUE(xdotool(display, {"key", "--delay", "50", "Up", "Return"}));
    EXPECT_TRUE(run.finish(5)) << "the program did not quit (was the last entry chosen?)";
    EXPECT_EQ(run.exitCode(), 0) << run.errors();
    client.closeWindow(desktop);
}

}  // namespace
}  // namespace orvo::test
