/*
 * Runs a WifiReceiver against a simulated network, clock and run loop together with a
 * DeviceRegistry, and checks what it reports, sends and keeps. Datagrams enter through deliver()
 * on a flow string; the outcome is read from the recorded callbacks, the sent datagrams, the
 * receiver's sessions and the registry's candidates. A test starts the link and runs the queued
 * ready report, then sends a hello before any input, because a flow has no identifier until its
 * hello. Approving in the registry changes nothing on the link until the controller's next hello.
 * Silence is produced by advancing simulated time, so the order and size of the advances decide
 * which sessions are still alive.
 */
#include "OrvoReceiver/WifiReceiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "app/support/SimPlatformFixture.h"
#include "platform/sim/FakeBrowserControllers.h"
#include "platform/sim/FakeUdp.h"

namespace orvo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint64_t phoneID = 0x1122334455667788;
constexpr std::uint64_t watchID = 0x00000000000000AB;
// A flow is written as host and port. The part before the port becomes the session's address,
// which the share per host is counted by, so the phone and the watch never compete for the same
// share.
const std::string phoneFlow = "192.168.0.7:50001";
const std::string watchFlow = "192.168.0.9:50002";
const std::string wifiRoute(DeviceRegistry::wifiRoute);

Bytes hello(std::uint64_t id, std::string_view name) {
    return WifiDatagram::hello(id, name);
}

Bytes input(std::uint64_t id, const Bytes& packet) {
    return WifiDatagram::input(id, packet);
}

// A hello's layout under another type byte.
Bytes framed(std::uint8_t type, std::uint64_t id) {
    // The empty name leaves the type byte and the eight identifier bytes, nine in total, which is
    // the shortest datagram that counts as a sign of life.
    Bytes datagram = WifiDatagram::hello(id, "");
    datagram[0] = type;
    return datagram;
}

// Expected answers come from the same encoder the link uses, so these tests check which verdict
// goes to which flow, not how a verdict is laid out.
const Bytes verdictApproved = WifiDatagram::verdict(LinkVerdict::approved);
const Bytes verdictPending = WifiDatagram::verdict(LinkVerdict::pending);
const Bytes verdictNeedsPairing = WifiDatagram::verdict(LinkVerdict::needsPairing);

class WifiReceiverTest : public test::SimPlatformFixture {
protected:
    // Members are destroyed in reverse order, so the network and the registry declared here
    // outlive the receiver that was built on them.
    sim::FakeUdpNetwork udp{sim.runLoop};
    DeviceRegistry registry{sim.defaults};
    // Held by pointer so that a test can destroy the receiver while the network and the run loop
    // live on, or put another one in its place.
    std::unique_ptr<WifiReceiver> receiver =
        std::make_unique<WifiReceiver>(registry, udp, sim.clock, sim.runLoop);
    // Bound once to the first receiver. After receiver is reset or replaced this reference dangles
    // and must not be used.
    WifiReceiver& wifi = *receiver;
    // Every callback in order: "change", "lost", "sequence N", "packet", "event TEXT".
    std::vector<std::string> calls;
    // Holds the decoded values, while calls holds just the word "packet" to show where each one
    // came in the order of callbacks.
    std::vector<InputPacket> packets;

    WifiReceiverTest() {
        wifi.onPacket = [this](const InputPacket& packet) {
            packets.push_back(packet);
            calls.emplace_back("packet");
        };
        wifi.onSequence = [this](std::uint8_t seq) { calls.push_back("sequence " + std::to_string(seq)); };
        wifi.onChange = [this] { calls.emplace_back("change"); };
        wifi.onControllerLost = [this] { calls.emplace_back("lost"); };
        wifi.onEvent = [this](const std::string& text) { calls.push_back("event " + text); };
    }

    // Runs the queued ready report and then empties the log, so a test sees just the callbacks of
    // its own steps. If the network was told not to become ready by itself, the listener is left
    // in its starting state.
    void startReady() {
        wifi.start();
        runPending();
        calls.clear();
    }

    // Puts a controller into the approved set the way the user does: waiting, then approved.
    void approveInRegistry(std::uint64_t id, const std::string& name) {
        // A check records a candidate only while pairing is open, so pairing is opened for the
        // moment and then put back. The caller's own setting, which decides between a pending and
        // a needs-pairing verdict, stays as it was.
        const bool wasAccepting = registry.accepting();
        registry.setAccepting(true);
        registry.check(ControllerIdentity::text(id), name, wifiRoute);
        registry.approve(ControllerIdentity::text(id));
        registry.setAccepting(wasAccepting);
    }

    // An approved controller that has said hello on its flow.
    void connectApproved(std::uint64_t id, const std::string& name, const std::string& flow) {
        // The approval has to come first. A hello that arrived before it would be answered as
        // unapproved, and the session would wait for another hello.
        approveInRegistry(id, name);
        udp.deliver(flow, hello(id, name));
    }

    // Keeps the registry's order, which the tests with two candidates compare as well.
    std::vector<std::string> candidateIDs() const {
        std::vector<std::string> ids;
        for (const auto& candidate : registry.candidates()) ids.push_back(candidate.id);
        return ids;
    }
};

// --- Listener ---

TEST_F(WifiReceiverTest, StartsAdvertisesBecomesReadyAndStops) {
    EXPECT_EQ(wifi.statusText(), "꺼짐");
    EXPECT_FALSE(wifi.isStarted());

    // The ready report is queued on the run loop, not made inside start(), so the starting text
    // can be seen until runPending().
    wifi.start();
    EXPECT_EQ(wifi.statusText(), "켜는 중…");
    EXPECT_EQ(udp.advertised(), (UdpService{"Orvo 테스트 컴퓨터", "_orvo._udp"}));
    EXPECT_THAT(calls, ElementsAre("change"));

    // The port is set after start() and still appears in the event, so it is read when the
    // listener becomes ready.
    udp.setPort(49152);
    runPending();
    EXPECT_EQ(wifi.statusText(), "받는 중");
    EXPECT_THAT(calls, ElementsAre("change", "event 와이파이 수신 시작 (포트 49152)", "change"));

    calls.clear();
    // A second start leaves the listener and its advertisement alone and makes no callback, so
    // callers may repeat it freely.
    wifi.start();  // already started
    EXPECT_EQ(udp.listenersMade(), 1u);
    EXPECT_THAT(calls, IsEmpty());

    wifi.stop();
    EXPECT_EQ(wifi.statusText(), "꺼짐");
    EXPECT_FALSE(udp.listening());
    EXPECT_EQ(udp.advertised(), std::nullopt);
    EXPECT_THAT(calls, ElementsAre("change"));

    calls.clear();
    wifi.stop();  // already stopped
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(udp.sent().size(), 0u);
}

// A missing host name and an empty one are separate cases that lead to the same fallback name.
TEST_F(WifiReceiverTest, AdvertisesAsMacWhenTheComputerHasNoName) {
    for (const std::optional<std::string>& host :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        udp.setLocalizedHostName(host);
        wifi.start();
        EXPECT_EQ(udp.advertised(), (UdpService{"Mac", "_orvo._udp"}));
        // Stopping is needed between the rounds: a start on a running link does nothing, so the
        // second round would just see the first advertisement again.
        wifi.stop();
    }
}

// The ready report is already queued when the link stops. The two changes belong to start and
// stop; a third one, or a receiving status, would mean that the old listener's report still got
// through.
TEST_F(WifiReceiverTest, AReadyStateAfterStopIsIgnored) {
    wifi.start();
    wifi.stop();
    runPending();
    EXPECT_EQ(wifi.statusText(), "꺼짐");
    EXPECT_THAT(calls, ElementsAre("change", "change"));
}

