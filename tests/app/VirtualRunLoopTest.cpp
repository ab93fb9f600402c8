/*
 * Drives a simulated run loop through virtual time and checks due order, exact due times,
 * cancellation through handles, and posted work that runs between timers. Callbacks log a name
 * with the virtual time at which they ran, so one comparison of the log shows both order and
 * timing. Time moves when a test calls advance(), while runPending() runs queued work without
 * moving it. Handles own their timers, so tests keep them in variables until the last check.
 */
#include "platform/sim/VirtualRunLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SimPlatformFixture.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class VirtualRunLoopTest : public test::SimPlatformFixture {
protected:
    // Seconds since the test began, in milliseconds, so records read plainly.
    int elapsedMs() const { return static_cast<int>(std::lround((sim.clock.uptime() - start_) * 1000)); }
    // The name is captured by value, so the callback can outlive the argument. The time is read
    // when the callback runs, not when it is scheduled, which is what makes the log show due
    // times.
    std::function<void()> record(std::string name) {
        return [this, name] { log.push_back(name + "@" + std::to_string(elapsedMs())); };
    }

    std::vector<std::string> log;

private:
    double start_ = sim.clock.uptime();
};

TEST_F(VirtualRunLoopTest, RunsDueTimersInTimeOrderAtTheirDueTimeAndTiesInSchedulingOrder) {
    auto late = sim.runLoop.after(0.3, record("late"));
    auto tieFirst = sim.runLoop.after(0.1, record("tieFirst"));
    auto repeating = sim.runLoop.every(0.1, record("every"));
    auto tieLast = sim.runLoop.after(0.1, record("tieLast"));
    auto beyond = sim.runLoop.after(0.5, record("beyond"));

    // Ends between due times: the clock must stand at 350 ms afterwards, not at the last firing,
    // and the fourth repeat at 400 ms is still ahead.
    advance(0.35);

    EXPECT_THAT(
        log, ElementsAre("tieFirst@100", "every@100", "tieLast@100", "every@200", "late@300", "every@300"));
    EXPECT_EQ(elapsedMs(), 350);
    EXPECT_TRUE(beyond.isValid());
    EXPECT_FALSE(late.isValid()) << "a one-shot timer is spent once it fired";
    EXPECT_TRUE(repeating.isValid());
}

TEST_F(VirtualRunLoopTest, ARepeatingTimerKeepsItsRhythmFromItsDueTimes) {
    int ticks = 0;
    double lastTick = 0;
    auto timer = sim.runLoop.every(1.0 / 60, [&] {
        ++ticks;
        lastTick = sim.clock.uptime();
    });
    double start = sim.clock.uptime();
    // The steps add up to one second but end off the beat. Counting from the end of a step would
    // move the tick after 0.504 s from about 0.5167 s to 0.5207 s.
    advance(0.004);
    advance(0.5);
    advance(0.496);
    EXPECT_EQ(ticks, 60);
    EXPECT_EQ(lastTick, start + 1.0) << "no drift after 60 intervals";
}

TEST_F(VirtualRunLoopTest, TimersScheduledByTimersRunInTheSameAdvanceWhenDue) {
    // Declared outside the callback because a handle dies with its scope and would cancel its
    // timer.
    std::optional<Timer> chained, tooLate;
    std::optional<Timer> sameInstant;
    auto first = sim.runLoop.after(0.1, [&] {
        record("first")();
        chained = sim.runLoop.after(0.05, record("chained"));
        sameInstant = sim.runLoop.after(0, record("now"));
        tooLate = sim.runLoop.after(1.0, record("tooLate"));
    });
    auto second = sim.runLoop.after(0.12, record("second"));

    advance(0.2);

    EXPECT_THAT(log, ElementsAre("first@100", "now@100", "second@120", "chained@150"));
    ASSERT_TRUE(tooLate);
    EXPECT_TRUE(tooLate->isValid());
    ASSERT_TRUE(sim.runLoop.nextTimerIn());
    EXPECT_NEAR(*sim.runLoop.nextTimerIn(), 0.9, 1e-9);
}

