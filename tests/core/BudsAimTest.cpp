#include "OrvoCore/BudsAim.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/support/RotationMath.h"

using namespace orvo;
using namespace orvo::testmath;

namespace {

const Quaternion identity{0, 0, 0, 1};

// Elevation in degrees and heading in degrees (0 along +y, growing towards +x) of a world direction.
double elevationOf(const Vec& d) {
    return std::asin(d[2] / std::sqrt(dot(d, d))) * 180 / std::numbers::pi;
}

// An aim whose pointing axis is the buds' +y with no scaling, so angles read as plain geometry.
BudsAim plainAim() {
    BudsAim aim;
    aim.setBudAxis({0, 1, 0});
    aim.pitchCenter = 0;
    aim.pitchGain = 1;
    aim.gain = 1;
    return aim;
}

}  // namespace

TEST(Quaternion, MatrixRotatesLikeRodrigues) {
    struct Case {
        Vec axis;
        double degrees;
    };
    const Case cases[] = {
        {worldX, 90}, {worldY, -45}, {worldZ, 30}, {{1, 2, 3}, 123}, {{-0.3, 0.1, 0.9}, -170}};
    const Vec probes[] = {worldX, worldY, worldZ, {0.2, -0.7, 0.4}};
    for (const auto& c : cases) {
        const Quaternion q = axisAngle(c.axis, c.degrees);
        // Scaling the quaternion must not change the rotation.
        const Quaternion scaled{q.x * 3.5, q.y * 3.5, q.z * 3.5, q.w * 3.5};
        for (const Quaternion& r : {q, scaled}) {
            const auto m = r.matrix();
            for (const auto& v : probes) {
                const Vec expected = rotate(c.axis, c.degrees, v);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_NEAR(m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2], expected[i],
                                1e-12)
                        << c.degrees << " row " << i;
                }
            }
        }
    }
}

TEST(Quaternion, DegenerateQuaternionsCountAsTheIdentity) {
    const std::array<double, 9> unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ((Quaternion{0, 0, 0, 0}.matrix()), unit);
    EXPECT_EQ((Quaternion{1e-10, 0, 0, 0}.matrix()), unit);
    EXPECT_EQ((Quaternion{INFINITY, 0, 0, 1}.matrix()), unit);
}

TEST(BudsAim, FreshAimTakesItsReferenceFromTheFirstOrientation) {
    BudsAim aim;
    EXPECT_FALSE(aim.isReady());
    const auto a = aim.angles(identity);
    EXPECT_TRUE(aim.isReady());
    // At the identity the pointing direction is the case axis itself.
    const double elevation = elevationOf({-0.66, 0.75, 0.02});
    EXPECT_NEAR(elevation, 1.147, 1e-3);
    EXPECT_EQ(a.yaw, 0);
    EXPECT_NEAR(a.pitch, (elevation + 8) * 0.6 * 1.1, 1e-12);
    EXPECT_NEAR(a.pitch, 6.0369, 1e-4);
    EXPECT_NEAR(*aim.heading0, std::atan2(-0.66, 0.75), 1e-12);  // -41.35 degrees
}

TEST(BudsAim, RecenterAndResetSetTheReference) {
    const Quaternion q = axisAngle({0.3, -0.5, 0.8}, 64);
    BudsAim aim;
    aim.recenter(q);
    EXPECT_EQ(aim.angles(q), (BudsAim::Angles{0, 0}));

    BudsAim fresh;
    const double unadjusted = fresh.angles(q).pitch;
    BudsAim reset;
    reset.yawOffset = 7;
    reset.pitchOffset = 3;
    reset.reset(q);
    EXPECT_EQ(reset.yawOffset, 0);
    EXPECT_EQ(reset.pitchOffset, 0);
    const auto a = reset.angles(q);
    EXPECT_EQ(a.yaw, 0);
    EXPECT_EQ(a.pitch, unadjusted);
}

