#include "platform/linux/x11/XTestEventPoster.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <array>
#include <map>
#include <string>

#include "OrvoReceiver/KeyInjector.h"
#include "linux/support/DesktopTestSupport.h"
// Xlib last: its macros clash with Qt names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace orvo::desktop {
namespace {

using test::ReceivedInput;
using Type = ReceivedInput::Type;

// Keysyms as the X protocol numbers them.
constexpr unsigned long pageDown = 0xff56, pageUp = 0xff55, right = 0xff53, left = 0xff51, letterB = 0x62,
                        capitalB = 0x42, volumeUp = 0x1008ff13, volumeDown = 0x1008ff11;

// Everything runs at two pixels per point, so points and pixels differ.
class XTestEventPosterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_SCALE_FACTOR", "2");
        test::guiApp();
    }

    void SetUp() override {
        ASSERT_TRUE(client.connected()) << "no X display: run the tests through scripts/with-display.sh";
        ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2);
        // A window over the whole screen, focused, as the presentation program in front.
        window =
            client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), 0x203040, /*input=*/true);
        client.focus(window);
        client.readInput(1000, 0.05);  // nothing from before this test
    }
    void TearDown() override { client.closeWindow(window); }

    std::vector<ReceivedInput> keyStroke(unsigned long keysym) {
        return {input(Type::keyPress, keysym), input(Type::keyRelease, keysym)};
    }
    static ReceivedInput input(Type type, unsigned long keysym, unsigned button = 0, int x = 0, int y = 0) {
        return {type, keysym, button, x, y};
    }
    // Key events without the pointer position they carry.
    std::vector<ReceivedInput> keysOnly(std::vector<ReceivedInput> input) {
        for (auto& event : input) event.rootX = event.rootY = 0;
        return input;
    }

    test::XClient client;
    unsigned long window = 0;
    XTestEventPoster poster;
    XTestPermissions permissions;
};

TEST_F(XTestEventPosterTest, TheDisplaysXTestMakesTheProcessTrusted) {
    EXPECT_TRUE(permissions.accessibilityTrusted());
    // Xvfb has what the magnifier's capture needs (Composite, RENDER, DAMAGE, XFixes).
    EXPECT_TRUE(permissions.screenCaptureAllowed());
    EXPECT_EQ(permissions.screenCaptureUnavailableReason(), "");
    EXPECT_FALSE(XTestPermissions(nullptr).accessibilityTrusted());
    // Without a display, capture is not allowed and the reason says so rather than nothing.
    EXPECT_FALSE(XTestPermissions(nullptr).screenCaptureAllowed());
    EXPECT_NE(XTestPermissions(nullptr).screenCaptureUnavailableReason(), "");
    EXPECT_FALSE(XTestEventPoster(nullptr).post(KeyboardEvent{121, true, std::nullopt}));
}

TEST_F(XTestEventPosterTest, SlideKeysArriveAtTheFocusedWindowAsTheirKeysyms) {
    struct Case {
        SlideKeyStyle style;
        SlideKey key;
        unsigned long keysym;
    };
    const Case cases[] = {
        {SlideKeyStyle::page, SlideKey::next, pageDown},
        {SlideKeyStyle::page, SlideKey::previous, pageUp},
        {SlideKeyStyle::arrows, SlideKey::next, right},
        {SlideKeyStyle::arrows, SlideKey::previous, left},
        {SlideKeyStyle::page, SlideKey::blank, letterB},
        {SlideKeyStyle::arrows, SlideKey::blank, letterB},
        {SlideKeyStyle::page, SlideKey::volumeUp, volumeUp},
        {SlideKeyStyle::page, SlideKey::volumeDown, volumeDown},
    };
    KeyInjector injector(poster, permissions);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << int(c.key) << " style " << int(c.style));
        injector.style = c.style;
        ASSERT_TRUE(injector.press(c.key));
        EXPECT_EQ(keysOnly(client.readInput(2, 2)), keyStroke(c.keysym));
    }
}

