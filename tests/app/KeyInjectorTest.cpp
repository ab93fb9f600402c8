/*
 * Checks which input events a key injector posts for each slide key and for clicks, and what it
 * posts when an event cannot be created or permission is lacking. A recording poster keeps what
 * was posted, counts creations and can be told to fail one of them. Parameterised tables cover the
 * keys and the failures, and single tests cover style changes, the cursor position and missing
 * permission. Expected sequences come from small builders, so each comparison checks content and
 * order together.
 */
#include "OrvoReceiver/KeyInjector.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/support/InputEventPrinting.h"
#include "platform/sim/RecordingEventPoster.h"
#include "platform/sim/SimPermissions.h"

namespace orvo {
namespace {

using Events = std::vector<InputEvent>;

// The letter, if given, goes on both the down and the up event.
Events stroke(std::uint16_t code, std::optional<char16_t> letter = std::nullopt) {
    return {KeyboardEvent{code, true, letter}, KeyboardEvent{code, false, letter}};
}

// Only the second and third values differ between down and up; the first and last are the same for
// both volume keys.
Events media(std::int64_t data1Down, std::int64_t data1Up) {
    return {MediaKeyEvent{8, 0xA00, data1Down, -1}, MediaKeyEvent{8, 0xB00, data1Up, -1}};
}

// All three events carry the same point, so the press does not depend on the move having arrived.
Events clickAt(Point p) {
    return {MouseEvent{MouseEventKind::moved, p}, MouseEvent{MouseEventKind::leftDown, p},
            MouseEvent{MouseEventKind::leftUp, p}};
}

class KeyInjectorTest : public ::testing::Test {
protected:
    sim::RecordingEventPoster poster;
    sim::SimPermissions permissions;
    // Declared after the poster and permissions it is given, because members are constructed in
    // declaration order.
    KeyInjector injector{poster, permissions};

    // Trust is granted after the injector has been built, so the injector has to consult the
    // permission when it acts, not at construction.
    KeyInjectorTest() { permissions.setAccessibilityTrusted(true); }
};

struct KeyCase {
    std::string name;
    SlideKeyStyle style;
    SlideKey key;
    Events expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
    // bytes.
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeyTableTest : public KeyInjectorTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTableTest, PostsTheKeysOfTheStyle) {
    const KeyCase& c = GetParam();
    injector.style = c.style;
    EXPECT_TRUE(injector.press(c.key));
    EXPECT_EQ(poster.posted(), c.expected);
}

// Style changes only next and previous: blank gives the same stroke under both. The names become
// test name suffixes, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(KeyCase{"PageNext", SlideKeyStyle::page, SlideKey::next, stroke(121)},
                      KeyCase{"PagePrevious", SlideKeyStyle::page, SlideKey::previous, stroke(116)},
                      KeyCase{"ArrowsNext", SlideKeyStyle::arrows, SlideKey::next, stroke(124)},
                      KeyCase{"ArrowsPrevious", SlideKeyStyle::arrows, SlideKey::previous, stroke(123)},
                      KeyCase{"PageBlank", SlideKeyStyle::page, SlideKey::blank, stroke(11, u'b')},
                      KeyCase{"ArrowsBlank", SlideKeyStyle::arrows, SlideKey::blank, stroke(11, u'b')},
                      KeyCase{"VolumeUp", SlideKeyStyle::page, SlideKey::volumeUp, media(0x0A00, 0x0B00)},
                      KeyCase{"VolumeDown", SlideKeyStyle::arrows, SlideKey::volumeDown,
                              media(0x10A00, 0x10B00)}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return param.param.name; });

TEST_F(KeyInjectorTest, StartsWithPageKeysAndFollowsEveryStyleChange) {
    EXPECT_EQ(injector.style, SlideKeyStyle::page);
    injector.style = SlideKeyStyle::arrows;
    injector.press(SlideKey::next);
    injector.style = SlideKeyStyle::page;
    injector.press(SlideKey::next);
    Events expected = stroke(124);
    // The arrow stroke comes first, then the page stroke, which shows that style is read at each
    // press and not kept from an earlier one.
    for (const InputEvent& e : stroke(121)) expected.push_back(e);
    EXPECT_EQ(poster.posted(), expected);
}

TEST_F(KeyInjectorTest, ClickMovesThereFirstThenPressesAndReleases) {
    EXPECT_TRUE(injector.click({812.5, 40}));
    EXPECT_EQ(poster.posted(), clickAt({812.5, 40}));
    EXPECT_EQ(poster.cursorLocation(), (Point{812.5, 40}));
}

