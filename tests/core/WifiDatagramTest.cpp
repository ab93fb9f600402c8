/*
 * Fixes the wire form of the datagrams and what decode makes of good, cut and damaged bytes. Two
 * sets of functions share their names: WifiDatagram::hello and its siblings return encoded bytes,
 * while the local hello, input, verdict and state build the decoded value a test expects. The
 * tables pair the two, with std::nullopt standing for a refusal. Layout and round trip are tested
 * apart, since an encoder and decoder with the same mistake would still agree with each other.
 */
#include "OrvoCore/WifiDatagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoCore/PacketEncoder.h"

namespace orvo {

void PrintTo(const WifiDatagram& datagram, std::ostream* os) {
    // as returns a null pointer for another alternative, so the chain stops at the one held. The
    // one-byte numbers are cast to int because a stream would print them as characters.
    if (const auto* hello = datagram.as<WifiDatagram::Hello>()) {
        *os << "Hello{" << hello->id << ", \"" << hello->name << "\"}";
    } else if (const auto* input = datagram.as<WifiDatagram::Input>()) {
        *os << "Input{" << input->id << ", kind " << int(input->kind) << ", sequence " << int(input->sequence)
            << "}";
    } else if (const auto* verdict = datagram.as<WifiDatagram::Verdict>()) {
        *os << "Verdict{" << int(rawValue(verdict->verdict)) << "}";
    } else if (const auto* state = datagram.as<WifiDatagram::State>()) {
        *os << "State{mode " << int(id(state->state.pointerMode)) << ", " << state->state.sensitivity << "}";
    }
}

}  // namespace orvo

using namespace orvo;

