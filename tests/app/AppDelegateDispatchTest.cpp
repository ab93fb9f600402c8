/*
 * Drives the receiver's app delegate against simulated system services and checks what one input
 * packet, setting or demo run causes. Packets go straight into handle(), so no radio or network
 * link takes part. A press opens a pointing session, moves redraw the overlay and a mode change
 * closes the session. Setting changes are applied on a later turn, which is why tests call
 * runPending() before looking at their effects. Time moves only through advance(), so timer checks
 * are exact to a frame.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/DelegateFixture.h"
#include "support/InputEventPrinting.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* started = "가리키기 시작";
constexpr const char* ended = "가리키기 끝";

using Events = std::vector<InputEvent>;

// The third member stays empty in the expected events, so a posted key that carries anything there
// fails the comparison.
KeyboardEvent key(std::uint16_t code, bool down) {
    return {code, down, std::nullopt};
}

class DispatchTest : public test::DelegateFixture {
protected:
    // How many committed pictures showed the dot, i.e. how many pointer positions were drawn in
    // laser mode.
    std::size_t drawnPositions() const {
        // Counts commits whose last layer is visible, so the commit made by the press counts as
        // well as those made by moves.
        const auto& commits = sim.overlaySurface.commits();
        return static_cast<std::size_t>(std::count_if(
            commits.begin(), commits.end(), [](const auto& commit) { return !commit.layers.back().hidden; }));
    }
};

TEST_F(DispatchTest, DemoRunsOneSessionWithoutStatisticsAndQuitsHalfASecondAfterIt) {
    launch({"--demo", "3"});
    ASSERT_TRUE(pointer()) << "the press is dispatched at launch";
    EXPECT_EQ(pointer()->referenceYaw, 100);

    advance(1.0 / 60);
    // yaw 100 + 12 sin(1.6 t) = 100.31997 and pitch 4 sin(3.2 t) = 0.2132 at the first tick; the demo
    // truncates to hundredths (100.31), where a controller's encoder would round (100.32).
    ASSERT_TRUE(pointer());
    // The expected value comes from the same mapper, started at the demo's press (yaw 100, pitch
    // 0) and moved once. Pitch 0.2132 becomes 0.21 by the same truncation.
    EXPECT_EQ(*pointer(), mapper().update(mapper().begin(100, 0), 100.31, 0.21));

    advance(2.9);
    EXPECT_TRUE(pointer()) << "still running at 2.9 s";
    EXPECT_FALSE(sim.application.terminatedAt());
    // Brings the clock to about 4.02 s, past both the end of the session at 3 s and the quit at
    // 3.5 s.
    advance(1.1);

    EXPECT_FALSE(pointer());
    EXPECT_FALSE(app->demoRunning());
    // One visible commit belongs to the press and is taken off. Three seconds at 60 ticks a second
    // leave 180 moves, give or take one at the end.
    const std::size_t moves = drawnPositions() - 1;
    EXPECT_NEAR(static_cast<double>(moves), 180, 1);
    ASSERT_TRUE(sim.application.terminatedAt());
    EXPECT_NEAR(*sim.application.terminatedAt() - launchedAt, 3.5, 1.0 / 60);
    EXPECT_EQ(sim.application.terminationCount(), 1u);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended)) << "no statistics lines for demo packets";
    EXPECT_EQ(sim.runLoop.scheduledTimers(), 0u) << "demo mode starts no other timer";
}

TEST_F(DispatchTest, DemoFromTheWindowsDoesNotQuitNorPassTheGuidesPointerTest) {
    launch();
    app->onboardingVisibilityChanged(true);
    app->runDemo(3, /*quitWhenDone=*/false);
    app->runDemo(3, /*quitWhenDone=*/false);  // ignored while the first one runs
    EXPECT_FALSE(app->status().testSawPointer()) << "the demo's own press is not a controller's";
    // Four seconds pass the 3.5 s at which a quitting demo would have ended the app. A single
    // start and end pair in the log also shows that the second runDemo() opened no session.
    advance(4);
    EXPECT_FALSE(sim.application.terminatedAt());
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));

    app->handle(InputPacket::pointerDown(0, 0));
    EXPECT_TRUE(app->status().testSawPointer());
    app->handle(InputPacket::key(SlideKey::blank));
    EXPECT_FALSE(app->status().testSawSlideKey()) << "only next and previous pass the slide-key test";
    app->handle(InputPacket::key(SlideKey::previous));
    EXPECT_TRUE(app->status().testSawSlideKey());
}

