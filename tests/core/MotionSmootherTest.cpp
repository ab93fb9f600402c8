#include "OrvoCore/MotionSmoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvo {
void PrintTo(const MotionSmoother::Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
}  // namespace orvo

using namespace orvo;
using Point = MotionSmoother::Point;

namespace {

// Times and windows are binary fractions so that boundaries compare exactly.
constexpr double window = 0.125;

TEST(MotionSmoother, NothingBeforeTheFirstSample) {
    MotionSmoother smoother(0.05, 0.05, window);
    EXPECT_FALSE(smoother.isActive());
    EXPECT_EQ(smoother.position(1), std::nullopt);
    EXPECT_EQ(smoother.shown(), std::nullopt);
}

TEST(MotionSmoother, SingleSampleIsShownAsIsAndHeld) {
    MotionSmoother smoother(0.05, 0.05, window);
    smoother.push(30, 40, 1);
    EXPECT_TRUE(smoother.isActive());
    EXPECT_EQ(smoother.position(1), (Point{30, 40}));
    EXPECT_EQ(smoother.position(1), (Point{30, 40})) << "no time passed";
    EXPECT_EQ(smoother.position(2), (Point{30, 40})) << "no motion to lead along";
}

// followTime 0 shows the target itself: the newest sample led along the motion measured over the
// window, by the time since that sample but never more than maxLead.
TEST(MotionSmoother, LeadsAlongConstantMotion) {
    struct Case {
        double now;
        double x;
    };
    const std::vector<Case> cases = {
        {0.5, 50},        // reading at the newest sample: no lead
        {0.5625, 56.25},  // 1/16 s ahead at 100 per second
        {0.625, 62.5},    // exactly maxLead
        {3, 62.5},        // capped at maxLead
        {0.25, 50},       // a reading older than the sample never leads backwards
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "now " << c.now);
        MotionSmoother smoother(0, 0.125, window);
        for (int i = 0; i <= 8; ++i) smoother.push(i * 6.25, -i * 6.25, i * 0.0625);
        ASSERT_EQ(smoother.position(0.5), (Point{50, -50})) << "first reading shows the newest sample";
        EXPECT_EQ(smoother.position(c.now), (Point{c.x, -c.x}));
    }
}

// Velocity comes from the first sample at least a window older than the newest, not from the last
// step, so jitter between samples does not swing the lead.
TEST(MotionSmoother, VelocityIsMeasuredOverTheWindow) {
    struct Case {
        std::string name;
        std::vector<MotionSmoother::Sample> samples;  // time, x, y
        double x;                                     // shown 1/16 s after the newest sample
    };
    const std::vector<Case> cases = {
        {"ExactlyOneWindowBack", {{0, 0, 0}, {0.0625, 50, 0}, {0.125, 25, 0}}, 25 + 200 * 0.0625},
        {"NothingOldEnough", {{0.0625, 50, 0}, {0.125, 25, 0}}, 25},
        {"NearestQualifyingSample", {{0, 100, 0}, {0.0625, 0, 0}, {0.1875, 25, 0}}, 25 + 200 * 0.0625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotionSmoother smoother(0, 1, window);
        for (const auto& s : c.samples) smoother.push(s.x, s.y, s.time);
        ASSERT_TRUE(smoother.position(0));
        const double now = c.samples.back().time + 0.0625;
        EXPECT_EQ(smoother.position(now), (Point{c.x, 0}));
    }
}

// Samples more than three windows older than the newest push are forgotten.
TEST(MotionSmoother, PushForgetsOldSamples) {
    struct Case {
        double secondAt;
        double secondX;
        size_t kept;
        double x;  // shown 1/16 s after the second sample
    };
    const std::vector<Case> cases = {
        {0.375, 75, 2, 75 + 200 * 0.0625},  // exactly three windows: kept, so it still leads
        {0.5, 100, 1, 100},                 // older: dropped, no velocity left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "second sample at " << c.secondAt);
        MotionSmoother smoother(0, 1, window);
        smoother.push(0, 0, 0);
        ASSERT_TRUE(smoother.position(0));
        smoother.push(c.secondX, 0, c.secondAt);
        EXPECT_EQ(smoother.samples().size(), c.kept);
        EXPECT_EQ(smoother.position(c.secondAt + 0.0625), (Point{c.x, 0}));
    }
}

TEST(MotionSmoother, ApproachDoesNotDependOnCallRate) {
    const double followTime = 0.1;
    auto jumped = [&] {
        MotionSmoother smoother(followTime, 0.05, window);
        smoother.push(0, 0, 0);
        EXPECT_TRUE(smoother.position(0));
        smoother.push(100, 0, 0);  // a jump with no measurable velocity
        return smoother;
    };

    MotionSmoother once = jumped();
    const auto single = once.position(followTime);
    ASSERT_TRUE(single);
    EXPECT_NEAR(single->x, 100 * (1 - std::exp(-1.0)), 1e-9);

    MotionSmoother often = jumped();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(often.position(followTime * i / 10));
    EXPECT_NEAR(often.shown()->x, single->x, 1e-9);

    // Asking again for an earlier time moves nothing.
    const auto earlier = once.position(followTime / 2);
    EXPECT_EQ(earlier, single);
}

TEST(MotionSmoother, ResetStartsOver) {
    MotionSmoother smoother(10, 0.05, window);
    smoother.push(0, 0, 0);
    ASSERT_TRUE(smoother.position(0));
    smoother.reset();
    EXPECT_FALSE(smoother.isActive());
    EXPECT_EQ(smoother.position(1), std::nullopt);
    // The first reading after a reset jumps to the sample instead of gliding from the old position.
    smoother.push(100, 100, 1);
    EXPECT_EQ(smoother.position(1), (Point{100, 100}));
}

// With a zero window, samples taken at the same instant must not yield an infinite velocity.
TEST(MotionSmoother, ZeroWindowWithSimultaneousSamplesStaysFinite) {
    MotionSmoother smoother(0, 1, 0);
    smoother.push(0, 0, 0);
    ASSERT_TRUE(smoother.position(0));
    smoother.push(10, 0, 0);
    EXPECT_EQ(smoother.position(0.5), (Point{10, 0}));
}

TEST(MotionSmoother, NegativeWindowKeepsTheNewestSample) {
    MotionSmoother smoother(0, 1, -1);
    smoother.push(0, 0, 0);
    smoother.push(10, 0, 1);
    EXPECT_EQ(smoother.samples().size(), 1u);
    EXPECT_EQ(smoother.position(1), (Point{10, 0}));
}

}  // namespace
