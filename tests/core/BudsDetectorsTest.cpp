#include "OrvoCore/BudsDetectors.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/support/RotationMath.h"

using namespace orvo;
using namespace orvo::testmath;

namespace {

// Drives a tap detector with one sample every 0.05 s; the acceleration stays where the last change put
// it, so a change shows as jerk in exactly one sample.
struct TapStream {
    BudsTapDetector tap;
    int step = 0;
    BudsTapDetector::Vector accel = {0.1, -0.2, 1.0};

    double now() const { return step * 0.05; }

    bool sample(double rotation = 0.5, double accelChange = 0) {
        accel[0] += accelChange;
        const bool fired = tap.feed(rotation, accel, now());
        ++step;
        return fired;
    }

    // Calm samples until (not including) `untilStep`.
    void calmUntil(int untilStep) {
        while (step < untilStep) sample();
    }
};

}  // namespace

TEST(BudsTapDetector, FiresOnAJoltOutOfACalmSpan) {
    struct Disturbance {
        int step;
        double jerk;
        double rotation;
    };
    struct Case {
        const char* name;
        std::vector<Disturbance> disturbances;
        double jolt;
        bool fires;
    };
    // The jolt comes at step 11 (t = 0.55); its calm span is the samples 0.08 to 0.4 s older (steps 4-9).
    // A lone jerk of 12 would itself be a tap, so that case shakes the case a little first (step 5).
    const Case cases[] = {
        {"calm, jolt 15", {}, 15, true},
        {"calm, jolt of exactly the threshold", {}, 12, true},
        {"calm, jolt 11", {}, 11, false},
        {"calm-span jerk 4, jolt 15", {{7, 4, 0.5}}, 15, false},
        {"calm-span jerk 4, strong jolt 30", {{7, 4, 0.5}}, 30, true},
        {"calm-span jerk 9, strong jolt 30", {{5, 9, 0.5}}, 30, true},
        {"calm-span jerk 12, strong jolt 30", {{5, 9, 0.5}, {7, 12, 0.5}}, 30, false},
        {"calm-span rotation 3, jolt 15", {{7, 0, 3}}, 15, false},
        {"calm-span rotation 3, strong jolt 30", {{7, 0, 3}}, 30, true},
        {"lead-in jerk 9 is outside the span", {{10, 9, 0.5}}, 15, true},
        {"jerk 9 older than the window", {{2, 9, 0.5}}, 15, true},
    };
    for (const auto& c : cases) {
        TapStream s;
        bool firedEarly = false;
        while (s.step < 11) {
            double jerk = 0, rotation = 0.5;
            for (const auto& d : c.disturbances) {
                if (d.step == s.step) {
                    jerk = d.jerk;
                    rotation = d.rotation;
                }
            }
            firedEarly |= s.sample(rotation, jerk);
        }
        EXPECT_FALSE(firedEarly) << c.name;
        EXPECT_EQ(s.sample(0.5, c.jolt), c.fires) << c.name;
    }
}

TEST(BudsTapDetector, NeedsThreeSamplesInTheCalmSpan) {
    // At step 3 only steps 0 and 1 are 0.08-0.4 s old; at step 4 steps 0-2 are.
    TapStream early;
    early.calmUntil(3);
    EXPECT_FALSE(early.sample(0.5, 30));

    TapStream enough;
    enough.calmUntil(4);
    EXPECT_TRUE(enough.sample(0.5, 30));

    // The very first sample has no jerk, however large the acceleration.
    BudsTapDetector first;
    EXPECT_FALSE(first.feed(0, {100, 100, 100}, 0));
}

TEST(BudsTapDetector, CooldownSuppressesASecondTapSoonAfter) {
    struct Case {
        int secondAt;  // step of the second jolt; the first is at step 11
        bool fires;
    };
    for (const auto& c : {Case{21, false}, Case{25, true}}) {  // 0.5 s and 0.7 s apart
        TapStream s;
        s.calmUntil(11);
        ASSERT_TRUE(s.sample(0.5, 15));
        s.calmUntil(c.secondAt);
        EXPECT_EQ(s.sample(0.5, 15), c.fires) << c.secondAt;
    }
}

TEST(BudsTapDetector, KeepsOneSecondOfHistory) {
    TapStream s;
    s.calmUntil(80);
    const double last = s.tap.history.back().t;
    EXPECT_NEAR(last - s.tap.history.front().t, 1.0, 0.051);
    for (const auto& sample : s.tap.history) EXPECT_LE(last - sample.t, 1.0);
    EXPECT_LE(s.tap.history.size(), 21u);
}

namespace {

// Orientations twisted about the default pointing direction, starting from the identity.
Quaternion twistedBy(double degrees) {
    return axisAngle(BudsAim::caseAxis, degrees);
}

// Feeds a ramp from `from` to `to` degrees over `steps` samples 0.05 s apart, starting at `t0`; returns the
// times at which the detector fired.
std::vector<double> ramp(BudsTwistDetector& detector, const BudsAim& aim, double t0, double from, double to,
                         int steps) {
    std::vector<double> fired;
    for (int i = 0; i <= steps; ++i) {
        const double t = t0 + i * 0.05;
        if (detector.feed(twistedBy(from + (to - from) * i / steps), t, aim)) fired.push_back(t);
    }
    return fired;
}

}  // namespace

TEST(BudsTwistDetector, FiresOnceForAQuickTwistInEitherDirection) {
    const BudsAim aim;
    for (double sign : {1.0, -1.0}) {
        BudsTwistDetector detector;
        // 50 degrees in 0.3 s: fires once the twist from the oldest sample reaches 45 degrees.
        const auto fired = ramp(detector, aim, 0, 0, 50 * sign, 6);
        ASSERT_EQ(fired.size(), 1u) << sign;
        EXPECT_NEAR(fired[0], 0.3, 1e-9);
        EXPECT_TRUE(detector.history.empty());
        // Holding still afterwards does not fire again.
        EXPECT_TRUE(ramp(detector, aim, 0.35, 50 * sign, 50 * sign, 4).empty());
    }
}

TEST(BudsTwistDetector, IgnoresSmallSlowOrTooSoonTwists) {
    const BudsAim aim;
    {
        BudsTwistDetector detector;
        EXPECT_TRUE(ramp(detector, aim, 0, 0, 40, 6).empty());
    }
    {
        // 50 degrees over 0.5 s: the 0.35 s window never spans more than 35 degrees.
        BudsTwistDetector detector;
        EXPECT_TRUE(ramp(detector, aim, 0, 0, 50, 10).empty());
        for (const auto& entry : detector.history) EXPECT_LE(0.5 - entry.t, 0.35 + 1e-9);
    }
    {
        // A second quick twist 1 s after the first falls in the 1.2 s cooldown; 1.5 s after, it fires.
        BudsTwistDetector detector;
        ASSERT_EQ(ramp(detector, aim, 0, 0, 50, 6).size(), 1u);
        EXPECT_TRUE(ramp(detector, aim, 1.0, 50, 100, 6).empty());
        BudsTwistDetector later;
        ASSERT_EQ(ramp(later, aim, 0, 0, 50, 6).size(), 1u);
        EXPECT_EQ(ramp(later, aim, 1.5, 50, 100, 6).size(), 1u);
    }
    {
        // A turn that is not about the pointing direction is no twist.
        BudsTwistDetector detector;
        const Vec across = cross(unit(BudsAim::caseAxis), worldZ);
        EXPECT_FALSE(detector.feed(Quaternion{}, 0, aim));
        EXPECT_FALSE(detector.feed(axisAngle(across, 60), 0.2, aim));
    }
}
