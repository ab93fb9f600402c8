/*
 * Lets a test act as a second program on an X desktop: it opens windows, takes input, reads the
 * screen back and runs a tray. Waiting goes through waitUntil, which runs Qt events between
 * checks, so an application in the same thread keeps working while its test waits. XClient has a
 * connection of its own, and its methods that change windows or focus end with XSync, so the
 * server has handled the change before another client looks. A DesktopScreenTest calls openDesktop
 * before it compares pixels, and the Qt application must exist by then because the primary screen
 * is asked of Qt.
 */
#include "linux/support/DesktopTestSupport.h"

#include <poll.h>
#include <sys/prctl.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/Artifacts.h"
// Xlib last: its macros clash with Qt names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvo::test {

namespace {

// Qt keeps a reference to argc and uses argv for as long as the application lives, so they are
// globals and not locals of the functions below. The count leaves out the closing null.
int argc = 1;
char arg0[] = "orvo-test";
char* argv[] = {arg0, nullptr};

// The steady clock does not follow changes of the system time, so a deadline can neither jump nor
// stretch. Only differences between two calls mean anything.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QCoreApplication& coreApp() {
    // Made once and never deleted, so no Qt teardown runs among the destructors of other statics
    // at exit.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

QApplication& guiApp() {
    static QApplication* app = [] {
        // Qt picks its platform plugin while the application is constructed, so this has to come
        // first. It replaces any value already in the environment.
        qputenv("QT_QPA_PLATFORM", "xcb");
        return new QApplication(argc, argv);
    }();
    return *app;
}

bool waitUntil(const std::function<bool()>& condition, double limit) {
    // The deadline is checked after the condition, so the condition is tried at least once even
    // with a limit of zero.
    double end = seconds() + limit;
    for (;;) {
        // Events run before the check, so a condition that depends on a queued signal or a socket
        // sees it in the same round. Without an application this is plain polling.
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition()) return true;
        if (seconds() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpEvents(double limit) {
    // The condition never holds, so this lasts for the whole limit and the result says nothing.
    waitUntil([] { return false; }, limit);
}

XClient::XClient(const std::string& display) {
    // A null name makes Xlib read $DISPLAY. A failed connection leaves display_ null, so
    // connected() has to be checked before the methods that talk to the server.
    display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

XClient::~XClient() {
    if (display_) XCloseDisplay(display_);
}

int XClient::screenWidth() const {
    return DisplayWidth(display_, DefaultScreen(display_));
}

int XClient::screenHeight() const {
    return DisplayHeight(display_, DefaultScreen(display_));
}

unsigned long XClient::openWindow(int x, int y, int width, int height, std::uint32_t rgb, bool input) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;  // 24-bit TrueColor: the pixel value is the colour
    // Keeps a window manager from framing, moving or holding back the window, so it lies exactly
    // at the position asked for.
    attributes.override_redirect = True;
    // StructureNotifyMask is what brings MapNotify to this client. Without it the wait below would
    // run its full five seconds.
    attributes.event_mask = StructureNotifyMask | ExposureMask |
                            (input ? KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask : 0);
    Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                                  unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window);
    // False keeps the queued events. True would throw away the MapNotify awaited below.
    XSync(display_, False);
    XEvent event;
    double end = seconds() + 5;
    while (seconds() < end) {
        // Takes only this window's MapNotify and leaves other events queued. If none comes in
        // time, the id is returned all the same.
        if (XCheckTypedWindowEvent(display_, window, MapNotify, &event)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return window;
}

std::uint32_t XClient::checkerboardColour(int x, int y, int cell, const std::vector<std::uint32_t>& colours) {
    const std::size_t n = colours.size();
    // With cells of 10 pixels and three colours, (25, 10) is column 2, row 1, and (2 + 1) % 3 = 0
    // gives the first colour. Needs at least one colour, a cell above zero and coordinates that
    // are not negative.
    return colours[(std::size_t(x / cell) + std::size_t(y / cell)) % n];
}

unsigned long XClient::openCheckerboard(int x, int y, int width, int height, int cell,
                                        const std::vector<std::uint32_t>& colours) {
    const Window root = DefaultRootWindow(display_);
    // The depth has to match the window's, which is copied from the root, or the server refuses
    // the pixmap as a background.
    const Pixmap pattern = XCreatePixmap(display_, root, unsigned(width), unsigned(height),
                                         unsigned(DefaultDepth(display_, DefaultScreen(display_))));
    GC gc = XCreateGC(display_, pattern, 0, nullptr);
    // Squares may run past the right and bottom edges, where the server clips them: at width 25
    // and cell 10, the third column shows 5 pixels.
    for (int cy = 0; cy < height; cy += cell) {
        for (int cx = 0; cx < width; cx += cell) {
            XSetForeground(display_, gc, checkerboardColour(cx, cy, cell, colours));
            XFillRectangle(display_, pattern, gc, cx, cy, unsigned(cell), unsigned(cell));
        }
    }
    XFreeGC(display_, gc);
    const unsigned long window = openWindow(x, y, width, height, 0);
    // The server keeps the pixmap for as long as a window uses it as background, so our own
    // reference can be freed on the next line. Setting a background repaints nothing, which is why
    // the window is cleared afterwards.
    XSetWindowBackgroundPixmap(display_, window, pattern);
    XFreePixmap(display_, pattern);
    XClearWindow(display_, window);
    XSync(display_, False);
    return window;
}

void XClient::closeWindow(unsigned long window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

void XClient::focus(unsigned long window) {
    // The window must be viewable, or the server answers with an error. Windows from openWindow
    // bypass the window manager, so the focus is given to them directly.
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
}

std::vector<ReceivedInput> XClient::readInput(std::size_t count, double limit) {
    std::vector<ReceivedInput> received;
    double end = seconds() + limit;
    while (received.size() < count) {
        // Xlib may already hold events it read earlier, and the socket would not become readable
        // for those, so the queue is checked before polling.
        if (XPending(display_) == 0) {
            double left = end - seconds();
            if (left <= 0) break;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            // The extra millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would
            // return at once and spin.
            poll(&fd, 1, static_cast<int>(left * 1000) + 1);
            // The socket can wake without a whole event having arrived, so the time left is worked
            // out again.
            if (XPending(display_) == 0) continue;
        }
        XEvent event;
        XNextEvent(display_, &event);
        ReceivedInput input;
        switch (event.type) {
            case KeyPress:
            case KeyRelease: {
                input.type =
                    event.type == KeyPress ? ReceivedInput::Type::keyPress : ReceivedInput::Type::keyRelease;
                char text[8];
                KeySym keysym = 0;
                XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
                input.keysym = keysym;
                input.rootX = event.xkey.x_root;
                input.rootY = event.xkey.y_root;
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                input.type = event.type == ButtonPress ? ReceivedInput::Type::buttonPress
                                                       : ReceivedInput::Type::buttonRelease;
                input.button = event.xbutton.button;
                input.rootX = event.xbutton.x_root;
                input.rootY = event.xbutton.y_root;
                break;
            // MapNotify, Expose and the like are taken off the queue but do not count towards
            // `count`.
            default: continue;
        }
        received.push_back(input);
    }
    return received;
}

std::uint32_t XClient::pixel(int x, int y) {
    // Off the screen, the server answers with an error, which ends the test program: a window
    // being placed (a tray icon before the tray moves it) can be there for a moment.
    if (x < 0 || y < 0 || x >= screenWidth() || y >= screenHeight()) return 0;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    // The mask drops whatever lies above the 24 colour bits, so the value compares directly with
    // 0xRRGGBB.
    auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return value;
}

std::optional<std::pair<int, int>> XClient::centreOf(bool (*predicate)(std::uint32_t)) {
    int width = screenWidth(), height = screenHeight();
    // One picture of the whole screen serves all pixels, so they belong to the same moment and
    // need one request instead of one each.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    // An int would overflow: on a 3840 by 2160 screen the sum of x can reach about 15.9 billion.
    long long sumX = 0, sumY = 0, count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!predicate(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF))) continue;
            sumX += x;
            sumY += y;
            ++count;
        }
    }
    XDestroyImage(image);
    if (count == 0) return std::nullopt;
    // The division drops the fraction: matches at x 10 and 11 give 10. Two separate patches give a
    // point between them, which may not match itself.
    return std::pair{static_cast<int>(sumX / count), static_cast<int>(sumY / count)};
}

bool XClient::saveScreen(const std::string& path) {
    int width = screenWidth(), height = screenHeight();
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    QImage out(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = 0xFF000000u | static_cast<QRgb>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
    XDestroyImage(image);
    // Qt picks the image format from the file name, so the path has to end in .png to give a PNG.
    return out.save(QString::fromStdString(path));
}

bool XClient::compositorRunning() {
    // Each screen has its own selection: screen 0 gives _NET_WM_CM_S0. The owner is asked afresh
    // on each call, so this can be polled.
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
    Atom selection = XInternAtom(display_, name.c_str(), False);
    return XGetSelectionOwner(display_, selection) != None;
}

bool XClient::trayRunning() {
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    Atom selection = XInternAtom(display_, name.c_str(), False);
    return XGetSelectionOwner(display_, selection) != None;
}

std::vector<ShownWindow> XClient::windowsOf(long pid) {
    std::vector<ShownWindow> found;
    const Window root = DefaultRootWindow(display_);
    const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    // Windows may go while the tree is read: errors then only mean "not there".
    XSync(display_, False);
    // The handler applies to the whole process, so it is swapped only for this walk. The XSync
    // before it leaves errors of earlier requests to the old handler, and the one after the walk
    // collects late errors before the old handler returns.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::function<void(Window)> visit = [&](Window parent) {
        Window rootReturn = 0, parentReturn = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &rootReturn, &parentReturn, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            const Window window = children[i];
            XWindowAttributes attributes;
            // Skipping a window skips its subtree too, and nothing is lost: a window is viewable
            // only when all its ancestors are mapped.
            if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                   &items, &after, &data) == Success &&
                data) {
                // Xlib hands over 32-bit property items as longs, 8 bytes each on 64-bit Linux, so
                // the value is read as unsigned long and not as a 32-bit type.
                if (format == 32 && items == 1 && long(*reinterpret_cast<unsigned long*>(data)) == pid) {
                    ShownWindow shown;
                    shown.id = window;
                    Window child = 0;
                    // The attributes give a position relative to the parent. An icon at 4 inside a
                    // tray at 1800 is reported at 1804.
                    XTranslateCoordinates(display_, window, root, 0, 0, &shown.x, &shown.y, &child);
                    shown.width = attributes.width;
                    shown.height = attributes.height;
                    shown.topLevel = parent == root;
                    shown.overrideRedirect = attributes.override_redirect;
                    found.push_back(shown);
                }
                XFree(data);
            }
            // Runs for matching and other windows alike, since an icon can sit inside a window of
            // another process.
            visit(window);
        }
        if (children) XFree(children);
    };
    visit(root);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return found;
}