// This failure comes back inside start() itself. The link counts as not started, which is why a
// plain second start tries again, unlike a listener that fails after it was made.
TEST_F(WifiReceiverTest, AListenerThatCannotBeMadeIsReportedAndTriedAgainOnTheNextStart) {
    udp.failNextListener(UdpError{"주소가 사용 중"});
    wifi.start();
    EXPECT_EQ(wifi.statusText(), "켜지 못했습니다: 주소가 사용 중");
    EXPECT_FALSE(wifi.isStarted());
    EXPECT_THAT(calls, ElementsAre("event 와이파이 수신 실패 주소가 사용 중", "change"));
    EXPECT_FALSE(sim.runLoop.nextTimerIn().has_value());  // no sweep without a listener

    wifi.start();
    // The failed attempt is counted too, hence two.
    EXPECT_EQ(udp.listenersMade(), 2u);
    EXPECT_TRUE(wifi.isStarted());
}

struct ListenerStateCase {
    std::string name;
    UdpListener::StateKind kind;
    std::string error;  // none when empty
    std::string statusText;
    std::vector<std::string> calls;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
    // in place of a generic dump of the struct.
    friend void PrintTo(const ListenerStateCase& c, std::ostream* os) { *os << c.name; }
};

// GoogleTest builds a fresh fixture for every case, so no listener state or callback log carries
// over from one to the next.
class ListenerStateTest : public WifiReceiverTest, public testing::WithParamInterface<ListenerStateCase> {};

TEST_P(ListenerStateTest, SetsTheStatusAndLogsFailures) {
    const ListenerStateCase& c = GetParam();
    // Without this the automatic ready report would come first, and the Ready case could not tell
    // its own report from that one.
    udp.setReadyOnStart(false);
    startReady();
    UdpListener::State state;
    state.kind = c.kind;
    // A state without an error leaves the optional empty, which is different from an error with
    // empty text.
    if (!c.error.empty()) state.error = UdpError{c.error};
    udp.reportListenerState(state);
    EXPECT_EQ(wifi.statusText(), c.statusText);
    EXPECT_EQ(calls, c.calls);
}

// Waiting changes just the status, while a failure and readiness also write an event, and that
// event comes before the change. No case sets a port, so the Ready line shows the one the
// simulated network starts with. The last argument turns each case's name into the test's name, so
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    States, ListenerStateTest,
    testing::Values(ListenerStateCase{"Waiting",
                                      UdpListener::StateKind::waiting,
                                      "네트워크 없음",
                                      "기다리는 중: 네트워크 없음",
                                      {"change"}},
                    ListenerStateCase{"Failed",
                                      UdpListener::StateKind::failed,
                                      "권한 없음",
                                      "실패: 권한 없음",
                                      {"event 와이파이 수신 실패 권한 없음", "change"}},
                    ListenerStateCase{"Ready",
                                      UdpListener::StateKind::ready,
                                      "",
                                      "받는 중",
                                      {"event 와이파이 수신 시작 (포트 52020)", "change"}}),
    [](const testing::TestParamInfo<ListenerStateCase>& param) { return param.param.name; });

// A listener that fails after it was made still counts as started. The next start() is therefore
// ignored and the count stays at 1; stop() drops the failed listener, and the start after it makes
// number 2.
TEST_F(WifiReceiverTest, AFailedListenerStaysUntilTheLinkIsSwitchedOffAndOn) {
    startReady();
    udp.reportListenerState({UdpListener::StateKind::failed, UdpError{"끊김"}});
    wifi.start();
    EXPECT_EQ(udp.listenersMade(), 1u);
    EXPECT_EQ(wifi.statusText(), "실패: 끊김");

    wifi.stop();
    wifi.start();
    runPending();
    EXPECT_EQ(udp.listenersMade(), 2u);
    EXPECT_EQ(wifi.statusText(), "받는 중");
}

// --- Hello, approval and state ---

TEST_F(WifiReceiverTest, UnknownControllerWhilePairingIsClosedIsToldToPairAndItsInputIgnored) {
    startReady();
    // Pairing is closed by default. The flow still gets a session, so it can be answered and
    // timed, but the registry records no candidate.
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(verdictNeedsPairing));
    ASSERT_EQ(wifi.sessions().size(), 1u);
    EXPECT_FALSE(wifi.sessions().begin()->second.approved);
    EXPECT_THAT(registry.candidates(), IsEmpty());

    // The empty log shows that not even the sequence number of unapproved input is reported.
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(1, SlideKey::next)));
    EXPECT_THAT(packets, IsEmpty());
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(WifiReceiverTest, PendingThenApprovedAtTheNextHelloWithStateBeforeVerdict) {
    // As the application wires it: every change sends the receiver state to all controllers.
    const Bytes state = ReceiverState(PointerMode::spotlight, 40).data();
    // Replaces the fixture's callback, so the state is sent from inside the approval, before the
    // hello has been answered.
    wifi.onChange = [&] {
        calls.emplace_back("change");
        wifi.sendState(state);
    };
    startReady();
    registry.setAccepting(true);

    // Becoming a candidate is not a change of the link, so no callback follows a pending verdict.
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(verdictPending));
    ASSERT_EQ(registry.candidates().size(), 1u);
    EXPECT_EQ(registry.candidates()[0],
              (DeviceRegistry::Candidate{ControllerIdentity::text(phoneID), "폰", {wifiRoute}}));
    EXPECT_THAT(calls, IsEmpty());

    registry.approve(ControllerIdentity::text(phoneID));
    EXPECT_THAT(calls, IsEmpty());  // the link hears of it only at the next hello

    // Drops the pending verdict, so the next comparison holds exactly what the second hello
    // caused.
    udp.clearSent();
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(calls, ElementsAre("event 컨트롤러 폰 와이파이로 연결됨", "change"));
    // The session must already be marked approved when the change callback runs, or sendState()
    // would pass it over. The verdict follows once the callback has returned, hence this order.
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(WifiDatagram::state(state), verdictApproved));
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));

    // A repeated hello is answered again without callbacks.
    calls.clear();
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(udp.sentTo(phoneFlow).back(), verdictApproved);
}

// Forgetting in the registry alone does not touch the live session. The loss shows at the next
// hello, when the flow is judged again, and it is reported before the change.
TEST_F(WifiReceiverTest, ApprovedSessionThatLosesItsApprovalAtAHelloReportsTheLoss) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.forget(ControllerIdentity::text(phoneID));
    calls.clear();

    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(calls, ElementsAre("lost", "change"));
    EXPECT_EQ(udp.sentTo(phoneFlow).back(), verdictNeedsPairing);
    EXPECT_THAT(wifi.connectedNames(), IsEmpty());
}

struct HelloNameCase {
    // The name of the test case; sessionName is what the controller ends up being called.
    std::string name;
    // Raw bytes, because a hello may carry text that is not valid UTF-8.
    Bytes nameBytes;
    std::string sessionName;
    friend void PrintTo(const HelloNameCase& c, std::ostream* os) { *os << c.name; }
};

class HelloNameTest : public WifiReceiverTest, public testing::WithParamInterface<HelloNameCase> {};

TEST_P(HelloNameTest, NamesTheSessionAndTheCandidate) {
    const HelloNameCase& c = GetParam();
    startReady();
    registry.setAccepting(true);
    // Building the string from the byte range keeps every byte as given, including 0xFF and
    // control characters.
    udp.deliver(phoneFlow, hello(phoneID, std::string(c.nameBytes.begin(), c.nameBytes.end())));
    ASSERT_EQ(wifi.sessions().size(), 1u);
    EXPECT_EQ(wifi.sessions().begin()->second.name, c.sessionName);
    ASSERT_EQ(registry.candidates().size(), 1u);
    EXPECT_EQ(registry.candidates()[0].name, c.sessionName);
}

