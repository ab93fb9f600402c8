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

MouseEvent moved(double x, double y) {
    return {MouseEventKind::moved, {x, y}};
}
KeyboardEvent key(std::uint16_t code, bool down) {
    return {code, down, std::nullopt};
}
Events clickAt(Point p) {
    return {MouseEvent{MouseEventKind::moved, p}, MouseEvent{MouseEventKind::leftDown, p},
            MouseEvent{MouseEventKind::leftUp, p}};
}

class DispatchTest : public test::DelegateFixture {
protected:
    // How many committed pictures showed the dot, i.e. how many pointer positions were drawn in
    // laser mode.
    std::size_t drawnPositions() const {
        const auto& commits = sim.overlaySurface.commits();
        return static_cast<std::size_t>(std::count_if(
            commits.begin(), commits.end(), [](const auto& commit) { return !commit.layers.back().hidden; }));
    }
};

TEST_F(DispatchTest, DemoRunsOneSessionWithoutStatisticsAndQuitsHalfASecondAfterIt) {
    launch({"--demo", "3"});
    ASSERT_TRUE(app->pointer) << "the press is dispatched at launch";
    EXPECT_EQ(app->pointer->referenceYaw, 100);

    advance(1.0 / 60);
    // yaw 100 + 12 sin(1.6 t) = 100.31997 and pitch 4 sin(3.2 t) = 0.2132 at the first tick; the demo
    // truncates to hundredths (100.31), where a controller's encoder would round (100.32).
    ASSERT_TRUE(app->pointer);
    EXPECT_EQ(*app->pointer, app->mapper->update(app->mapper->begin(100, 0), 100.31, 0.21));

    advance(2.9);
    EXPECT_TRUE(app->pointer) << "still running at 2.9 s";
    EXPECT_FALSE(sim.application.terminatedAt());
    advance(1.1);

    EXPECT_FALSE(app->pointer);
    EXPECT_FALSE(app->demoRunning());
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
    app->onboardingVisible = true;
    app->runDemo(3, /*quitWhenDone=*/false);
    app->runDemo(3, /*quitWhenDone=*/false);  // ignored while the first one runs
    EXPECT_FALSE(app->status.testSawPointer()) << "the demo's own press is not a controller's";
    advance(4);
    EXPECT_FALSE(sim.application.terminatedAt());
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));

    app->handle(InputPacket::pointerDown(0, 0));
    EXPECT_TRUE(app->status.testSawPointer());
    app->handle(InputPacket::key(SlideKey::blank));
    EXPECT_FALSE(app->status.testSawSlideKey()) << "only next and previous pass the slide-key test";
    app->handle(InputPacket::key(SlideKey::previous));
    EXPECT_TRUE(app->status.testSawSlideKey());
}

TEST_F(DispatchTest, WatchdogEndsTheSessionBetweenFourAndFiveTenthsAfterTheLastInput) {
    launch();
    app->handle(InputPacket::pointerDown(0, 0));
    advance(0.35);
    app->handle(InputPacket::pointerMove(1, 0));
    const double lastInput = sim.clock.uptime();

    advance(0.2);  // 0.55 s after the press: without the move the session would be over
    ASSERT_TRUE(app->pointer) << "a move 0.35 s after the press keeps the session";
    while (app->pointer && sim.clock.uptime() - lastInput < 1) advance(0.01);
    const double silence = sim.clock.uptime() - lastInput;
    EXPECT_GT(silence, 0.4);
    EXPECT_LT(silence, 0.5 + 0.011);
    EXPECT_FALSE(app->pointer);
    EXPECT_FALSE(app->watchdog.isValid());
    EXPECT_TRUE(committedDot().hidden);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));
}

TEST_F(DispatchTest, SecondPressRestartsTheSessionFromTheCentre) {
    launch();
    app->handle(InputPacket::pointerDown(0, 0));
    app->handle(InputPacket::pointerMove(8, -3));
    ASSERT_NE(app->pointer->x, 720);

    app->handle(InputPacket::pointerDown(10, 5));
    EXPECT_EQ(*app->pointer, app->mapper->begin(10, 5));
    EXPECT_EQ(app->pointer->x, 720);
    EXPECT_EQ(app->pointer->y, 450);
    EXPECT_EQ(committedDot().position, (Point{720, 450}));
    EXPECT_THAT(logTexts(), ElementsAre(started, started)) << "a restart is not an end";
}

TEST_F(DispatchTest, MoveWithoutPressStartsASessionAtTheCentreWithoutAStartLine) {
    launch();
    app->handle(InputPacket::pointerMove(3, 2));
    ASSERT_TRUE(app->pointer);
    EXPECT_EQ(*app->pointer, app->mapper->begin(3, 2));
    EXPECT_FALSE(committedDot().hidden);
    EXPECT_TRUE(app->watchdog.isValid());
    EXPECT_TRUE(app->controllerPointing);
    EXPECT_THAT(logTexts(), IsEmpty());

    app->handle(InputPacket::pointerUp());
    EXPECT_FALSE(app->controllerPointing);
    EXPECT_THAT(logTexts(), ElementsAre(ended));
}

