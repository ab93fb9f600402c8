/*
 * Feeds the event log with sequence numbers and arrival times from a virtual clock and checks the
 * lines it writes about signal rate and dropouts. A packet passes noteSequence(), which judges the
 * silence since the last shown input, then measure(), which fills a one-second window, and last
 * writeHeldLine(), which lets out a dropout line kept back meanwhile. The log asks through two
 * callbacks whether a session runs and when input was last shown, so a test controls both through
 * plain variables. Time moves only when told to, which makes the millisecond figures in the lines
 * exact.
 */
#include "OrvoReceiver/EventLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "support/SimPlatformFixture.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Plays the delegate's part: whether a session runs and when pointer input was last shown.
class EventLogTest : public test::SimPlatformFixture {
protected:
    // The callbacks read the two members below, which are initialised after events, so they may be
    // called only once the fixture is complete.
    EventLog events{sim.clock, sim.logFolder, [this] { return sessionRuns; },
                    [this] { return lastPointerInput; }};
    bool sessionRuns = true;
    double lastPointerInput = 0;

    // A pointer position shown now, as the input dispatch does it.
    void show() {
        double now = sim.clock.uptime();
        events.measure(now);
        lastPointerInput = now;
    }
    // A controller packet received now and shown.
    void packet(std::uint8_t seq) {
        // Comes before show(), which moves lastPointerInput to now; the other way round the
        // silence would read as 0 and no dropout would be found.
        events.noteSequence(seq);
        show();
        events.writeHeldLine();
    }
    void endSession() {
        sessionRuns = false;
        // Zero counts as no open window and no earlier arrival. Otherwise the pause between
        // sessions would become the next window's longest silence, such as 7500 ms from 2.5 to
        // 10.0 in the test of two sessions.
        events.statCount = 0;
        events.lastArrival = 0;
    }
    // The log's lines without their time stamps.
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        // Twelve characters of time and one space.
        for (const auto& line : sim.logFolder.lines(EventLog::fileName)) result.push_back(line.substr(13));
        return result;
    }
};

TEST(EventLogTimeOfDay, FormatsHoursToMillisecondsAndCutsTheRest) {
    EXPECT_EQ(EventLog::formatTimeOfDay(0), "00:00:00.000");
    EXPECT_EQ(EventLog::formatTimeOfDay(13 * 3600 + 61.5), "13:01:01.500");
    // Cut, not rounded, as rounding up would run past the end of the day.
    EXPECT_EQ(EventLog::formatTimeOfDay(86399.9999), "23:59:59.999");
    EXPECT_EQ(EventLog::formatTimeOfDay(1709283600.123), "09:00:00.123") << "whole days drop out";
    EXPECT_EQ(EventLog::formatTimeOfDay(-0.001), "23:59:59.999")
        << "before 1970 still reads as a time of day";
}

TEST_F(EventLogTest, FirstLineCreatesTheFileAndLaterLinesAppendInLocalTime) {
    ASSERT_FALSE(std::filesystem::exists(sim.logFolder.folder())) << "the folder starts missing";
    sim.clock.setUtcOffset(9 * 3600);
    sim.clock.setNow(sim::VirtualClock::startNow + 0.1239);  // 08:00:00.1239 UTC
    events.log("BLE 연결됨");
    // 3723.5 s is 1 h 2 min 3.5 s, which takes 17:00:00.1239 to 18:02:03.6239, cut to .623.
    advance(3723.5);
    events.log("가리키기 시작");

    EXPECT_EQ(events.logURL(), sim.logFolder.folder() / "Orvo.log");
    EXPECT_EQ(sim.logFolder.contents("Orvo.log"), "17:00:00.123 BLE 연결됨\n18:02:03.623 가리키기 시작\n");
}

TEST_F(EventLogTest, ControlCharactersFromControllerNamesCannotForgeLines) {
    events.log("컨트롤러 Evil\n12:00:00.000 가짜 줄\r\t연결됨");
    // One control character becomes one space, so the carriage return and the tab leave two.
    EXPECT_THAT(texts(), ElementsAre("컨트롤러 Evil 12:00:00.000 가짜 줄  연결됨"));
    // Nor can format characters make a line read otherwise, or bad bytes make it invalid text.
    events.log(
        "컨트롤러 \xE2\x80\xAE"
        "exe.gpj\xC2\x85 \xFF 연결됨");
    // The direction mark and the C1 control vanish without a space, while the invalid byte turns
    // into U+FFFD.
    EXPECT_EQ(texts().back(), "컨트롤러 exe.gpj \xEF\xBF\xBD 연결됨");
}