TEST_F(XTestEventPosterTest, ALetterIsTypedWithShiftWhenTheLayoutNeedsIt) {
    const std::array<InputEvent, 2> events = {KeyboardEvent{11, true, u'B'}, KeyboardEvent{11, false, u'B'}};
    ASSERT_TRUE(poster.post(events));
    auto received = keysOnly(client.readInput(4, 2));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[1], input(Type::keyPress, capitalB));
    EXPECT_EQ(received[2], input(Type::keyRelease, capitalB));
    EXPECT_EQ(received[3].type, Type::keyRelease) << "Shift is let go again";
}

TEST_F(XTestEventPosterTest, ACallWithAnEventThatCannotBeMadePostsNothing) {
    const std::vector<std::vector<InputEvent>> calls = {
        {KeyboardEvent{121, true, std::nullopt}, KeyboardEvent{999, true, std::nullopt}},  // no such key
        {KeyboardEvent{121, true, std::nullopt},
         MediaKeyEvent{8, 0xA00, 7 * 65536 + 0xA00, -1}},  // a media key never sent
        {KeyboardEvent{121, true, std::nullopt},
         MediaKeyEvent{7, 0xA00, 0 * 65536 + 0xA00, -1}},  // not a media-key event
        {KeyboardEvent{121, true, std::nullopt}, MediaKeyEvent{8, 0, 0 * 65536 + 0x100, -1}},  // no key state
    };
    for (const auto& events : calls) EXPECT_FALSE(poster.post(events));
    EXPECT_TRUE(client.readInput(1, 0.2).empty()) << "a key went down without its up";
}

TEST_F(XTestEventPosterTest, AClickArrivesAtItsPointInDevicePixelsAndMovesTheCursorThere) {
    KeyInjector injector(poster, permissions);
    ASSERT_TRUE(injector.click({150, 100.25}));
    auto received = client.readInput(2, 2);
    EXPECT_EQ(received, (std::vector<ReceivedInput>{input(Type::buttonPress, 0, 1, 300, 201),
                                                    input(Type::buttonRelease, 0, 1, 300, 201)}));
    auto cursor = poster.cursorLocation();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, (Point{150, 100.5}));

    // A click slide key clicks where the cursor is.
    ASSERT_TRUE(poster.post(MouseEvent{MouseEventKind::moved, {400, 300}}));
    EXPECT_EQ(poster.cursorLocation(), (Point{400, 300}));
    ASSERT_TRUE(injector.press(SlideKey::click));
    received = client.readInput(2, 2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], input(Type::buttonPress, 0, 1, 800, 600));
}

// Keymaps as a layout list gives them: each key's symbols per group, first and Shift level.
using KeyTable = std::map<unsigned, std::vector<std::array<unsigned long, 2>>>;

XTestEventPoster::Keymap keymapOf(const KeyTable& keys) {
    return {
        .minKeycode = 8,
        .maxKeycode = 255,
        .groupsOf =
            [&keys](unsigned keycode) { return keys.contains(keycode) ? int(keys.at(keycode).size()) : 0; },
        .symbol = [&keys](unsigned keycode, int group, int level) -> unsigned long {
            auto it = keys.find(keycode);
            if (it == keys.end() || group >= int(it->second.size())) return 0;
            return it->second[std::size_t(group)][std::size_t(level)];
        },
    };
}

