/*
 * Drives a BudsReceiver against simulated Bluetooth, clock, sounds and environment, and checks
 * what it reports and what it writes to the fake buds. A test sets up the fake's script or the
 * stored defaults, starts the receiver, moves the simulated clock with advance() and then compares
 * the recorded packets, event lines and statuses with expected values. The fixture's callbacks
 * record the reporting side, and the activity log of the fake buds gives the channel side: opens,
 * writes and closes. Packets and events carry plain uptime, while the expected times of writes and
 * opens count from t0, so the two must be brought to the same base before comparing.
 */
#include "OrvoReceiver/BudsReceiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCore/BudsProtocol.h"
#include "core/support/RotationMath.h"
#include "platform/sim/FakeBuds.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimSounds.h"
#include "support/ScopedLocale.h"
#include "support/SimPlatformFixture.h"

using namespace orvo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using testmath::axisAngle;
using testmath::worldX;
using testmath::worldZ;
using Activity = sim::FakeBuds::Activity;

// Degrees over uptime, straight between the given points and flat outside them.
std::function<double(double)> ramp(std::vector<std::pair<double, double>> points) {
    // The points must be non-empty and in rising time order. With {0.2, 0} and {0.7, 10}, t = 0.45
    // gives 0 + 10 x 0.25 / 0.5 = 5. Two points at the same time make a step without a division by
    // zero: a t up to that time has already been answered by the earlier point, and a later t
    // fails t <= t1.
    return [points = std::move(points)](double t) {
        if (t <= points.front().first) return points.front().second;
        for (std::size_t i = 1; i < points.size(); ++i) {
            auto [t1, d1] = points[i];
            auto [t0, d0] = points[i - 1];
            if (t <= t1) return d0 + (d1 - d0) * (t - t0) / (t1 - t0);
        }
        return points.back().second;
    };
}

// Turns a curve of degrees into an orientation script for the fake buds. The axis and the curve
// are stored inside the returned function, so it stays valid after the caller's temporaries are
// gone.
std::function<Quaternion(double)> about(testmath::Vec axis, std::function<double(double)> degrees) {
    return [axis, degrees = std::move(degrees)](double t) { return axisAngle(axis, degrees(t)); };
}

// A one-byte spatial control frame, used to recognise the receiver's requests by comparing whole
// frames.
Bytes control(std::uint8_t sub) {
    return BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{sub});
}

// The time is taken in the callback, so packets reported within one callback of the run loop share
// the same value and their order in the vector is what tells them apart.
struct Sent {
    double at = 0;
    InputPacket packet;
};

// True for a press at exactly these angles, by default the centre. A press elsewhere gives false,
// the same as a move or a release, so a false result does not mean that there was no press.
bool isDown(const Sent& s, double yaw = 0, double pitch = 0) {
    auto* p = s.packet.as<InputPacket::PointerDown>();
    return p && p->yaw == yaw && p->pitch == pitch;
}
bool isMove(const Sent& s) {
    return s.packet.as<InputPacket::PointerMove>() != nullptr;
}
bool isUp(const Sent& s) {
    return s.packet.as<InputPacket::PointerUp>() != nullptr;
}

// A receiver on the simulated platform with one pair of fake buds paired; what it reports is
// recorded with the uptime at which it was reported.
class BudsReceiverTest : public test::SimPlatformFixture {
protected:
    sim::FakeClassicBluetooth bluetooth;
    // Shared with the bluetooth list, so a test can change the script or the answers of the same
    // device the receiver talks to, even while it runs.
    std::shared_ptr<sim::FakeBuds> buds = std::make_shared<sim::FakeBuds>(sim.clock, sim.runLoop);
    sim::SimSounds sounds;
    sim::SimEnvironment environment;
    // Declared after the fakes handed to it, so it is destroyed before them.
    std::unique_ptr<BudsReceiver> receiver;

    std::vector<Sent> packets;
    std::vector<std::pair<double, std::string>> events;
    std::vector<std::string> statuses;
    double t0 = 0;  // uptime of start()

    void SetUp() override { bluetooth.devices.push_back(buds); }

    // Builds the receiver without starting it, for tests that set edges, swap a callback or check
    // the idle state first. Calling it again replaces the receiver, and the new one is constructed
    // before the assignment destroys the old one.
    BudsReceiver& make() {
        receiver = std::make_unique<BudsReceiver>(bluetooth, sim.clock, sim.runLoop, sim.defaults,
                                                  sim.logFolder, sounds, environment);
        receiver->onPacket = [this](const InputPacket& p) { packets.push_back({now(), p}); };
        receiver->onEvent = [this](const std::string& line) { events.emplace_back(now(), line); };
        receiver->onStatus = [this](const std::string& text) { statuses.push_back(text); };
        return *receiver;
    }

    void start() {
        // A receiver already made by the test is kept, together with its edges and callbacks.
        if (!receiver) make();
        // Taken before the receiver starts, because the first open is expected at 0. Scripts that
        // capture this read t0 when they are evaluated, so they may be set before start() and
        // still follow the new value.
        t0 = now();
        receiver->start();
    }

    // Started, channel open after 0.1 s, first request at 1.75 s, first orientation 0.02 s later.
    void startPointing() {
        start();
        advance(2);
        // A failed assertion in a helper leaves only the helper, so the calling test carries on
        // after the failure has been recorded.
        ASSERT_TRUE(receiver->pointing());
    }

    double now() const { return sim.clock.uptime(); }