// An empty name gets a placeholder. In the ill-formed case the byte 0xFF becomes the three-byte
// replacement character, and the literal is split there so that the following b is not read as
// another hex digit. In the control case the newline and the two multi-byte sequences vanish,
// leaving abcd. The long name is cut from 60000 bytes to 48.
INSTANTIATE_TEST_SUITE_P(
    Names, HelloNameTest,
    testing::Values(HelloNameCase{"Empty", {}, "이름 없는 컨트롤러"},
                    HelloNameCase{"IllFormedUTF8",
                                  {'a', 0xFF, 'b'},
                                  "a\xEF\xBF\xBD"
                                  "b"},
                    // Cut to the identity record's 48 bytes, as every link's names are.
                    HelloNameCase{"Long", Bytes(60000, 'x'), std::string(48, 'x')},
                    // Control and format characters never reach the registry or the log.
                    HelloNameCase{
                        "Controls", {'a', '\n', 'b', 0xE2, 0x80, 0xAE, 'c', 0xC2, 0x85, 'd'}, "abcd"}),
    [](const testing::TestParamInfo<HelloNameCase>& param) { return param.param.name; });

// Zero is an ordinary identifier. A session without one holds an empty optional, so zero need not
// stand for "none".
TEST_F(WifiReceiverTest, IdentifierZeroIsAcceptedOverWifi) {
    startReady();
    connectApproved(0, "영", phoneFlow);
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(verdictApproved));
}

// --- Input ---

TEST_F(WifiReceiverTest, InputFromAnApprovedSessionReportsTheSequenceBeforeThePacket) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    calls.clear();

    // Both coordinates can be written exactly in binary, so the decoded packet can be compared for
    // equality without a tolerance.
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerDown(7, 12.5, -3.25)));
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(8, SlideKey::previous)));
    EXPECT_THAT(calls, ElementsAre("sequence 7", "packet", "sequence 8", "packet"));
    EXPECT_THAT(packets,
                ElementsAre(InputPacket::pointerDown(12.5, -3.25), InputPacket::key(SlideKey::previous)));
}

// One combination of approval, hello, identifier and packet, with whether the packet should reach
// onPacket.
struct GateCase {
    std::string name;
    bool approved;     // the phone is in the registry's approved set
    bool sayHello;     // the flow sent the phone's hello first
    std::uint64_t id;  // identifier in the input datagram
    Bytes packet;
    bool delivered;
    friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

class InputGateTest : public WifiReceiverTest, public testing::WithParamInterface<GateCase> {};

TEST_P(InputGateTest, OnlyAnApprovedSessionsOwnIdentifierGetsThrough) {
    const GateCase& c = GetParam();
    startReady();
    // Approval goes in before the hello, so that an approved phone is accepted at its first hello.
    if (c.approved) approveInRegistry(phoneID, "폰");
    // With pairing open, the phone that is not approved becomes a waiting candidate, which is the
    // state the Pending case is about.
    registry.setAccepting(true);
    if (c.sayHello) udp.deliver(phoneFlow, hello(phoneID, "폰"));
    packets.clear();
    udp.deliver(phoneFlow, input(c.id, c.packet));
    EXPECT_EQ(packets.size(), c.delivered ? 1u : 0u);
}

// The first case meets every condition, and each of the others breaks a single one. BeforeHello
// shows that approval in the registry is not enough without a hello on the flow. OtherIdentifier
// shows that the input must carry the session's own identifier. The last two pass the approval
// check but hold no packet that can be decoded.
INSTANTIATE_TEST_SUITE_P(
    Inputs, InputGateTest,
    testing::Values(
        GateCase{"Approved", true, true, phoneID, PacketEncoder::key(1, SlideKey::next), true},
        GateCase{"BeforeHello", true, false, phoneID, PacketEncoder::key(1, SlideKey::next), false},
        GateCase{"OtherIdentifier", true, true, watchID, PacketEncoder::key(1, SlideKey::next), false},
        GateCase{"Pending", false, true, phoneID, PacketEncoder::key(1, SlideKey::next), false},
        GateCase{"Undecodable", true, true, phoneID, Bytes{4, 1, 9}, false},
        GateCase{"NoPacket", true, true, phoneID, Bytes{}, false}),
    [](const testing::TestParamInfo<GateCase>& param) { return param.param.name; });

// The identifier is approved and in use, but on another flow. This flow has sent no hello, so its
// session has no identifier that the input could match.
TEST_F(WifiReceiverTest, ASecondFlowCannotBorrowAnApprovedSessionsIdentifier) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    udp.deliver(watchFlow, input(phoneID, PacketEncoder::key(1, SlideKey::next)));
    EXPECT_THAT(packets, IsEmpty());
}

// A run of packets sent on one approved flow, and how many of them should be delivered.
struct RepeatCase {
    std::string name;
    std::vector<Bytes> packets;
    std::size_t delivered;
    friend void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }
};

class RepeatTest : public WifiReceiverTest, public testing::WithParamInterface<RepeatCase> {};

// Guards against one key press acting twice when its datagram arrives more than once, while moves
// may repeat.
TEST_P(RepeatTest, RepeatedPacketsOtherThanMovesAreDropped) {
    const RepeatCase& c = GetParam();
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    for (const Bytes& packet : c.packets) udp.deliver(phoneFlow, input(phoneID, packet));
    EXPECT_EQ(packets.size(), c.delivered);
}

// A packet is taken as a repeat when its kind and its sequence both equal those of the last one
// that was not a move. In DownAndUpRepeated, down 1 passes and its copy is dropped; up 2 differs
// and passes, and its copy is dropped, so 2 of 4 arrive.
INSTANTIATE_TEST_SUITE_P(
    Repeats, RepeatTest,
    testing::Values(
        RepeatCase{"SameKeyTwice",
                   {PacketEncoder::key(5, SlideKey::next), PacketEncoder::key(5, SlideKey::next)},
                   1},
        RepeatCase{"KeyThreeTimes",
                   {PacketEncoder::key(5, SlideKey::next), PacketEncoder::key(5, SlideKey::next),
                    PacketEncoder::key(5, SlideKey::next)},
                   1},
        RepeatCase{"KeysWithNewSequence",
                   {PacketEncoder::key(5, SlideKey::next), PacketEncoder::key(6, SlideKey::next)},
                   2},
        RepeatCase{
            "SameMoveTwice", {PacketEncoder::pointerMove(3, 1, 2), PacketEncoder::pointerMove(3, 1, 2)}, 2},
        // A move in between does not count as a new reliable packet.
        RepeatCase{"KeyMoveKey",
                   {PacketEncoder::key(5, SlideKey::next), PacketEncoder::pointerMove(6, 1, 2),
                    PacketEncoder::key(5, SlideKey::next)},
                   2},
        RepeatCase{"DownAndUpRepeated",
                   {PacketEncoder::pointerDown(1, 0, 0), PacketEncoder::pointerDown(1, 0, 0),
                    PacketEncoder::pointerUp(2), PacketEncoder::pointerUp(2)},
                   2},
        // Same sequence, other kind: a different packet.
        RepeatCase{"KeyThenSettingSameSequence",
                   {PacketEncoder::key(9, SlideKey::next),
                    PacketEncoder::setting(9, RemoteSetting::sensitivity(50))},
                   2},
        // The repetition check uses the kind byte, not the decoded value.
        RepeatCase{"OtherKeySameSequence",
                   {PacketEncoder::key(5, SlideKey::next), PacketEncoder::key(5, SlideKey::previous)},
                   1}),
    [](const testing::TestParamInfo<RepeatCase>& param) { return param.param.name; });

// The repeat check comes before the sequence callback, so a duplicate leaves no trace at all.
TEST_F(WifiReceiverTest, ARepeatedPacketIsDroppedWithoutItsSequence) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    calls.clear();
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(5, SlideKey::next)));
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(5, SlideKey::next)));
    EXPECT_THAT(calls, ElementsAre("sequence 5", "packet"));
}

// --- Silence, closing, forgetting, stopping ---

