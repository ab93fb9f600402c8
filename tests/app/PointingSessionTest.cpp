/*
 * Feeds packets to a PointingSession on the simulated platform through handle and
 * handleBudsPacket, moves the time by hand and reads the pointer state, the committed overlay, the
 * posted events and the logs. The rules under test are that silence ends a session, that a phone
 * or watch goes before the buds, and that in mouse mode a click soon after the press lands where
 * the press began. What the session wants from its owner goes through Hooks, which the fixture
 * records.
 */
#include "OrvoReceiver/PointingSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/EventLog.h"
#include "OrvoReceiver/KeyInjector.h"
#include "OrvoReceiver/LaserOverlay.h"
#include "support/InputEventPrinting.h"
#include "support/SimPlatformFixture.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* started = "가리키기 시작";
constexpr const char* ended = "가리키기 끝";

MouseEvent moved(double x, double y) {
    return {MouseEventKind::moved, {x, y}};
}
// A click is expected as three events at one point, the move coming before the button goes down
// and up.
std::vector<InputEvent> clickAt(Point p) {
    return {MouseEvent{MouseEventKind::moved, p}, MouseEvent{MouseEventKind::leftDown, p},
            MouseEvent{MouseEventKind::leftUp, p}};
}

// A session on the simulated platform, with the overlay on the first screen and its mapper built,
// as the delegate has them once launched; what the session asks of its owner is recorded.
class PointingSessionTest : public test::SimPlatformFixture {
protected:
    AppSettings settings{sim.defaults};
    AppStatus status;
    // Still empty while session is constructed; SetUp fills it before the first packet.
    std::optional<OverlayWindow> overlay;
    KeyInjector keyInjector{sim.eventPoster, sim.permissions};
    // Both callbacks reach into session, which is declared further down, so they must not run
    // until the whole fixture is constructed.
    EventLog eventLog{sim.clock, sim.logFolder, [this] { return session.pointer().has_value(); },
                      [this] { return session.lastPointerInput(); }};

    std::vector<bool> scanPaused;  // every request to the BLE link, oldest first
    int feedStarts = 0;
    int feedStops = 0;
    std::vector<RemoteSetting> applied;

    // Comes after everything it is given and after the members its hooks write to, since members
    // are constructed in order of declaration. It is also destroyed before them.
    PointingSession session{
        {sim.clock, sim.runLoop, sim.eventPoster, sim.screens, sim.permissions, sim.systemLog},
        overlay,
        keyInjector,
        settings,
        status,
        eventLog,
        hooks()};

    // Reads the first screen and the pointer style as they are now, so a derived fixture has to
    // change screens and settings before calling it. The mapper must be built here because
    // mapper() dereferences it unchecked.
    void SetUp() override {
        overlay.emplace(sim.screens.screens().front(), sim.overlaySurface);
        overlay->orderFrontRegardless();
        overlay->laserView.setStyle(settings.pointerStyle());
        session.rebuildMapper();
    }

    PointingSession::Hooks hooks() {
        PointingSession::Hooks h;
        h.setScanPaused = [this](bool paused) { scanPaused.push_back(paused); };
        h.startScreenFeedIfNeeded = [this] { ++feedStarts; };
        h.scheduleScreenFeedStop = [this] { ++feedStops; };
        h.apply = [this](const RemoteSetting& setting) { applied.push_back(setting); };
        return h;
    }

    const std::optional<PointerState>& pointer() const { return session.pointer(); }
    const PointerMapper& mapper() const { return *session.mapper(); }

    // The event log's lines without their time stamps.
    std::vector<std::string> logTexts() const {
        std::vector<std::string> texts;
        // Cuts a fixed 13 characters; substr throws if a line is shorter than that.
        for (const auto& line : sim.logFolder.lines(EventLog::fileName)) texts.push_back(line.substr(13));
        return texts;
    }
    // The overlay's layers as last committed, bottom to top; the dot is the last one.
    const Layer& committedDot() const { return sim.overlaySurface.last().layers.back(); }
};