// Mouse mode on an external display to the right of the laptop, cursor on it at (2000, 300).
class MouseModeTest : public DispatchTest {
protected:
    const Point touch{2000, 300};

    void SetUp() override {
        sim.screens.setScreens(
            {sim::SimScreens::builtIn(), sim::SimScreens::external("DELL U2720Q", {1440, 0, 1920, 1080})});
        sim.defaults.set("pointer.mode", std::int64_t{3});
        sim.permissions.setAccessibilityTrusted(true);
        sim.eventPoster.setCursorLocation(touch);
        launch();
    }
};

TEST_F(MouseModeTest, ClickRightAfterThePressLandsWhereThePressBegan) {
    app->handle(InputPacket::pointerDown(0, 0));
    EXPECT_EQ(app->mouseScreenOrigin, (Point{1440, 0}));
    EXPECT_EQ(app->mouseMapper->screenWidth(), 1919);
    EXPECT_EQ(app->mouseMapper->screenHeight(), 1079);
    EXPECT_THAT(sim.eventPoster.posted(), ElementsAre(InputEvent{moved(2000, 300)}));
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 0u) << "mouse mode draws nothing";

    // Moves within 3 degrees during the first 0.22 s hold the cursor and keep the session alive.
    for (int i = 1; i <= 4; ++i) {
        advance(0.05);
        app->handle(InputPacket::pointerMove(0.5 * i, -0.4 * i));
    }
    EXPECT_EQ(sim.eventPoster.posted().size(), 1u);
    EXPECT_DOUBLE_EQ(app->lastPointerInput, sim.clock.uptime());

    advance(0.1);  // 0.3 s after the press
    sim.eventPoster.clear();
    app->handle(InputPacket::key(SlideKey::click));
    EXPECT_EQ(sim.eventPoster.posted(), clickAt(touch));
    EXPECT_THAT(sim.systemLog.messages(), IsEmpty());
}

TEST_F(MouseModeTest, LaterClickLandsWhereTheCursorIsByThen) {
    app->handle(InputPacket::pointerDown(0, 0));
    advance(0.25);
    app->handle(InputPacket::pointerMove(5, 0));  // the hold is over: restart from the touch point
    EXPECT_EQ(sim.eventPoster.posted().back(), InputEvent{moved(2000, 300)});
    EXPECT_EQ(app->pointer->referenceYaw, 5);
    for (int i = 0; i < 3; ++i) {
        advance(0.1);
        app->handle(InputPacket::pointerMove(9, 2));
    }
    const auto* last = std::get_if<MouseEvent>(&sim.eventPoster.posted().back());
    ASSERT_NE(last, nullptr);
    const Point cursor = last->location;
    EXPECT_GT(cursor.x, 2000);
    EXPECT_LT(cursor.y, 300);

    advance(0.05);  // 0.6 s after the press
    sim.eventPoster.clear();
    app->handle(InputPacket::key(SlideKey::click));
    EXPECT_EQ(sim.eventPoster.posted(), clickAt(cursor));
}

TEST_F(MouseModeTest, WithoutPermissionNothingMovesAndAFailedClickIsLogged) {
    sim.permissions.setAccessibilityTrusted(false);
    app->handle(InputPacket::pointerDown(0, 0));
    advance(0.3);
    app->handle(InputPacket::pointerMove(6, 0));
    app->handle(InputPacket::key(SlideKey::click));  // still within the click window
    advance(0.3);
    app->handle(InputPacket::key(SlideKey::click));  // after it: a plain click key
    EXPECT_THAT(sim.eventPoster.posted(), IsEmpty());
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre(std::string(AppDelegate::clickFailedMessage),
                                                      std::string(AppDelegate::keyPressFailedMessage)));
}

TEST_F(DispatchTest, ControllerSensitivityIsStoredAppliedAndSentBackOnce) {
    launch();
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 67})) << "launch sends the state once (40 degrees)";
    broadcasts.clear();

    app->handle(InputPacket::setting(RemoteSetting::sensitivity(100)));
    EXPECT_EQ(app->settings.degreesAcrossWidth(), 20);
    EXPECT_THAT(broadcasts, IsEmpty()) << "applied on a later turn";
    runPending();
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 100}));
    EXPECT_EQ(app->mapper->config().degreesAcrossWidth, 20);

    const int writes = sim.defaults.writeCount();
    app->handle(InputPacket::setting(RemoteSetting::sensitivity(100)));
    runPending();
    EXPECT_EQ(sim.defaults.writeCount(), writes) << "the same value changes nothing";
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 0, 100})) << "and sends nothing";

    app->handle(InputPacket::setting(RemoteSetting::sensitivity(0)));
    app->handle(InputPacket::setting(RemoteSetting::pointerMode(PointerMode::spotlight)));
    runPending();
    EXPECT_EQ(app->settings.degreesAcrossWidth(), 80);
    EXPECT_EQ(broadcasts.back(), (Bytes{1, 1, 0}));

    broadcasts.clear();
    app->broadcastState(/*force=*/true);
    EXPECT_THAT(broadcasts, ElementsAre(Bytes{1, 1, 0})) << "a forced send goes out unchanged";
}

