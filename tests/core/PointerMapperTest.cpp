/*
 * Checks how PointerMapper turns changes of yaw and pitch, in degrees, into a position inside an
 * area, and checks the angle helpers in PointingMath beneath it. The mapper itself is used as a
 * const object: begin returns a PointerState holding reference angles, anchor and position, and
 * update takes such a state and returns the next one. A caller therefore has to feed each result
 * into the following update, or smoothing makes no progress. The expected positions are measured
 * from the anchor, with y growing downwards.
 */
#include "OrvoCore/PointerMapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace orvo {
// Lives in the namespace of PointerState because GoogleTest finds PrintTo by argument-dependent
// lookup.
void PrintTo(const PointerState& s, std::ostream* os) {
    *os << "{ref " << s.referenceYaw << "/" << s.referencePitch << ", anchor " << s.anchorX << ","
        << s.anchorY << ", at " << s.x << "," << s.y << "}";
}
}  // namespace orvo

using namespace orvo;

namespace {

// A span of 40 degrees over 1920 points gives 48 points per degree, so the edges lie 20 degrees
// either side of the middle. Smoothing 1 reaches the target in one update.
const PointerMapper fullHd{PointerConfig{40, 1}, 1920, 1080};

struct UpdateCase {
    const char* name;
    double referenceYaw, referencePitch, yaw, pitch;
    double x, y;
};

TEST(PointerMapper, BeginPutsThePointerInTheMiddleAndKeepsTheReference) {
    EXPECT_EQ(fullHd.begin(10, 5), (PointerState{10, 5, 960, 540, 960, 540}));
}

TEST(PointerMapper, BeginAtClampsTheAnchorIntoTheArea) {
    EXPECT_EQ(fullHd.begin(1, 2, -5, 2000), (PointerState{1, 2, 0, 1080, 0, 1080}));
    EXPECT_EQ(fullHd.begin(1, 2, 300, 400), (PointerState{1, 2, 300, 400, 300, 400}));
    // NaN ends up at 0, not in the middle, so it cannot spread into later positions.
    EXPECT_EQ(fullHd.begin(1, 2, std::nan(""), 1080), (PointerState{1, 2, 0, 1080, 0, 1080}));
}

TEST(PointerMapper, UpdateMapsAngleChangesWithoutSmoothing) {
    // Pitch uses the scale of the width: 5 degrees up is 240 points, from 540 to 300. From 179 to
    // -179 the raw change of -358 folds to 2 degrees, hence 960 + 96 = 1056.
    const UpdateCase cases[] = {
        {"still", 10, 5, 10, 5, 960, 540},
        {"yaw right", 10, 5, 20, 5, 1440, 540},
        {"yaw left, pitch up moves up", 10, 5, 0, 10, 480, 300},
        {"pitch down moves down, same scale as yaw", 10, 5, 10, 0, 960, 780},
        {"across the seam to the left", 179, 0, -179, 0, 1056, 540},
        {"across the seam to the right", -179, 0, 179, 0, 864, 540},
        {"whole turns do not count", 0, 0, 725, 0, 1200, 540},
        {"half the span pins the right edge", 0, 0, 20, 0, 1920, 540},
        {"further right stays pinned", 0, 0, 35, 0, 1920, 540},
        {"half the span pins the left edge", 0, 0, -20, 0, 0, 540},
        {"far above pins the top", 0, 0, 0, 45, 960, 0},
        {"far below pins the bottom, pitch is not wrapped", 0, 0, 0, -350, 960, 1080},
        {"exactly 180 stays on the right", 0, 0, 180, 0, 1920, 540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PointerState start = fullHd.begin(c.referenceYaw, c.referencePitch);
        const PointerState next = fullHd.update(start, c.yaw, c.pitch);
        EXPECT_DOUBLE_EQ(next.x, c.x);
        EXPECT_DOUBLE_EQ(next.y, c.y);
        // Reference and anchor must survive an update; if they followed the pointer, holding the
        // same angle would move it again.
        EXPECT_EQ(next.referenceYaw, start.referenceYaw);
        EXPECT_EQ(next.anchorX, start.anchorX);
        EXPECT_EQ(next.anchorY, start.anchorY);
    }
}

TEST(PointerMapper, SmoothingApproachesTheTargetGeometrically) {
    const PointerMapper smooth{PointerConfig{40, 0.35}, 1920, 1080};
    PointerState state = smooth.begin(0, 0, 500, 500);
    const double yawFor100Points = 100.0 / 48;
    // Each update covers 0.35 of the distance left: 100 gives 35, then 65 gives 22.75, then 42.25
    // gives 14.7875.
    const double expectedSteps[] = {35, 22.75, 14.7875};
    for (const double step : expectedSteps) {
        const double before = state.x;
        state = smooth.update(state, yawFor100Points, 0);
        EXPECT_NEAR(state.x - before, step, 1e-9);
        EXPECT_DOUBLE_EQ(state.y, 500);
    }
    for (int i = 0; i < 200; ++i) state = smooth.update(state, yawFor100Points, 0);
    EXPECT_NEAR(state.x, 600, 1e-9);
}

TEST(PointerMapper, TargetIsClampedBeforeSmoothingSoComingBackActsAtOnce) {
    const PointerMapper smooth{PointerConfig{40, 0.5}, 1920, 1080};
    PointerState state = smooth.begin(0, 0);
    for (int i = 0; i < 100; ++i) state = smooth.update(state, 90, 0);  // far past the right edge
    EXPECT_NEAR(state.x, 1920, 1e-9);
    EXPECT_LE(state.x, 1920);
    // One step back inside moves the pointer at once; an unclamped target would still be far right.
    state = smooth.update(state, 10, 0);
    // 10 degrees puts the target at 1440, and half of the 480 points back to it are covered,
    // giving 1680.
    EXPECT_NEAR(state.x, 1920 - (1920 - 1440) * 0.5, 1e-9);
}

TEST(PointerMapper, DegenerateInputsKeepThePointerFiniteAndInsideTheArea) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    const PointerState start = fullHd.begin(0, 0);
    // One non-finite angle discards the whole reading: the usable yaw of 3 in the next check would
    // otherwise move x by 144.
    EXPECT_EQ(fullHd.update(start, nan, 3), start);
    EXPECT_EQ(fullHd.update(start, 3, inf), start);
    // Only x and y are compared, since a NaN kept as the reference would not even equal itself.
    const PointerState unknownReference = fullHd.update(fullHd.begin(nan, 0), 10, 0);
    EXPECT_EQ(unknownReference.x, 960);
    EXPECT_EQ(unknownReference.y, 540);

    const PointerMapper noSpan{PointerConfig{0, 1}, 1920, 1080};
    EXPECT_EQ(noSpan.update(noSpan.begin(0, 0, 100, 100), 10, 10), noSpan.begin(0, 0, 100, 100));

    const PointerMapper noArea{PointerConfig{40, 1}, -100, 0};
    const PointerState onEmpty = noArea.update(noArea.begin(0, 0), 10, 10);
    EXPECT_EQ(onEmpty.x, 0);
    EXPECT_EQ(onEmpty.y, 0);

    // Factor 3 applied to the 960 points left would land at 3840, yet the result has to stop at
    // the edge.
    const PointerMapper overshooting{PointerConfig{40, 3}, 1920, 1080};
    const PointerState pinned = overshooting.update(overshooting.begin(0, 0), 30, 0);
    EXPECT_EQ(pinned.x, 1920);
}

TEST(PointingMath, YawPitchOfDirections) {
    struct Case {
        double x, y, z, yaw, pitch;
    };
    // Yaw runs from the y axis towards x. Pitch is the arcsine of z alone, so 0.5 gives 30
    // although the vector is not of unit length, and z beyond 1 counts as straight up or down.
    const Case cases[] = {
        {0, 1, 0, 0, 0},    {1, 0, 0, 90, 0},   {-1, 0, 0, -90, 0}, {0, -1, 0, 180, 0},
        {0, 1, 1.2, 0, 90}, {0, 1, -7, 0, -90}, {0, 1, 0.5, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
        const auto angles = PointingMath::yawPitch(c.x, c.y, c.z);
        EXPECT_NEAR(angles.yaw, c.yaw, 1e-12);
        EXPECT_NEAR(angles.pitch, c.pitch, 1e-12);
    }
}

TEST(PointingMath, WrapYawDifferenceFoldsIntoHalfTurns) {
    // At exactly half a turn the sign of the input decides: 540 gives 180 and -540 gives -180.
    const double cases[][2] = {{0, 0},    {180, 180}, {-180, -180}, {181, -179},  {-181, 179}, {358, -2},
                               {-358, 2}, {360, 0},   {540, 180},   {-540, -180}, {719, -1},   {90.5, 90.5}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(PointingMath::wrapYawDifference(c[0]), c[1]) << c[0];
}

}  // namespace