TEST_F(EventLogTest, SixtyOnePacketsAtSixtyHertzCloseTheFirstWindow) {
    show();
    auto arrivals = sim.runLoop.every(1.0 / 60, [this] { show(); });
    advance(0.99);
    EXPECT_THAT(texts(), IsEmpty());
    // One at the start and 59 ticks, the last at 0.983 s; the tick at 1.0 s is number 61 and
    // closes the window.
    EXPECT_EQ(events.statCount, 60);
    advance(0.01);

    EXPECT_THAT(texts(), ElementsAre("신호 61회/초 · 묶음 60번 · 가장 긴 공백 17ms"));
    EXPECT_EQ(events.statCount, 0) << "the next packet opens a new window";
    EXPECT_EQ(events.statBursts, 60);
}

TEST_F(EventLogTest, BunchesCountSilencesAndAWindowNeverSpansTwoSessions) {
    double t0 = sim.clock.uptime();
    // Gaps of 496 and 499 ms start new bunches, those of 1 and 2 ms do not, hence 2 bunches in 6
    // packets. The first packet follows no arrival and starts none.
    for (double t : {0.0, 0.002, 0.004, 0.5, 0.501, 1.0}) events.measure(t0 + t);
    // The silence before the next window's first packet still counts while lastArrival is set.
    for (double t : {1.3, 2.3}) events.measure(t0 + t);
    // A session ends mid-window: that window is never logged, and the next one starts afresh.
    for (double t : {2.4, 2.5}) events.measure(t0 + t);
    endSession();
    for (double t : {10.0, 10.004, 11.0}) events.measure(t0 + t);

    EXPECT_THAT(texts(), ElementsAre("신호 6회/초 · 묶음 2번 · 가장 긴 공백 499ms",
                                     "신호 2회/초 · 묶음 2번 · 가장 긴 공백 1000ms",
                                     "신호 3회/초 · 묶음 1번 · 가장 긴 공백 996ms"));
}

TEST_F(EventLogTest, DropoutIsLoggedWithItsLengthMissingPacketsAndRush) {
    packet(10);
    advance(0.2);
    packet(15);
    ASSERT_TRUE(events.pendingGap);
    EXPECT_EQ(events.pendingGap->at, sim.clock.uptime());
    EXPECT_NEAR(events.pendingGap->length, 0.2, 1e-9);
    // The plain difference 15 - 10; the line reports one less, 4, as packet 15 itself arrived.
    EXPECT_EQ(events.pendingGap->skipped, 5);
    EXPECT_EQ(events.pendingGap->burst, 1);
    advance(0.01);
    packet(16);
    EXPECT_THAT(texts(), IsEmpty()) << "still counting the rush";
    advance(0.04);
    // 50 ms after the silence ended is too late for the rush: 17 closes the count at 2 and is not
    // part of it.
    packet(17);

    EXPECT_THAT(texts(), ElementsAre("끊김 200ms, 빠진 신호 4개, 직후 몰려온 신호 2개"));
    EXPECT_EQ(events.pendingGap, std::nullopt);
    EXPECT_EQ(events.lastSequence, 17);
}

TEST_F(EventLogTest, ADropoutLineWaitsForTheDispatchYetKeepsItsMomentAndItsPlace) {
    // Leaves out writeHeldLine(), so the line is still held when this returns.
    auto closeDropout = [this](EventLog& log, std::uint8_t seq) {
        log.noteSequence(seq);
        show();
        advance(0.2);
        log.noteSequence(static_cast<std::uint8_t>(seq + 1));
        show();
        advance(0.05);
        log.noteSequence(static_cast<std::uint8_t>(seq + 2));
    };
    const std::string dropout = "끊김 200ms, 빠진 신호 0개, 직후 몰려온 신호 1개";
    closeDropout(events, 1);
    const std::string closedAt = EventLog::formatTimeOfDay(sim.clock.now() + sim.clock.utcOffset());
    EXPECT_THAT(texts(), IsEmpty()) << "held while its packet is dispatched";
    // Moves the clock on, so a line stamped when written would differ from closedAt.
    advance(0.004);
    events.log("가리키기 끝");  // a line the dispatch writes comes after it
    EXPECT_THAT(sim.logFolder.lines(EventLog::fileName),
                ElementsAre(closedAt + " " + dropout, ::testing::EndsWith(" 가리키기 끝")));

    // A held line the dispatch never wrote goes out with the next packet, or when the log goes.
    closeDropout(events, 10);
    events.noteSequence(13);
    {
        EventLog other{sim.clock, sim.logFolder, [] { return true; }, [this] { return lastPointerInput; }};
        closeDropout(other, 20);
    }
    EXPECT_THAT(texts(), ElementsAre(dropout, "가리키기 끝", dropout, dropout));
}