TEST_F(WifiReceiverTest, AnApprovedSessionSilentForMoreThanFiveSecondsIsClosed) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    calls.clear();

    advance(5.0);  // exactly 5 s of silence is still alive
    EXPECT_EQ(wifi.sessions().size(), 1u);
    EXPECT_THAT(calls, IsEmpty());

    // Six seconds of silence are past the limit. The log line comes first, then the loss, then the
    // change, so a change handler already sees the table without the session.
    advance(1.0);
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("event 컨트롤러 폰 와이파이 연결 끊김", "lost", "change"));
    EXPECT_FALSE(udp.hasConnection(phoneFlow));

    // The controller speaks again: a new, unjudged session.
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(1, SlideKey::next)));
    // An input datagram opens a session but does not identify it, even though it carries an
    // identifier. A hello does that, so the controller has to introduce itself again before its
    // input counts.
    ASSERT_EQ(wifi.sessions().size(), 1u);
    EXPECT_FALSE(wifi.sessions().begin()->second.id.has_value());
    EXPECT_THAT(packets, IsEmpty());
}

TEST_F(WifiReceiverTest, NineByteDatagramsOfAnyTypeKeepASessionAliveShorterOnesDoNot) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    const Bytes unknownType = framed(0x7E, phoneID);
    // One type byte and seven more make eight bytes, one short of a full identifier.
    const Bytes tooShort{WifiDatagram::inputType, 1, 2, 3, 4, 5, 6, 7};
    // Twelve seconds pass in total, but no gap is longer than three, so a datagram of unknown type
    // must be refreshing the session.
    for (int i = 0; i < 4; ++i) {
        advance(3.0);
        udp.deliver(phoneFlow, unknownType);
    }
    ASSERT_EQ(wifi.sessions().size(), 1u);
    // The short datagrams may open a new session for the same flow once the old one is closed, so
    // the test remembers the old key and does not expect an empty table.
    const WifiReceiver::FlowKey phoneSession = wifi.sessions().begin()->first;
    calls.clear();
    // Silence is counted from the last nine-byte datagram, so the limit is passed at the third
    // step, after 6 s, although something arrived every 2 s.
    for (int i = 0; i < 4; ++i) {
        advance(2.0);
        udp.deliver(phoneFlow, tooShort);
    }
    EXPECT_FALSE(wifi.sessions().contains(phoneSession));
    EXPECT_THAT(calls, ElementsAre("event 컨트롤러 폰 와이파이 연결 끊김", "lost", "change"));
}

TEST_F(WifiReceiverTest, AnIdentifiedWaitingSessionIsWithdrawnWhenItFallsSilent) {
    startReady();
    registry.setAccepting(true);
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    udp.deliver(watchFlow, framed(0x00, watchID));  // no hello: nothing to withdraw
    EXPECT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(phoneID)));

    // Closing a waiting session also takes its candidate out of the registry. Neither session was
    // approved, so no loss, event or change is reported.
    advance(6.0);
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_THAT(registry.candidates(), IsEmpty());
    EXPECT_THAT(calls, IsEmpty());
}

// A connection error ends the session at once and with the same callbacks as silence, with no time
// having to pass.
TEST_F(WifiReceiverTest, AFailedConnectionClosesItsSession) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    calls.clear();
    udp.failConnection(phoneFlow, UdpError{"연결 거부"});
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("event 컨트롤러 폰 와이파이 연결 끊김", "lost", "change"));
}

TEST_F(WifiReceiverTest, StopWithAnApprovedSessionReportsOneLossAndOneChange) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    // Pairing is opened so that the watch becomes a candidate, next to the approved phone.
    registry.setAccepting(true);
    udp.deliver(watchFlow, hello(watchID, "시계"));
    calls.clear();

    // Stopping reports the loss once and writes no disconnect line for the phone.
    wifi.stop();
    EXPECT_THAT(calls, ElementsAre("lost", "change"));
    EXPECT_EQ(wifi.statusText(), "꺼짐");
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_EQ(udp.liveConnections(), 0u);
    // The registry is not told: the watch still waits.
    EXPECT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(watchID)));
    // The sweep is gone with the listener.
    advance(10.0);
    EXPECT_THAT(calls, ElementsAre("lost", "change"));
}

// The phone has a session but no approval, so closing it is not a loss.
TEST_F(WifiReceiverTest, StopWithoutApprovedSessionsReportsOnlyTheChange) {
    startReady();
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    wifi.stop();
    EXPECT_THAT(calls, ElementsAre("change"));
}

TEST_F(WifiReceiverTest, ForgetClosesTheControllersSessionsAndItIsJudgedAgain) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    connectApproved(watchID, "시계", watchFlow);
    // The registry must forget first. A hello arriving between the two calls would otherwise find
    // the approval still there and be accepted again.
    registry.forget(ControllerIdentity::text(phoneID));
    calls.clear();

    // The loss is reported without a disconnect event, unlike silence or a failed connection.
    wifi.forget(ControllerIdentity::text(phoneID));
    EXPECT_THAT(calls, ElementsAre("lost", "change"));
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("시계"));
    EXPECT_FALSE(udp.hasConnection(phoneFlow));

    calls.clear();
    wifi.forget("0000000000000fff");  // no such session: still a change
    EXPECT_THAT(calls, ElementsAre("change"));

    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_EQ(udp.sentTo(phoneFlow).back(), verdictNeedsPairing);
}

TEST_F(WifiReceiverTest, StateGoesOnlyToApprovedSessions) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    udp.deliver(watchFlow, hello(watchID, "시계"));
    // Removes the verdicts of both hellos, so the whole sent log can be compared.
    udp.clearSent();

    wifi.sendState(ReceiverState(PointerMode::magnify, 75).data());
    EXPECT_THAT(udp.sent(),
                ElementsAre(sim::FakeUdpNetwork::Sent{
                    phoneFlow, WifiDatagram::state(ReceiverState(PointerMode::magnify, 75).data())}));
}

// Two approved controllers share a name and are listed once. The result is sorted, not in order of
// connection: the phone came first, yet "Watch" stands before it, as ASCII sorts ahead of Hangul.
TEST_F(WifiReceiverTest, ConnectedNamesListsApprovedNamesOnceInOrder) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    connectApproved(watchID, "Watch", watchFlow);
    approveInRegistry(0x42, "폰");
    udp.deliver("192.168.0.11:50003", hello(0x42, "폰"));
    udp.deliver("192.168.0.12:50004", hello(0x43, "Zeta"));  // not approved
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("Watch", "폰"));
}

// --- Callbacks that act on the receiver ---

TEST_F(WifiReceiverTest, StoppingFromAChangeCallbackDuringApprovalSendsNoVerdict) {
    startReady();
    approveInRegistry(phoneID, "폰");
    // The callback runs in the middle of handling the hello and removes the very session being
    // approved. Whatever follows the callback must not rely on that session, and so no verdict is
    // sent.
    wifi.onChange = [this] { wifi.stop(); };
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    EXPECT_THAT(udp.sent(), IsEmpty());
    EXPECT_FALSE(wifi.isStarted());
}

TEST_F(WifiReceiverTest, StoppingFromThePacketCallbackEndsTheSessionCleanly) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    // Replaces the fixture's callback, so packets stays empty here. The session is destroyed while
    // its own datagram is still being handled.
    wifi.onPacket = [this](const InputPacket&) { wifi.stop(); };
    // True, because the flow was live when the datagram arrived. The second one finds no listener
    // and is refused.
    EXPECT_TRUE(udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerUp(1))));
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_FALSE(udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerUp(2))));
}

TEST_F(WifiReceiverTest, NothingReachesAReceiverThatIsGone) {
    // The listener takes flows even before its ready report has run, so a controller can be
    // connected while that report is still waiting.
    wifi.start();  // its ready report is still queued
    connectApproved(phoneID, "폰", phoneFlow);
    // From here on wifi dangles. The queued ready report and the sweep timer must both find
    // nothing to call, which the next two steps would bring to light.
    receiver.reset();
    runPending();
    advance(10.0);
    EXPECT_FALSE(udp.listening());
    EXPECT_EQ(udp.liveConnections(), 0u);
    EXPECT_FALSE(udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerUp(1))));
    EXPECT_THAT(packets, IsEmpty());
}

// --- Datagrams from anyone ---

