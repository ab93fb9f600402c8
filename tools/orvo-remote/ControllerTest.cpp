/*
 * Drives the controller on a virtual clock and checks what it sends, when and in which order, then
 * which arriving datagrams reach its callbacks. The harness records each datagram with the current
 * virtual time and moves that time straight to the controller's next due moment, so no test waits.
 * A test that sets the clock by hand has to pass the same time to the controller. The last two
 * tests need neither: they check how terminal input is split into keys and how unprintable text is
 * replaced.
 */
#include "Controller.h"

#include <gtest/gtest.h>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "Terminal.h"

namespace orvo::remote {
namespace {

constexpr std::uint64_t id = 0x0102030405060708;

// The controller on a virtual clock, recording what it sends and when.
struct Harness {
    // `at` is the harness's own time when the datagram was handed over, not the time passed to the
    // controller.
    struct Sent {
        double at;
        Bytes datagram;
    };

    // The callback keeps `this`, so a copied harness would still record into the original. `now`
    // and `sent` are declared before the controller and therefore exist before it can send.
    Harness()
        : controller(ControllerIdentity(id, "Phone"), [this](ByteView d) {
              sent.push_back({now, Bytes(d.begin(), d.end())});
          }) {}

    // Advances to `until`, ticking whenever the controller has something due.
    void runUntil(double until) {
        while (true) {
            // A due time can lie in the past after a test moves `now` by hand; taking the later of
            // the two keeps the clock from running backwards. A silent controller reports 1e18,
            // which ends the loop at once.
            const double due = std::max(controller.nextDue(), now);
            if (due > until) break;
            now = due;
            controller.tick(now);
        }
        now = until;
    }

    std::vector<Sent> ofType(std::uint8_t type) const {
        std::vector<Sent> out;
        for (const Sent& s : sent) {
            if (s.datagram[0] == type) out.push_back(s);
        }
        return out;
    }

    double now = 0;
    std::vector<Sent> sent;
    Controller controller;
};

Bytes verdict(LinkVerdict v) {
    return WifiDatagram::verdict(v);
}

TEST(ControllerTest, SaysHelloEverySecondUntilApprovedThenKeepsTheFlowAliveWellWithinFiveSeconds) {
    Harness h;
    h.controller.start(0);
    h.runUntil(3.5);
    ASSERT_EQ(h.ofType(WifiDatagram::helloType).size(), 4u);  // 0, 1, 2, 3
    EXPECT_EQ(h.sent[0].datagram, WifiDatagram::hello(id, "Phone"));

    h.controller.receive(verdict(LinkVerdict::pending), h.now);
    h.runUntil(5.5);
    EXPECT_EQ(h.ofType(WifiDatagram::helloType).size(), 6u) << "still asking every second while pending";

    h.controller.receive(verdict(LinkVerdict::approved), h.now);
    h.sent.clear();
    h.runUntil(25.5);
    const auto hellos = h.ofType(WifiDatagram::helloType);
    ASSERT_FALSE(hellos.empty());
    // Counted from the approval at 5.5, not from the last hello at 5. The next hello is due at 5 +
    // 2 = 7, so the first gap is 1.5 and the later ones are 2.
    double previous = 5.5;
    for (const auto& hello : hellos) {
        EXPECT_LE(hello.at - previous, 2.0 + 1e-9);
        previous = hello.at;
    }
    EXPECT_GE(hellos.front().at - 5.0, 1.5) << "approved: no longer every second";
}

TEST(ControllerTest, CopiesOfOnePacketAllGoOutBeforeTheNextPacketAndMovesKeepTheirPlace) {
    Harness h;
    h.controller.start(0);
    h.controller.receive(verdict(LinkVerdict::approved), 0);
    h.sent.clear();
    // Jumping the clock leaves the keep-alive overdue, so the first tick also sends a hello; the
    // filter by type below drops it.
    h.now = 10;
    h.controller.key(SlideKey::next, 10);
    h.controller.key(SlideKey::previous, 10);
    h.controller.pointerDown(1, 2, 10);
    h.controller.pointerMove(3, 4, 10);
    // Only the first key has gone out so far. Its other copies follow at about 10.03 and 10.06,
    // and the second key starts in that same tick. The press starts at about 10.12 and its last
    // copy leaves near 10.18, well before 11.
    h.runUntil(11);
    std::vector<Bytes> inputs;
    for (const auto& s : h.ofType(WifiDatagram::inputType)) inputs.push_back(s.datagram);
    const std::vector<Bytes> expected = {
        WifiDatagram::input(id, PacketEncoder::key(0, SlideKey::next)),
        WifiDatagram::input(id, PacketEncoder::key(0, SlideKey::next)),
        WifiDatagram::input(id, PacketEncoder::key(0, SlideKey::next)),
        WifiDatagram::input(id, PacketEncoder::key(1, SlideKey::previous)),
        WifiDatagram::input(id, PacketEncoder::key(1, SlideKey::previous)),
        WifiDatagram::input(id, PacketEncoder::key(1, SlideKey::previous)),
        WifiDatagram::input(id, PacketEncoder::pointerDown(2, 1, 2)),
        WifiDatagram::input(id, PacketEncoder::pointerMove(3, 3, 4)),  // once, right after the press
        WifiDatagram::input(id, PacketEncoder::pointerDown(2, 1, 2)),
        WifiDatagram::input(id, PacketEncoder::pointerDown(2, 1, 2)),
    };
    EXPECT_EQ(inputs, expected);
}

TEST(ControllerTest, SilenceSendsNothingAtAllAndEndsWithAHello) {
    Harness h;
    h.controller.start(0);
    h.controller.receive(verdict(LinkVerdict::approved), 0);
    h.controller.setSilent(true, 0);
    h.sent.clear();
    // A packet made in silence uses up a sequence number but is neither sent nor queued, so it
    // does not come out when silence ends.
    h.controller.key(SlideKey::blank, 0);
    h.runUntil(10);
    EXPECT_TRUE(h.sent.empty());
    h.controller.setSilent(false, 10);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].datagram[0], WifiDatagram::helloType);
}