    // Includes packets reported exactly at t, which matters for reactions that happen without the
    // clock moving. The result is a copy, so iterators into it stay valid while packets keeps
    // growing.
    std::vector<Sent> packetsSince(double t) const {
        std::vector<Sent> result;
        for (const auto& s : packets) {
            if (s.at >= t) result.push_back(s);
        }
        return result;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& [at, line] : events) result.push_back(line);
        return result;
    }
    // The first event with exactly this text. Lines that contain a measured value must be searched
    // by their prefix instead.
    std::optional<double> timeOf(const std::string& line) const {
        for (const auto& [at, text] : events) {
            if (text == line) return at;
        }
        return std::nullopt;
    }
    int countOf(const std::string& line) const {
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.second == line; }));
    }
    // Uptimes of the writes of this frame.
    std::vector<double> writesOf(const Bytes& frame) const {
        std::vector<double> result;
        for (const auto& a : buds->activity()) {
            if (a.kind == Activity::Kind::write && a.bytes == frame) result.push_back(a.at - t0);
        }
        return result;
    }
    // Lists attempts, not successes: an open that is refused or hangs is in it too.
    std::vector<double> opensSinceStart() const {
        std::vector<double> result;
        for (const auto& a : buds->activity()) {
            if (a.kind == Activity::Kind::open) result.push_back(a.at - t0);
        }
        return result;
    }
};

TEST_F(BudsReceiverTest, SensorRequestsGoOutOneAndAHalfSecondsAfterOpeningThenEveryThreeSeconds) {
    // Without an answer to the attach request no orientation arrives, so the receiver stays in its
    // asking phase for the whole test.
    buds->answersAttach = false;
    start();
    advance(9);

    // Opened at 0.1 s; the first tick 1.5 s later is at 1.75 s.
    std::vector<Bytes> expected = {BudsProtocol::managerInfoPacket(34), control(BudsProtocol::querySupported),
                                   control(BudsProtocol::attach)};
    std::vector<Bytes> writes = buds->written();
    // Three rounds of three frames fit into 9 s, at 1.75, 4.75 and 7.75; the next round would be
    // due at 10.75. The count is asserted first so that a missing round is reported as such.
    ASSERT_EQ(writes.size(), 9u);
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], expected[i % 3]) << "write " << i;
    EXPECT_THAT(writesOf(expected[0]), ElementsAre(1.75, 4.75, 7.75));
    EXPECT_THAT(writesOf(expected[2]), ElementsAre(1.75, 4.75, 7.75));
    EXPECT_THAT(writesOf(control(BudsProtocol::keepAlive)), IsEmpty()) << "no keep-alive without data";

    EXPECT_THAT(statuses, ElementsAre("버즈에 연결 중…", "버즈 연결됨", "버즈 센서 켜는 중…"));
    EXPECT_THAT(lines(),
                ElementsAre("버즈 채널 9 여는 중: Galaxy Buds2 Pro", "버즈 채널 열림",
                            "버즈 센서 요청 보냄(받은 패킷 0개)", "버즈 센서 요청 보냄(받은 패킷 0개)",
                            "버즈 센서 요청 보냄(받은 패킷 0개)"));
    EXPECT_TRUE(packets.empty());
}

TEST_F(BudsReceiverTest, FirstOrientationPressesAtTheCentreThenMovesFollowWithKeepAlives) {
    // The case turns right at 10 degrees a second once the stream runs.
    buds->script.orientation = about(worldZ, [this](double t) { return -10 * std::max(0.0, t - t0 - 1.75); });
    start();
    advance(8);

    // At about 50 orientations a second, the 6.2 s after the first one give some 300 packets, so
    // 100 is a loose lower bound that also makes packets[0] and back() valid.
    ASSERT_GE(packets.size(), 100u);
    EXPECT_TRUE(isDown(packets[0])) << "the first orientation presses at (0, 0)";
    EXPECT_NEAR(packets[0].at - t0, 1.77, 1e-9);
    EXPECT_TRUE(std::all_of(packets.begin() + 1, packets.end(), isMove));
    auto* last = packets.back().packet.as<InputPacket::PointerMove>();
    // The centre is the orientation at 1.77 s, so only the turn after it counts: 10 x 6.23 = 62.3
    // degrees, times the gain of 1.1 is about 68.5. The tolerance allows for the age of the last
    // sample.
    EXPECT_NEAR(last->yaw, 10 * (8 - 1.77) * 1.1, 0.5) << "yaw follows the turn";
    EXPECT_EQ(statuses.back(), "버즈로 가리키는 중");

    // The first tick with data flowing sends a keep-alive, then every 2 s; no request repeats.
    EXPECT_THAT(writesOf(control(BudsProtocol::keepAlive)), ElementsAre(2.0, 4.0, 6.0, 8.0));
    EXPECT_THAT(writesOf(control(BudsProtocol::attach)), ElementsAre(1.75));
}

TEST_F(BudsReceiverTest, LogsRatePerSecondAndAnglesEveryTenSeconds) {
    startPointing();
    // Time ends at 14 s. Angle lines at about 1.77 and 11.77 s fit in, the next one would come
    // near 21.77 s.
    advance(12);
    std::vector<std::string> angleLines, rateLines;
    for (const auto& line : lines()) {
        if (line.starts_with("버즈 각도")) angleLines.push_back(line);
        if (line.starts_with("버즈 초당")) rateLines.push_back(line);
    }
    // A still case at the identity: pitch (1.147 + 8) x 0.6 x 1.1.
    ASSERT_EQ(angleLines.size(), 2u);
    EXPECT_EQ(angleLines[0], "버즈 각도 yaw +0.0 pitch +6.0 (사원수 +0.000 +0.000 +0.000 +1.000)");
    ASSERT_GE(rateLines.size(), 12u);
    EXPECT_EQ(rateLines[0], "버즈 초당 1");
    // The first line is written when a single orientation has arrived, so it says 1 and is checked
    // apart. The later lines cover a full second at 0.02 s spacing, hence 50 give or take one at
    // the border.
    for (std::size_t i = 1; i < rateLines.size(); ++i) {
        // Both the prefix length and substr count bytes, so the multi-byte Korean text is skipped
        // exactly and stoi starts at the number.
        int rate = std::stoi(rateLines[i].substr(std::string("버즈 초당 ").size()));
        EXPECT_NEAR(rate, 50, 1) << rateLines[i];
    }
}