TEST_F(WifiReceiverTest, AFloodOfFakeFlowsNeverPushesOutApprovedControllersOrGrowsWithoutBound) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.setAccepting(true);  // the pairing screen is open: the worst case for candidates
    calls.clear();

    const int flows = 5000;
    for (int i = 0; i < flows; ++i) {
        // Twenty groups of 250 give 5000 different hosts, so the limit per host never applies and
        // the size of the table alone has to hold.
        const std::string flow = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":4000";
        const std::uint64_t id = 0xF000000000000000 + static_cast<std::uint64_t>(i);
        udp.deliver(flow, hello(id, "가짜 " + std::to_string(i)));
        udp.deliver(flow, input(id, PacketEncoder::key(1, SlideKey::next)));
        udp.deliver(flow, input(phoneID, PacketEncoder::key(1, SlideKey::next)));  // borrowing the phone's id
        // True for ten values of i. The phone's keys get the sequences 0 to 9, so none is dropped
        // as a repeat, and they also keep its session alive over the 5 s that pass.
        if (i % 500 == 0) {
            udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(static_cast<std::uint8_t>(i / 500),
                                                                     SlideKey::next)));
            advance(0.5);
        }
        // Checked after each flow, since the table could grow past its limit and shrink again
        // before the end.
        EXPECT_LE(wifi.sessions().size(), WifiReceiver::maxSessions);
    }
    EXPECT_LE(registry.candidates().size(), WifiReceiver::maxSessions);
    EXPECT_LE(udp.liveConnections(), WifiReceiver::maxSessions);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));
    EXPECT_EQ(packets.size(), 10u);  // the phone's own keys, nothing from the flood
    EXPECT_THAT(calls, testing::Not(testing::Contains("lost")));

    // Once the flood stops, its sessions fall silent and leave the registry as they go.
    advance(6.0);
    // The phone has stopped sending too, so its approved session ends along with the others.
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_THAT(registry.candidates(), IsEmpty());
}

TEST_F(WifiReceiverTest, AControllerWaitingForApprovalStaysACandidateThroughAFloodOfJunkFlows) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.setAccepting(true);
    udp.deliver(watchFlow, hello(watchID, "시계"));
    // Junk that never says hello, from flows fresher than the watch: they make room for each other.
    const Bytes junk = framed(0x7E, 0xDEAD);
    for (int i = 0; i < 5000; ++i) {
        udp.deliver("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000", junk);
        // Time moves 20 times by 0.5 s. The two real controllers speak at every second step, so
        // they are never silent for more than about a second.
        if (i % 250 == 0) {
            advance(0.5);
            if (i % 500 == 0) {
                udp.deliver(watchFlow, hello(watchID, "시계"));  // it asks again, as it waits
                // Moves are exempt from the repeat check, so the same one can be sent each time.
                udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerMove(1, 0, 0)));
            }
        }
        // Checked after every flow, because a candidate that was pushed out would come back with
        // the watch's next hello and an end check would miss it.
        ASSERT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(watchID))) << "after flow " << i;
    }
    // Full to the last place, so the junk did compete for room with the waiting watch.
    EXPECT_EQ(wifi.sessions().size(), WifiReceiver::maxSessions);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));

    registry.approve(ControllerIdentity::text(watchID));
    udp.deliver(watchFlow, hello(watchID, "시계"));
    EXPECT_EQ(udp.sentTo(watchFlow).back(), verdictApproved);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("시계", "폰"));
}

TEST_F(WifiReceiverTest, WithoutFlowsThatNeverSaidHelloTheStalestUnapprovedSessionMakesRoom) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.setAccepting(true);
    const auto flow = [](std::size_t i) { return "10.3.0." + std::to_string(i) + ":7000"; };
    // Starting at 1 leaves one place for the phone: with a table of 64, 63 waiting flows fill it
    // exactly.
    for (std::size_t i = 1; i < WifiReceiver::maxSessions; ++i) {
        udp.deliver(flow(i), hello(0x500 + i, "대기 " + std::to_string(i)));
        // Gives each flow its own time of last contact, so which one is the stalest is never a
        // tie.
        advance(0.01);
    }
    advance(3.0);                                  // the approved phone is now the stalest of all: it stays
    // The waiting flows are under four seconds old, so the sweep has closed none. With flow 1
    // refreshed, flow 2 becomes the stalest one without approval.
    udp.deliver(flow(1), hello(0x501, "대기 1"));  // the oldest waiting flow speaks again

    // The table is full, so this newcomer costs flow 2 its place, and its candidate leaves the
    // registry with it.
    udp.deliver(watchFlow, framed(0x7E, 0));
    EXPECT_FALSE(udp.hasConnection(flow(2)));
    EXPECT_THAT(candidateIDs(), testing::Not(testing::Contains(ControllerIdentity::text(0x502))));
    EXPECT_TRUE(udp.hasConnection(flow(1)));
    EXPECT_TRUE(udp.hasConnection(phoneFlow));

    // The watch's flow has not said hello: the next newcomer takes its place, not a waiting one.
    udp.deliver("10.3.1.1:7000", framed(0x7E, 0));
    EXPECT_FALSE(udp.hasConnection(watchFlow));
    // Of the 63 candidates just 0x502 was withdrawn, which leaves 62. The other two places belong
    // to the approved phone and to the newest flow, which has not said hello.
    EXPECT_EQ(registry.candidates().size(), WifiReceiver::maxSessions - 2);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));
}

TEST_F(WifiReceiverTest, AFullTableOfApprovedControllersTurnsNewFlowsAwayAndSaysSoOnce) {
    startReady();
    const auto flow = [](std::size_t i) { return "10.1.0." + std::to_string(i) + ":5000"; };
    // Every flow has its own host, so the table fills up before any host reaches its share.
    for (std::size_t i = 0; i < WifiReceiver::maxSessions; ++i) {
        connectApproved(0x100 + i, "컨트롤러 " + std::to_string(i), flow(i));
    }
    ASSERT_EQ(wifi.sessions().size(), WifiReceiver::maxSessions);
    calls.clear();
    // The 64 in this text is the table's size, so it has to change together with maxSessions.
    const std::string full = "event 와이파이 연결이 승인된 컨트롤러 64개로 가득 차 새 연결을 받지 못함";
    // A refused flow gets no connection and no verdict, as an approved session is not given up for
    // a newcomer. Three attempts write one line.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(udp.deliver(phoneFlow, hello(phoneID, "폰")));
    EXPECT_EQ(wifi.sessions().size(), WifiReceiver::maxSessions);
    EXPECT_FALSE(udp.hasConnection(phoneFlow));
    EXPECT_THAT(calls, ElementsAre(full));

    // One controller leaves and the phone, approved meanwhile, takes its slot. When the table is
    // full again, it says so again.
    advance(4.0);
    // Refreshes every controller but the first. After two more seconds that one has been silent
    // for 6 s and is swept, while the others stand at 2 s.
    for (std::size_t i = 1; i < WifiReceiver::maxSessions; ++i) udp.deliver(flow(i), hello(0x100 + i, ""));
    advance(2.0);
    connectApproved(phoneID, "폰", phoneFlow);
    EXPECT_TRUE(udp.hasConnection(phoneFlow));
    calls.clear();
    // The phone took the free place, so the table is full again. Having had room in between makes
    // the link report it anew.
    connectApproved(watchID, "시계", watchFlow);
    EXPECT_FALSE(udp.hasConnection(watchFlow));
    EXPECT_THAT(calls, ElementsAre(full));
}

