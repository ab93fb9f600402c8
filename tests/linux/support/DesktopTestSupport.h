#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Screens.h"

class QApplication;
class QCoreApplication;
class QProcess;
struct _XDisplay;

namespace orvo::test {

// The process's Qt application, made on first use. A test executable uses one kind only.
QCoreApplication& coreApp();
// With the xcb platform on $DISPLAY; set QT_SCALE_FACTOR or DISPLAY before the first call to
// change its scale or display.
QApplication& guiApp();

// Runs the Qt event loop (when there is an application) until `condition` holds or `seconds`
// have passed; true when it held. The default bound only limits how long a failing test hangs: it
// is generous because a loaded CI machine also runs a simulated daemon and other tests.
bool waitUntil(const std::function<bool()>& condition, double seconds = 20);
// Runs the Qt event loop for a while, letting the X server and compositor catch up.
void pumpEvents(double seconds);

// Input a test window received, in arrival order.
struct ReceivedInput {
    enum class Type { keyPress, keyRelease, buttonPress, buttonRelease } type = Type::keyPress;
    unsigned long keysym = 0;  // with the modifiers in force (Shift makes 'B')
    unsigned button = 0;
    int rootX = 0, rootY = 0;  // pixels
    bool operator==(const ReceivedInput&) const = default;
};

// A window as it shows on the screen.
struct ShownWindow {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
    bool topLevel = false;                    // a child of the root window, not embedded in another's
    bool overrideRedirect = false;            // placed by its program, as popups are
    bool operator==(const ShownWindow&) const = default;
};

// A client of the X display of its own, as another program on the desktop would be: it maps
// windows, receives their input and reads the screen.
class XClient {
public:
    // `display` empty: $DISPLAY.
    explicit XClient(const std::string& display = "");
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    int screenWidth() const;
    int screenHeight() const;

    // A plain window filled with 0xRRGGBB, mapped and shown when this returns; with `input`, it
    // receives keys and buttons.
    unsigned long openWindow(int x, int y, int width, int height, std::uint32_t rgb, bool input = false);
    // A window showing a checkerboard of `cell`-pixel squares whose colours cycle through
    // `colours` (0xRRGGBB) along each row, shifted by one colour per row; the server paints it
    // itself, so it shows at once and after every exposure.
    unsigned long openCheckerboard(int x, int y, int width, int height, int cell,
                                   const std::vector<std::uint32_t>& colours);
    // The colour openCheckerboard puts at (x, y) of the window.
    static std::uint32_t checkerboardColour(int x, int y, int cell,
                                            const std::vector<std::uint32_t>& colours);
    void closeWindow(unsigned long window);
    void focus(unsigned long window);

    // Input that arrived within `seconds`, stopping early once `count` events are in.
    std::vector<ReceivedInput> readInput(std::size_t count, double seconds);

    // The screen as shown, 0xRRGGBB per pixel (the root window, which the compositor paints); 0 off
    // the screen.
    std::uint32_t pixel(int x, int y);
    // The middle of the pixels on the screen that satisfy `predicate` (their mean position), or
    // nothing when none does.
    std::optional<std::pair<int, int>> centreOf(bool (*predicate)(std::uint32_t));
    // Writes the screen to a PNG file (a test artifact); false when it cannot.
    bool saveScreen(const std::string& path);
    // Whether a compositing manager owns the screen's selection.
    bool compositorRunning();
    // Whether a system tray owns the screen's selection.
    bool trayRunning();
    // The viewable windows another process made (by their _NET_WM_PID), wherever they are in the
    // window tree: top level or embedded, as a tray icon is.
    std::vector<ShownWindow> windowsOf(long pid);

private:
    _XDisplay* display_ = nullptr;
};

// Environment variables set for one test and put back as they were when this goes.
class EnvironmentGuard {
public:
    EnvironmentGuard() = default;
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    // `value` null: unset.
    void set(const std::string& name, const char* value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A test with a fresh temporary folder, `root`, removed afterwards, and environment variables that
// `set` changes for the test only.
class TemporaryFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void set(const std::string& name, const char* value) { environment_->set(name, value); }

    std::filesystem::path root;

private:
    std::optional<EnvironmentGuard> environment_{std::in_place};
};

// A test that draws over a plain blue "desktop" window covering the screen and reads the screen
// back; a failed test leaves the screen as "<test name>-failed.png" among the artifacts.
class DesktopScreenTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t desktopBlue = 0x3060C0;

    // `display` empty: $DISPLAY.
    explicit DesktopScreenTest(const std::string& display = "") : client(display) {}
    // Opens the desktop window, and describes the application's primary screen in `screen`.
    void openDesktop(const std::string& screenName);
    void TearDown() override;

    // Whether the pixel comes to satisfy `predicate` within a few seconds.
    bool pixelIs(int x, int y, bool (*predicate)(std::uint32_t));
    static bool isDesktop(std::uint32_t rgb) { return rgb == desktopBlue; }

    XClient client;
    unsigned long desktop = 0;
    ScreenRecord screen;
};

// A system tray on a display (trayer at the top right), as a desktop panel would give one; stopped,
// and its selection gone, when this goes.
class TrayProcess {
public:
    // `display` empty: $DISPLAY.
    explicit TrayProcess(const std::string& display = "");
    ~TrayProcess();
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    // Whether it started and took the tray's selection.
    bool running();

private:
    std::string display_;
    std::unique_ptr<QProcess> process_;
};

// Colour checks on 0xRRGGBB pixels.
inline int redOf(std::uint32_t rgb) {
    return int((rgb >> 16) & 0xFF);
}
inline int greenOf(std::uint32_t rgb) {
    return int((rgb >> 8) & 0xFF);
}
inline int blueOf(std::uint32_t rgb) {
    return int(rgb & 0xFF);
}
inline bool isRed(std::uint32_t rgb) {
    return redOf(rgb) > 180 && greenOf(rgb) < 110 && blueOf(rgb) < 110;
}
inline bool isBlack(std::uint32_t rgb) {
    return redOf(rgb) < 24 && greenOf(rgb) < 24 && blueOf(rgb) < 24;
}

}  // namespace orvo::test
