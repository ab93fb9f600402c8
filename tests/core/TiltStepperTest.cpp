/*
 * Checks how TiltStepper turns a changing pitch into whole steps. begin sets the anchor; update
 * returns the signed number of full steps between anchor and pitch, and moves the anchor by just
 * those steps, so a remainder counts towards the next reading. Before begin and after end there is
 * no anchor and updates yield 0.
 */
#include "OrvoCore/TiltStepper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace orvo;

namespace {

struct Reading {
    double pitch;
    int steps;
    double anchor;  // afterwards
};

struct TiltCase {
    std::string name;
    double degreesPerStep;
    double begin;
    std::vector<Reading> readings;
};

class Tilt : public testing::TestWithParam<TiltCase> {};

TEST_P(Tilt, StepsAndAnchor) {
    const TiltCase& c = GetParam();
    TiltStepper stepper(c.degreesPerStep);
    stepper.begin(c.begin);
    for (const Reading& r : c.readings) {
        SCOPED_TRACE(testing::Message() << "pitch " << r.pitch);
        // update has to run before the anchor is read, since it is what moves it. Each reading
        // builds on the anchor left by the one before.
        EXPECT_EQ(stepper.update(r.pitch), r.steps);
        EXPECT_EQ(stepper.anchor(), r.anchor);
    }
}

// BackAndForth starts at 5: 17 is 12 degrees on, one step, anchor 15; 4 is then 11 degrees back,
// one step down to 5. The case names become test names, so they need to be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    TiltStepper, Tilt,
    testing::Values(
        // The remainder stays with the anchor: 25 leaves 5 degrees towards the next step.
        TiltCase{"UpKeepsRemainder", 10, 0, {{25, 2, 20}, {29, 0, 20}, {30, 1, 30}}},
        TiltCase{"DownTruncatesTowardsZero", 10, 0, {{-15, -1, -10}, {-19.5, 0, -10}, {-20, -1, -20}}},
        TiltCase{"ExactlyOneStep", 10, 0, {{9.75, 0, 0}, {10, 1, 10}}},
        // Slow tilting in small increments still steps once per degreesPerStep.
        TiltCase{"SlowTilt", 10, 0, {{4, 0, 0}, {8, 0, 0}, {12, 1, 10}, {16, 0, 10}, {21, 1, 20}}},
        TiltCase{"BackAndForth", 10, 5, {{17, 1, 15}, {4, -1, 5}, {5, 0, 5}}},
        TiltCase{"FractionalStepSize", 2.5, 0, {{7.5, 3, 7.5}, {-5, -5, -5}}}),
    [](const auto& param) { return param.param.name; });

TEST(TiltStepper, InactiveUntilBeginAndAfterEnd) {
    TiltStepper stepper(10);
    EXPECT_FALSE(stepper.isActive());
    EXPECT_EQ(stepper.update(50), 0);
    EXPECT_EQ(stepper.anchor(), std::nullopt);

    stepper.begin(0);
    EXPECT_TRUE(stepper.isActive());
    EXPECT_EQ(stepper.update(25), 2);

    stepper.end();
    EXPECT_FALSE(stepper.isActive());
    EXPECT_EQ(stepper.update(50), 0);
    EXPECT_EQ(stepper.anchor(), std::nullopt);
}

TEST(TiltStepper, BeginReanchors) {
    TiltStepper stepper(10);
    stepper.begin(0);
    ASSERT_EQ(stepper.update(25), 2);
    // The new anchor replaces 20 and its remainder; measured from 20, the pitch of 55 would give 3
    // steps.
    stepper.begin(50);
    EXPECT_EQ(stepper.update(55), 0);
    EXPECT_EQ(stepper.update(60), 1);
}

// Zero step size or a non-numeric pitch must not reach the integer conversion.
TEST(TiltStepper, ZeroStepSizeNeverSteps) {
    TiltStepper stepper(0);
    stepper.begin(0);
    // Dividing by the zero step size would give infinity for 5 and NaN for 0, neither of which
    // converts to an integer.
    for (double pitch : {5.0, 0.0, -5.0}) {
        EXPECT_EQ(stepper.update(pitch), 0);
        EXPECT_EQ(stepper.anchor(), 0.0);
    }
}

TEST(TiltStepper, NonNumericPitchIsSkipped) {
    for (double pitch : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "pitch " << pitch);
        TiltStepper stepper(10);
        stepper.begin(0);
        EXPECT_EQ(stepper.update(pitch), 0);
        // An anchor that took on NaN or infinity would spoil each later difference.
        EXPECT_EQ(stepper.anchor(), 0.0);
        EXPECT_EQ(stepper.update(10), 1) << "the next good reading still counts from the anchor";
    }
}

}  // namespace