TEST_F(PointingSessionTest, WatchdogEndsTheSessionBetweenFourAndFiveTenthsAfterTheLastInput) {
    session.handle(InputPacket::pointerDown(0, 0));
    advance(0.35);
    session.handle(InputPacket::pointerMove(1, 0));
    // Silence is measured from the move, not from the press.
    const double lastInput = sim.clock.uptime();

    advance(0.2);  // 0.55 s after the press: without the move the session would be over
    ASSERT_TRUE(pointer()) << "a move 0.35 s after the press keeps the session";
    while (pointer() && sim.clock.uptime() - lastInput < 1) advance(0.01);
    const double silence = sim.clock.uptime() - lastInput;
    EXPECT_GT(silence, 0.4);
    // The loop above looks every 0.01 s, so an end at 0.5 s may be seen one step late; the last
    // 0.001 leaves room for rounding.
    EXPECT_LT(silence, 0.5 + 0.011);
    EXPECT_FALSE(pointer());
    EXPECT_FALSE(session.watchdog().isValid());
    EXPECT_TRUE(committedDot().hidden);
    EXPECT_THAT(logTexts(), ElementsAre(started, ended));
}

TEST_F(PointingSessionTest, SecondPressRestartsTheSessionFromTheCentre) {
    session.handle(InputPacket::pointerDown(0, 0));
    session.handle(InputPacket::pointerMove(8, -3));
    ASSERT_NE(pointer()->x, 720);

    session.handle(InputPacket::pointerDown(10, 5));
    // The new angles become the reference, so 10 and 5 mean the centre, (720, 450), and nothing of
    // the earlier offset remains.
    EXPECT_EQ(*pointer(), mapper().begin(10, 5));
    EXPECT_EQ(pointer()->x, 720);
    EXPECT_EQ(pointer()->y, 450);
    EXPECT_EQ(committedDot().position, (Point{720, 450}));
    EXPECT_THAT(logTexts(), ElementsAre(started, started)) << "a restart is not an end";
}

TEST_F(PointingSessionTest, MoveWithoutPressStartsASessionAtTheCentreWithoutAStartLine) {
    session.handle(InputPacket::pointerMove(3, 2));
    ASSERT_TRUE(pointer());
    // The first move's own angles become the centre, as a press with 3 and 2 would have made them.
    EXPECT_EQ(*pointer(), mapper().begin(3, 2));
    EXPECT_FALSE(committedDot().hidden);
    EXPECT_TRUE(session.watchdog().isValid());
    EXPECT_TRUE(session.controllerPointing());
    EXPECT_THAT(logTexts(), IsEmpty());

    session.handle(InputPacket::pointerUp());
    EXPECT_FALSE(session.controllerPointing());
    EXPECT_THAT(logTexts(), ElementsAre(ended));
}

// What the session asks of its owner: scanning paused while a phone or watch points, the
// magnifier's capture at every magnifier move and let go at the end, settings handed on.
TEST_F(PointingSessionTest, OwnerPausesScanningForControllersFeedsTheMagnifierAndAppliesSettings) {
    session.handle(InputPacket::pointerDown(0, 0));
    session.handleBudsPacket(InputPacket::pointerMove(1, 0));  // dropped: the phone points
    session.handle(InputPacket::pointerUp());
    session.handleBudsPacket(InputPacket::pointerMove(2, 0));
    // The dropped buds move makes no request. The later one starts a session by itself, which
    // counts as a press and a move, hence two entries.
    EXPECT_THAT(scanPaused, ElementsAre(true, false, false, false)) << "press, end, buds press and move";
    EXPECT_EQ(feedStarts, 0) << "no magnifier in laser mode";
    // The end asks for the feed to stop in laser mode too, though none was started.
    EXPECT_EQ(feedStops, 1);

    settings.setPointerMode(PointerMode::magnify);
    session.handle(InputPacket::pointerMove(3, 0));
    session.handle(InputPacket::pointerMove(4, 0));
    EXPECT_EQ(feedStarts, 2);
    session.endPointing();
    EXPECT_EQ(feedStops, 2);

    session.handle(InputPacket::setting(RemoteSetting::sensitivity(100)));
    EXPECT_THAT(applied, ElementsAre(RemoteSetting::sensitivity(100)));
    // The session only hands the setting on, so the stored value has not changed.
    EXPECT_EQ(settings.degreesAcrossWidth(), 40) << "the owner stores it";
}