TEST_F(DispatchTest, ModeSwitchEndsTheSessionButAColourChangeDoesNot) {
    launch();
    app->handle(InputPacket::pointerDown(0, 0));
    app->handle(InputPacket::pointerMove(4, 1));
    const Point at = committedDot().position;

    app->settings.setLaserColor(LaserColor::green);
    runPending();
    ASSERT_TRUE(app->pointer);
    EXPECT_EQ(app->overlay->laserView.style().color, LaserColor::green);
    EXPECT_FALSE(committedDot().hidden) << "shown again at once in the new colour";
    EXPECT_EQ(committedDot().position, at);
    EXPECT_THAT(logTexts(), ElementsAre(started));

    app->handle(InputPacket::setting(RemoteSetting::pointerMode(PointerMode::spotlight)));
    runPending();
    EXPECT_FALSE(app->pointer);
    EXPECT_EQ(app->appliedMode, PointerMode::spotlight);
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 0u);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));

    app->handle(InputPacket::pointerDown(0, 0));
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 5u) << "the hole and the four shades around it";
}

TEST_F(DispatchTest, SlideKeysFollowTheStyleAndFailWithoutPermission) {
    launch();
    app->handle(InputPacket::key(SlideKey::next));
    EXPECT_THAT(sim.eventPoster.posted(), IsEmpty());
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre(std::string(AppDelegate::keyPressFailedMessage)));

    sim.permissions.setAccessibilityTrusted(true);
    app->handle(InputPacket::key(SlideKey::next));
    app->settings.setSlideKeys(SlideKeyStyle::arrows);
    runPending();
    app->handle(InputPacket::key(SlideKey::next));
    app->handle(InputPacket::key(SlideKey::click));  // ignored outside mouse mode
    EXPECT_EQ(sim.eventPoster.posted(),
              (Events{key(121, true), key(121, false), key(124, true), key(124, false)}));
    EXPECT_EQ(sim.systemLog.messages().size(), 1u);
}

TEST_F(DispatchTest, BudsGiveWayToAPointingPhoneAndRestartFromTheirCentre) {
    launch();
    app->handle(InputPacket::pointerDown(10, 0));
    app->handle(InputPacket::pointerMove(12, 1));
    const PointerState phone = *app->pointer;

    app->handleBudsPacket(InputPacket::pointerMove(3, 3));
    EXPECT_EQ(*app->pointer, phone) << "dropped while the phone points";
    EXPECT_TRUE(app->budsNeedsResync);

    app->handle(InputPacket::pointerUp());
    app->handleBudsPacket(InputPacket::pointerMove(5, 2));
    ASSERT_TRUE(app->pointer);
    EXPECT_EQ(*app->pointer, app->mapper->update(app->mapper->begin(0, 0), 5, 2));
    EXPECT_FALSE(app->budsNeedsResync);
    EXPECT_FALSE(app->controllerPointing) << "buds never count as a controller";
    EXPECT_FALSE(app->inputFromBuds);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended, started));

    app->handle(InputPacket::pointerMove(20, 0));  // the phone takes over at its first move
    EXPECT_TRUE(app->controllerPointing);
    const PointerState taken = *app->pointer;
    app->handleBudsPacket(InputPacket::pointerDown(0, 0));
    EXPECT_EQ(*app->pointer, taken);
}

TEST_F(DispatchTest, ShownPositionsFeedTheStatisticsAndAnEndResetsThem) {
    launch();
    const double start = sim.clock.uptime();
    app->noteSequence(1);
    app->handle(InputPacket::pointerDown(0, 0));
    for (int i = 1; i <= 60; ++i) {
        sim.runLoop.advanceTo(start + i / 60.0);
        app->noteSequence(static_cast<std::uint8_t>(i + 1));
        app->handle(InputPacket::pointerMove(0.1 * i, 0));
    }
    EXPECT_THAT(logTexts(), ElementsAre(started, "신호 61회/초 · 묶음 60번 · 가장 긴 공백 17ms"));

    advance(1.0 / 60);
    app->handle(InputPacket::pointerMove(7, 0));
    EXPECT_EQ(app->eventLog.statCount, 1);
    app->handle(InputPacket::pointerUp());
    EXPECT_EQ(app->eventLog.statCount, 0);
    EXPECT_EQ(app->eventLog.lastArrival, 0);
    EXPECT_EQ(app->eventLog.lastSequence, 61);
}

}  // namespace