struct SkipCase {
    const char* name;
    std::uint8_t before, after;
    const char* expected;
};

class EventLogSkips : public EventLogTest, public ::testing::WithParamInterface<SkipCase> {};

// The difference is taken modulo 256, less one and not below 0: 250 to 3 gives 9, so 8 missing; 10
// to 9 gives 255, so 254; 7 to 7 gives 0 and stays 0.
TEST_P(EventLogSkips, CountsMissingPacketsModulo256) {
    packet(GetParam().before);
    advance(0.1);
    packet(GetParam().after);
    advance(0.03);
    packet(static_cast<std::uint8_t>(GetParam().after + 1));
    EXPECT_THAT(texts(), ElementsAre(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventLogSkips,
    ::testing::Values(SkipCase{"wraps", 250, 3, "끊김 100ms, 빠진 신호 8개, 직후 몰려온 신호 1개"},
                      SkipCase{"merelyLate", 5, 6, "끊김 100ms, 빠진 신호 0개, 직후 몰려온 신호 1개"},
                      SkipCase{"repeated", 7, 7, "끊김 100ms, 빠진 신호 0개, 직후 몰려온 신호 1개"},
                      SkipCase{"backwards", 10, 9, "끊김 100ms, 빠진 신호 254개, 직후 몰려온 신호 1개"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(EventLogTest, NoDropoutOutsideASessionOrBeforeTheFirstSequenceOrInput) {
    // No sequence byte seen yet.
    show();
    advance(0.2);
    packet(1);
    EXPECT_EQ(events.pendingGap, std::nullopt);

    // No pointer input shown yet.
    lastPointerInput = 0;
    advance(0.2);
    // noteSequence() alone, as packet() would set lastPointerInput.
    events.noteSequence(2);
    EXPECT_EQ(events.pendingGap, std::nullopt);

    // No session.
    show();
    endSession();
    advance(0.2);
    events.noteSequence(3);
    advance(0.2);
    events.noteSequence(4);

    // A silence of 60 ms is not yet a dropout.
    sessionRuns = true;
    // Renews the last input; the 0.4 s spent without a session would otherwise pass for a dropout.
    show();
    advance(0.059);
    packet(5);

    EXPECT_EQ(events.pendingGap, std::nullopt);
    EXPECT_THAT(texts(), IsEmpty());
}

// A session with a second of 60 Hz input, a dropout and a few event lines, on its own platform;
// answers the log's fields afterwards.
auto runSession(sim::SimPlatform& sim, bool unwritable) {
    if (unwritable) sim.logFolder.makeUnwritable();
    double lastPointerInput = 0;
    EventLog events{sim.clock, sim.logFolder, [] { return true; }, [&] { return lastPointerInput; }};
    auto packet = [&](std::uint8_t seq) {
        events.noteSequence(seq);
        events.measure(sim.clock.uptime());
        lastPointerInput = sim.clock.uptime();
    };
    events.log("가리키기 시작");
    packet(10);
    auto arrivals =
        sim.runLoop.every(1.0 / 60, [&] { packet(static_cast<std::uint8_t>(*events.lastSequence + 1)); });
    sim.advance(1.0);
    arrivals.invalidate();
    sim.advance(0.2);
    packet(80);
    sim.advance(0.05);
    packet(81);
    // This line pushes out the dropout line that packet 81 left held, since nothing here calls
    // writeHeldLine().
    events.log("가리키기 끝");
    return std::tuple(events.lastSequence, events.pendingGap, events.statStart, events.statCount,
                      events.statBursts, events.statLongestQuiet, events.lastArrival);
}

TEST(EventLogFailures, AnUnwritableLogFolderChangesNothingElse) {
    sim::SimPlatform writable, blocked;
    auto expected = runSession(writable, false);
    // The start, one window of 61 packets, the dropout and the end.
    EXPECT_THAT(writable.logFolder.lines(EventLog::fileName), ::testing::SizeIs(4));

    // Both platforms start at the same virtual time, so even the absolute arrival times must
    // match.
    EXPECT_EQ(runSession(blocked, true), expected);
    EXPECT_FALSE(blocked.logFolder.exists(EventLog::fileName));
    EXPECT_THAT(blocked.systemLog.messages(), IsEmpty());
}

}  // namespace