TEST_F(PointingSessionTest, BudsGiveWayToAPointingPhoneAndRestartFromTheirCentre) {
    session.handle(InputPacket::pointerDown(10, 0));
    session.handle(InputPacket::pointerMove(12, 1));
    // A copy, so that it can be compared with the live state after the buds' packet.
    const PointerState phone = *pointer();

    session.handleBudsPacket(InputPacket::pointerMove(3, 3));
    EXPECT_EQ(*pointer(), phone) << "dropped while the phone points";
    // Dropping a packet leaves this mark, which makes the next accepted buds move start afresh.
    EXPECT_TRUE(session.budsNeedsResync());

    session.handle(InputPacket::pointerUp());
    session.handleBudsPacket(InputPacket::pointerMove(5, 2));
    ASSERT_TRUE(pointer());
    // The buds begin at their own centre, angles 0 and 0, and then move to 5 and 2, so the pointer
    // is off centre at once. A phone's move without a press takes its own angles as the centre
    // instead.
    EXPECT_EQ(*pointer(), mapper().update(mapper().begin(0, 0), 5, 2));
    EXPECT_FALSE(session.budsNeedsResync());
    EXPECT_FALSE(session.controllerPointing()) << "buds never count as a controller";
    // The buds' fresh start counts as a press and so writes a start line, unlike a phone's move
    // without one.
    EXPECT_THAT(logTexts(), ElementsAre(started, ended, started));

    session.handle(InputPacket::pointerMove(20, 0));  // the phone takes over at its first move
    EXPECT_TRUE(session.controllerPointing());
    EXPECT_TRUE(scanPaused.back()) << "the buds' dispatch is over: this move is the phone's";
    const PointerState taken = *pointer();
    session.handleBudsPacket(InputPacket::pointerDown(0, 0));
    // Even a press from the buds cannot take the pointer from the phone.
    EXPECT_EQ(*pointer(), taken);
}

TEST_F(PointingSessionTest, ShownPositionsFeedTheStatisticsAndAnEndResetsThem) {
    const double start = sim.clock.uptime();
    // Number 1 belongs to the press and i + 1 to each move, so the sequence runs from 1 to 61
    // without a gap.
    eventLog.noteSequence(1);
    session.handle(InputPacket::pointerDown(0, 0));
    for (int i = 1; i <= 60; ++i) {
        // Goes to a time counted from the start, so rounding does not add up over 60 steps.
        sim.runLoop.advanceTo(start + i / 60.0);
        eventLog.noteSequence(static_cast<std::uint8_t>(i + 1));
        session.handle(InputPacket::pointerMove(0.1 * i, 0));
    }
    // 61 is the press plus 60 moves within one second; 17 ms is 1/60 s, rounded.
    EXPECT_THAT(logTexts(), ElementsAre(started, "신호 61회/초 · 묶음 60번 · 가장 긴 공백 17ms"));

    advance(1.0 / 60);
    session.handle(InputPacket::pointerMove(7, 0));
    // Counting began again after the line was written, so only this move is in it.
    EXPECT_EQ(eventLog.statCount, 1);
    session.handle(InputPacket::pointerUp());
    EXPECT_EQ(eventLog.statCount, 0);
    EXPECT_EQ(eventLog.lastArrival, 0);
    // The end clears the count and the arrival time but keeps the last sequence number.
    EXPECT_EQ(eventLog.lastSequence, 61);
}

// Mouse mode on an external display to the right of the laptop, cursor on it at (2000, 300).
class MouseModeTest : public PointingSessionTest {
protected:
    const Point touch{2000, 300};

    // The base SetUp comes last because it builds the overlay, style and mapper from the screens
    // and mode set here.
    void SetUp() override {
        sim.screens.setScreens(
            {sim::SimScreens::builtIn(), sim::SimScreens::external("DELL U2720Q", {1440, 0, 1920, 1080})});
        settings.setPointerMode(PointerMode::mouse);
        sim.permissions.setAccessibilityTrusted(true);
        sim.eventPoster.setCursorLocation(touch);
        PointingSessionTest::SetUp();
    }
};