TEST_F(BudsReceiverTest, SilenceReleasesOnceAndTheNextOrientationPressesAgain) {
    startPointing();
    buds->goSilent();
    // The receiver asks for the sensors again once it notices the silence. An answer would restart
    // the stream and hide the state being checked.
    buds->answersAttach = false;
    double silentFrom = now();
    advance(7);

    std::vector<Sent> after = packetsSince(silentFrom);
    auto ups = std::count_if(after.begin(), after.end(), isUp);
    EXPECT_EQ(ups, 1);
    auto up = std::find_if(after.begin(), after.end(), isUp);
    ASSERT_NE(up, after.end());
    // The extra 0.26 s leaves room for the wait until the next tick.
    EXPECT_NEAR(up->at - silentFrom, 5, 0.26) << "released at the first tick 5 s after the last orientation";
    EXPECT_TRUE(std::all_of(after.begin(), up, isMove)) << "heartbeat moves until then";
    // Also shows that the heartbeat ends with the release; a move after it would belong to no
    // press.
    EXPECT_EQ(up + 1, after.end()) << "nothing after the release";
    EXPECT_FALSE(receiver->pointing());
    // Sensor requests start again, every 3 s.
    auto requests = writesOf(control(BudsProtocol::attach));
    ASSERT_GE(requests.size(), 2u);
    // requests[0] is the one at 1.75 s from the start, so index 1 is the first after the silence.
    // The release time is plain uptime and needs t0 taken off to compare.
    EXPECT_NEAR(requests[1] - (up->at - t0), 0, 1e-9) << "the silent tick also asks for the sensors";

    buds->answersAttach = true;
    double askedAgain = now();
    // Requests are 3 s apart, so one falls within these 4 s and leaves time for the answer.
    advance(4);
    std::vector<Sent> resumed = packetsSince(askedAgain);
    ASSERT_FALSE(resumed.empty());
    EXPECT_TRUE(isDown(resumed[0]));
    EXPECT_EQ(statuses.back(), "버즈로 가리키는 중");
}

TEST_F(BudsReceiverTest, HeartbeatRepeatsTheLastAnglesEveryTenthOfASecondDuringAGap) {
    // The script keeps turning while the stream is paused, so equal angles in the gap can only
    // come from repeating the last ones.
    buds->script.orientation = about(worldZ, [this](double t) { return -20 * std::max(0.0, t - t0 - 1.75); });
    startPointing();
    advance(0.5);
    buds->pauseStream(0.35);
    double gapFrom = now();
    BudsAim::Angles held = receiver->lastAngles();
    // By now the yaw is about 20 x 0.73 x 1.1 = 16. Without this check, a receiver that sent zeros
    // during the gap could pass if the held angles were zero as well.
    ASSERT_GT(held.yaw, 5);
    advance(0.35);

    std::vector<Sent> gap = packetsSince(gapFrom);
    // The stream resumes at the end of the pause with new angles, so packets from that moment on
    // are not heartbeats.
    gap.erase(std::remove_if(gap.begin(), gap.end(), [&](const Sent& s) { return s.at >= gapFrom + 0.35; }),
              gap.end());
    // At least two are needed for the spacing check below to run at all.
    ASSERT_GE(gap.size(), 2u);
    for (std::size_t i = 0; i < gap.size(); ++i) {
        auto* move = gap[i].packet.as<InputPacket::PointerMove>();
        ASSERT_NE(move, nullptr);
        EXPECT_EQ(move->yaw, held.yaw);
        EXPECT_EQ(move->pitch, held.pitch);
        if (i > 0) {
            EXPECT_NEAR(gap[i].at - gap[i - 1].at, 0.1, 1e-6);
        }
    }
    EXPECT_LE(gap[0].at - gapFrom, 0.2);
}

// The bounds are for the time between the tap line and the line that ends the hold. The name
// becomes part of the test name, where GoogleTest accepts no spaces or hyphens.
struct HoldCase {
    const char* name;
    double turnFor;  // s the case keeps turning after the tap
    double minHold;  // s, the logged hold length
    double maxHold;
};

class BudsTapHoldTest : public BudsReceiverTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(BudsTapHoldTest, PointerStaysAtTheCentreUntilTheCaseIsStill) {
    const HoldCase& c = GetParam();
    double tapAt = sim.clock.uptime() + 3;
    // Still until the tap, then a turn of 60 degrees a second (above the calm rate) for turnFor.
    buds->script.orientation = about(worldZ, ramp({{tapAt, 0}, {tapAt + c.turnFor, -60 * c.turnFor}}));
    buds->script.taps = {{tapAt, 20}};
    startPointing();
    // Ends 2 s after the tap, later than the longest hold of 1.23 s, so the end line must be there
    // in each case.
    advance(3);

