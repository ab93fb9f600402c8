/*
 * Checks a timer that counts up, or down to an optional target, and reports text, phase and
 * alerts. It is a value: started, paused, reset and withTarget return a new timer and leave the
 * old one as it was. Time comes in as a plain number of seconds with the calls that need it, so
 * the tests run without a clock. Elapsed time is what earlier runs collected plus the time since
 * the latest start, and both the display and the alerts build on it.
 */
#include "OrvoCore/PresentationTimer.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <vector>

namespace orvo {
// Has to stand before the TimerDisplay overload, which calls it for the phase.
void PrintTo(TimerPhase phase, std::ostream* os) {
    *os << (phase == TimerPhase::normal ? "normal" : phase == TimerPhase::warning ? "warning" : "over");
}
void PrintTo(const TimerDisplay& display, std::ostream* os) {
    *os << '"' << display.text << "\" ";
    PrintTo(display.phase, os);
}
}  // namespace orvo

using namespace orvo;

namespace {

TEST(PresentationTimer, CountsUpWithoutTarget) {
    const PresentationTimer fresh;
    EXPECT_TRUE(fresh.isFresh());
    EXPECT_FALSE(fresh.isRunning());
    EXPECT_EQ(fresh.targetSeconds(), std::nullopt);
    // A fresh timer has no start to measure from, so the reading of 1000 has no effect.
    EXPECT_EQ(fresh.display(1000), (TimerDisplay{"00:00", TimerPhase::normal}));

    const PresentationTimer running = fresh.started(10);
    EXPECT_TRUE(running.isRunning());
    EXPECT_FALSE(running.isFresh());
    // 75.4 - 10 leaves 65.4 seconds, and counting up drops the fraction: 01:05.
    EXPECT_EQ(running.display(75.4), (TimerDisplay{"01:05", TimerPhase::normal}));
    EXPECT_EQ(running.display(10 + 3725), (TimerDisplay{"62:05", TimerPhase::normal})) << "no hours";
    // A start later than the reading counts as nothing elapsed, never as negative time.
    EXPECT_EQ(running.elapsed(4), 0);
    EXPECT_EQ(running.display(4), (TimerDisplay{"00:00", TimerPhase::normal}));
}

TEST(PresentationTimer, CountdownDisplay) {
    const PresentationTimer timer = PresentationTimer(600).started(0);
    struct Case {
        double at;
        TimerDisplay expected;
    };
    // Time left is rounded up and overtime down: at 479.5 the remaining 120.5 shows as 02:01, at
    // 661.7 the excess of 61.7 shows as +01:01. The phase follows the exact value, so 120.5 left
    // is still normal.
    const std::vector<Case> cases = {
        {0, {"10:00", TimerPhase::normal}},
        {0.25, {"10:00", TimerPhase::normal}},  // a started second still shows in full
        {479.5, {"02:01", TimerPhase::normal}},
        {480, {"02:00", TimerPhase::warning}},  // exactly warningSeconds left
        {599.5, {"00:01", TimerPhase::warning}},
        {600, {"+00:00", TimerPhase::over}},
        {600.9, {"+00:00", TimerPhase::over}},
        {661.7, {"+01:01", TimerPhase::over}},
        {600 + 3725, {"+62:05", TimerPhase::over}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timer.display(c.at), c.expected) << "at " << c.at;
    }
}

TEST(PresentationTimer, AlertsCrossed) {
    struct Case {
        std::optional<double> target;
        double from;
        double to;
        std::vector<double> expected;
    };
    // Alerts are named by the seconds left, while from and to are readings, equal to elapsed time
    // here as the start is 0. With a target of 600, alert 120 sits at 480. The range excludes from
    // and includes to, so passing the last reading as the next from fires an alert once.
    const std::vector<Case> cases = {
        {600, 299, 301, {300}},
        {600, 299, 300, {300}},  // reaching the point fires it
        {600, 300, 301, {}},     // leaving it does not fire it again
        {600, 479, 481, {120}},
        {600, 599, 600, {0}},
        {600, 600, 700, {}},
        {600, 0, 700, {300, 120, 0}},
        {600, 301, 302, {}},
        {600, 481, 479, {}},  // readings out of order pass nothing
        {200, 0, 300, {120, 0}},
        {300, 0, 400, {120, 0}},  // a target of exactly five minutes has no five-minute alert
        {120, 0, 200, {0}},
        {std::nullopt, 0, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "target " << c.target.value_or(-1) << " from " << c.from << " to " << c.to);
        EXPECT_EQ(PresentationTimer(c.target).started(0).alertsCrossed(c.from, c.to), c.expected);
    }
}

TEST(PresentationTimer, PausedTimerCrossesNothing) {
    const PresentationTimer timer = PresentationTimer(600).started(0).paused(100);
    // On a running timer this range would hold all three alerts, at 300, 480 and 600.
    EXPECT_TRUE(timer.alertsCrossed(100, 1000).empty());
}

TEST(PresentationTimer, PauseKeepsElapsedAndResumeContinues) {
    const PresentationTimer paused = PresentationTimer().started(0).paused(100);
    EXPECT_FALSE(paused.isRunning());
    EXPECT_FALSE(paused.isFresh());
    EXPECT_EQ(paused.elapsed(500), 100);
    // A second pause must not count the 700 seconds in between as elapsed.
    EXPECT_EQ(paused.paused(800), paused) << "pausing twice changes nothing";

    const PresentationTimer resumed = paused.started(500);
    EXPECT_EQ(resumed.elapsed(500), 100);
    // 100 seconds from before the pause plus 60 since the restart at 500; the 400 paused seconds
    // are left out.
    EXPECT_EQ(resumed.elapsed(560), 160);
}

TEST(PresentationTimer, StartingTwiceKeepsTheFirstStart) {
    const PresentationTimer once = PresentationTimer().started(0);
    const PresentationTimer twice = once.started(50);
    EXPECT_EQ(twice, once);
    // Had the second call moved the start to 50, only 50 seconds would have elapsed.
    EXPECT_EQ(twice.elapsed(100), 100);
}

TEST(PresentationTimer, ResetKeepsTarget) {
    const PresentationTimer timer = PresentationTimer(600).started(0).reset();
    EXPECT_TRUE(timer.isFresh());
    EXPECT_EQ(timer, PresentationTimer(600));
    // Reset also stops the timer, so a later reading still shows the full target.
    EXPECT_EQ(timer.display(300), (TimerDisplay{"10:00", TimerPhase::normal}));
}

TEST(PresentationTimer, ChangingTargetKeepsElapsedAndRunning) {
    // The second argument is the time of the change. The 200 seconds already run stay counted, so
    // 900 - 200 = 700 is left, shown as 11:40.
    const PresentationTimer running = PresentationTimer(600).started(0).withTarget(900, 200);
    EXPECT_EQ(running.targetSeconds(), 900);
    EXPECT_TRUE(running.isRunning());
    EXPECT_EQ(running.elapsed(200), 200);
    EXPECT_EQ(running.elapsed(300), 300);
    EXPECT_EQ(running.display(200), (TimerDisplay{"11:40", TimerPhase::normal}));

    // For a paused timer the time of the change adds nothing: elapsed stays at 100.
    const PresentationTimer paused = PresentationTimer(600).started(0).paused(100).withTarget(900, 200);
    EXPECT_FALSE(paused.isRunning());
    EXPECT_EQ(paused.elapsed(1000), 100);

    const PresentationTimer countUp = running.withTarget(std::nullopt, 300);
    EXPECT_EQ(countUp.display(330), (TimerDisplay{"05:30", TimerPhase::normal}));
}

TEST(PresentationTimer, InfiniteTargetStillFormats) {
    // Infinity has no integer value, so minutes and seconds cannot be computed the usual way. The
    // exact text is left open; it just must not be empty.
    const PresentationTimer timer = PresentationTimer(std::numeric_limits<double>::infinity()).started(0);
    const TimerDisplay shown = timer.display(10);
    EXPECT_EQ(shown.phase, TimerPhase::normal);
    EXPECT_FALSE(shown.text.empty());
    EXPECT_TRUE(timer.alertsCrossed(0, 1000).empty());
}

}  // namespace
