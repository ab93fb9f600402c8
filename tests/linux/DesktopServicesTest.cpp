/*
 * Checks the Linux desktop services against the real thing: an X server, the session bus, the
 * installed sound theme and the running kernel. For hot keys, a second X client types and competes
 * for grabs while the fixture collects the ids reported to the handler. For notifications, signals
 * come both from a separate process and from the bus object under test. Presses and signals are
 * delivered through the Qt event loop, so the tests pump it before judging a result.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/utsname.h>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/desktop/CanberraSounds.h"
#include "platform/linux/desktop/DBusNotificationBus.h"
#include "platform/linux/desktop/DesktopSystemInfo.h"
#include "platform/linux/desktop/ProcessEnvironment.h"
#include "platform/linux/x11/XGrabHotKeys.h"
// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvo::desktop {
namespace {

// On X this pair becomes Control and Mod1, the mask the competing client uses in its grabs below.
constexpr std::uint32_t controlOption = HotKeys::controlKey | HotKeys::optionKey;

// Another program on the desktop: types through XTest and may hold key grabs of its own.
class Keyboard {
public:
    // A null name means the display named by DISPLAY. Failure leaves a null pointer that the other
    // methods do not test for, so connected() has to be checked first.
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    // The object owns its connection; a copy would close it twice.
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool connected() const { return display_ != nullptr; }

    // XSync waits until the server has handled the event, so keys arrive in the order of the
    // calls.
    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, 0);
        XSync(display_, False);
    }
    // Holds the modifiers, taps the key, lets go again.
    void chord(std::vector<KeySym> modifiers, KeySym keysym) {
        for (KeySym m : modifiers) key(m, true);
        key(keysym, true);
        key(keysym, false);
        // Releases the modifiers in reverse order, so none stays down in the server for the next
        // chord.
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    }
    void tap(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    // A passive grab of this client, as another hot-key program would hold it; false if refused.
    bool grab(KeySym keysym, unsigned modifiers) {
        failed_ = false;
        // X errors arrive later than the request that caused them. Syncing first delivers any
        // earlier error to the old handler, so it is not taken for a refused grab.
        XSync(display_, False);
        // The handler is a plain function pointer shared by the whole process, so the lambda can
        // capture nothing and reports through a static flag. Xlib's default handler would end the
        // program on a refused grab.
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            failed_ = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        // Forces a refusal to arrive before the old handler returns and the flag is read.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failed_;
    }
    void ungrab(KeySym keysym, unsigned modifiers) {
        XUngrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_));
        XSync(display_, False);
    }

private:
    static inline bool failed_ = false;
    Display* display_;
};

class XGrabHotKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }
    void SetUp() override {
        ASSERT_TRUE(keyboard.connected()) << "no X display: run the tests through scripts/with-display.sh";
        ASSERT_TRUE(hotKeys.connected());
        hotKeys.setOnPressed([this](std::uint32_t id) { pressed.push_back(id); });
    }
    // Waits for `count` presses (or a while, to see that nothing more comes).
    std::vector<std::uint32_t> presses(std::size_t count) {
        test::waitUntil([&] { return pressed.size() >= count; }, count == 0 ? 0.3 : 5);
        // Gives surplus presses time to arrive, so a combination reported twice fails the
        // comparison.
        test::pumpEvents(0.05);
        // Empties the list, so each call returns just the presses since the last one.
        return std::exchange(pressed, {});
    }

    Keyboard keyboard;
    XGrabHotKeys hotKeys;
    std::vector<std::uint32_t> pressed;
};

TEST_F(XGrabHotKeysTest, ControlOptionLettersReachTheHandlerWhateverTheLockKeys) {
    // The second argument is a macOS virtual key code, not an X keycode.
    ASSERT_TRUE(hotKeys.registerHotKey(1, 11, controlOption));  // ⌃⌥B
    ASSERT_TRUE(hotKeys.registerHotKey(2, 8, controlOption));   // ⌃⌥C

    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{1});
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_c);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{2});

    // Other combinations of the same keys are not ours.
    keyboard.chord({XK_Control_L}, XK_b);
    keyboard.chord({XK_Alt_L}, XK_b);
    // One extra modifier is enough to make it a different combination.
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_b);
    keyboard.tap(XK_b);
    EXPECT_EQ(presses(0), std::vector<std::uint32_t>{});

    // An X grab matches the modifier state exactly, lock bits included, so a grab of Control and
    // Alt alone would miss the presses that follow.
    keyboard.tap(XK_Num_Lock);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{1}) << "with NumLock on";
    keyboard.tap(XK_Caps_Lock);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_c);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{2}) << "with NumLock and CapsLock on";
    // A second tap switches NumLock off again, leaving CapsLock alone.
    keyboard.tap(XK_Num_Lock);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{1}) << "with CapsLock on";
    // Lock states belong to the server and would outlast this test, so both end switched off.
    keyboard.tap(XK_Caps_Lock);
}

TEST_F(XGrabHotKeysTest, HoldingACombinationCountsOnce) {
    ASSERT_TRUE(hotKeys.registerHotKey(1, 11, controlOption));
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_b, true);
    keyboard.key(XK_b, true);  // what a repeating key sends with detectable auto-repeat
    keyboard.key(XK_b, false);
    keyboard.key(XK_b, true);  // pressed again
    keyboard.key(XK_b, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    // Three key-down events give two presses, since the second came without a release before it.
    EXPECT_EQ(presses(2), (std::vector<std::uint32_t>{1, 1}));
}

TEST_F(XGrabHotKeysTest, ACombinationAnotherProgramHoldsIsRefusedAndTheOthersStillWork) {
    // The other client has to take its grab first, because the server refuses whoever comes
    // second.
    ASSERT_TRUE(keyboard.grab(XK_c, ControlMask | Mod1Mask));
    EXPECT_FALSE(hotKeys.registerHotKey(2, 8, controlOption));
    EXPECT_TRUE(hotKeys.registerHotKey(1, 11, controlOption));
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_EQ(presses(1), std::vector<std::uint32_t>{1});
    // Nothing of the refused combination stayed grabbed: once the other program lets go, it is free.
    keyboard.ungrab(XK_c, ControlMask | Mod1Mask);
    // The other program held just the plain combination, so the CapsLock variant was free for the
    // refused registration to take. Getting it now shows that a refusal also gives back the
    // variants already grabbed.
    EXPECT_TRUE(keyboard.grab(XK_c, ControlMask | Mod1Mask | LockMask));
    keyboard.ungrab(XK_c, ControlMask | Mod1Mask | LockMask);
    EXPECT_TRUE(hotKeys.registerHotKey(2, 8, controlOption));
}

TEST_F(XGrabHotKeysTest, UnregisteringAndDestroyingReleaseTheGrabs) {
    ASSERT_TRUE(hotKeys.registerHotKey(1, 11, controlOption));
    // A refused grab by the second client is the proof that the registration holds the keys.
    EXPECT_FALSE(keyboard.grab(XK_b, ControlMask | Mod1Mask));
    hotKeys.unregisterHotKey(1);
    keyboard.chord({XK_Control_L, XK_Alt_L}, XK_b);
    EXPECT_EQ(presses(0), std::vector<std::uint32_t>{});
    EXPECT_TRUE(keyboard.grab(XK_b, ControlMask | Mod1Mask));
    keyboard.ungrab(XK_b, ControlMask | Mod1Mask);

    {
        // A second instance in its own scope: its destructor must free the keys with no unregister
        // call.
        XGrabHotKeys other;
        ASSERT_TRUE(other.registerHotKey(7, 8, controlOption));
        // The CapsLock variant is held too, not just the plain combination.
        EXPECT_FALSE(keyboard.grab(XK_c, ControlMask | Mod1Mask | LockMask));
    }
    EXPECT_TRUE(keyboard.grab(XK_c, ControlMask | Mod1Mask | LockMask));
    keyboard.ungrab(XK_c, ControlMask | Mod1Mask | LockMask);
}

TEST_F(XGrabHotKeysTest, KeysAndModifiersWithoutAnXCounterpartAreRefused) {
    EXPECT_FALSE(hotKeys.registerHotKey(1, 122, controlOption));  // F1: not a letter or digit
    // An unknown modifier bit refuses the registration; dropping it would grab a combination
    // nobody asked for.
    EXPECT_FALSE(hotKeys.registerHotKey(1, 11, controlOption | 0x0001));
    // Zero is a real key code, the letter A, so it cannot stand for "no key".
    EXPECT_EQ(XGrabHotKeys::keysymForKeyCode(0), XK_a);
    EXPECT_EQ(XGrabHotKeys::keysymForKeyCode(29), XK_0);
    EXPECT_EQ(XGrabHotKeys::keysymForKeyCode(46), XK_m);
    EXPECT_EQ(XGrabHotKeys::x11Modifiers(HotKeys::commandKey | HotKeys::shiftKey), Mod4Mask | ShiftMask);
    // Without a display the object can still be built, and registering returns false.
    XGrabHotKeys noDisplay(":987");
    EXPECT_FALSE(noDisplay.connected());
    EXPECT_FALSE(noDisplay.registerHotKey(1, 11, controlOption));
}

TEST(DBusNotificationBusTest, NamesMapToSignalsAndBackOnlyWhenDBusCanCarryThem) {
    using Signal = DBusNotificationBus::Signal;
    // The last dot splits the signal name from the interface, and the object path is the interface
    // with slashes for dots.
    EXPECT_EQ(DBusNotificationBus::signalForName("app.orvo.receiver.calibrateBuds"),
              (Signal{"/app/orvo/receiver", "app.orvo.receiver", "calibrateBuds"}));
    // D-Bus wants an interface of at least two elements, so "app.calibrateBuds" fails: it leaves
    // just "app". Elements may not be empty, start with a digit or contain a hyphen, and a name
    // may not exceed 255 characters.
    for (const std::string& bad : std::vector<std::string>{
             "", "calibrateBuds", "app.calibrateBuds", "app..orvo.x", "app.orvo.",
             "app.orvo.receiver.calibrate-buds", "app.9orvo.x", std::string(300, 'a') + ".b.c"}) {
        EXPECT_EQ(DBusNotificationBus::signalForName(bad), std::nullopt) << bad;
    }
}

TEST(DBusNotificationBusTest, ASignalSentByAnotherProgramReachesItsObserversOnly) {
    test::coreApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "no session bus: run the tests through scripts/with-display.sh";
    DBusNotificationBus bus;
    int calibrations = 0, others = 0;
    auto token = bus.observe("app.orvo.receiver.calibrateBuds", [&] { ++calibrations; });
    bus.observe("app.orvo.receiver.other", [&] { ++others; });
    // The observers are in place once the bus has our match rules; a round trip ensures that.
    QDBusConnection::sessionBus().interface();

    // Blocks until dbus-send exits and returns its exit code. That shows the signal was sent, not
    // that it was delivered, so a wait follows. The extra argument must not disturb the observers.
    auto send = [](const char* path, const char* name) {
        return QProcess::execute("dbus-send", {"--session", "--type=signal", path, name, "string:ignored"});
    };
    ASSERT_EQ(send("/app/orvo/receiver", "app.orvo.receiver.calibrateBuds"), 0);
    EXPECT_TRUE(test::waitUntil([&] { return calibrations == 1; }));
    ASSERT_EQ(send("/somewhere/else", "app.orvo.receiver.calibrateBuds"), 0);
    EXPECT_TRUE(test::waitUntil([&] { return calibrations == 2; })) << "any object path";

    // A signal posted by this object comes back to its own observers as well.
    EXPECT_TRUE(bus.post("app.orvo.receiver.calibrateBuds"));
    EXPECT_TRUE(test::waitUntil([&] { return calibrations == 3; }));

    bus.removeObserver(token);
    ASSERT_EQ(send("/app/orvo/receiver", "app.orvo.receiver.calibrateBuds"), 0);
    // Sent second as a marker: once it has arrived, the signal before it has had its turn, so an
    // unchanged count means the observer is really gone.
    ASSERT_EQ(send("/app/orvo/receiver", "app.orvo.receiver.other"), 0);
    EXPECT_TRUE(test::waitUntil([&] { return others == 1; }));
    test::pumpEvents(0.1);
    EXPECT_EQ(calibrations, 3);
    EXPECT_FALSE(bus.post("not a name"));
}

TEST(DBusNotificationBusTest, AnObserverMayRemoveItselfWhenCalled) {
    test::coreApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "no session bus: run the tests through scripts/with-display.sh";
    DBusNotificationBus bus;
    int calls = 0, others = 0;
    // Declared before the observer so that the lambda can capture it by reference; its real value
    // is assigned when observe() returns.
    NotificationBus::Token token = 0;
    token = bus.observe("app.orvo.receiver.calibrateBuds", [&] {
        ++calls;
        // Removes the observer while it is being called, so the bus must cope with its observers
        // changing during delivery.
        bus.removeObserver(token);
    });
    bus.observe("app.orvo.receiver.other", [&] { ++others; });
    QDBusConnection::sessionBus().interface();

    // The second signal may already be queued when the first removes the observer.
    EXPECT_TRUE(bus.post("app.orvo.receiver.calibrateBuds"));
    EXPECT_TRUE(bus.post("app.orvo.receiver.calibrateBuds"));
    // Marks the end of the first batch; once it arrives, both earlier signals have been dealt
    // with.
    EXPECT_TRUE(bus.post("app.orvo.receiver.other"));
    EXPECT_TRUE(test::waitUntil([&] { return others == 1; }));
    EXPECT_TRUE(bus.post("app.orvo.receiver.calibrateBuds"));
    EXPECT_TRUE(bus.post("app.orvo.receiver.other"));
    EXPECT_TRUE(test::waitUntil([&] { return others == 2; }));
    test::pumpEvents(0.1);
    EXPECT_EQ(calls, 1);
}

TEST(CanberraSoundsTest, TheApplicationsSoundsAreNamesOfTheInstalledSoundTheme) {
    for (const char* name : {"Tink", "Glass", "Basso"}) {
        // Each name must map to a sound whose file exists, so the test needs the freedesktop sound
        // theme installed.
        auto id = CanberraSounds::themeSoundID(name);
        ASSERT_TRUE(id) << name;
        std::filesystem::path file = "/usr/share/sounds/freedesktop/stereo/" + std::string(*id) + ".oga";
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    EXPECT_EQ(CanberraSounds::themeSoundID("Nonexistent"), std::nullopt);
    // A machine without a sound device (this one) plays nothing and carries on.
    CanberraSounds sounds;
    sounds.play("Tink");
    sounds.play("Nonexistent");
    sounds.play("Basso");
}

TEST(DesktopSystemInfoTest, TheVersionIsTheKernelReleasesFirstThreeNumbers) {
    // Up to three numbers are read and missing ones become zero. Reading stops at the first part
    // that is no number, so "6.x.1" gives 6.0.0 and not 6.0.1. A fourth number is dropped, and
    // leading zeros vanish.
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
        {"6.8", "6.8.0"},
        {"4", "4.0.0"},
        {"06.01.02", "6.1.2"},
        {"", "0.0.0"},
        {"abc", "0.0.0"},
        {"6.x.1", "6.0.0"},
    };
    for (auto [release, version] : cases) {
        EXPECT_EQ(DesktopSystemInfo::versionFromRelease(release), version) << release;
    }
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    // Ties the parser to the live system by comparing with the release uname() reports.
    EXPECT_EQ(DesktopSystemInfo().operatingSystemVersion(),
              DesktopSystemInfo::versionFromRelease(names.release));
}

TEST(ProcessEnvironmentTest, ReadsTheProcessVariables) {
    ProcessEnvironment environment;
    setenv("ORVO_TEST_VARIABLE", "on", 1);
    EXPECT_EQ(environment.variable("ORVO_TEST_VARIABLE"), "on");
    unsetenv("ORVO_TEST_VARIABLE");
    // An unset variable gives no value, which differs from one set to an empty string.
    EXPECT_EQ(environment.variable("ORVO_TEST_VARIABLE"), std::nullopt);
    // The name holds a NUL after HOME. A C lookup would stop there and return HOME's value, so
    // such a name must find nothing.
    EXPECT_EQ(environment.variable(std::string_view("HOME\0X", 6)), std::nullopt);
}

}  // namespace
}  // namespace orvo::desktop
