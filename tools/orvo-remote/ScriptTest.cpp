/*
 * Checks the parser with tables of lines, then runs whole scripts at invented times. The running
 * tests use a real Controller whose outgoing datagrams are collected and decoded, and a fake host
 * that records its calls and lets the test decide when states arrive and motions end. No clock is
 * involved: each test passes the time to step(), changes the host or feeds the controller a
 * verdict, and steps again.
 */
#include "Script.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "OrvoCore/WifiDatagram.h"

namespace orvo::remote {

// Makes failed comparisons readable. It sits outside the unnamed namespace because gtest finds it
// through the namespace of ScriptLine. The number is the position in the variant, so a key command
// prints as "command #4".
void PrintTo(const ScriptLine& line, std::ostream* os) {
    if (line.error) *os << "refused: " << *line.error;
    if (line.command) *os << "command #" << line.command->index();
    if (!line.error && !line.command) *os << "nothing";
}

namespace {

using namespace command;

// Leaves the error empty, so an equal result also proves that no error came along with the
// command.
ScriptLine accepted(ScriptCommand command) {
    return {std::move(command), std::nullopt};
}
ScriptLine refused(std::string why) {
    return {std::nullopt, std::move(why)};
}

TEST(ScriptLineTest, AcceptsCommandsWithTheirDefaults) {
    // The sensitivity rows show both steps of the conversion: 42.9 loses its fraction and gives
    // 42, while 150 and -1e300 are clamped to 100 and 0 before becoming an int.
    const std::pair<const char*, ScriptLine> cases[] = {
        {"", {}},
        {"   # only a comment", {}},
        {"wait-verdict", accepted(WaitVerdict{std::nullopt, 10})},
        {"wait-verdict approved", accepted(WaitVerdict{LinkVerdict::approved, 10})},
        {"wait-verdict needsPairing 3", accepted(WaitVerdict{LinkVerdict::needsPairing, 3})},
        {"wait-verdict 2.5", accepted(WaitVerdict{std::nullopt, 2.5})},
        {"wait-state", accepted(WaitState{10})},
        {"wait-state 0.5", accepted(WaitState{0.5})},
        {"sleep 0", accepted(Sleep{0})},
        {"\tsilence 6 # longer than the receiver waits", accepted(Silence{6})},
        {"key volumeUp", accepted(Key{SlideKey::volumeUp})},
        {"down 1.5 -2", accepted(Down{1.5, -2})},
        {"move 1e1 0", accepted(Move{10, 0})},
        {"up", accepted(Up{})},
        {"motion 0 0 10 -5 0.5", accepted(Motion{0, 0, 10, -5, 0.5})},
        {"mode magnify", accepted(Mode{PointerMode::magnify})},
        {"sensitivity 42.9", accepted(Sensitivity{42})},
        {"sensitivity 150", accepted(Sensitivity{100})},
        {"sensitivity -1e300", accepted(Sensitivity{0})},
        {"timer pause", accepted(Timer{"pause"})},
        {"timer target 300", accepted(TimerTarget{300})},
        {"timer target none", accepted(TimerTarget{std::nullopt})},
        {"quit", accepted(Quit{})},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(parseScriptLine(line), expected) << line;
}

TEST(ScriptLineTest, RefusesUnknownWordsMissingArgumentsAndNumbersThatAreNotFinite) {
    // Numbers fail in different ways: "5s" is read only in part, "1e999" overflows, and "inf" and
    // "nan" are read but are not finite. Names are case-sensitive, hence "Key" and "Next".
    const std::pair<const char*, const char*> cases[] = {
        {"jump", "unknown command"},
        {"Key next", "unknown command"},
        {"wait-verdict maybe", "unknown verdict"},
        {"wait-verdict nan", "unknown verdict"},
        {"wait-verdict approved soon", "not a number of seconds"},
        {"wait-state inf", "not a number of seconds"},
        {"sleep", "needs a number of seconds"},
        {"sleep -1", "needs a number of seconds"},
        {"sleep 5s", "needs a number of seconds"},
        {"sleep 1e999", "needs a number of seconds"},
        {"silence nan", "needs a number of seconds"},
        {"key", "unknown key"},
        {"key Next", "unknown key"},
        {"down 1", "needs YAW PITCH"},
        {"move 1 2 3", "needs YAW PITCH"},
        {"down 1 inf", "needs YAW PITCH"},
        {"motion 0 0 1 1", "needs YAW0 PITCH0 YAW1 PITCH1 SECONDS"},
        {"motion 0 0 1 1 nan", "needs YAW0 PITCH0 YAW1 PITCH1 SECONDS"},
        {"mode disco", "unknown pointer mode"},
        {"sensitivity", "needs a percentage"},
        {"sensitivity 50 60", "needs a percentage"},
        {"sensitivity infinity", "needs a percentage"},
        {"timer", "needs start, pause, reset or target"},
        {"timer stop", "needs start, pause, reset or target"},
        {"timer target", "needs a number of seconds or none"},
        {"timer target -inf", "needs a number of seconds or none"},
    };
    for (const auto& [line, why] : cases) EXPECT_EQ(parseScriptLine(line), refused(why)) << line;
}

// The pieces of the program a script drives, recorded.
struct FakeHost : ScriptHost {
    int statesReceived() const override { return states; }
    bool motionRunning() const override { return moving; }
    void startMotion(const Motion& motion, double now) override {
        motions.push_back(motion);
        // Stays true until the test clears it, so the test and not the motion's own duration
        // decides when the script may go on.
        moving = true;
        calls.push_back("motion at " + std::to_string(now));
    }
    void timerCommand(const std::string& what, double) override { calls.push_back("timer " + what); }
    void timerTarget(std::optional<double> seconds, double) override {
        calls.push_back("target " + (seconds ? std::to_string(*seconds) : "none"));
    }

    int states = 0;
    bool moving = false;
    std::vector<Motion> motions;
    std::vector<std::string> calls;
};

// A script over a real controller whose datagrams are kept.
struct Harness {
    // The sending callback holds `this`, and the script holds references to host and controller,
    // so a Harness must stay where it was built. One copy per packet lets the tests compare exact
    // lists of what was sent.
    explicit Harness(std::vector<std::string> lines)
        : controller(
              ControllerIdentity(7, "Script"), [this](ByteView d) { sent.emplace_back(d.begin(), d.end()); },
              Controller::Options{.copies = 1}),
          script(std::move(lines), host, controller) {}

    // The input packets sent so far.
    std::vector<InputPacket> packets() const {
        std::vector<InputPacket> out;
        for (const Bytes& datagram : sent) {
            const auto decoded = WifiDatagram::decode(datagram);
            // Datagrams that do not decode or carry something other than input, such as a hello,
            // are passed over.
            if (const auto* input = decoded ? decoded->as<WifiDatagram::Input>() : nullptr)
                out.push_back(input->packet);
        }
        return out;
    }

    // The order matters: members are built from top to bottom, so the datagram store, host and
    // controller exist before the script that uses them.
    std::vector<Bytes> sent;
    FakeHost host;
    Controller controller;
    Script script;
};

TEST(ScriptTest, RunsLinesUntilAWaitAndStopsAtARefusedLineNamingIt) {
    Harness h({"key next", "# comment", "", "sleep 1", "mode spotlight", "bogus 1", "key blank"});
    EXPECT_EQ(h.script.step(0), Script::Outcome::running);
    EXPECT_EQ(h.packets(), std::vector<InputPacket>{InputPacket::key(SlideKey::next)});
    EXPECT_EQ(h.script.nextDue(), 1.0);
    EXPECT_EQ(h.script.step(0.9), Script::Outcome::running);
    EXPECT_EQ(h.packets().size(), 1u);

    EXPECT_EQ(h.script.step(1), Script::Outcome::failed);
    EXPECT_EQ(h.script.error(), "script line 6 (\"bogus 1\"): unknown command");
    EXPECT_EQ(h.packets(), (std::vector<InputPacket>{
                               InputPacket::key(SlideKey::next),
                               InputPacket::setting(RemoteSetting::pointerMode(PointerMode::spotlight))}));
}

TEST(ScriptTest, WaitsForTheNamedVerdictOrTimesOut) {
    Harness h({"wait-verdict approved 5", "quit", "key next"});
    EXPECT_EQ(h.script.step(0), Script::Outcome::running);
    // Pending is a verdict, but not the named one, and 1 is before the deadline at 5, so the wait
    // goes on.
    h.controller.receive(WifiDatagram::verdict(LinkVerdict::pending), 1);
    EXPECT_EQ(h.script.step(1), Script::Outcome::running) << "not the verdict asked for";
    h.controller.receive(WifiDatagram::verdict(LinkVerdict::approved), 2);
    EXPECT_EQ(h.script.step(2), Script::Outcome::done);
    EXPECT_TRUE(h.packets().empty()) << "nothing runs after quit";

    Harness late({"wait-verdict denied 2"});
    EXPECT_EQ(late.script.step(0), Script::Outcome::running);
    // Exactly at the deadline, 0 + 2, the wait is already over.
    EXPECT_EQ(late.script.step(2), Script::Outcome::timedOut);
    EXPECT_EQ(late.script.error(), "timed out waiting for the verdict denied");

    Harness any({"wait-verdict", "wait-state 1"});
    // The verdict is there before the first step, so the first wait ends at once and wait-state
    // begins in the same step. It notes the 3 states already received and needs a fourth by 1.
    any.controller.receive(WifiDatagram::verdict(LinkVerdict::needsPairing), 0);
    any.host.states = 3;
    EXPECT_EQ(any.script.step(0), Script::Outcome::running)
        << "any verdict will do; states before the wait do not";
    EXPECT_EQ(any.script.step(1), Script::Outcome::timedOut);
    EXPECT_EQ(any.script.error(), "timed out waiting for the receiver state");
}

TEST(ScriptTest, AStateArrivingDuringTheWaitEndsIt) {
    Harness h({"wait-state 1", "key click"});
    h.host.states = 2;
    EXPECT_EQ(h.script.step(0), Script::Outcome::running);
    // The wait began with 2 states, so 3 ends it before its deadline at 1, and the key goes out in
    // the same step.
    h.host.states = 3;
    EXPECT_EQ(h.script.step(0.5), Script::Outcome::done);
    EXPECT_EQ(h.packets(), std::vector<InputPacket>{InputPacket::key(SlideKey::click)});
}

TEST(ScriptTest, SilenceSendsNothingUntilItEnds) {
    Harness h({"silence 2", "key next"});
    h.controller.start(0);
    // Drops whatever start() sent, so only the datagrams around the silence are counted.
    h.sent.clear();
    EXPECT_EQ(h.script.step(0), Script::Outcome::running);
    EXPECT_TRUE(h.controller.silent());
    EXPECT_EQ(h.script.step(2), Script::Outcome::done);
    EXPECT_FALSE(h.controller.silent());
    // Both come from the step at 2: the hello when the silence is lifted, then the key from the
    // next line.
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[0][0], WifiDatagram::helloType) << "leaving silence says hello";
    EXPECT_EQ(h.packets(), std::vector<InputPacket>{InputPacket::key(SlideKey::next)});
}

TEST(ScriptTest, AMotionHoldsTheNextLineAndTimerCommandsGoToTheHost) {
    Harness h({"motion 0 0 10 -5 0.5", "timer target none", "timer start", "timer target 60"});
    EXPECT_EQ(h.script.step(3), Script::Outcome::running);
    EXPECT_EQ(h.host.motions, (std::vector<Motion>{Motion{0, 0, 10, -5, 0.5}}));
    // The motion began at 3 and the host still reports it as running, so no timer line has run.
    EXPECT_EQ(h.script.step(3.4), Script::Outcome::running);
    EXPECT_EQ(h.host.calls, std::vector<std::string>{"motion at 3.000000"});
    h.host.moving = false;
    // With the motion over, the three timer lines run in one step, in script order.
    EXPECT_EQ(h.script.step(4), Script::Outcome::done);
    EXPECT_EQ(h.host.calls, (std::vector<std::string>{"motion at 3.000000", "target none", "timer start",
                                                      "target 60.000000"}));
}

}  // namespace
}  // namespace orvo::remote