TEST_F(WifiReceiverTest, AControllerWaitingOnTwoFlowsStaysACandidateUntilBothAreGone) {
    startReady();
    registry.setAccepting(true);
    const std::string reboundFlow = "192.168.0.7:50009";  // the phone after rebinding its socket
    udp.deliver(phoneFlow, hello(phoneID, "폰"));
    udp.deliver(reboundFlow, hello(phoneID, "폰"));

    // The old flow now presents another identifier, then falls silent: the phone still waits.
    udp.deliver(phoneFlow, hello(watchID, "시계"));
    EXPECT_THAT(candidateIDs(),
                ElementsAre(ControllerIdentity::text(phoneID), ControllerIdentity::text(watchID)));
    // After 3 s the rebound flow is refreshed. At 6 s the old flow is past the limit and takes the
    // watch's candidate with it, while the rebound flow has been quiet for 3 s. At 9 s that one
    // goes too, and the phone's candidate with it.
    advance(3.0);
    udp.deliver(reboundFlow, hello(phoneID, "폰"));
    advance(3.0);
    EXPECT_FALSE(udp.hasConnection(phoneFlow));
    EXPECT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(phoneID)));

    advance(3.0);
    EXPECT_THAT(wifi.sessions(), IsEmpty());
    EXPECT_THAT(candidateIDs(), IsEmpty());
}

// Every new identifier withdraws the flow's previous candidate, so one sender cannot fill the
// registry from a single port. Each hello is still answered, which gives 1000 verdicts.
TEST_F(WifiReceiverTest, OneFlowChangingItsIdentifierLeavesOnlyItsLatestCandidate) {
    startReady();
    registry.setAccepting(true);
    for (std::uint64_t id = 1; id <= 1000; ++id) udp.deliver(phoneFlow, hello(id, "가짜"));
    EXPECT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(1000)));
    EXPECT_EQ(udp.sentTo(phoneFlow).size(), 1000u);
}

TEST_F(WifiReceiverTest, RandomDatagramsNeverCrashOrLetUnapprovedInputThrough) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.setAccepting(true);
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(20240301);
    std::uniform_int_distribution<int> byte(0, 255);
    // These 41 flows plus the phone stay below the table's limit, so sessions live long enough to
    // be given many different datagrams.
    std::uniform_int_distribution<int> flowPick(0, 40);
    // Lengths from 0 to 24 cover empty datagrams, those too short for an identifier and those with
    // a few bytes of content.
    std::uniform_int_distribution<int> lengthPick(0, 24);
    const std::vector<std::uint8_t> types{WifiDatagram::inputType,
                                          WifiDatagram::helloType,
                                          WifiDatagram::verdictType,
                                          WifiDatagram::stateType,
                                          0x00,
                                          0xFF};
    // The phone sends nothing after its hello, so any packet counted here must have come from
    // another flow.
    std::size_t fromOthers = 0;
    wifi.onPacket = [&](const InputPacket&) { ++fromOthers; };

    for (int i = 0; i < 20000; ++i) {
        const int pick = flowPick(random);
        const std::string flow = "172.16.0." + std::to_string(pick) + ":6000";
        Bytes datagram(static_cast<std::size_t>(lengthPick(random)));
        for (auto& b : datagram) b = static_cast<std::uint8_t>(byte(random));
        // Half of the datagrams get a listed type byte. With a purely random one, few would reach
        // the handling of hellos and inputs. An empty datagram has no first byte to set.
        if (!datagram.empty() && i % 2 == 0)
            datagram[0] = types[static_cast<std::size_t>(byte(random)) % types.size()];
        // 65507 is what an IPv4 packet of 65535 bytes leaves for UDP content after headers of 20
        // and 8 bytes.
        if (i % 1000 == 0) datagram.resize(65507, 0x41);  // the largest datagram there is
        udp.deliver(flow, datagram);
        if (i % 100 == 0) advance(0.3);
    }
    EXPECT_EQ(fromOthers, 0u);  // random identifiers are never approved
    EXPECT_LE(wifi.sessions().size(), WifiReceiver::maxSessions);
    EXPECT_LE(registry.candidates().size(), WifiReceiver::maxSessions);
}

// --- One live flow per approved identifier ---

const Bytes verdictDenied = WifiDatagram::verdict(LinkVerdict::denied);

TEST_F(WifiReceiverTest, AnotherFlowWithALiveApprovedIdentifierIsRefusedAndCannotActOrRename) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    registry.setAccepting(true);
    calls.clear();
    const std::string intruder = "192.168.0.66:40000";
    // The line gives the name stored for the identifier, not the one the second flow claims, and
    // both hosts without their ports.
    const std::string refusedLine =
        "event 컨트롤러 폰의 아이디로 192.168.0.66에서 온 와이파이 연결을 거절함 (이미 192.168.0.7에서 "
        "연결되어 있음)";

    // Each hello is answered with a denial, but the refusal is logged once.
    for (int i = 0; i < 3; ++i) udp.deliver(intruder, hello(phoneID, "가짜 폰"));
    udp.deliver(intruder,
                input(phoneID, PacketEncoder::setting(1, RemoteSetting::pointerMode(PointerMode::mouse))));
    udp.deliver(intruder, input(phoneID, PacketEncoder::key(2, SlideKey::next)));
    EXPECT_THAT(udp.sentTo(intruder), ElementsAre(verdictDenied, verdictDenied, verdictDenied));
    EXPECT_THAT(calls, ElementsAre(refusedLine));  // once for the flow, no change, no loss
    EXPECT_THAT(packets, IsEmpty());
    // A refused hello must not reach the registry with its name, or the approved controller would
    // be renamed by a stranger.
    EXPECT_EQ(registry.approved()[0].name, "폰");  // the stored name is the phone's own
    EXPECT_THAT(registry.candidates(), IsEmpty());
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));

    // Fresh ports with the same identifier: refused too, and the log does not grow with them.
    calls.clear();
    // 99 new flows from the same host. The log line is limited over time and not per flow, so new
    // ports do not bring new lines.
    for (int port = 40001; port < 40100; ++port)
        udp.deliver("192.168.0.66:" + std::to_string(port), hello(phoneID, "가짜"));
    EXPECT_THAT(calls, IsEmpty());

    // The phone goes on pointing undisturbed.
    udp.deliver(phoneFlow, input(phoneID, PacketEncoder::key(3, SlideKey::next)));
    EXPECT_THAT(packets, ElementsAre(InputPacket::key(SlideKey::next)));
}

TEST_F(WifiReceiverTest, AControllerWhosePortChangedTakesOverOnceItsOldFlowIsSilent) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    calls.clear();
    const std::string rebound = "192.168.0.7:50077";
    // It says hello every second, as controllers do until approved; the old flow is silent now.
    double waited = 0;
    // The check for an empty list comes first, because back() on an empty vector is undefined
    // behaviour.
    while (udp.sentTo(rebound).empty() || udp.sentTo(rebound).back() != verdictApproved) {
        // With a limit of 5 s, a hello is sent at 0, 1 and so on up to 6 s. The one at 6 s is past
        // the limit and the last chance to be approved before this fails.
        ASSERT_LE(waited, WifiReceiver::silenceLimit + 1.0) << "still refused";
        udp.deliver(rebound, hello(phoneID, "폰"));
        advance(1.0);
        waited += 1.0;
    }
    EXPECT_EQ(udp.sentTo(rebound).front(), verdictDenied);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));
    EXPECT_FALSE(udp.hasConnection(phoneFlow));
    // Counted over the sessions, because connectedNames() lists a name once and would hide a
    // second approved flow of the same phone.
    std::size_t approvedFlows = 0;
    for (const auto& [key, session] : wifi.sessions()) approvedFlows += session.approved ? 1 : 0;
    EXPECT_EQ(approvedFlows, 1u);
    udp.deliver(rebound, input(phoneID, PacketEncoder::key(1, SlideKey::next)));
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(WifiReceiverTest, AnApprovedFlowClaimingALiveIdentifierLosesItsOwnApproval) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    connectApproved(watchID, "시계", watchFlow);
    calls.clear();
    // The claim is judged as the flow's new identity. It is refused because the phone's flow is
    // live, and the flow does not fall back to the watch's approval.
    udp.deliver(watchFlow, hello(phoneID, "폰"));
    EXPECT_EQ(udp.sentTo(watchFlow).back(), verdictDenied);
    // A superset match, because a line about the refusal may be among the calls and their order is
    // not the point here.
    EXPECT_THAT(calls, testing::IsSupersetOf({"lost", "change"}));
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("폰"));
}