TEST(BudsAim, TurnsAboutTheVerticalBecomeYaw) {
    struct Case {
        double turn;  // degrees about world z
        double yaw;
    };
    // Heading grows towards +x, which is a negative turn about z; past 180 degrees it wraps.
    const Case cases[] = {{-30, 33}, {30, -33}, {-190, -170 * 1.1}, {190, 170 * 1.1}, {-179, 179 * 1.1}};
    for (const auto& c : cases) {
        BudsAim aim;
        const double pitch = aim.angles(identity).pitch;
        const auto a = aim.angles(axisAngle(worldZ, c.turn));
        EXPECT_NEAR(a.yaw, c.yaw, 1e-9) << c.turn;
        EXPECT_NEAR(a.pitch, pitch, 1e-9) << c.turn;
    }
}

TEST(BudsAim, TiltsBecomePitchAboutTheCenter) {
    BudsAim aim = plainAim();
    aim.pitchGain = 0.5;
    aim.gain = 2;
    aim.pitchCenter = 5;
    aim.reset(identity);
    // A tilt of the +y axis about +x raises it by the tilt angle.
    EXPECT_NEAR(aim.angles(axisAngle(worldX, 20)).pitch, (20 - 5) * 0.5 * 2, 1e-9);
    EXPECT_NEAR(aim.angles(axisAngle(worldX, -20)).pitch, (-20 - 5) * 0.5 * 2, 1e-9);
}

TEST(BudsAim, EdgesHoldTheOutputAndDragTheReference) {
    BudsAim aim;
    aim.reset(identity);
    aim.edges = BudsAim::Edges{20, 10};
    const auto turnFor = [](double scaledYaw) { return axisAngle(worldZ, -scaledYaw / 1.1); };

    EXPECT_NEAR(aim.angles(turnFor(25)).yaw, 20, 1e-9);
    EXPECT_NEAR(aim.yawOffset, 5, 1e-9);
    EXPECT_NEAR(aim.angles(turnFor(22)).yaw, 17, 1e-9);
    EXPECT_NEAR(aim.angles(turnFor(0)).yaw, -5, 1e-9);
    EXPECT_NEAR(aim.angles(turnFor(-30)).yaw, -20, 1e-9);
    EXPECT_NEAR(aim.yawOffset, -10, 1e-9);

    BudsAim tilt = plainAim();
    tilt.reset(identity);
    tilt.edges = BudsAim::Edges{20, 10};
    EXPECT_NEAR(tilt.angles(axisAngle(worldX, 15)).pitch, 10, 1e-9);
    EXPECT_NEAR(tilt.pitchOffset, 5, 1e-9);
    EXPECT_NEAR(tilt.angles(axisAngle(worldX, 12)).pitch, 7, 1e-9);
    EXPECT_NEAR(tilt.angles(axisAngle(worldX, -20)).pitch, -10, 1e-9);
    EXPECT_NEAR(tilt.pitchOffset, -10, 1e-9);
}

TEST(BudsAim, ChangingTheAxisClearsTheReference) {
    BudsAim aim;
    aim.angles(identity);
    ASSERT_TRUE(aim.isReady());
    aim.setBudAxis(BudsAim::caseAxis);
    EXPECT_FALSE(aim.isReady());
    EXPECT_EQ(aim.budAxis(), BudsAim::caseAxis);

    // The next orientation is the new reference.
    const Quaternion q = axisAngle(worldZ, 50);
    EXPECT_EQ(aim.angles(q).yaw, 0);
}

TEST(BudsAim, FarOffReferenceStillWrapsYaw) {
    BudsAim aim;
    aim.angles(identity);
    const double h = *aim.heading0;
    aim.heading0 = h + 1e6 * 2 * std::numbers::pi;
    EXPECT_NEAR(aim.angles(identity).yaw, 0, 1e-6);
    aim.heading0 = 1e300;  // would never finish when wrapped 360 degrees at a time
    const double yaw = aim.angles(identity).yaw;
    EXPECT_LE(std::abs(yaw), 180 * 1.1);
}