TEST_F(MouseModeTest, ClickRightAfterThePressLandsWhereThePressBegan) {
    session.handle(InputPacket::pointerDown(0, 0));
    // Mouse mode works on the display under the cursor, not on the first screen, where the overlay
    // is.
    EXPECT_EQ(session.mouseScreenOrigin(), (Point{1440, 0}));
    // One less than the display's 1920, so the far edge is x = 1440 + 1919 = 3359, still on the
    // display.
    EXPECT_EQ(session.mouseMapper()->screenWidth(), 1919);
    EXPECT_EQ(session.mouseMapper()->screenHeight(), 1079);
    EXPECT_THAT(sim.eventPoster.posted(), ElementsAre(InputEvent{moved(2000, 300)}));
    EXPECT_EQ(sim.overlaySurface.visibleLayerCount(), 0u) << "mouse mode draws nothing";

    // Moves within 3 degrees during the first 0.22 s hold the cursor and keep the session alive.
    for (int i = 1; i <= 4; ++i) {
        // Four steps make 0.2 s, and the largest angles are 2 and -1.6 degrees, so every move
        // falls inside the hold.
        advance(0.05);
        session.handle(InputPacket::pointerMove(0.5 * i, -0.4 * i));
    }
    EXPECT_EQ(sim.eventPoster.posted().size(), 1u);
    // Held moves post nothing but still count as input.
    EXPECT_DOUBLE_EQ(session.lastPointerInput(), sim.clock.uptime());

    advance(0.1);  // 0.3 s after the press
    sim.eventPoster.clear();
    session.handle(InputPacket::key(SlideKey::click));
    EXPECT_EQ(sim.eventPoster.posted(), clickAt(touch));
    EXPECT_THAT(sim.systemLog.messages(), IsEmpty());
}

TEST_F(MouseModeTest, LaterClickLandsWhereTheCursorIsByThen) {
    session.handle(InputPacket::pointerDown(0, 0));
    advance(0.25);
    session.handle(InputPacket::pointerMove(5, 0));  // the hold is over: restart from the touch point
    EXPECT_EQ(sim.eventPoster.posted().back(), InputEvent{moved(2000, 300)});
    // The angle at the end of the hold becomes the new reference, so the cursor sets off from the
    // touch point without a jump.
    EXPECT_EQ(pointer()->referenceYaw, 5);
    for (int i = 0; i < 3; ++i) {
        advance(0.1);
        // 4 degrees right of the reference and 2 up, so x must grow and y, which counts downwards,
        // must shrink.
        session.handle(InputPacket::pointerMove(9, 2));
    }
    const auto* last = std::get_if<MouseEvent>(&sim.eventPoster.posted().back());
    ASSERT_NE(last, nullptr);
    // Copied because last points into the list of posted events, which is cleared before the
    // click.
    const Point cursor = last->location;
    EXPECT_GT(cursor.x, 2000);
    EXPECT_LT(cursor.y, 300);

    advance(0.05);  // 0.6 s after the press
    sim.eventPoster.clear();
    session.handle(InputPacket::key(SlideKey::click));
    // By now the click no longer goes back to the touch point, as it did 0.3 s after the press.
    EXPECT_EQ(sim.eventPoster.posted(), clickAt(cursor));
}

TEST_F(MouseModeTest, WithoutPermissionNothingMovesAndAFailedClickIsLogged) {
    sim.permissions.setAccessibilityTrusted(false);
    session.handle(InputPacket::pointerDown(0, 0));
    advance(0.3);
    session.handle(InputPacket::pointerMove(6, 0));
    session.handle(InputPacket::key(SlideKey::click));  // still within the click window
    advance(0.3);
    session.handle(InputPacket::key(SlideKey::click));  // after it: a plain click key
    EXPECT_THAT(sim.eventPoster.posted(), IsEmpty());
    // The two clicks leave different messages, which shows that they took different paths.
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre(std::string(PointingSession::clickFailedMessage),
                                                      std::string(PointingSession::keyPressFailedMessage)));
}

}  // namespace