// --- No single host fills the table ---

TEST_F(WifiReceiverTest, AFloodFromOneHostNeverPushesOutOtherHostsWaitingOrApprovedControllers) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    connectApproved(0x42, "태블릿", "192.168.0.11:50003");
    registry.setAccepting(true);
    udp.deliver(watchFlow, hello(watchID, "시계"));
    calls.clear();

    // Fresh ports of one host: junk, junk hellos, and hellos with the phone's identifier.
    for (int i = 0; i < 3000; ++i) {
        // The port changes each time and the host stays the same, so every datagram opens a new
        // flow within one share.
        const std::string flow = "10.9.9.9:" + std::to_string(10000 + i);
        if (i % 3 == 0) udp.deliver(flow, framed(0x7E, 1));
        if (i % 3 == 1) udp.deliver(flow, hello(0xF000000000000000 + static_cast<std::uint64_t>(i), "가짜"));
        if (i % 3 == 2) udp.deliver(flow, hello(phoneID, "가짜 폰"));
        // True for ten values of i. Each time both approved controllers send a move, which makes
        // the 20 packets expected below, and 5 s pass in all.
        if (i % 300 == 0) {
            advance(0.5);
            udp.deliver(watchFlow, hello(watchID, "시계"));
            udp.deliver(phoneFlow, input(phoneID, PacketEncoder::pointerMove(1, 0, 0)));
            udp.deliver("192.168.0.11:50003", input(0x42, PacketEncoder::pointerMove(1, 0, 0)));
        }
        std::size_t fromFlood = 0;
        for (const auto& [key, session] : wifi.sessions()) fromFlood += session.address == "10.9.9.9" ? 1 : 0;
        // Checked after each step: however many ports the host uses, its flows have to replace one
        // another.
        ASSERT_LE(fromFlood, WifiReceiver::maxFlowsPerAddress);
        ASSERT_TRUE(udp.hasConnection(watchFlow)) << "after flow " << i;
    }
    EXPECT_THAT(candidateIDs(), testing::Contains(ControllerIdentity::text(watchID)));
    // The watch plus at most one candidate for each flow in the flooding host's share.
    EXPECT_LE(registry.candidates().size(), 1 + WifiReceiver::maxFlowsPerAddress);
    EXPECT_THAT(wifi.connectedNames(), ElementsAre("태블릿", "폰"));
    EXPECT_EQ(packets.size(), 20u);  // the two controllers' moves, nothing from the flood
    // One refusal line per silence limit, not one per flow; no lost controller.
    std::vector<std::string> lines;
    // Plain changes are left out; the check is about log lines and losses.
    for (const auto& call : calls) {
        if (call.starts_with("event") || call == "lost") lines.push_back(call);
    }
    EXPECT_LE(lines.size(), 2u) << testing::PrintToString(lines);

    // The watch can still be approved after the flood, so its waiting session was kept usable and
    // not just present.
    registry.approve(ControllerIdentity::text(watchID));
    udp.deliver(watchFlow, hello(watchID, "시계"));
    EXPECT_EQ(udp.sentTo(watchFlow).back(), verdictApproved);
}

TEST_F(WifiReceiverTest, AHostWhoseShareIsAllApprovedIsTurnedAwayAndTheLogSaysSoOnce) {
    startReady();
    const auto flow = [](int port) { return "10.4.0.1:" + std::to_string(port); };
    // Fills the host's share with approved controllers; the log line below names it as 4.
    for (std::size_t i = 0; i < WifiReceiver::maxFlowsPerAddress; ++i) {
        connectApproved(0x300 + i, "컨트롤러 " + std::to_string(i), flow(6000 + static_cast<int>(i)));
    }
    calls.clear();
    // None of the host's flows may be given up, as all are approved, so new ones are refused
    // although the table has plenty of room.
    for (int port = 7000; port < 7005; ++port) EXPECT_FALSE(udp.deliver(flow(port), hello(0x999, "새")));
    EXPECT_THAT(
        calls,
        ElementsAre("event 와이파이 연결이 10.4.0.1에서 승인된 컨트롤러 4개로 가득 차 새 연결을 받지 못함"));
    // Another host is still answered.
    EXPECT_TRUE(udp.deliver(watchFlow, hello(watchID, "시계")));
}

// --- State to controllers, coalesced ---

TEST_F(WifiReceiverTest, StateDatagramsToAFlowAreCoalescedToTheNewestOncePerInterval) {
    startReady();
    connectApproved(phoneID, "폰", phoneFlow);
    udp.clearSent();
    // Twenty states in 0.2 s. The first leaves at once, and the rest fall within one interval,
    // each replacing the one that was waiting.
    for (int sensitivity = 1; sensitivity <= 20; ++sensitivity) {
        wifi.sendState(ReceiverState(PointerMode::laser, sensitivity).data());
        advance(0.01);
    }
    EXPECT_THAT(udp.sentTo(phoneFlow),
                ElementsAre(WifiDatagram::state(ReceiverState(PointerMode::laser, 1).data())));
    // When the interval ends, the newest state goes out. Sensitivities 2 to 19 are never sent,
    // which is fine because a state replaces the one before it.
    advance(WifiReceiver::stateInterval);
    EXPECT_THAT(udp.sentTo(phoneFlow),
                ElementsAre(WifiDatagram::state(ReceiverState(PointerMode::laser, 1).data()),
                            WifiDatagram::state(ReceiverState(PointerMode::laser, 20).data())));
    // Nothing new is waiting, so the timer does not send the last state again.
    advance(5.0);
    EXPECT_EQ(udp.sentTo(phoneFlow).size(), 2u);
}

// --- Browser controllers: WebSockets of the served page, as flows of the same link ---

class BrowserWifiReceiverTest : public WifiReceiverTest {
protected:
    sim::FakeBrowserControllers browsers{sim.runLoop};
    const std::string browserFlow = "browser-1";

    BrowserWifiReceiverTest() {
        // The base's receiver, with the same callbacks, is replaced by one that has browsers.
        auto withBrowsers = std::make_unique<WifiReceiver>(registry, udp, sim.clock, sim.runLoop, &browsers);
        // The callbacks are copied before the old receiver is destroyed by the assignment below.
        // They capture the fixture and not the receiver, so they work unchanged on the new one.
        withBrowsers->onPacket = wifi.onPacket;
        withBrowsers->onSequence = wifi.onSequence;
        withBrowsers->onChange = wifi.onChange;
        withBrowsers->onControllerLost = wifi.onControllerLost;
        withBrowsers->onEvent = wifi.onEvent;
        receiver = std::move(withBrowsers);
    }
    // Browser tests must use this: wifi still refers to the receiver that was replaced.
    WifiReceiver& link() { return *receiver; }
};