    auto tapped = timeOf("버즈 탁");
    auto ended = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return e.second.starts_with("버즈 가운데 고정 끝"); });
    ASSERT_TRUE(tapped);
    ASSERT_NE(ended, events.end());
    // The end of the hold sets a new centre too but must not log a second recentring.
    EXPECT_EQ(countOf("버즈 가운데 다시 맞춤"), 1);
    double hold = ended->first - *tapped;
    EXPECT_GE(hold, c.minHold);
    EXPECT_LE(hold, c.maxHold);
    char expected[64];
    // The logged length has to agree with the two event times when rounded to hundredths.
    std::snprintf(expected, sizeof expected, "버즈 가운데 고정 끝(%.2f초)", hold);
    EXPECT_EQ(ended->second, expected);

    // A press at the centre when the tap is seen (after the move of the tap's own orientation), then
    // the centre until the hold ends.
    std::vector<Sent> after = packetsSince(*tapped);
    auto down = std::find_if(after.begin(), after.end(), [](const Sent& s) { return isDown(s); });
    ASSERT_NE(down, after.end());
    // The press comes in the same instant as the tap line, with no tick in between.
    EXPECT_EQ(down->at, *tapped);
    for (auto s = down + 1; s != after.end(); ++s) {
        // Up to the end of the hold the angles must be exactly 0, although in two of the cases the
        // case is turning. The null check also rejects a second press or a release in this
        // stretch.
        if (s->at >= ended->first) break;
        auto* move = s->packet.as<InputPacket::PointerMove>();
        ASSERT_NE(move, nullptr);
        EXPECT_EQ(move->yaw, 0);
        EXPECT_EQ(move->pitch, 0);
    }
    // The orientation that ends the hold is the new centre.
    auto end = std::find_if(after.begin(), after.end(), [&](const Sent& s) { return s.at >= ended->first; });
    ASSERT_NE(end, after.end());
    auto* first = end->packet.as<InputPacket::PointerMove>();
    ASSERT_NE(first, nullptr);
    // A tolerance is used here because these angles are computed from a real orientation against
    // the new centre, while those during the hold are plain zeros. The packet is a move, so ending
    // the hold does not press again.
    EXPECT_NEAR(first->yaw, 0, 1e-9);
    EXPECT_NEAR(first->pitch, 0, 1e-9);
}

// A still case is let go after 0.35 s. Half a second of turning ends between 0.70 and 0.76, about
// 0.2 s after the turn has stopped. A turn that goes on is cut off at 1.2 s, so the pointer cannot
// stay stuck at the centre.
INSTANTIATE_TEST_SUITE_P(Cases, BudsTapHoldTest,
                         ::testing::Values(HoldCase{"StillCase", 0, 0.35, 0.38},
                                           HoldCase{"StillAfterHalfASecond", 0.5, 0.70, 0.76},
                                           HoldCase{"KeepsTurning", 5, 1.2, 1.23}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BudsReceiverTest, TapDetectorIsNotFedDuringTheHold) {
    double tapAt = sim.clock.uptime() + 3;
    buds->script.orientation = about(worldZ, ramp({{tapAt, 0}, {tapAt + 5, -300}}));
    // The second jolt is strong enough to count despite the turning, and past the detector's
    // cooldown, but falls inside the hold the turning keeps up.
    buds->script.taps = {{tapAt, 20}, {tapAt + 0.9, 40}};
    startPointing();
    // Runs to 2 s after the tap, past both the second jolt at 0.9 s and the end of the hold at
    // about 1.2 s, so a jolt that was only noticed late would be counted as well.
    advance(3);
    EXPECT_EQ(countOf("버즈 탁"), 1);
    EXPECT_EQ(countOf("버즈 가운데 다시 맞춤"), 1);
}

TEST_F(BudsReceiverTest, TapRecentresOnTheOrientationFromBeforeTheJolt) {
    double tapAt = sim.clock.uptime() + 3;
    // A slow turn (calm enough for a tap) through the tap.
    buds->script.orientation = about(worldZ, [](double t) { return -20 * t; });
    buds->script.taps = {{tapAt, 20}};
    std::optional<BudsAim> aimAtTap;
    std::optional<double> tapSeenAt;
    // Made before startPointing(), which then keeps this receiver and the replaced callback. As a
    // result the fixture's events stay empty in this test.
    make();
    receiver->onEvent = [&](const std::string& line) {
        if (line == "버즈 탁") tapSeenAt = now();
        // The aim is copied at this moment because the end of the hold sets another centre later.
        if (line == "버즈 가운데 다시 맞춤") aimAtTap = receiver->aim();
    };
    startPointing();
    advance(2);
    ASSERT_TRUE(aimAtTap && tapSeenAt);

    // The centre is the newest orientation at least 0.1 s older than the tap's sample.
    BudsAim aim = *aimAtTap;
    // Without edges the box cannot limit the two angles read below.
    aim.edges.reset();
    // Samples are 0.02 s apart, so the chosen centre is 0.10 to 0.12 s old. Reading the script at
    // 0.11 s is off by at most 0.01 s, or 0.22 degrees of yaw, well inside the tolerance.
    double before = aim.angles(buds->orientationAt(*tapSeenAt - 0.11)).yaw;
    double atTap = aim.angles(buds->orientationAt(*tapSeenAt)).yaw;
    EXPECT_NEAR(before, 0, 0.5);
    EXPECT_NEAR(atTap, 2.2, 0.5) << "0.1 s of a 20 degree-per-second turn, times the gain";
}

TEST_F(BudsReceiverTest, RecentreWithoutAnyOrientationDoesNothing) {
    make();
    // The receiver has not been started, so there is no orientation that could become the centre,
    // and neither a press nor a log line may result.
    receiver->recenter();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(packets.empty());
}

// The times in lift count from the start of the calibration and are moved to uptime in the test.
// The finish bounds apply to failures too, because giving up has its own timing.
struct CalibrationCase {
    const char* name;
    std::vector<std::pair<double, double>> lift;  // degrees about world x over seconds after the begin
    bool succeeds;
    double minFinish;  // s after the begin
    double maxFinish;
};

class BudsCalibrationTest : public BudsReceiverTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(BudsCalibrationTest, FinishesWhenTheMovementIsOver) {
    const CalibrationCase& c = GetParam();
    double beginAt = sim.clock.uptime() + 3;
    std::vector<std::pair<double, double>> lift;
    for (auto [t, d] : c.lift) lift.emplace_back(beginAt + t, d);
    buds->script.orientation = about(worldX, ramp(lift));
    startPointing();
    // The curve is flat before its first point, so the case is still while pointing starts and
    // calibration begins from rest.
    advance(beginAt - now());
    receiver->beginCalibration();
    EXPECT_TRUE(receiver->calibrating());
    EXPECT_EQ(statuses.back(), "버즈로 화면을 가리킨 채 위로 살짝 드세요");
    // An index rather than an iterator, since packets grows and may reallocate. It keeps the very
    // first press at the start of pointing from being taken for the new one.
    std::size_t packetsBefore = packets.size();
    // Longer than the 15 s limit, so the case without movement has finished as well.
    advance(16);

    EXPECT_FALSE(receiver->calibrating());
    std::string result = c.succeeds ? "방향 맞춤 완료" : "방향 맞추기 실패 — 위로 조금 더 크게 들어 보세요";
    EXPECT_EQ(statuses.back(), result);
    // One sound when calibration begins and one for its outcome, in that order.
    EXPECT_THAT(sounds.played, ElementsAre("Tink", c.succeeds ? "Glass" : "Basso"));
    auto finished = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.second.starts_with("버즈 방향 맞춤: 가리키는 축") || e.second == "버즈 방향 맞추기 실패";
    });
    ASSERT_NE(finished, events.end());
    EXPECT_GE(finished->first - beginAt, c.minFinish);
    EXPECT_LE(finished->first - beginAt, c.maxFinish);
    EXPECT_EQ(receiver->calibrated(), c.succeeds);

    auto stored = sim.defaults.object(BudsReceiver::pointingAxisKey);
    if (c.succeeds) {
        // Lifting the identity orientation about world x: the case pointed along its own y.
        ASSERT_TRUE(stored);
        auto* axis = stored->get<DefaultsArray>();
        ASSERT_TRUE(axis && axis->size() == 3);
        EXPECT_NEAR(*(*axis)[0].get<double>(), 0, 0.01);
        EXPECT_NEAR(*(*axis)[1].get<double>(), 1, 0.01);
        EXPECT_NEAR(*(*axis)[2].get<double>(), 0, 0.01);
        // Compared exactly: the axis in use and the stored one must be the same value, not a
        // rounded copy.
        EXPECT_EQ(receiver->aim().budAxis()[1], *(*axis)[1].get<double>());
        // Re-pressed at the centre on the new axis.
        auto down = std::find_if(packets.begin() + static_cast<std::ptrdiff_t>(packetsBefore), packets.end(),
                                 [](const Sent& s) { return isDown(s); });
        ASSERT_NE(down, packets.end());
        EXPECT_EQ(down->at, finished->first);
    } else {
        // A failed attempt leaves nothing in the defaults, so a later start is not treated as
        // calibrated.
        EXPECT_FALSE(stored);
        EXPECT_EQ(receiver->aim().budAxis(), BudsAim::caseAxis);
    }
}