TEST(BudsAim, CalibrateLearnsTheAxisFromAnUpwardTilt) {
    struct Case {
        Vec axis;
        double degrees;
        bool learned;
        Vec budAxis;
    };
    const Case cases[] = {
        {worldX, 10, true, {0, 1, 0}}, {worldX, -10, true, {0, -1, 0}},  // down learns the opposite
        {worldX, 7, false, {}},        {worldZ, 20, false, {}},          // too small; not a tilt
        {{1, 0, 1.2}, 20, false, {}},                                    // axis too steep
    };
    for (const auto& c : cases) {
        BudsAim aim;
        aim.angles(identity);
        const BudsAim before = aim;
        ASSERT_EQ(aim.calibrate(identity, axisAngle(c.axis, c.degrees)), c.learned) << c.degrees;
        if (!c.learned) {
            EXPECT_EQ(aim, before);
            continue;
        }
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(aim.budAxis()[i], c.budAxis[i], 1e-9);
        EXPECT_EQ(aim.pitchCenter, 0);
        EXPECT_EQ(aim.pitchGain, BudsAim::casePitchGain);
        EXPECT_EQ(aim.gain, BudsAim::caseGain);
        EXPECT_FALSE(aim.isReady());
    }
}

TEST(BudsAim, CalibrateFromAnyStartRecoversTheLevelPointingDirection) {
    // The case is held in some arbitrary orientation, pointing level along `pointing`, and lifted by 12
    // degrees: a world rotation about pointing x up.
    const Quaternion start = axisAngle({0.4, -1, 0.7}, 77);
    const Vec pointing = {std::sin(0.9), std::cos(0.9), 0};
    const Vec tiltAxis = cross(pointing, worldZ);
    const Quaternion lifted = multiply(axisAngle(tiltAxis, 12), start);

    BudsAim aim;
    ASSERT_TRUE(aim.calibrate(start, lifted));
    // The learned axis, carried into the world by the start orientation, is the pointing direction.
    const auto m = start.matrix();
    const auto& b = aim.budAxis();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m[3 * i] * b[0] + m[3 * i + 1] * b[1] + m[3 * i + 2] * b[2], pointing[i], 1e-9);
    }
    // So the start reads level and the lift reads as the lift.
    EXPECT_NEAR(aim.angles(start).pitch, 0, 1e-9);
    EXPECT_NEAR(aim.angles(lifted).pitch, 12 * BudsAim::casePitchGain * BudsAim::caseGain, 1e-9);
    EXPECT_NEAR(aim.angles(lifted).yaw, 0, 1e-9);
}

TEST(BudsAim, TwistMeasuresRotationAboutThePointingDirection) {
    BudsAim aim = plainAim();
    EXPECT_NEAR(aim.twist(identity, axisAngle(worldY, 30)), 30, 1e-9);
    EXPECT_NEAR(aim.twist(identity, axisAngle(worldY, -30)), -30, 1e-9);
    EXPECT_NEAR(aim.twist(identity, axisAngle(worldZ, 30)), 0, 1e-9);
    EXPECT_EQ(aim.twist(identity, identity), 0);

    // From an arbitrary start with the default axis: a world rotation about the current pointing
    // direction is all twist and leaves the pointing direction where it was.
    BudsAim caseAim;
    const Quaternion start = axisAngle({-0.2, 0.6, 1}, 140);
    const Vec axis = unit(BudsAim::caseAxis);
    const Vec pointing = rotate({-0.2, 0.6, 1}, 140, axis);
    const Quaternion twisted = multiply(axisAngle(pointing, 50), start);
    EXPECT_NEAR(caseAim.twist(start, twisted), 50, 1e-9);
    EXPECT_NEAR(caseAim.pointingChange(start, twisted), 0, 1e-5);
}

TEST(BudsAim, PointingChangeIsTheAngleBetweenDirections) {
    BudsAim aim;
    const Quaternion start = axisAngle({1, 1, 0}, 33);
    const Vec pointing = rotate({1, 1, 0}, 33, unit(BudsAim::caseAxis));
    // Any axis at right angles to the pointing direction turns it by the full angle.
    const Vec across = cross(pointing, {0.3, 0.2, 0.9});
    for (double degrees : {5.0, 40.0, 120.0}) {
        EXPECT_NEAR(aim.pointingChange(start, multiply(axisAngle(across, degrees), start)), degrees, 1e-6);
    }
}