namespace {

// U+FFFD, the replacement character, in UTF-8: what a decoded name holds in place of bytes that
// are not valid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

WifiDatagram hello(std::uint64_t id, std::string name) {
    return {WifiDatagram::Hello{id, std::move(name)}};
}

// Kind and sequence are given beside the packet because the decoded datagram reports both; they
// match the first two bytes of the encoded packet.
WifiDatagram input(std::uint64_t id, InputPacket packet, std::uint8_t kind, std::uint8_t sequence) {
    return {WifiDatagram::Input{id, packet, kind, sequence}};
}

WifiDatagram verdict(LinkVerdict v) {
    return {WifiDatagram::Verdict{v}};
}

WifiDatagram state(PointerMode mode, int sensitivity) {
    return {WifiDatagram::State{ReceiverState(mode, sensitivity)}};
}

TEST(WifiDatagram, EncodersWriteTheTypeByteAndABigEndianIdentifier) {
    // A hello or input starts with the type and eight identifier bytes, highest first. A hello's
    // name follows without length or terminator and runs to the end. An input carries the packet
    // unchanged: 4, 7, 3 is a key packet with sequence 7 and the blank key. Verdict and state have
    // no identifier, so their body follows the type at once.
    const std::pair<Bytes, Bytes> cases[] = {
        {WifiDatagram::hello(0x0102030405060708, "Ab"), {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 'A', 'b'}},
        {WifiDatagram::hello(0, ""), {0xA1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {WifiDatagram::input(0xF0E0D0C0B0A09080, PacketEncoder::key(7, SlideKey::blank)),
         {0xA0, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80, 4, 7, 3}},
        {WifiDatagram::verdict(LinkVerdict::pending), {0xA2, 2}},
        {WifiDatagram::state(ReceiverState(PointerMode::magnify, 40).data()), {0xA3, 1, 2, 40}},
    };
    for (const auto& [encoded, expected] : cases) EXPECT_EQ(encoded, expected);
}

TEST(WifiDatagram, RoundTrips) {
    const std::string longName(60, 'n');  // longer than an identity record's name may be
    // Reading one row: pointerDown(1, 12.5, -3) has sequence 1 and must come back as kind 1,
    // sequence 1 and the same coordinates. The sequence 255 and UINT64_MAX cover the top of their
    // ranges.
    const std::pair<Bytes, WifiDatagram> cases[] = {
        {WifiDatagram::hello(0x1122334455667788, "민수의 폰"), hello(0x1122334455667788, "민수의 폰")},
        {WifiDatagram::hello(0, ""), hello(0, "")},
        {WifiDatagram::hello(UINT64_MAX, longName), hello(UINT64_MAX, longName)},
        {WifiDatagram::input(9, PacketEncoder::pointerDown(1, 12.5, -3)),
         input(9, InputPacket::pointerDown(12.5, -3), 1, 1)},
        {WifiDatagram::input(9, PacketEncoder::pointerMove(255, 0, 0.01)),
         input(9, InputPacket::pointerMove(0, 0.01), 2, 255)},
        {WifiDatagram::input(9, PacketEncoder::pointerUp(3)), input(9, InputPacket::pointerUp(), 3, 3)},
        {WifiDatagram::input(9, PacketEncoder::key(4, SlideKey::volumeDown)),
         input(9, InputPacket::key(SlideKey::volumeDown), 4, 4)},
        {WifiDatagram::input(9, PacketEncoder::setting(5, RemoteSetting::sensitivity(70))),
         input(9, InputPacket::setting(RemoteSetting::sensitivity(70)), 5, 5)},
        {WifiDatagram::verdict(LinkVerdict::approved), verdict(LinkVerdict::approved)},
        {WifiDatagram::verdict(LinkVerdict::needsPairing), verdict(LinkVerdict::needsPairing)},
        {WifiDatagram::state(ReceiverState(PointerMode::mouse, 100).data()), state(PointerMode::mouse, 100)},
    };
    for (const auto& [encoded, expected] : cases) {
        EXPECT_EQ(WifiDatagram::decode(encoded), expected) << testing::PrintToString(encoded);
    }
}

TEST(WifiDatagram, EveryTruncationFailsExceptAHelloCutInItsName) {
    const Bytes cases[] = {
        WifiDatagram::hello(0x1122334455667788, "폰"),
        WifiDatagram::input(5, PacketEncoder::pointerDown(1, 2, 3)),
        WifiDatagram::input(5, PacketEncoder::pointerUp(1)),
        WifiDatagram::input(5, PacketEncoder::setting(1, RemoteSetting::pointerMode(PointerMode::spotlight))),
        WifiDatagram::verdict(LinkVerdict::denied),
        WifiDatagram::state(ReceiverState(PointerMode::laser, 0).data()),
    };
    for (const Bytes& whole : cases) {
        // Stops before the full size, since the whole datagram is valid and covered by the round
        // trips.
        for (std::size_t size = 0; size < whole.size(); ++size) {
            // A copy of exactly this size, so a read past it is a read past the allocation.
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            const auto decoded = WifiDatagram::decode(cut);
            // The name has no stored length, so a hello cut anywhere after its header is simply
            // one with a shorter name; at exactly headerSize the name is empty. The identifier
            // must still be complete.
            if (whole[0] == WifiDatagram::helloType && size >= WifiDatagram::headerSize) {
                ASSERT_TRUE(decoded && decoded->as<WifiDatagram::Hello>()) << testing::PrintToString(cut);
                EXPECT_EQ(decoded->as<WifiDatagram::Hello>()->id, 0x1122334455667788u);
            } else {
                EXPECT_EQ(decoded, std::nullopt) << testing::PrintToString(cut);
            }
        }
    }
    // "폰" is three bytes: cut after one or two, the name keeps a replacement character.
    const Bytes cutName(cases[0].begin(), cases[0].end() - 1);
    EXPECT_EQ(WifiDatagram::decode(cutName), hello(0x1122334455667788, fffd));
}

TEST(WifiDatagram, RefusesUnknownTypesAndBadBodiesAndKeepsWhatIsLenient) {
    const Bytes key = PacketEncoder::key(1, SlideKey::next);
    // A complete state record with one surplus byte, which decode is expected to ignore, as it
    // does after a verdict.
    Bytes extraAfterState = WifiDatagram::state(ReceiverState(PointerMode::spotlight, 5).data());
    extraAfterState.push_back(0xEE);
    // The first three rows have a valid identifier and key packet behind a wrong type byte, so the
    // type alone causes the refusal. Codes just outside the verdicts, 0 and 5, are refused, but a
    // sensitivity of 200 is brought down to 100. The name with \xFF is split in two literals
    // because the following b would otherwise count as a hex digit of the escape. An identifier of
    // 0 is accepted.
    const std::vector<std::pair<Bytes, std::optional<WifiDatagram>>> cases = {
        {{0x00, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1, 1}, std::nullopt},
        {{0x9F, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1, 1}, std::nullopt},
        {{0xA4, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1, 1}, std::nullopt},
        {{0xFF, 2}, std::nullopt},
        {WifiDatagram::input(1, Bytes{9, 1, 1}), std::nullopt},  // no such packet kind
        {WifiDatagram::input(1, Bytes{}), std::nullopt},
        {{0xA2, 0}, std::nullopt},
        {{0xA2, 5}, std::nullopt},
        {{0xA3, 2, 0, 50}, std::nullopt},  // a verdict message, not a state record
        {{0xA3, 1, 4, 50}, std::nullopt},  // no such pointer mode
        {{0xA2, 3, 0xEE}, verdict(LinkVerdict::denied)},
        {extraAfterState, state(PointerMode::spotlight, 5)},
        {{0xA3, 1, 0, 200}, state(PointerMode::laser, 100)},
        {WifiDatagram::hello(3,
                             "a\xFF"
                             "b"),
         hello(3, "a" + fffd + "b")},
        {WifiDatagram::input(0, key), input(0, InputPacket::key(SlideKey::next), 4, 1)},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(WifiDatagram::decode(bytes), expected) << testing::PrintToString(bytes);
    }
}

}  // namespace