// Both curves that come back down cross half their peak at 1.25 s: 10 degrees falls to 5, and 7
// falls to 3.5, midway between 1.0 and 1.5 s. They therefore finish at the same time and differ
// only in the result. The held case ends at 0.7 + 1.5 = 2.2 s. The upper bounds leave room for the
// next sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudsCalibrationTest,
    ::testing::Values(
        // Up 10 degrees and back down: over once the angle falls below half the peak (1.05 s).
        CalibrationCase{"ComesBackDown", {{0.2, 0}, {0.7, 10}, {1.0, 10}, {1.5, 0}}, true, 1.24, 1.28},
        // Held up: over 1.5 s after the last new peak (0.7 s).
        CalibrationCase{"HeldUp", {{0.2, 0}, {0.7, 10}}, true, 2.2, 2.24},
        // No movement: the 15 s limit.
        CalibrationCase{"NoMovement", {{0, 0}}, false, 15, 15},
        // 7 degrees passes the 6-degree peak but is too small to learn from.
        CalibrationCase{"TooSmall", {{0.2, 0}, {0.7, 7}, {1.0, 7}, {1.5, 0}}, false, 1.24, 1.28}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BudsReceiverTest, CalibrationOnlyStartsWhileRunning) {
    make();
    // Without a running receiver no orientation would arrive to calibrate with, so the request is
    // dropped without even the starting sound.
    receiver->beginCalibration();
    EXPECT_FALSE(receiver->calibrating());
    EXPECT_TRUE(sounds.played.empty());
}

struct StoredAxisCase {
    const char* name;
    DefaultsArray stored;
    bool used;
};

class BudsStoredAxisTest : public BudsReceiverTest, public ::testing::WithParamInterface<StoredAxisCase> {};