EnvironmentGuard::~EnvironmentGuard() {
    // An empty optional marks a variable that did not exist, which is unset again and not left as
    // an empty string.
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void EnvironmentGuard::set(const std::string& name, const char* value) {
    // Only the first change of a name saves the old value. A variable that was "a" and is set to
    // "b" and then "c" goes back to "a".
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

void TemporaryFolderTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so root is taken from the
    // string afterwards.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root = pattern;
}

void TemporaryFolderTest::TearDown() {
    // Destroying the guard restores the variables, so `set` cannot be used after this point.
    environment_.reset();
    std::error_code ignored;
    // With an error code the removal does not throw, so leftovers do not fail the test.
    std::filesystem::remove_all(root, ignored);
}

void DesktopScreenTest::openDesktop(const std::string& screenName) {
    desktop = client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue);
    // Qt reports the screen in its own scaled units, while the window above is in X pixels: at a
    // scale of 2, 1000 pixels are 500 here.
    QRect g = QGuiApplication::primaryScreen()->geometry();
    screen.name = screenName;
    screen.frame = {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    screen.visibleFrame = screen.frame;
}

void DesktopScreenTest::TearDown() {
    // The picture is taken before the desktop window closes, so it still shows what the test saw.
    if (HasFailure()) {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        client.saveScreen(artifactsFolder() / (name + "-failed.png"));
    }
    client.closeWindow(desktop);
}

bool DesktopScreenTest::pixelIs(int x, int y, bool (*predicate)(std::uint32_t)) {
    return waitUntil([&] { return predicate(client.pixel(x, y)); });
}

TrayProcess::TrayProcess(const std::string& display)
    : display_(display), process_(std::make_unique<QProcess>()) {
    if (!display.empty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Changes the child's environment only; the test's own $DISPLAY stays as it is.
        env.insert("DISPLAY", QString::fromStdString(display));
        process_->setProcessEnvironment(env);
    }
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Gone with the test even when the test dies: a tray left behind would keep the test runner's
    // output open, and the runner would wait on it.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Returns before the tray is up, so running() is where a failed start shows.
    process_->start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                               "32", "--SetDockType", "false", "--SetPartialStrut", "false"});
}

TrayProcess::~TrayProcess() {
    // Asks politely first and kills after three seconds.
    process_->terminate();
    if (!process_->waitForFinished(3000)) process_->kill();
    process_->waitForFinished(3000);
    // Gone once the X server has seen its selection go.
    XClient client(display_);
    // Waiting for the selection to go keeps the next test from taking this tray for its own.
    waitUntil([&] { return !client.trayRunning(); });
}

bool TrayProcess::running() {
    XClient client(display_);
    // A started process does not own the selection yet, hence two waits.
    return process_->waitForStarted(5000) && waitUntil([&] { return client.trayRunning(); });
}

}  // namespace orvo::test