TEST_F(DispatchTest, ControllerSensitivityIsStoredAppliedAndSentBackOnce) {
    launch();
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 67})) << "launch sends the state once (40 degrees)";
    broadcasts.clear();

    // Sensitivity runs against the angle: 0 gives 80 degrees across the width, 67 goes with 40 and
    // 100 gives 20. In the sent state the second byte follows the pointer mode and the third is
    // the sensitivity.
    app->handle(InputPacket::setting(RemoteSetting::sensitivity(100)));
    EXPECT_EQ(app->settings().degreesAcrossWidth(), 20);
    EXPECT_THAT(broadcasts, IsEmpty()) << "applied on a later turn";
    runPending();
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 100}));
    EXPECT_EQ(mapper().config().degreesAcrossWidth, 20);

    // Taken after the first change has been applied, so a further write could only come from the
    // repeated packet.
    const int writes = sim.defaults.writeCount();
    app->handle(InputPacket::setting(RemoteSetting::sensitivity(100)));
    runPending();
    EXPECT_EQ(sim.defaults.writeCount(), writes) << "the same value changes nothing";
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 100})) << "and sends nothing";

    app->handle(InputPacket::setting(RemoteSetting::sensitivity(0)));
    app->handle(InputPacket::setting(RemoteSetting::pointerMode(PointerMode::spotlight)));
    // Both settings are waiting when this runs. Only the last broadcast is compared, so the test
    // does not fix whether they go out together or one by one.
    runPending();
    EXPECT_EQ(app->settings().degreesAcrossWidth(), 80);
    EXPECT_EQ(broadcasts.back(), (Bytes{1, 1, 0}));

    broadcasts.clear();
    app->broadcastState(/*force=*/true);
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 1, 0})) << "a forced send goes out unchanged";
}

TEST_F(DispatchTest, ModeSwitchEndsTheSessionButAColourChangeDoesNot) {
    launch();
    app->handle(InputPacket::pointerDown(0, 0));
    app->handle(InputPacket::pointerMove(4, 1));
    // Copied before the colour change, so that the redrawn dot can be compared with where it
    // stood.
    const Point at = committedDot().position;

    app->settings().setLaserColor(LaserColor::green);
    runPending();
    ASSERT_TRUE(pointer());
    EXPECT_EQ(app->overlay()->laserView.style().color, LaserColor::green);
    EXPECT_FALSE(committedDot().hidden) << "shown again at once in the new colour";
    EXPECT_EQ(committedDot().position, at);
    EXPECT_THAT(logTexts(), ElementsAre(started));

    // Unlike the colour, the mode decides which layers are drawn, so the session is closed and the
    // overlay emptied before a new press draws the spotlight.
    app->handle(InputPacket::setting(RemoteSetting::pointerMode(PointerMode::spotlight)));
    runPending();
    EXPECT_FALSE(pointer());
    EXPECT_EQ(app->appliedMode(), PointerMode::spotlight);
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 0u);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));

    app->handle(InputPacket::pointerDown(0, 0));
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 5u) << "the hole and the four shades around it";
}

TEST_F(DispatchTest, SlideKeysFollowTheStyleAndFailWithoutPermission) {
    launch();
    app->handle(InputPacket::key(SlideKey::next));
    EXPECT_THAT(sim.eventPoster.posted(), IsEmpty());
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre(std::string(PointingSession::keyPressFailedMessage)));

    sim.permissions.setAccessibilityTrusted(true);
    // Pressed while the first style still holds, so it posts 121 (Page Down). The arrows style
    // takes effect in runPending(), and the next press posts 124 (right arrow).
    app->handle(InputPacket::key(SlideKey::next));
    app->settings().setSlideKeys(SlideKeyStyle::arrows);
    runPending();
    app->handle(InputPacket::key(SlideKey::next));
    app->handle(InputPacket::key(SlideKey::click));  // ignored outside mouse mode
    EXPECT_EQ(sim.eventPoster.posted(),
              (Events{key(121, true), key(121, false), key(124, true), key(124, false)}));
    // The one message is still the failure from before the permission was given; neither the
    // posted keys nor the ignored click added to it.
    EXPECT_EQ(sim.systemLog.messages().size(), 1u);
}

}  // namespace