TEST_P(BudsStoredAxisTest, OnlyThreeNumbersAreALearnedAxisAndStatusFramesLeaveItAlone) {
    const StoredAxisCase& c = GetParam();
    // Stored before the receiver is created, as if left by an earlier run.
    sim.defaults.set(BudsReceiver::pointingAxisKey, c.stored);
    startPointing();
    EXPECT_EQ(receiver->calibrated(), c.used);
    BudsAim::Axis before = receiver->aim().budAxis();
    // Names the left earbud as the main one. That switches the default axis, but a learned axis
    // takes precedence over it.
    buds->sendStatus(1, 0x33);
    if (c.used) {
        // The stored numbers are used as they are: their squares add up to 0.86, so the axis is
        // not scaled to length 1 when read.
        EXPECT_EQ(before, (BudsAim::Axis{0.1, 0.9, 0.2}));
        EXPECT_EQ(receiver->aim().budAxis(), before);
    } else {
        EXPECT_EQ(before, BudsAim::caseAxis);
        EXPECT_EQ(receiver->aim().budAxis(), BudsReceiver::leftCaseAxis);
    }
}

// Number strings are rejected although they could be parsed; the type of the elements counts as
// well as their number.
INSTANTIATE_TEST_SUITE_P(Cases, BudsStoredAxisTest,
                         ::testing::Values(StoredAxisCase{"Three", {0.1, 0.9, 0.2}, true},
                                           StoredAxisCase{"Two", {0.1, 0.9}, false},
                                           StoredAxisCase{"Four", {0.1, 0.9, 0.2, 1.0}, false},
                                           StoredAxisCase{"Texts", {"0.1", "0.9", "0.2"}, false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BudsReceiverTest, MainEarbudPicksTheDefaultAxisAndRestartsThePress) {
    startPointing();
    double statusAt = now();
    // The first value names the main earbud, 1 for left and 2 for right. The second packs both
    // places: 0x13 has the left one in the high half (1) and the right one in the low half (3).
    buds->sendStatus(1, 0x13);
    EXPECT_EQ(receiver->aim().budAxis(), BudsReceiver::leftCaseAxis);
    EXPECT_THAT(lines(), Contains("버즈 위치 왼쪽=1 오른쪽=3 (1 귀, 2 밖, 3 케이스)"));
    EXPECT_THAT(lines(), Contains("버즈 주 이어폰: 왼쪽"));
    ASSERT_FALSE(packetsSince(statusAt).empty());
    // A new axis makes the old centre meaningless, so the pointer is pressed afresh instead of
    // jumping there with a move. The clock has not moved since statusAt.
    EXPECT_TRUE(isDown(packetsSince(statusAt)[0]));

    // The same status again changes nothing and logs nothing.
    std::size_t eventCount = events.size(), packetCount = packets.size();
    // Repeated status frames must not press again, or the pointer would return to the centre each
    // time the buds report.
    buds->sendStatus(1, 0x13);
    EXPECT_EQ(events.size(), eventCount);
    EXPECT_EQ(packets.size(), packetCount);

    buds->sendStatus(2, 0x33);
    EXPECT_EQ(receiver->aim().budAxis(), BudsAim::caseAxis);
    EXPECT_THAT(lines(), Contains("버즈 주 이어폰: 오른쪽"));
    EXPECT_THAT(lines(), Contains("버즈 위치 왼쪽=3 오른쪽=3 (1 귀, 2 밖, 3 케이스)"));
}

TEST_F(BudsReceiverTest, StopWhilePointingDetachesBeforeClosingAndReleasesOnce) {
    startPointing();
    advance(1);
    // The detach frame needs an open channel, so it has to be written before the close. The checks
    // below look at the last two activities for that order.
    receiver->stop();

    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(isUp(packets.back()));
    const auto& activity = buds->activity();
    ASSERT_GE(activity.size(), 2u);
    EXPECT_EQ(activity[activity.size() - 2].kind, Activity::Kind::write);
    EXPECT_EQ(activity[activity.size() - 2].bytes, control(BudsProtocol::detach));
    EXPECT_EQ(activity.back().kind, Activity::Kind::close);
    EXPECT_EQ(statuses.back(), "");
    EXPECT_FALSE(receiver->running());
    EXPECT_FALSE(buds->streaming());

    // A second stop, time passing, and late callbacks of the old channel change nothing.
    std::size_t packetCount = packets.size(), statusCount = statuses.size(), activityCount = activity.size();
    receiver->stop();
    // Much longer than the 3 s between attempts, so a retry left pending after stop() would show
    // up.
    advance(10);
    EXPECT_EQ(packets.size(), packetCount);
    EXPECT_EQ(statuses.size(), statusCount);
    EXPECT_EQ(buds->activity().size(), activityCount);

    // Starting again connects afresh.
    receiver->start();
    advance(3);
    EXPECT_EQ(buds->openAttempts(), 2);
    EXPECT_TRUE(receiver->pointing());
}

TEST_F(BudsReceiverTest, ClosedChannelReleasesAndReconnects) {
    startPointing();
    // The release and the new status must follow at once from the close, without waiting for the 5
    // s of silence.
    buds->closeLid();
    EXPECT_FALSE(receiver->pointing());
    EXPECT_TRUE(isUp(packets.back()));
    EXPECT_EQ(statuses.back(), "버즈 연결 끊김 — 다시 찾는 중…");
    EXPECT_EQ(lines().back(), "버즈 채널 닫힘");
    advance(1);
    EXPECT_THAT(opensSinceStart(), ElementsAre(0, 3)) << "3 s after the last attempt";
    // Orientations of the old channel count as data until they are 5 s old, so the sensors are asked
    // for only then.
    advance(5);
    EXPECT_TRUE(receiver->pointing());
}

// One way in which connecting can go, with the opens it should lead to. setUp changes the fake
// before the receiver starts.
struct ConnectCase {
    const char* name;
    std::function<void(sim::FakeBuds&)> setUp;
    std::vector<double> opens;  // s after start, within 16 s
    std::string status;
    int statusReports;  // how often that status was reported
    std::optional<std::string> line;
};

class BudsConnectTest : public BudsReceiverTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(BudsConnectTest, RetriesOnItsSchedule) {
    const ConnectCase& c = GetParam();
    c.setUp(*buds);
    start();
    advance(16);
    // Compared exactly, so an extra or late attempt fails as well as a missing one.
    EXPECT_EQ(opensSinceStart(), c.opens);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), c.status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), c.status), c.statusReports)
        << "an unchanged status is not reported again";
    if (c.line) {
        EXPECT_THAT(lines(), Contains(*c.line));
    }
}

