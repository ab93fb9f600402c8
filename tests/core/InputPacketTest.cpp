/*
 * Tests the byte format of remote input in both directions: packets sent by a controller and the
 * state a receiver reports. Literal byte tables pin the decoder, round trips tie the encoder to
 * it, and a randomised test feeds both decoders damaged records. The literals matter because a
 * round trip alone would not notice a mistake made alike on both sides.
 */
#include "OrvoCore/InputPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "OrvoCore/PacketEncoder.h"

using namespace orvo;

namespace {

// The name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. An empty expected value means that the bytes are refused.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    std::optional<InputPacket> expected;
};

class InputPacketDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(InputPacketDecode, Decodes) {
    const auto& c = GetParam();
    EXPECT_EQ(InputPacket::decode(c.bytes), c.expected);
}

// Angles are signed hundredths of a degree, low byte first: 10 27 is 0x2710 = 10000, or 100.00,
// and F0 D8 is 0xD8F0 = -10000, or -100.00. The second byte does not show in the decoded packet. A
// sensitivity of 250 is lowered to 100, while an unknown mode is refused, as there is no nearest
// mode to fall back on.
INSTANTIATE_TEST_SUITE_P(
    Table, InputPacketDecode,
    ::testing::Values(
        DecodeCase{"empty", {}, std::nullopt}, DecodeCase{"oneByte", {1}, std::nullopt},
        DecodeCase{"unknownKind", {9, 0, 0, 0, 0, 0}, std::nullopt},
        DecodeCase{"kindZero", {0, 0, 0, 0, 0, 0}, std::nullopt},
        DecodeCase{"downTooShort", {1, 7, 1, 2, 3}, std::nullopt},
        DecodeCase{"down", {1, 7, 0x10, 0x27, 0xF0, 0xD8}, InputPacket::pointerDown(100.0, -100.0)},
        DecodeCase{"downExtraIgnored",
                   {1, 7, 0x10, 0x27, 0xF0, 0xD8, 0xAA, 0xBB},
                   InputPacket::pointerDown(100.0, -100.0)},
        DecodeCase{"moveExtremes", {2, 0, 0x00, 0x80, 0xFF, 0x7F}, InputPacket::pointerMove(-327.68, 327.67)},
        DecodeCase{"up", {3, 9}, InputPacket::pointerUp()}, DecodeCase{"upOneByte", {3}, std::nullopt},
        DecodeCase{"keyMissing", {4, 0}, std::nullopt}, DecodeCase{"keyZero", {4, 0, 0}, std::nullopt},
        DecodeCase{"keySeven", {4, 0, 7}, std::nullopt},
        DecodeCase{"keyVolumeDown", {4, 0, 6}, InputPacket::key(SlideKey::volumeDown)},
        DecodeCase{"keyNext", {4, 0, 1, 99}, InputPacket::key(SlideKey::next)},
        DecodeCase{
            "sensitivityClamped", {5, 0, 2, 250}, InputPacket::setting(RemoteSetting::sensitivity(100))},
        DecodeCase{"sensitivity", {5, 0, 2, 42}, InputPacket::setting(RemoteSetting::sensitivity(42))},
        DecodeCase{
            "mode", {5, 0, 1, 2}, InputPacket::setting(RemoteSetting::pointerMode(PointerMode::magnify))},
        DecodeCase{"unknownMode", {5, 0, 1, 4}, std::nullopt},
        DecodeCase{"unknownSettingKey", {5, 0, 3, 0}, std::nullopt},
        DecodeCase{"settingTooShort", {5, 0, 1}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PacketEncoder, RoundTripsThroughTheDecoder) {
    // The angles are whole hundredths, so the rounding in the encoder loses nothing.
    EXPECT_EQ(InputPacket::decode(PacketEncoder::pointerDown(1, 12.34, -5.67)),
              InputPacket::pointerDown(12.34, -5.67));
    EXPECT_EQ(InputPacket::decode(PacketEncoder::pointerMove(2, -0.01, 0)),
              InputPacket::pointerMove(-0.01, 0));
    EXPECT_EQ(InputPacket::decode(PacketEncoder::pointerUp(3)), InputPacket::pointerUp());
    // Raw values 1 to 6 are the valid keys, so the optional can be dereferenced without a check.
    for (auto raw = 1; raw <= 6; ++raw) {
        auto key = *slideKeyFromRaw(static_cast<std::uint8_t>(raw));
        EXPECT_EQ(InputPacket::decode(PacketEncoder::key(4, key)), InputPacket::key(key));
    }
    for (auto mode : PointerModes::allCases) {
        auto s = RemoteSetting::pointerMode(mode);
        EXPECT_EQ(InputPacket::decode(PacketEncoder::setting(5, s)), InputPacket::setting(s));
    }
    // The first argument goes into the second byte unchanged, also above 127.
    EXPECT_EQ(PacketEncoder::pointerMove(200, 0, 0)[1], 200);
}

TEST(PacketEncoder, RoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        double degrees;
        std::int16_t hundredths;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 0.125 gives exactly 12.5 hundredths and rounds away from zero to 13. 1.005 has no exact
    // binary form and lies slightly below, so it gives 100, not 101. 400 would be 40000 and is
    // held at 32767. NaN needs a rule of its own, because converting it to an integer is
    // undefined.
    for (auto c : {Case{0.125, 13}, Case{-0.125, -13}, Case{0.124, 12}, Case{1.005, 100}, Case{400, 32767},
                   Case{-400, -32768}, Case{327.675, 32767}, Case{inf, 32767}, Case{-inf, -32768},
                   Case{std::nan(""), 0}}) {
        EXPECT_EQ(PacketEncoder::encodeAngle(c.degrees), c.hundredths) << c.degrees;
    }
    EXPECT_EQ(PacketEncoder::pointerDown(0, 400, -400), (Bytes{1, 0, 0xFF, 0x7F, 0x00, 0x80}));
    EXPECT_EQ(PacketEncoder::setting(1, RemoteSetting::sensitivity(150)), (Bytes{5, 1, 2, 100}));
    EXPECT_EQ(PacketEncoder::setting(1, RemoteSetting::sensitivity(-3)), (Bytes{5, 1, 2, 0}));
}

// Modes run from raw 0 to 3 and next wraps from the last to the first. Keys run from 1 to 6, so 0
// is a mode but not a key.
TEST(PointerMode, CasesLabelsAndNext) {
    EXPECT_EQ(label(PointerMode::laser), "레이저 점");
    EXPECT_EQ(label(PointerMode::spotlight), "스포트라이트");
    EXPECT_EQ(label(PointerMode::magnify), "돋보기");
    EXPECT_EQ(label(PointerMode::mouse), "마우스");
    EXPECT_EQ(next(PointerMode::laser), PointerMode::spotlight);
    EXPECT_EQ(next(PointerMode::mouse), PointerMode::laser);
    EXPECT_EQ(id(PointerMode::magnify), 2);
    EXPECT_EQ(pointerModeFromRaw(3), PointerMode::mouse);
    EXPECT_EQ(pointerModeFromRaw(4), std::nullopt);
    EXPECT_EQ(slideKeyFromRaw(0), std::nullopt);
    EXPECT_EQ(slideKeyFromRaw(7), std::nullopt);
}

// A state is the tag 1, a mode and a sensitivity held within 0 to 100. Further bytes are ignored,
// but a wrong tag, an unknown mode or a missing byte refuses the record.
TEST(ReceiverState, ClampsEncodesAndDecodes) {
    EXPECT_EQ(ReceiverState(PointerMode::spotlight, 150).data(), (Bytes{1, 1, 100}));
    EXPECT_EQ(ReceiverState(PointerMode::mouse, -5).sensitivity, 0);
    EXPECT_EQ(ReceiverState::decode(Bytes{1, 2, 67, 0xEE}), ReceiverState(PointerMode::magnify, 67));
    EXPECT_EQ(ReceiverState::decode(Bytes{1, 0, 255}), ReceiverState(PointerMode::laser, 100));
    EXPECT_EQ(ReceiverState::decode(Bytes{2, 1, 0}), std::nullopt);
    EXPECT_EQ(ReceiverState::decode(Bytes{1, 4, 0}), std::nullopt);
    EXPECT_EQ(ReceiverState::decode(Bytes{1, 1}), std::nullopt);
}

// Random and mutated records: the decoders must never read past the span (checked by the sanitizer
// build, which hands them exact-size heap buffers) and whatever decodes must re-encode to a decodable record.
TEST(InputPacket, RandomAndMutatedBytesNeverMisbehave) {
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 64);
    const std::vector<Bytes> valid = {PacketEncoder::pointerDown(1, 10, 20), PacketEncoder::pointerUp(2),
                                      PacketEncoder::key(3, SlideKey::blank),
                                      PacketEncoder::setting(4, RemoteSetting::sensitivity(50))};
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes;
        if (round % 2 == 0) {
            bytes.resize(length(rng));
            for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
        } else {
            bytes = valid[static_cast<std::size_t>(round / 2) % valid.size()];
            // One byte is changed before the resize, while the record is certain not to be empty.
            bytes[static_cast<std::size_t>(byte(rng)) % bytes.size()] = static_cast<std::uint8_t>(byte(rng));
            // The new length runs from 0 to one more than the old one, so a record is cut, kept or
            // extended by a zero byte.
            bytes.resize(static_cast<std::size_t>(byte(rng)) % (bytes.size() + 2));
        }
        // A shrunk vector keeps its larger capacity, where a read past the end could go unnoticed.
        // This block ends exactly with the data.
        auto heap = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), heap.get());
        auto packet = InputPacket::decode(ByteView(heap.get(), bytes.size()));
        if (packet) {
            ASSERT_GE(bytes.size(), 2u);
        }
        // Null both when nothing was decoded and when the packet is of another kind. Sensitivity
        // was already limited on decoding, so encoding it again must give an equal packet.
        if (auto* s = packet ? packet->as<InputPacket::Setting>() : nullptr) {
            EXPECT_EQ(InputPacket::decode(PacketEncoder::setting(0, s->setting)), packet);
        }
        auto state = ReceiverState::decode(ByteView(heap.get(), bytes.size()));
        if (state) {
            EXPECT_EQ(ReceiverState::decode(state->data()), state);
        }
    }
}

}  // namespace