TEST(ControllerTest, ReportsVerdictChangesAndEveryStateAndIgnoresAnythingElse) {
    Harness h;
    std::vector<LinkVerdict> verdicts;
    std::vector<ReceiverState> states;
    h.controller.onVerdict = [&](LinkVerdict v) { verdicts.push_back(v); };
    h.controller.onState = [&](const ReceiverState& s) { states.push_back(s); };
    const std::vector<Bytes> arriving = {
        verdict(LinkVerdict::pending),
        verdict(LinkVerdict::pending),   // no change
        {WifiDatagram::verdictType, 0},  // not a verdict
        {WifiDatagram::verdictType},
        {WifiDatagram::stateType, 1, 2, 70},
        {WifiDatagram::stateType, 2, 2, 70},  // not a state record
        {WifiDatagram::stateType, 1, 9, 70},  // no such mode
        {0xA9, 1, 1, 1},
        {},
        WifiDatagram::hello(id, "Phone"),  // what controllers send
        WifiDatagram::input(id, PacketEncoder::key(0, SlideKey::next)),
        verdict(LinkVerdict::approved),
        {WifiDatagram::stateType, 1, 0, 255},  // sensitivity clamped
    };
    for (const Bytes& datagram : arriving) h.controller.receive(datagram, 0);
    EXPECT_EQ(verdicts, (std::vector<LinkVerdict>{LinkVerdict::pending, LinkVerdict::approved}));
    EXPECT_EQ(states, (std::vector<ReceiverState>{ReceiverState(PointerMode::magnify, 70),
                                                  ReceiverState(PointerMode::laser, 100)}));
}

TEST(KeyReaderTest, SplitsArrowSequencesFromPlainKeysAcrossReads) {
    KeyReader reader;
    std::string keys;
    // Arrows are written as their enum value in angle brackets; a key with neither arrow nor
    // character leaves no trace in the text.
    auto drain = [&] {
        while (auto key = reader.next()) {
            if (key->arrow) {
                keys += "<" + std::to_string(static_cast<int>(*key->arrow)) + ">";
            } else if (key->character != 0) {
                keys += key->character;
            }
        }
    };
    reader.feed("n\x1b[A\x1b", 5);
    drain();
    EXPECT_EQ(keys, "n<0>") << "an escape with nothing after it is kept for the next read";
    // The first two bytes complete the escape kept from the last read and give arrow 3. The
    // modifier in the middle sequence is dropped, leaving arrow 2, and the final sequence adds
    // nothing.
    reader.feed("[Dp\x1b[1;5Cq\x1b[5~", 14);
    drain();
    EXPECT_EQ(keys, "n<0><3>p<2>q");
}

TEST(PrintableTest, ControlCharactersAndBrokenUtf8BecomeQuestionMarksAndTextIsKept) {
    // A control character becomes one question mark even when encoded in two bytes, while broken
    // UTF-8 gives one for each byte: c0 af gives two, e0 80 af three. The NUL case passes its
    // length because the literal would otherwise end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"Orvo Room #2", "Orvo Room #2"},
        {"발표실 컴퓨터 é 😀", "발표실 컴퓨터 é 😀"},
        {"a\x1b]0;owned\x07z", "a?]0;owned?z"},       // escape sequence, bell
        {"tab\tnl\ncr\rdel\x7f", "tab?nl?cr?del?"},   // C0 and DEL
        {"csi\xc2\x9b[31m", "csi?[31m"},              // C1 written as UTF-8
        {"raw\x9b[31m\xff", "raw?[31m?"},             // bytes that are not UTF-8
        {"over\xc0\xafx\xe0\x80\xaf", "over??x???"},  // overlong forms
        {"cut\xe2\x82", "cut??"},                     // a sequence cut short
        {"sur\xed\xa0\x80", "sur???"},                // a surrogate
        {std::string("nul\0x", 5), "nul?x"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(printable(in), expected) << in;
}

}  // namespace
}  // namespace orvo::remote