// The two failing cases differ in how often the status is reported. A refusal leaves the failure
// text in place, so it counts once. A failure in the callback follows a connecting status on each
// of the 6 attempts, so the text changes each time. A hanging open blocks the 3 s schedule until
// it is given up at 15 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudsConnectTest,
    ::testing::Values(ConnectCase{"RefusedAtOnce",
                                  [](auto& b) { b.opening = sim::FakeBuds::Opening::refused; },
                                  {0, 3, 6, 9, 12, 15},
                                  "버즈에 연결하지 못했습니다(케이스 뚜껑을 열어 두세요)",
                                  1,
                                  "버즈 채널 열기 실패 0xe00002bc"},
                      ConnectCase{"FailsInTheCallback",
                                  [](auto& b) { b.opening = sim::FakeBuds::Opening::fails; },
                                  {0, 3, 6, 9, 12, 15},
                                  "버즈에 연결하지 못했습니다(케이스 뚜껑을 열어 두세요)",
                                  6,
                                  "버즈 채널 열기 실패 0xe00002bc"},
                      ConnectCase{"NeverCompletes",
                                  [](auto& b) { b.opening = sim::FakeBuds::Opening::hangs; },
                                  {0, 15},
                                  "버즈에 연결 중…",
                                  1,
                                  std::nullopt},
                      ConnectCase{"NoBudsPaired",
                                  [](auto& b) { b.deviceName = "Magic Keyboard"; },
                                  {},
                                  "짝지은 갤럭시 버즈가 없습니다",
                                  1,
                                  std::nullopt},
                      ConnectCase{"Unnamed",
                                  [](auto& b) { b.deviceName.reset(); },
                                  {},
                                  "짝지은 갤럭시 버즈가 없습니다",
                                  1,
                                  std::nullopt},
                      ConnectCase{"RecordsNotKnownYet",
                                  [](auto& b) { b.recordsKnown = false; },
                                  {3},
                                  "버즈로 가리키는 중",
                                  1,
                                  "버즈 채널 9 여는 중: Galaxy Buds2 Pro"},
                      ConnectCase{"SerialPortOnly",
                                  [](auto& b) {
                                      // Taking away the first service leaves the serial port, so
                                      // channel 3 is used instead of 9. The odd spelling of the
                                      // name shows that letter case does not matter when looking
                                      // for the buds.
                                      b.services.erase(*parseBluetoothUUID(BudsProtocol::serviceUUIDs[0]));
                                      b.deviceName = "my galaxy BUDS";
                                  },
                                  {0},
                                  "버즈로 가리키는 중",
                                  1,
                                  "버즈 채널 3 여는 중: my galaxy BUDS"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BudsReceiverTest, NeverCompletingOpenIsClosedAfterFifteenSeconds) {
    buds->opening = sim::FakeBuds::Opening::hangs;
    start();
    // Kept so that callbacks can be delivered for this channel after the receiver has given it up.
    auto first = buds->channel();
    advance(15);
    ASSERT_NE(buds->channel(), first);
    // The log starts with the open at 0, so index 1 is the close, which comes before the second
    // attempt at the same 15 s.
    EXPECT_EQ(buds->activity()[1].kind, Activity::Kind::close);
    EXPECT_EQ(buds->activity()[1].at - t0, 15);

    // Whatever the abandoned channel still reports is not taken for the new one.
    buds->opening = sim::FakeBuds::Opening::opens;
    // The second attempt still hangs and is given up at 30 s. The third then opens at 30.1 s and
    // points by about 31.8 s, before this advance ends at 33 s.
    advance(18);  // the next attempt, at 30 s, opens
    ASSERT_TRUE(receiver->pointing());
    std::size_t packetCount = packets.size();
    // Taken for the current channel, the first two calls would end the connection and the third
    // would add a packet. The clock stands still, so no heartbeat can disturb the count.
    receiver->rfcommChannelOpenComplete(*first, sim::FakeBuds::ioError);
    receiver->rfcommChannelClosed(*first);
    receiver->rfcommChannelData(*first, sim::FakeBuds::orientationFrame(Quaternion{}, std::nullopt));
    EXPECT_TRUE(receiver->pointing());
    EXPECT_EQ(packets.size(), packetCount);
    EXPECT_EQ(statuses.back(), "버즈로 가리키는 중");
}

TEST_F(BudsReceiverTest, WithoutBluetoothItSaysSoOnceAndLooksAgainWhenBluetoothIsThere) {
    // While the platform is still finding out, nothing is claimed and the next tick asks again.
    bluetooth.available = ClassicBluetoothAvailability::unknown;
    start();
    advance(1);
    EXPECT_THAT(statuses, IsEmpty());
    EXPECT_EQ(buds->openAttempts(), 0);

    bluetooth.available = ClassicBluetoothAvailability::absent;
    // Long enough for several looks at Bluetooth, yet the text may appear just once in the
    // statuses and once in the log.
    advance(10);
    const std::string noBluetooth(BudsReceiver::noBluetoothStatus);
    EXPECT_THAT(statuses, ElementsAre(noBluetooth));
    EXPECT_THAT(lines(), ElementsAre(noBluetooth));
    EXPECT_EQ(buds->openAttempts(), 0);

    bluetooth.available = ClassicBluetoothAvailability::present;
    // Up to 3 s until the next attempt and 1.77 s until the first orientation add up to 4.77 s,
    // just within these 5 s.
    advance(5);
    EXPECT_EQ(buds->openAttempts(), 1);
    EXPECT_EQ(receiver->status(), "버즈로 가리키는 중");
}

TEST_F(BudsReceiverTest, EdgesHoldTheAimInsideTheBox) {
    buds->script.orientation = about(worldZ, [this](double t) { return -40 * std::max(0.0, t - t0 - 2); });
    make();
    // Set before the start, so this also shows that starting keeps the edges.
    receiver->setEdges(BudsAim::Edges{20, 11.25});
    EXPECT_EQ(receiver->aim().edges, (BudsAim::Edges{20, 11.25}));
    startPointing();
    advance(2);
    auto* last = packets.back().packet.as<InputPacket::PointerMove>();
    ASSERT_NE(last, nullptr);
    // The turn begins at 2 s and reaches 80 degrees, or 88 with the gain, far outside the box. The
    // yaw must stop exactly on the edge.
    EXPECT_EQ(last->yaw, 20);
}

TEST_F(BudsReceiverTest, MotionLogIsWrittenOnlyWhenTheVariableIsOne) {
    for (const char* value : {"yes", "1"}) {
        SCOPED_TRACE(value);
        // Set before the receiver is created, so the new value is there whenever it is read.
        environment.variables[std::string(BudsReceiver::motionLogVariable)] = value;
        // Destroys the receiver of the previous pass before make() builds the next, so the two do
        // not exist side by side.
        receiver.reset();
        make();
        startPointing();
        advance(1);
        receiver->stop();
    }
    auto lines = sim.logFolder.lines(BudsReceiver::motionLogFileName);
    ASSERT_GE(lines.size(), 40u) << "only the second run logs";
    // Each row is the time with three decimals and six values with four. The anchors reject rows
    // that are cut short or run together.
    std::regex format(R"(^\d+\.\d{3}(,-?\d+\.\d{4}){6}$)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
    EXPECT_TRUE(lines.back().ends_with(",0.0000,0.0000,0.0000,0.0000,0.0000,1.0000"));
}

// The decimal comma of the user's locale would split every number of the CSV in two.
TEST_F(BudsReceiverTest, MotionLogKeepsItsColumnsInACommaLocale) {
    // Has to be alive while the rows are written, so it comes before the receiver is made. Where
    // the locale is not installed the test is skipped, since it would prove nothing.
    test::ScopedLocale german;
    if (!german.active()) GTEST_SKIP() << test::ScopedLocale::commaLocale << " is not generated here";
    environment.variables[std::string(BudsReceiver::motionLogVariable)] = "1";
    receiver.reset();
    make();
    startPointing();
    advance(0.5);
    receiver->stop();
    auto lines = sim.logFolder.lines(BudsReceiver::motionLogFileName);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\d+\.\d{3}(,-?\d+\.\d{4}){6}$)"))) << line;
}

TEST_F(BudsReceiverTest, RandomBytesFromTheChannelNeverBreakIt) {
    startPointing();
    // Stops the regular stream so that the raw chunks below are not mixed with good orientations.
    buds->goSilent();
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
    for (int round = 0; round < 3000; ++round) {
        Bytes chunk;
        switch (random() % 3) {
            case 0:  // noise
                for (std::size_t n = random() % 80; n > 0; --n) chunk.push_back(byte());
                break;
            case 1: {  // a well-formed frame of a kind the receiver reads, with random content
                static constexpr std::uint8_t ids[] = {BudsProtocol::spatialData, BudsProtocol::statusMessage,
                                                       0x42};
                Bytes payload{BudsProtocol::eventOrientation};
                for (std::size_t n = random() % 60; n > 0; --n) payload.push_back(byte());
                // Resizing cuts a longer payload and fills a shorter one with zeros. Random
                // lengths alone would rarely hit this size.
                if (random() % 4 == 0) payload.resize(38, 0);  // the 45-byte size
                chunk = BudsProtocol::packet(ids[random() % 3], payload);
                break;
            }
            default: {  // a frame cut anywhere
                // The components range from -2 to about 1.98, so the quaternion is seldom of
                // length 1 and is all zero when both bytes are 128. A division by its length would
                // then give values that are not finite.
                Quaternion q{(byte() - 128) / 64.0, (byte() - 128) / 64.0, 0, 0};
                chunk = sim::FakeBuds::orientationFrame(q, BudsProtocol::Motion{});
                // The remainder is below the size, so at least one byte is missing and the next
                // chunk begins in the middle of an unfinished frame.
                chunk.resize(random() % chunk.size());
                break;
            }
        }
        buds->sendRaw(chunk);
        // Adds up to 3 s over the 3000 rounds, so ticks and heartbeats run between the chunks.
        if (round % 50 == 0) advance(0.05);
        // Six calls spread over the rounds, so random orientations also reach the calibration.
        if (round % 500 == 0) receiver->beginCalibration();
    }
    // Outlasts the 15 s limit of a calibration that is still running and the 5 s of silence that
    // lead to a release.
    advance(20);
    for (const auto& s : packets) {
        if (auto* m = s.packet.as<InputPacket::PointerMove>()) {
            // One value that is not finite, kept in the centre or the aim, would spoil the moves
            // after it, so the whole record is checked and not just its end.
            ASSERT_TRUE(std::isfinite(m->yaw) && std::isfinite(m->pitch));
        }
    }
    EXPECT_GT(receiver->frames(), 100);
}

}  // namespace
