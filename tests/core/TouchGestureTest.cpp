/*
 * Drives a TouchGesture with hand-made coordinates and checks the action it returns when the
 * finger lifts, when the hold timeout fires and when the touch is cancelled. The swipe table runs
 * one down, some moves and one up per row through a shared test body; the later tests cover call
 * orders the table has no column for, such as a timeout between two moves. No timer runs: a test
 * calls holdTimeout itself where the timer would fire. The tests share two thresholds and no
 * gesture, so none depends on another having run.
 */
#include "OrvoCore/TouchGesture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvo {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in namespace orvo beside
// GestureAction; elsewhere a failed comparison would fall back to the default printing. The key
// case fetches a pointer because it has a value to show, while the point cases need just a type
// test.
void PrintTo(const GestureAction& action, std::ostream* os) {
    if (auto* k = std::get_if<GestureAction::Key>(&action.value)) {
        *os << "key(" << int(k->key) << ")";
    } else if (action.is<GestureAction::PointStart>()) {
        *os << "pointStart";
    } else if (action.is<GestureAction::PointEnd>()) {
        *os << "pointEnd";
    } else {
        *os << "none";
    }
}
}  // namespace orvo

using namespace orvo;

namespace {

// The gap between the two thresholds matters: a travel of 30 is past the slop, so no longer a tap,
// yet too short to send a key.
constexpr double slop = 10;
constexpr double swipeDistance = 40;

struct Point {
    double x;
    double y;
};

struct SwipeCase {
    // GoogleTest appends this to the test name, so it must be unique in the table and made of
    // letters, digits or underscores.
    std::string name;
    std::vector<Point> moves;  // after down at (0, 0)
    // What pendingKey reports after the last move, before the release. It can differ from the
    // outcome: in BackToStart next is pending, yet nothing is sent.
    std::optional<SlideKey> pending;
    Point release;
    GestureAction expected;
};

class Swipe : public testing::TestWithParam<SwipeCase> {};

TEST_P(Swipe, ReleaseDecides) {
    const SwipeCase& c = GetParam();
    TouchGesture gesture(slop, swipeDistance);
    gesture.down(0, 0);
    for (const Point& p : c.moves) gesture.move(p.x, p.y);
    // Read before up, because up returns the gesture to idle and the pending key is gone from then
    // on.
    EXPECT_EQ(gesture.pendingKey(), c.pending);
    EXPECT_EQ(gesture.up(c.release.x, c.release.y), c.expected);
    EXPECT_TRUE(gesture.isIdle());
    EXPECT_EQ(gesture.pendingKey(), std::nullopt);
}

// A key needs a horizontal travel of at least 40 that also exceeds the vertical one: {40, 0} is
// just enough, {50, 50} ties and gives nothing. The slop is a straight-line distance: {6, 8} is
// exactly 10 away and stays a tap, {6, 8.01} is about 10.008 away and starts a swipe, so the same
// release at {50, 0} ends differently.
INSTANTIATE_TEST_SUITE_P(
    TouchGesture, Swipe,
    testing::Values(
        SwipeCase{"Right", {{50, 5}}, SlideKey::next, {50, 5}, GestureAction::key(SlideKey::next)},
        SwipeCase{"Left", {{-50, 5}}, SlideKey::previous, {-50, 5}, GestureAction::key(SlideKey::previous)},
        SwipeCase{"TooShort", {{30, 0}}, std::nullopt, {30, 0}, GestureAction::none()},
        SwipeCase{
            "ExactlySwipeDistance", {{40, 0}}, SlideKey::next, {40, 0}, GestureAction::key(SlideKey::next)},
        SwipeCase{"MoreVertical", {{50, 60}}, std::nullopt, {50, 60}, GestureAction::none()},
        SwipeCase{"Diagonal", {{50, 50}}, std::nullopt, {50, 50}, GestureAction::none()},
        // The release position decides, not the furthest or latest move.
        SwipeCase{"BackToStart", {{50, 0}}, SlideKey::next, {0, 0}, GestureAction::none()},
        SwipeCase{
            "ReversedOnRelease", {{50, 0}}, SlideKey::next, {-50, 0}, GestureAction::key(SlideKey::previous)},
        SwipeCase{"Tap", {}, std::nullopt, {0, 0}, GestureAction::none()},
        // Moving exactly slop away is still a tap, however far the finger lifts.
        SwipeCase{"MoveExactlyAtSlop", {{6, 8}}, std::nullopt, {50, 0}, GestureAction::none()},
        SwipeCase{
            "MoveJustPastSlop", {{6, 8.01}}, std::nullopt, {50, 0}, GestureAction::key(SlideKey::next)}),
    [](const auto& param) { return param.param.name; });

TEST(TouchGesture, StartsIdleAtOrigin) {
    TouchGesture gesture(slop, swipeDistance);
    EXPECT_TRUE(gesture.isIdle());
    EXPECT_EQ(gesture.phase(), TouchGesture::Phase::idle);
    EXPECT_EQ(gesture.startX(), 0);
    EXPECT_EQ(gesture.startY(), 0);
    EXPECT_EQ(gesture.lastX(), 0);
    EXPECT_EQ(gesture.lastY(), 0);
    EXPECT_EQ(gesture.slop(), slop);
    EXPECT_EQ(gesture.swipeDistance(), swipeDistance);
}

TEST(TouchGesture, HoldPointsUntilRelease) {
    TouchGesture gesture(slop, swipeDistance);
    EXPECT_EQ(gesture.holdTimeout(), GestureAction::none()) << "no touch";
    gesture.down(0, 0);
    // The travel is about 7.07, inside the slop of 10, so the touch is still undecided when the
    // timeout comes.
    gesture.move(5, 5);
    EXPECT_EQ(gesture.holdTimeout(), GestureAction::pointStart());
    EXPECT_EQ(gesture.phase(), TouchGesture::Phase::pointing);
    EXPECT_EQ(gesture.holdTimeout(), GestureAction::none()) << "second timeout while pointing";
    // Moving while pointing aims the pointer; it never turns into a swipe.
    gesture.move(100, 0);
    EXPECT_EQ(gesture.phase(), TouchGesture::Phase::pointing);
    EXPECT_EQ(gesture.pendingKey(), std::nullopt);
    // A travel of 100 would be a swipe in another phase; here the release must close the
    // pointStart sent earlier.
    EXPECT_EQ(gesture.up(100, 0), GestureAction::pointEnd());
    EXPECT_TRUE(gesture.isIdle());
}

TEST(TouchGesture, HoldTimeoutAfterSwipeStartedIsIgnored) {
    TouchGesture gesture(slop, swipeDistance);
    gesture.down(0, 0);
    // Past the slop but short of the swipe distance: the touch already counts as a swipe, so a
    // late timeout must not turn it into pointing.
    gesture.move(20, 0);
    EXPECT_EQ(gesture.holdTimeout(), GestureAction::none());
    EXPECT_EQ(gesture.up(60, 0), GestureAction::key(SlideKey::next));
}

TEST(TouchGesture, EachTouchMeasuresFromItsOwnStart) {
    TouchGesture gesture(slop, swipeDistance);
    gesture.down(0, 0);
    gesture.move(60, 0);
    ASSERT_EQ(gesture.up(60, 0), GestureAction::key(SlideKey::next));
    // From 100 to 130 is a travel of 30, too short for a key. Measured from the first touch's
    // start it would be 130 and send one.
    gesture.down(100, 0);
    gesture.move(130, 0);
    EXPECT_EQ(gesture.up(130, 0), GestureAction::none());
}

TEST(TouchGesture, CancelEndsPointingOnly) {
    struct Case {
        std::string name;
        // Brings a fresh gesture into the phase under test. The lambdas capture nothing, so they
        // convert to a plain function pointer.
        void (*prepare)(TouchGesture&);
        GestureAction expected;
    };
    const std::vector<Case> cases = {
        {"idle", [](TouchGesture&) {}, GestureAction::none()},
        {"pending", [](TouchGesture& g) { g.down(0, 0); }, GestureAction::none()},
        {"swiping",
         [](TouchGesture& g) {
             g.down(0, 0);
             g.move(60, 0);
         },
         GestureAction::none()},
        {"pointing",
         [](TouchGesture& g) {
             g.down(0, 0);
             (void)g.holdTimeout();
         },
         GestureAction::pointEnd()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TouchGesture gesture(slop, swipeDistance);
        c.prepare(gesture);
        // Pointing has already sent pointStart and needs its pointEnd; the other phases have sent
        // nothing that must be closed.
        EXPECT_EQ(gesture.cancel(), c.expected);
        EXPECT_TRUE(gesture.isIdle());
        // Nothing of the cancelled touch survives into the release.
        EXPECT_EQ(gesture.up(60, 0), GestureAction::none());
    }
}

TEST(TouchGesture, NonNumericReleaseSendsNoKey) {
    TouchGesture gesture(slop, swipeDistance);
    gesture.down(0, 0);
    gesture.move(60, 0);
    // Comparisons with NaN are false, so a check phrased as "not too short" would let this
    // through. The move to 60 has already passed the swipe distance, which leaves the release
    // position to stop the key.
    EXPECT_EQ(gesture.up(std::nan(""), 0), GestureAction::none());
}

}  // namespace