TEST(XTestKeyFinding, TheBlankKeyIsFoundOnWhicheverGroupHasTheLetter) {
    constexpr unsigned long cyrillicI = 0x6c9, cyrillicCapitalI = 0x6e9;
    constexpr unsigned keyB = 56, keyPageDown = 117, keyShift = 50;
    // "ru,us" and "us,ru": the B key carries both letters; Page Down and Shift have one group.
    const KeyTable ruUs = {{keyB, {{cyrillicI, cyrillicCapitalI}, {letterB, capitalB}}},
                           {keyPageDown, {{pageDown, pageDown}}},
                           {keyShift, {{0xffe1, 0xffe1}}}};
    const KeyTable usRu = {{keyB, {{letterB, capitalB}, {cyrillicI, cyrillicCapitalI}}},
                           {keyPageDown, {{pageDown, pageDown}}}};
    using Position = XTestEventPoster::KeyPosition;
    struct Case {
        const KeyTable* keys;
        int activeGroup;
        unsigned long keysym;
        std::optional<Position> expected;
    };
    const Case cases[] = {
        {&ruUs, 0, letterB, Position{keyB, 1, 0}},  // Russian active: b is on the second group
        {&ruUs, 1, letterB, Position{keyB, 1, 0}},
        {&usRu, 0, letterB, Position{keyB, 0, 0}},
        {&usRu, 1, letterB, Position{keyB, 0, 0}},  // Russian active, second in the list
        {&ruUs, 0, capitalB, Position{keyB, 1, 1}},
        {&ruUs, 0, cyrillicI, Position{keyB, 0, 0}},
        // A key with one group types it in every group: no other group is locked for it.
        {&ruUs, 1, pageDown, Position{keyPageDown, 1, 0}},
        {&usRu, 1, pageDown, Position{keyPageDown, 1, 0}},
        {&ruUs, 0, volumeUp, std::nullopt},
        {&ruUs, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.keysym << " in group " << c.activeGroup);
        EXPECT_EQ(XTestEventPoster::findKey(keymapOf(*c.keys), c.keysym, c.activeGroup), c.expected);
    }
}

// Sets the display's layouts with setxkbmap for one test; "us" again afterwards.
class KeyboardLayouts {
public:
    bool set(const QString& layouts) {
        QProcess setxkbmap;
        setxkbmap.start("setxkbmap", {"-layout", layouts});
        changed_ = true;
        return setxkbmap.waitForFinished(10000) && setxkbmap.exitStatus() == QProcess::NormalExit &&
               setxkbmap.exitCode() == 0;
    }
    ~KeyboardLayouts() {
        if (!changed_) return;
        QProcess setxkbmap;
        setxkbmap.start("setxkbmap", {"-layout", "us"});
        setxkbmap.waitForFinished(10000);
    }

private:
    bool changed_ = false;
};

// Locks a layout group as the user's layout switch does, and reads it back; the first group is
// locked again at the end.
struct GroupLock {
    Display* display = XOpenDisplay(nullptr);
    ~GroupLock() {
        if (!display) return;
        lock(0);
        XCloseDisplay(display);
    }
    void lock(int group) {
        XkbLockGroup(display, XkbUseCoreKbd, unsigned(group));
        XSync(display, False);
    }
    int locked() {
        XkbStateRec state{};
        XkbGetState(display, XkbUseCoreKbd, &state);
        return state.locked_group;
    }
};

TEST_F(XTestEventPosterTest, TheBlankKeyTypesBWhicheverLayoutGroupIsActive) {
    KeyboardLayouts layouts;
    GroupLock groups;
    ASSERT_TRUE(groups.display);
    KeyInjector injector(poster, permissions);
    for (const char* list : {"ru,us", "us,ru"}) {
        ASSERT_TRUE(layouts.set(list)) << "setxkbmap -layout " << list << " failed (x11-xkb-utils)";
        for (int group : {0, 1}) {
            SCOPED_TRACE(testing::Message() << list << ", group " << group << " active");
            groups.lock(group);
            // A client connected after the change, as the program in front, reads the new keymap.
            test::XClient front;
            const unsigned long frontWindow =
                front.openWindow(0, 0, front.screenWidth(), front.screenHeight(), 0x304020, /*input=*/true);
            front.focus(frontWindow);
            front.readInput(1000, 0.05);
            ASSERT_TRUE(injector.press(SlideKey::blank));
            EXPECT_EQ(keysOnly(front.readInput(2, 2)), keyStroke(letterB));
            EXPECT_EQ(groups.locked(), group) << "the user's layout is back after the stroke";
            // The other keys still come without a change of group.
            ASSERT_TRUE(injector.press(SlideKey::next));
            EXPECT_EQ(keysOnly(front.readInput(2, 2)), keyStroke(pageDown));
            front.closeWindow(frontWindow);
        }
    }
}

}  // namespace
}  // namespace orvo::desktop