TEST_F(KeyInjectorTest, ClickKeyClicksWhereTheCursorIs) {
    poster.setCursorLocation(Point{1500, 320.25});
    EXPECT_TRUE(injector.press(SlideKey::click));
    EXPECT_EQ(poster.posted(), clickAt({1500, 320.25}));

    poster.clear();
    // With no known cursor location the click still succeeds and lands at the origin.
    poster.setCursorLocation(std::nullopt);
    EXPECT_TRUE(injector.press(SlideKey::click));
    EXPECT_EQ(poster.posted(), clickAt({0, 0}));
}

TEST_F(KeyInjectorTest, WithoutAccessibilityEverythingFailsAndNothingIsCreated) {
    permissions.setAccessibilityTrusted(false);
    for (SlideKey key : {SlideKey::next, SlideKey::previous, SlideKey::blank, SlideKey::click,
                         SlideKey::volumeUp, SlideKey::volumeDown}) {
        for (SlideKeyStyle style : SlideKeyStyles::allCases) {
            injector.style = style;
            EXPECT_FALSE(injector.press(key)) << int(key);
        }
    }
    EXPECT_FALSE(injector.click({10, 10}));
    // Stricter than checking that nothing was posted: permission has to be tested before the first
    // event is created.
    EXPECT_EQ(poster.createdCount(), 0u);
    EXPECT_TRUE(poster.posted().empty());
}

// An event that cannot be created must never leave a key or button pressed: a down is posted
// only together with its up.
struct FailureCase {
    std::string name;
    std::function<bool(KeyInjector&)> act;
    // Counts from 1 within the operation: for a key, 1 is the down and 2 the up; for a click, 1 is
    // the move, 2 the down and 3 the up.
    std::size_t failingCreation;  // 1 = the first event the operation creates
    bool expectedResult;
    Events expectedPosted;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureTest : public KeyInjectorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PostsNothingMoreOnceAnEventIsMissing) {
    const FailureCase& c = GetParam();
    // Differs from the {7, 8} used by clickThere, so the posted point shows whether the cursor or
    // the argument was used.
    poster.setCursorLocation(Point{5, 6});
    poster.failCreatingNth(c.failingCreation);
    EXPECT_EQ(c.act(injector), c.expectedResult);
    EXPECT_EQ(poster.posted(), c.expectedPosted);
}

bool pressNext(KeyInjector& k) {
    return k.press(SlideKey::next);
}
bool pressBlank(KeyInjector& k) {
    return k.press(SlideKey::blank);
}
bool pressVolumeDown(KeyInjector& k) {
    return k.press(SlideKey::volumeDown);
}
bool pressClick(KeyInjector& k) {
    return k.press(SlideKey::click);
}
bool clickThere(KeyInjector& k) {
    return k.click({7, 8});
}

// What remains when a click loses its down or up: the move is already out, but no button event
// follows.
const Events justMove = {MouseEvent{MouseEventKind::moved, {7, 8}}};
const Events downUp = {MouseEvent{MouseEventKind::leftDown, {7, 8}},
                       MouseEvent{MouseEventKind::leftUp, {7, 8}}};

// When creation 2 of a key fails, even the down is withheld, so both events must be created before
// either is posted. Clicks follow the same rule for the button pair: losing event 3 leaves only
// the move posted and returns false.
INSTANTIATE_TEST_SUITE_P(
    MissingEvents, FailureTest,
    ::testing::Values(FailureCase{"KeyDown", pressNext, 1, false, {}},
                      FailureCase{"KeyUp", pressNext, 2, false, {}},
                      FailureCase{"LetterUp", pressBlank, 2, false, {}},
                      FailureCase{"MediaDown", pressVolumeDown, 1, false, {}},
                      FailureCase{"MediaUp", pressVolumeDown, 2, false, {}},
                      FailureCase{"MouseDown", clickThere, 2, false, justMove},
                      FailureCase{"MouseUp", clickThere, 3, false, justMove},
                      FailureCase{
                          "CursorClickUp", pressClick, 3, false, {MouseEvent{MouseEventKind::moved, {5, 6}}}},
                      // The click's own events carry the point, so a lost move does not stop it.
                      FailureCase{"Move", clickThere, 1, true, downUp}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace orvo