TEST_F(VirtualRunLoopTest, DroppingOrInvalidatingTheHandleCancels) {
    { auto dropped = sim.runLoop.after(0.1, record("dropped")); }
    auto invalidated = sim.runLoop.every(0.1, record("invalidated"));
    invalidated.invalidate();
    auto replaced = sim.runLoop.after(0.1, record("replaced"));
    // Assigning over a live handle cancels the timer it held.
    replaced = sim.runLoop.after(0.2, record("replacement"));
    auto moved = sim.runLoop.after(0.1, record("moved"));
    Timer movedTo = std::move(moved);

    // A repeating timer that stops itself from its own callback, as a watchdog does.
    std::optional<Timer> selfStopping;
    int selfTicks = 0;
    selfStopping = sim.runLoop.every(0.1, [&] {
        // Destroys the handle while its own callback is running; the eight later repeats up to 1.0
        // s never come.
        if (++selfTicks == 2) selfStopping.reset();
    });
    // A timer cancelled by an earlier one due at the same instant does not fire.
    std::optional<Timer> victim;
    auto killer = sim.runLoop.after(0.3, [&] { victim.reset(); });
    victim = sim.runLoop.after(0.3, record("victim"));

    advance(1.0);

    EXPECT_THAT(log, ElementsAre("moved@100", "replacement@200"));
    EXPECT_EQ(selfTicks, 2);
    EXPECT_EQ(sim.runLoop.scheduledTimers(), 0u);
    EXPECT_FALSE(Timer().isValid());
}

TEST_F(VirtualRunLoopTest, CancellingReleasesWhatTheCallbackHolds) {
    auto held = std::make_shared<int>(7);
    // After the reset below, the callback's copy is the last owner, so the weak pointer shows when
    // the loop lets the callback go: at invalidate(), though the handle is still in scope.
    auto timer = sim.runLoop.every(0.1, [held] {});
    std::weak_ptr<int> watch = held;
    held.reset();
    advance(0.25);
    EXPECT_FALSE(watch.expired());
    timer.invalidate();
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualRunLoopTest, PostedWorkRunsOnTheNextTurnInOrderAndBeforeTheNextTimer) {
    sim.runLoop.post(record("a"));
    sim.runLoop.post([&] {
        record("b")();
        sim.runLoop.post(record("postedByB"));
    });
    EXPECT_THAT(log, IsEmpty()) << "posting never runs the work at once";
    EXPECT_EQ(sim.runLoop.pendingPosts(), 2u);

    auto timer = sim.runLoop.after(0.1, [&] {
        record("timer")();
        sim.runLoop.post(record("postedByTimer"));
    });
    // Due at the same instant as the timer above, yet work posted by that timer runs first: the
    // queue is emptied between two timers.
    auto next = sim.runLoop.after(0.1, record("nextTimer"));
    runPending();
    EXPECT_THAT(log, ElementsAre("a@0", "b@0", "postedByB@0"));

    advance(1);
    EXPECT_THAT(log,
                ElementsAre("a@0", "b@0", "postedByB@0", "timer@100", "postedByTimer@100", "nextTimer@100"));
}

TEST_F(VirtualRunLoopTest, PostIsSafeFromAnotherThread) {
    int runs = 0;
    std::thread worker([&] {
        // A plain int is enough for the count: the worker only queues, and the increments run in
        // runPending() on the test's thread.
        for (int i = 0; i < 1000; ++i) sim.runLoop.post([&] { ++runs; });
    });
    while (runs < 1000) {
        runPending();
        std::this_thread::yield();
    }
    worker.join();
    runPending();
    EXPECT_EQ(runs, 1000);
}

TEST_F(VirtualRunLoopTest, LifetimeDropsQueuedWorkOfAnOwnerThatIsGone) {
    auto owner = std::make_unique<Lifetime>();
    // The wrapper is queued while the owner lives and checked when it runs, so destroying the
    // owner in between turns it into nothing.
    sim.runLoop.post(owner->guard(record("gone")));
    Lifetime survivor;
    sim.runLoop.post(survivor.guard(record("kept")));
    owner.reset();
    runPending();
    EXPECT_THAT(log, ElementsAre("kept@0"));
}

TEST_F(VirtualRunLoopTest, WorkThatKeepsReschedulingItselfForNowFailsInsteadOfHanging) {
    // Refers to itself by reference, so each run posts a fresh copy and the queue never runs
    // empty.
    std::function<void()> again = [&] { sim.runLoop.post(again); };
    sim.runLoop.post(again);
    EXPECT_THROW(runPending(), std::runtime_error);
}

}  // namespace
