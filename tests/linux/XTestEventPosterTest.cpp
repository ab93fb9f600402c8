#include "platform/linux/x11/XTestEventPoster.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <array>

#include "OrvoReceiver/KeyInjector.h"
#include "linux/support/DesktopTestSupport.h"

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

}  // namespace
}  // namespace orvo::desktop
