/*
 * Checks how a press keeps the cursor still against small turns of the hand. After begin, move
 * answers hold until the turn or the elapsed time reaches its limit, then release once, then
 * follow until the next begin. clickPoint works beside this, on the time since the press alone.
 * Times are passed in as plain numbers, so the tests need no clock or waiting.
 */
#include "OrvoCore/TouchSteadier.h"

#include <gtest/gtest.h>

#include <ostream>

namespace orvo {
void PrintTo(TouchSteadier::Decision d, std::ostream* os) {
    *os << (d == TouchSteadier::Decision::hold      ? "hold"
            : d == TouchSteadier::Decision::release ? "release"
                                                    : "follow");
}
}  // namespace orvo

using namespace orvo;
using Decision = TouchSteadier::Decision;

namespace {

// In order the hold time, the break-away distance and the click window: below, 10.23 ends the hold
// of a press at 10, a turn of 3 releases it, and 10.51 is too late for a click.
const TouchSteadier::Config appConfig{0.22, 3, 0.5};

// Pressed at time 10 with yaw 0, pitch 0, cursor at (640, 360).
TouchSteadier pressed() {
    TouchSteadier steadier(appConfig);
    steadier.begin(0, 0, 640, 360, 10);
    return steadier;
}

TEST(TouchSteadier, FirstMoveAfterAPress) {
    struct Case {
        const char* name;
        double yaw, pitch, at;
        Decision expected;
    };
    // The turn is the combined distance of yaw and pitch: (2, 2.5) gives about 3.2 and releases
    // although neither part reaches 3, while (1, 1) gives about 1.4 and holds. Yaw wraps at 360,
    // so 359 is a turn of 1 and 356 a turn of 4.
    const Case cases[] = {
        {"small turn, early", 1, 1, 10.1, Decision::hold},
        {"past the break-away distance", 2, 2.5, 10.1, Decision::release},
        {"exactly the break-away distance", 3, 0, 10.1, Decision::release},
        {"hold time over without turning", 0, 0, 10.3, Decision::release},
        {"just past the hold time", 0, 0, 10.23, Decision::release},
        {"small turn across the seam", 359, 0, 10.1, Decision::hold},
        {"large turn across the seam", 356, 0, 10.1, Decision::release},
        {"pitch alone breaks away", 0, -3.5, 10.1, Decision::release},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new press per case, since a case that releases would make the next one answer follow.
        TouchSteadier steadier = pressed();
        EXPECT_EQ(steadier.move(c.yaw, c.pitch, c.at), c.expected);
    }
}

TEST(TouchSteadier, HoldEndsWhenTheHoldTimeIsReached) {
    // With 0.25 the difference 10.25 - 10 equals the hold time exactly; with 0.22 rounding would
    // decide which side the boundary falls on.
    TouchSteadier steadier(TouchSteadier::Config{0.25, 3, 0.5});  // binary-exact times
    steadier.begin(0, 0, 1, 1, 10);
    EXPECT_EQ(steadier.move(0, 0, 10.125), Decision::hold);
    EXPECT_EQ(steadier.move(0, 0, 10.25), Decision::release);
}

TEST(TouchSteadier, ReleasesExactlyOncePerPress) {
    TouchSteadier steadier = pressed();
    EXPECT_EQ(steadier.move(1, 1, 10.05), Decision::hold);
    // Turning back shrinks the distance from about 1.4 to 0.7. It is measured from the press, not
    // added up along the way.
    EXPECT_EQ(steadier.move(0.5, 0.5, 10.1), Decision::hold);
    EXPECT_EQ(steadier.move(2, 2.5, 10.12), Decision::release);
    EXPECT_EQ(steadier.move(0, 0, 10.15), Decision::follow);  // back at the press direction, still follows
    EXPECT_EQ(steadier.move(9, 9, 11), Decision::follow);

    steadier.begin(50, 5, 10, 20, 20);  // a new press holds again
    EXPECT_EQ(steadier.anchorX(), 10);
    EXPECT_EQ(steadier.anchorY(), 20);
    // One degree from the new press direction of 50, but 51 from the old one, so this holds just
    // if begin replaced the direction.
    EXPECT_EQ(steadier.move(51, 5, 20.1), Decision::hold);
    EXPECT_EQ(steadier.move(51, 5, 20.3), Decision::release);
}

TEST(TouchSteadier, BeforeAnyPressMovesFollowAndClicksHaveNoPoint) {
    TouchSteadier steadier(appConfig);
    EXPECT_EQ(steadier.move(0, 0, 0), Decision::follow);
    EXPECT_FALSE(steadier.clickPoint(0).has_value());
    // Equality with an untouched steadier shows that neither query above left a trace in the
    // state.
    EXPECT_EQ(steadier, TouchSteadier(appConfig));
}

TEST(TouchSteadier, ClickLandsOnThePressPointWithinTheWindow) {
    TouchSteadier steadier = pressed();
    EXPECT_EQ(steadier.clickPoint(10.2), (TouchSteadier::Point{640, 360}));
    // The end of the window is inclusive: exactly 0.5 after the press still gives the press point.
    EXPECT_EQ(steadier.clickPoint(10.5), (TouchSteadier::Point{640, 360}));
    EXPECT_FALSE(steadier.clickPoint(10.51).has_value());

    // The window depends only on the time since the press, not on whether the hold ended.
    EXPECT_EQ(steadier.move(9, 9, 10.1), Decision::release);
    EXPECT_EQ(steadier.clickPoint(10.4), (TouchSteadier::Point{640, 360}));
}

}  // namespace