TEST_F(BrowserWifiReceiverTest, ABrowserIsApprovedAndPointsUnderTheLinksRulesAndGoesWithTheLink) {
    link().start();
    runPending();
    EXPECT_TRUE(browsers.sockets.listening());
    EXPECT_THAT(calls, testing::Contains("event 브라우저 페이지 시작 (포트 52021)"));
    EXPECT_THAT(browsers.pageAddresses(), ElementsAre("https://192.168.0.7:52021/"));
    calls.clear();

    // Unknown and unapproved: it may say hello, its input counts for nothing.
    registry.setAccepting(true);
    // Sockets deliver the same datagrams as UDP, so hello, approval and input follow the same path
    // from here on.
    browsers.sockets.deliver(browserFlow, hello(phoneID, "브라우저"));
    EXPECT_THAT(browsers.sockets.sentTo(browserFlow), ElementsAre(verdictPending));
    EXPECT_THAT(candidateIDs(), ElementsAre(ControllerIdentity::text(phoneID)));
    browsers.sockets.deliver(browserFlow, input(phoneID, PacketEncoder::key(1, SlideKey::next)));
    EXPECT_THAT(packets, IsEmpty());

    registry.approve(ControllerIdentity::text(phoneID));
    browsers.sockets.deliver(browserFlow, hello(phoneID, "브라우저"));
    EXPECT_EQ(browsers.sockets.sentTo(browserFlow).back(), verdictApproved);
    EXPECT_THAT(link().connectedNames(), ElementsAre("브라우저"));
    browsers.sockets.deliver(browserFlow, input(phoneID, PacketEncoder::key(2, SlideKey::next)));
    EXPECT_THAT(packets, ElementsAre(InputPacket::key(SlideKey::next)));

    // The socket closing ends the session as a failed flow does.
    calls.clear();
    browsers.sockets.failConnection(browserFlow, UdpError{"closed"});
    // The first 브라우저 is the controller's name. The second names the kind of link, where a UDP
    // flow's line says 와이파이.
    EXPECT_THAT(calls, ElementsAre("event 컨트롤러 브라우저 브라우저 연결 끊김", "lost", "change"));

    // A new socket, silent after its hello, is closed by the sweep like any flow.
    browsers.sockets.deliver(browserFlow, hello(phoneID, "브라우저"));
    EXPECT_EQ(browsers.sockets.liveConnections(), 1u);
    // The phone is approved and its socket stays open, yet 6.5 s without a datagram is enough for
    // the sweep to close it.
    advance(6.5);
    EXPECT_EQ(browsers.sockets.liveConnections(), 0u);

    // The page follows the link: stopping closes its listener and withdraws its addresses.
    link().stop();
    EXPECT_FALSE(browsers.sockets.listening());
    EXPECT_THAT(browsers.pageAddresses(), IsEmpty());
}

TEST_F(BrowserWifiReceiverTest, BrowsersHaveATableOfTheirOwnThatAUdpFloodCannotFill) {
    link().start();
    runPending();
    registry.setAccepting(true);
    // 500 hosts are far more than the UDP table holds, so it is full when the browser arrives.
    for (int i = 0; i < 500; ++i) {
        udp.deliver("10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":9000",
                    hello(0xE000000000000000 + static_cast<std::uint64_t>(i), "가짜"));
    }
    EXPECT_TRUE(browsers.sockets.deliver("192.168.0.20:40000", hello(phoneID, "브라우저")));
    EXPECT_EQ(browsers.sockets.sentTo("192.168.0.20:40000").back(), verdictPending);

    // And the browsers' own table keeps the same per-host share.
    for (int port = 40001; port < 40020; ++port) {
        // Nineteen flows from one host. They are waiting, not approved, so later ones replace
        // earlier ones and the count ends exactly at the share.
        browsers.sockets.deliver("10.6.0.1:" + std::to_string(port),
                                 hello(0xD00 + static_cast<std::uint64_t>(port), "x"));
    }
    std::size_t fromOneHost = 0;
    for (const auto& [key, session] : link().sessions()) fromOneHost += session.address == "10.6.0.1" ? 1 : 0;
    EXPECT_EQ(fromOneHost, WifiReceiver::maxFlowsPerAddress);
    EXPECT_TRUE(browsers.sockets.hasConnection("192.168.0.20:40000"));
}

TEST_F(BrowserWifiReceiverTest, ThePageIsServedWithoutAUdpPortAndTriedAgainWhenItsOwnFails) {
    // Only the UDP side fails. The page is up, so the link counts as started, unlike a receiver
    // without browsers after the same failure. The status text still tells of the UDP failure.
    udp.failNextListener(UdpError{"권한 없음"});
    link().start();
    runPending();
    EXPECT_TRUE(link().isStarted());
    EXPECT_TRUE(browsers.sockets.listening()) << "the page is TCP: no UDP port needed";
    EXPECT_EQ(link().statusText(), "켜지 못했습니다: 권한 없음");
    approveInRegistry(phoneID, "브라우저");
    browsers.sockets.deliver("192.168.0.20:40000", hello(phoneID, "브라우저"));
    EXPECT_EQ(browsers.sockets.sentTo("192.168.0.20:40000").back(), verdictApproved);
    advance(1.0);    // sessions are swept as ever
    // Just the missing half is started: UDP gets a new listener while the page's count stays at 1.
    link().start();  // the UDP port is tried again; the page stays as it is
    EXPECT_TRUE(udp.listening());
    EXPECT_EQ(browsers.sockets.listenersMade(), 1u);

    // The page's own listener fails: tried again later, until it works.
    calls.clear();
    browsers.sockets.reportListenerState({UdpListener::StateKind::failed, UdpError{"포트 닫힘"}});
    EXPECT_THAT(calls, testing::Contains("event 브라우저 페이지 실패 포트 닫힘"));
    // Makes the first retry fail as well, to show that the retries go on after a failure.
    browsers.sockets.failNextListener(UdpError{"아직"});
    // One interval brings attempt 2, which fails; the next brings attempt 3, which works.
    advance(WifiReceiver::browserRetryInterval);
    EXPECT_EQ(browsers.sockets.listenersMade(), 2u);
    EXPECT_FALSE(browsers.sockets.listening());
    advance(WifiReceiver::browserRetryInterval);
    runPending();
    EXPECT_EQ(browsers.sockets.listenersMade(), 3u);
    EXPECT_TRUE(browsers.sockets.listening());

    // Stopping ends the retries too.
    link().stop();
    // Three more intervals would be time for further attempts, so an unchanged count shows that
    // the retry timer is gone.
    advance(3 * WifiReceiver::browserRetryInterval);
    EXPECT_EQ(browsers.sockets.listenersMade(), 3u);
}

TEST_F(BrowserWifiReceiverTest, WaitingBrowsersAreClosedWhenPairingClosesApprovedOnesStay) {
    link().start();
    runPending();
    approveInRegistry(phoneID, "승인된 브라우저");
    registry.setAccepting(true);
    browsers.sockets.deliver("192.168.0.20:40000", hello(phoneID, "승인된 브라우저"));
    browsers.sockets.deliver("192.168.0.21:40000", hello(watchID, "기다리는 브라우저"));
    // A waiting controller on the UDP side, for comparison: closing the waiting browsers must
    // leave it alone.
    udp.deliver(watchFlow, hello(0x77, "기다리는 폰"));
    link().closeWaitingBrowsers();
    EXPECT_TRUE(browsers.sockets.hasConnection("192.168.0.20:40000"));
    EXPECT_FALSE(browsers.sockets.hasConnection("192.168.0.21:40000"));
    EXPECT_TRUE(udp.hasConnection(watchFlow)) << "UDP flows cost no socket: they fall silent by themselves";
}

// The page keeps what lets a browser speak for an identifier; forgetting the controller drops it.
// New page addresses are a change, so the codes and fingerprint are shown afresh.
TEST_F(BrowserWifiReceiverTest, ForgettingTellsThePageAndItsChangesAreTheLinks) {
    link().start();
    runPending();
    calls.clear();
    // The phone has no session here, yet the page is told, because what it keeps for an identifier
    // does not depend on a live connection.
    link().forget(ControllerIdentity::text(phoneID));
    EXPECT_THAT(browsers.forgotten, ElementsAre(ControllerIdentity::text(phoneID)));
    calls.clear();
    // Calling an empty std::function throws, so the test first makes sure that the receiver has
    // set this callback.
    ASSERT_TRUE(browsers.onChange);
    browsers.onChange();
    EXPECT_THAT(calls, ElementsAre("change"));
}

// The reverse of a failed UDP port: the page's failure goes to the log, and the status text goes
// on describing the UDP listener.
TEST_F(BrowserWifiReceiverTest, APageThatCannotStartLeavesTheUdpSideWorking) {
    browsers.sockets.failNextListener(UdpError{"no certificate"});
    link().start();
    runPending();
    EXPECT_TRUE(udp.listening());
    EXPECT_THAT(calls, testing::Contains("event 브라우저 페이지 실패 no certificate"));
    EXPECT_EQ(link().statusText(), "받는 중");
}

}  // namespace
}  // namespace orvo
