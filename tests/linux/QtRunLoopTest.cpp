/*
 * Drives a QtRunLoop on the test's own thread and records, from inside its callbacks, what ran,
 * when and on which thread. Nothing runs until the test turns the loop through test::waitUntil or
 * test::pumpEvents, so each test first schedules, then waits, then compares. A timer lives only as
 * long as its Timer handle, which is why handles are kept in variables that outlast the wait.
 * SystemClock supplies the times the timers are measured against, and the last test checks that
 * clock by itself.
 */
#include "platform/linux/QtRunLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/SystemClock.h"

namespace orvo::desktop {
namespace {

class QtRunLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    SystemClock clock;
    QtRunLoop loop;
};

TEST_F(QtRunLoopTest, PostedWorkRunsOnALaterTurnInPostingOrder) {
    std::vector<int> ran;
    // The index is copied because the work runs after this for loop has ended, when a reference to
    // it would dangle.
    for (int i = 0; i < 3; ++i) loop.post([&ran, i] { ran.push_back(i); });
    EXPECT_TRUE(ran.empty()) << "posted work ran inside post()";
    ASSERT_TRUE(test::waitUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(QtRunLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopThreadInEachThreadsOrder) {
    constexpr int threads = 4, perThread = 500;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::vector<int>> ran(threads);  // touched on the loop thread only
    int foreign = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied since the variable moves on while the thread starts. The
        // other captures can be references because the workers are joined before those locals go
        // away.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread) ++foreign;
                    ran[t].push_back(i);
                });
            }
        });
    }
    // The loop thread is blocked here, so all 4 * 500 = 2000 pieces of work are queued before the
    // first one runs.
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(test::waitUntil([&] {
        for (const auto& r : ran) {
            if (r.size() != perThread) return false;
        }
        return true;
    }));
    EXPECT_EQ(foreign, 0);
    std::vector<int> expected(perThread);
    for (int i = 0; i < perThread; ++i) expected[i] = i;
    // Order is compared within one thread's work only; how the four threads interleave is left
    // open.
    for (const auto& r : ran) EXPECT_EQ(r, expected);
}

TEST_F(QtRunLoopTest, OneShotTimersFireInDueOrderAndNeverEarly) {
    struct Fired {
        int id;
        double at;
    };
    std::vector<Fired> fired;
    // Read before any timer is scheduled, so start plus a delay can't lie after the timer's due
    // time. Read later, it could make a punctual timer look early.
    double start = clock.uptime();
    // Out of order on purpose: sorted by delay, 0, 0.01, 0.02 and 0.03 belong to timers 3, 1, 2
    // and 0.
    const double delays[] = {0.03, 0.01, 0.02, 0};
    std::vector<Timer> timers;
    for (int i = 0; i < 4; ++i) {
        timers.push_back(loop.after(delays[i], [&, i] { fired.push_back({i, clock.uptime()}); }));
    }
    EXPECT_TRUE(timers[0].isValid());
    ASSERT_TRUE(test::waitUntil([&] { return fired.size() == 4; }));
    std::vector<int> order;
    for (const auto& f : fired) order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
    for (const auto& f : fired) EXPECT_GE(f.at, start + delays[f.id]) << "timer " << f.id << " fired early";
    EXPECT_FALSE(timers[0].isValid()) << "a fired one-shot timer is no longer scheduled";
}

TEST_F(QtRunLoopTest, ATimerWhoseHandleIsGoneNeverFires) {
    bool destroyedFired = false, invalidatedFired = false, reassignedFired = false, endFired = false;
    {
        Timer dropped = loop.after(0.01, [&] { destroyedFired = true; });
    }
    Timer invalidated = loop.after(0.01, [&] { invalidatedFired = true; });
    invalidated.invalidate();
    EXPECT_FALSE(invalidated.isValid());
    Timer reassigned = loop.after(0.01, [&] { reassignedFired = true; });
    // The assignment drops the handle of the first timer, which must cancel it just as destruction
    // does.
    reassigned = loop.after(0.02, [] {});
    // Due well after the 0.01 timers, so once it has fired, a cancelled one that was still
    // scheduled would have shown itself.
    Timer end = loop.after(0.05, [&] { endFired = true; });
    ASSERT_TRUE(test::waitUntil([&] { return endFired; }));
    EXPECT_FALSE(destroyedFired);
    EXPECT_FALSE(invalidatedFired);
    EXPECT_FALSE(reassignedFired);
}

TEST_F(QtRunLoopTest, RepeatingTimerKeepsItsRhythmAndStopsWhenItsCallbackDropsIt) {
    constexpr double interval = 0.01;
    std::vector<double> times;
    double start = clock.uptime();
    Timer repeating;
    // Declared first and assigned here, so that the callback can refer to the handle that owns it.
    repeating = loop.every(interval, [&] {
        times.push_back(clock.uptime());
        if (times.size() == 5) repeating = Timer();  // destroys the running timer's handle
    });
    ASSERT_TRUE(test::waitUntil([&] { return times.size() >= 5; }));
    // Five more intervals, time enough for an unwanted sixth run to appear.
    test::pumpEvents(0.05);
    ASSERT_EQ(times.size(), 5u) << "fired after its handle was dropped";
    // Each run is due one interval after the previous due time, counted from the start.
    for (std::size_t k = 0; k < times.size(); ++k) {
        EXPECT_GE(times[k], start + double(k + 1) * interval) << "run " << k + 1 << " came early";
    }
}

TEST_F(QtRunLoopTest, ATimerScheduledOrCancelledByAnotherTimersCallbackBehaves) {
    int chained = 0, cancelled = 0;
    Timer second, victim;
    victim = loop.after(0.02, [&] { ++cancelled; });
    Timer first = loop.after(0.01, [&] {
        victim.invalidate();
        // The handle is stored outside the callback; a local one would cancel the new timer on
        // return.
        second = loop.after(0, [&] { ++chained; });
    });
    ASSERT_TRUE(test::waitUntil([&] { return chained == 1; }));
    test::pumpEvents(0.03);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(chained, 1);
}

TEST_F(QtRunLoopTest, HandlesOutlivingTheLoopAreHarmless) {
    bool fired = false;
    Timer survivor;
    {
        QtRunLoop shortLived;
        survivor = shortLived.every(0.001, [&] { fired = true; });
        // The loop goes away with both a repeating timer and posted work pending, and neither may
        // run afterwards.
        shortLived.post([&] { fired = true; });
    }
    EXPECT_FALSE(survivor.isValid());
    test::pumpEvents(0.02);
    EXPECT_FALSE(fired);
    survivor.invalidate();
}

TEST(SystemClockTest, ReadsTheMachinesClocksAndTheZoneInForce) {
    SystemClock clock;
    double first = clock.uptime();
    EXPECT_GE(clock.uptime(), first);
    EXPECT_NEAR(clock.now(), double(std::time(nullptr)), 2.0);

    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may overwrite the text that getenv points to. Later the
    // pointer only tells whether the variable was set.
    std::string previous = saved ? saved : "";
    // POSIX zone strings count hours west of UTC as positive: KST-9 is nine hours east, 9 * 3600 =
    // 32400 seconds, and EST5 gives -18000.
    setenv("TZ", "KST-9", 1);
    EXPECT_EQ(clock.utcOffset(), 32400);
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(clock.utcOffset(), 0);
    setenv("TZ", "EST5", 1);
    EXPECT_EQ(clock.utcOffset(), -18000);
    if (saved) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
}

}  // namespace
}  // namespace orvo::desktop
