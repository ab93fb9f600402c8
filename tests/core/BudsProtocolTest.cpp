/*
 * Checks the byte format of the frames exchanged with the buds, from building and decoding single
 * frames to cutting them out of a stream. Early tests pin packet() against literal bytes, so later
 * ones can use it as a source of known frames. The stream tests feed BudsFrameParser, which holds
 * unfinished input between calls, and compare its frames and its buffer with a plainly written
 * reference parser. The last test feeds random bytes to the decoders and the parser and checks
 * only bounds that hold for any input.
 */
#include "OrvoCore/BudsProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include "core/support/RotationMath.h"

using namespace orvo;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Writes the low byte first. The cast to unsigned gives negative values a defined bit pattern:
// -10000 becomes 0xD8F0 and is stored as F0 D8. There is no bounds check, so o + 1 must lie inside
// the frame.
void putInt16(Bytes& f, std::size_t o, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    f[o] = static_cast<std::uint8_t>(u & 0xFF);
    f[o + 1] = static_cast<std::uint8_t>(u >> 8);
}

void putInt32(Bytes& f, std::size_t o, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < 4; ++i) f[o + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// A spatial-data orientation frame of `size` bytes, all other bytes zero; records are placed by the test.
Bytes orientationFrame(std::size_t size) {
    // The length bytes, checksum and end marker stay zero, so tests that use this frame also show
    // that the decoders go by the size of the view.
    Bytes f(size, 0);
    f[0] = 0xFD;
    f[3] = BudsProtocol::spatialData;
    f[4] = BudsProtocol::eventOrientation;
    return f;
}

// The wire order is w, x, y, z, whereas Quaternion lists x, y, z, w; expected values in the tests
// are therefore rotated by one place against these arguments.
void putRecord(Bytes& f, std::size_t o, std::int16_t w, std::int16_t x, std::int16_t y, std::int16_t z) {
    putInt16(f, o, w);
    putInt16(f, o + 2, x);
    putInt16(f, o + 4, y);
    putInt16(f, o + 6, z);
}

// The 45-byte frame as the buds send it, built with packet(): 0x20, one record, six motion integers.
// Frame offset o is payload offset o - 4.
Bytes motionPacket(std::int16_t w, std::int16_t x, std::int16_t y, std::int16_t z,
                   const std::array<std::int32_t, 6>& motion) {
    // 38 payload bytes plus 7 of framing make the 45 bytes that motion() requires. The event,
    // record and integers fill the first 33; the last 5 stay zero.
    Bytes payload(38, 0);
    payload[0] = BudsProtocol::eventOrientation;
    putRecord(payload, 1, w, x, y, z);
    for (std::size_t i = 0; i < 6; ++i) putInt32(payload, 9 + 4 * i, motion[i]);
    return BudsProtocol::packet(BudsProtocol::spatialData, payload);
}

}  // namespace

// The empty input pins the start value at zero. The same polynomial started from 0xFFFF would give
// 0x29B1 for the digits.
TEST(BudsProtocol, Crc16MatchesTheXmodemCheckValues) {
    EXPECT_EQ(BudsProtocol::crc16(bytesOf("123456789")), 0x31C3);
    EXPECT_EQ(BudsProtocol::crc16(Bytes{}), 0x0000);
}

// The length byte counts the id, the payload and the two checksum bytes, so a one-byte payload
// gives 4 and a frame of 8 bytes. The checksum goes out low byte first: 0x0383 for keepAlive
// appears as 83 03. In the manager info frame the argument 34 is the last payload byte, 0x22.
TEST(BudsProtocol, BuildsTheFramesTheReceiverSends) {
    struct Case {
        std::uint8_t subCommand;
        Bytes frame;
    };
    const Case cases[] = {
        {BudsProtocol::keepAlive, {0xFD, 0x04, 0x00, 0xC3, 0x04, 0x83, 0x03, 0xDD}},
        {BudsProtocol::attach, {0xFD, 0x04, 0x00, 0xC3, 0x00, 0x07, 0x43, 0xDD}},
        {BudsProtocol::detach, {0xFD, 0x04, 0x00, 0xC3, 0x01, 0x26, 0x53, 0xDD}},
        {BudsProtocol::querySupported, {0xFD, 0x04, 0x00, 0xC3, 0x06, 0xC1, 0x23, 0xDD}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{c.subCommand}), c.frame)
            << int(c.subCommand);
    }
    EXPECT_EQ(BudsProtocol::managerInfoPacket(34),
              (Bytes{0xFD, 0x06, 0x00, 0x88, 0x01, 0x01, 0x22, 0xDA, 0x58, 0xDD}));
}

TEST(BudsProtocol, LongPayloadsUseTheHighLengthBitsAndOversizeOnesAreNotFramed) {
    Bytes payload(1020);
    // A varying pattern makes a shifted or dropped payload byte show up in the checksum, which a
    // constant fill could hide.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes frame = BudsProtocol::packet(0x42, payload);
    ASSERT_EQ(frame.size(), 1027u);
    EXPECT_EQ(frame[1], 0xFF);  // L = 1023
    EXPECT_EQ(frame[2], 0x03);
    EXPECT_EQ(frame[3], 0x42);
    // The checksum covers the id and the payload but not the start marker or the length bytes.
    Bytes covered = {0x42};
    covered.insert(covered.end(), payload.begin(), payload.end());
    const auto crc = BudsProtocol::crc16(covered);
    EXPECT_EQ(frame[1024], crc & 0xFF);
    EXPECT_EQ(frame[1025], crc >> 8);
    EXPECT_EQ(frame.back(), 0xDD);

    // One byte more does not fit in 10 bits; a frame with a wrapped length would desynchronise the buds.
    EXPECT_TRUE(BudsProtocol::packet(0x42, Bytes(1021)).empty());
}

TEST(BudsProtocol, DecodesOrientationAndMotionByFrameSize) {
    const Bytes full =
        motionPacket(10000, -10000, 5000, -1, {1 << 26, -(1 << 26), 3 << 24, 1 << 25, -(1 << 25), 0});
    ASSERT_EQ(full.size(), 45u);
    const auto q = BudsProtocol::orientations(full);
    ASSERT_EQ(q.size(), 1u);
    // Components are the stored integers divided by 10000, so -1 reads as -0.0001 and 5000 as 0.5.
    EXPECT_EQ(q[0], (Quaternion{-1, 0.5, -0.0001, 1}));
    const auto m = BudsProtocol::motion(full);
    ASSERT_TRUE(m.has_value());
    // The first three integers are scaled by 2^26 and the last three by 2^25: 3 << 24 over 2^26 is
    // 0.75, while 1 << 25 is a full 1 in the second group.
    EXPECT_EQ(m->first, (std::array<double, 3>{1, -1, 0.75}));
    EXPECT_EQ(m->second, (std::array<double, 3>{1, -1, 0}));
    // The smallest step of each scale.
    Bytes tiny = full;
    // Offsets 13 and 25 are the first integer of each group. The checksum is not recomputed after
    // these writes, so the decoder must not depend on it.
    putInt32(tiny, 13, 1);
    putInt32(tiny, 25, 1);
    EXPECT_EQ(BudsProtocol::motion(tiny)->first[0], 1.4901161193847656e-8);
    EXPECT_EQ(BudsProtocol::motion(tiny)->second[0], 2.9802322387695312e-8);

    // At 17 bytes the single record sits at offset 5, as in the 45-byte frame, but there are no
    // motion integers. One byte less and the same record yields nothing.
    Bytes short17 = orientationFrame(17);
    putRecord(short17, 5, -10000, 0, 0, 0);
    EXPECT_EQ(BudsProtocol::orientations(short17), (std::vector<Quaternion>{{0, 0, 0, -1}}));
    EXPECT_FALSE(BudsProtocol::motion(short17).has_value());

    Bytes short16 = orientationFrame(16);
    putRecord(short16, 5, 10000, 0, 0, 0);
    EXPECT_TRUE(BudsProtocol::orientations(short16).empty());
    EXPECT_FALSE(BudsProtocol::motion(short16).has_value());
}

// In this layout byte 5 is a record count and the records start at byte 6, eight bytes apart. A
// 30-byte frame has its last three bytes reserved, so records must end by byte 27: those at 6 and
// 14 end at 14 and 22, but the one at 22 would end at 30.
TEST(BudsProtocol, ReadsCountedRecordsThatEndBeforeTheChecksum) {
    Bytes f = orientationFrame(30);
    f[5] = 3;
    putRecord(f, 6, 10000, 0, 0, 0);
    putRecord(f, 14, 0, 10000, 0, 0);
    putRecord(f, 22, 1, 2, 3, 4);  // overlaps bytes 27-29 (checksum and end marker): skipped
    EXPECT_EQ(BudsProtocol::orientations(f), (std::vector<Quaternion>{{0, 0, 0, 1}, {1, 0, 0, 0}}));

    f[5] = 0;
    EXPECT_TRUE(BudsProtocol::orientations(f).empty());
    f[5] = 255;  // a count far beyond the frame reads only what is there
    EXPECT_EQ(BudsProtocol::orientations(f).size(), 2u);
}

TEST(BudsProtocol, IgnoresFramesThatAreNotOrientationReports) {
    const Bytes good = motionPacket(10000, 0, 0, 0, {});
    Bytes wrongId = good;
    wrongId[3] = BudsProtocol::spatialControl;
    Bytes wrongEvent = good;
    wrongEvent[4] = 0x21;
    // The third frame keeps the right id and event but is cut to 7 bytes, so only its size can
    // make the decoders refuse it.
    for (const Bytes& f : {wrongId, wrongEvent, Bytes(good.begin(), good.begin() + 7)}) {
        EXPECT_TRUE(BudsProtocol::orientations(f).empty());
        EXPECT_FALSE(BudsProtocol::motion(f).has_value());
    }
}

// Only the id, the size and the two fields matter here: the start marker is left at zero and the
// frame still decodes. 14 bytes is the smallest size accepted, although the fields end at byte 10.
TEST(BudsProtocol, ReadsTheStatusFields) {
    Bytes f(14, 0);
    f[3] = 0x61;
    f[9] = 1;
    f[10] = 0x13;
    EXPECT_EQ(BudsProtocol::status(f), (BudsProtocol::Status{1, 0x13}));
    EXPECT_FALSE(BudsProtocol::status(ByteView(f).first(13)).has_value());
    f[3] = 0x62;
    EXPECT_FALSE(BudsProtocol::status(f).has_value());
}

// ---- Stream parsing ----

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes keepAliveFrame =
    BudsProtocol::packet(BudsProtocol::spatialControl, Bytes{BudsProtocol::keepAlive});
const Bytes infoFrame = BudsProtocol::managerInfoPacket(34);

}  // namespace

TEST(BudsFrameParser, ReturnsAFrameOnlyWithItsLastByte) {
    BudsFrameParser parser;
    for (std::size_t i = 0; i + 1 < infoFrame.size(); ++i) {
        EXPECT_TRUE(parser.feed(ByteView(infoFrame).subspan(i, 1)).empty()) << i;
    }
    EXPECT_EQ(parser.feed(ByteView(infoFrame).last(1)), std::vector<Bytes>{infoFrame});
    EXPECT_TRUE(parser.buffer().empty());
}

TEST(BudsFrameParser, KeepsTheIncompleteTailBuffered) {
    BudsFrameParser parser;
    const Bytes chunk = concat({infoFrame, keepAliveFrame, Bytes(infoFrame.begin(), infoFrame.begin() + 5)});
    EXPECT_EQ(parser.feed(chunk), (std::vector<Bytes>{infoFrame, keepAliveFrame}));
    // The buffer is copied into Bytes because the comparison needs two values of the same type.
    // The five bytes left over must survive until the next call, which supplies the rest.
    EXPECT_EQ(Bytes(parser.buffer().begin(), parser.buffer().end()),
              Bytes(infoFrame.begin(), infoFrame.begin() + 5));
    EXPECT_EQ(parser.feed(ByteView(infoFrame).subspan(5)), std::vector<Bytes>{infoFrame});
}

TEST(BudsFrameParser, DropsGarbageBeforeAStartMarker) {
    BudsFrameParser parser;
    const Bytes garbage(100, 0x55);
    EXPECT_TRUE(parser.feed(garbage).empty());
    EXPECT_EQ(parser.buffer().size(), 100u);  // held: a marker may still come
    EXPECT_EQ(parser.feed(concat({Bytes{0x00, 0x01}, keepAliveFrame})), std::vector<Bytes>{keepAliveFrame});
    EXPECT_TRUE(parser.buffer().empty());
}

// The limit is 4096 bytes and is exceeded only at 4097, at which point the whole buffer goes. It
// applies only while no marker is present, so the search for a marker has to come before the size
// check; otherwise the last case here would lose its frame.
TEST(BudsFrameParser, DiscardsAStreamWithoutMarkersOnceItPassesTheLimit) {
    {
        BudsFrameParser parser;
        EXPECT_TRUE(parser.feed(Bytes(5000, 0x11)).empty());
        EXPECT_TRUE(parser.buffer().empty());
    }
    {
        // Exactly at the limit it is still held; the limit applies to the total, not to one chunk.
        BudsFrameParser parser;
        parser.feed(Bytes(4000, 0x11));
        parser.feed(Bytes(96, 0x11));
        EXPECT_EQ(parser.buffer().size(), 4096u);
        parser.feed(Bytes(1, 0x11));
        EXPECT_TRUE(parser.buffer().empty());
    }
    {
        // A marker anywhere keeps the stream: only the bytes before it go.
        BudsFrameParser parser;
        EXPECT_EQ(parser.feed(concat({Bytes(6000, 0x11), keepAliveFrame})),
                  std::vector<Bytes>{keepAliveFrame});
    }
}

TEST(BudsFrameParser, ReadsTheTenBitLengthAndIgnoresTheFlags) {
    BudsFrameParser parser;
    // 13 plus 4 gives the 17 bytes of this frame. The 0xAA filler leaves no 0xDD at the end, yet
    // the frame is returned, because the parser cuts by length alone.
    Bytes frame(17, 0xAA);
    frame[0] = 0xFD;
    frame[1] = 0x0D;
    frame[2] = 0x40;  // a flag bit; L stays 13
    frame[5] = 0xFD;  // a marker inside a frame is payload
    EXPECT_EQ(parser.feed(concat({frame, keepAliveFrame})), (std::vector<Bytes>{frame, keepAliveFrame}));

    // 700 payload bytes give a length of 703, or 0x2BF, so the high bits are in use. With every
    // payload byte equal to the marker, a parser that searched again inside a frame would go wrong
    // at once.
    Bytes big = BudsProtocol::packet(0x10, Bytes(700, 0xFD));
    EXPECT_EQ(parser.feed(big), std::vector<Bytes>{big});
}

namespace {

// The framing rules written the plain way: the optimised parser must agree with it byte for byte.
struct ReferenceParser {
    Bytes buffer;

    std::vector<Bytes> feed(ByteView bytes) {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        std::vector<Bytes> frames;
        while (!buffer.empty()) {
            auto marker = std::find(buffer.begin(), buffer.end(), std::uint8_t{0xFD});
            if (marker == buffer.end()) {
                if (buffer.size() > 4096) buffer.clear();
                break;
            }
            // Bytes before the marker can never belong to a frame. From here on the marker is at
            // index 0, including when the loop stops to wait for more input.
            buffer.erase(buffer.begin(), marker);
            if (buffer.size() < 4) break;
            const std::size_t length = (static_cast<std::size_t>(buffer[2] & 0x03) << 8) | buffer[1];
            // The length excludes the marker, the two length bytes and the end marker, hence the
            // 4. Even a length of zero removes four bytes, so each pass that yields a frame
            // shortens the buffer and the loop ends.
            if (buffer.size() < length + 4) break;
            frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length + 4));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length + 4));
        }
        return frames;
    }
};

// Valid frames interleaved with garbage runs, some longer than the limit. With `markerFreeGarbage` the
// garbage never contains 0xFD, so the frames are exactly `frames`.
Bytes randomStream(std::mt19937& rng, bool markerFreeGarbage, std::vector<Bytes>& frames) {
    Bytes stream;
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 200; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        if (kind < 6) {
            // 1020 is the largest payload packet() accepts; beyond it the result would be empty
            // and the list of sent frames would hold an entry the stream lacks.
            Bytes payload(std::uniform_int_distribution<std::size_t>(0, kind == 0 ? 1020 : 40)(rng));
            for (auto& b : payload) b = static_cast<std::uint8_t>(byte(rng));
            const Bytes frame = BudsProtocol::packet(static_cast<std::uint8_t>(byte(rng)), payload);
            frames.push_back(frame);
            stream.insert(stream.end(), frame.begin(), frame.end());
        } else {
            const std::size_t n = kind == 9 ? std::uniform_int_distribution<std::size_t>(4000, 6000)(rng)
                                            : std::uniform_int_distribution<std::size_t>(1, 50)(rng);
            for (std::size_t k = 0; k < n; ++k) {
                auto b = static_cast<std::uint8_t>(byte(rng));
                // A stray marker in garbage would be read as a frame start and swallow the bytes
                // after it. Payloads may still contain 0xFD, since the length carries the parser
                // past them.
                if (markerFreeGarbage && b == 0xFD) b = 0xFC;
                stream.push_back(b);
            }
        }
    }
    return stream;
}

std::vector<Bytes> feedInRandomChunks(BudsFrameParser& parser, ReferenceParser& reference, ByteView stream,
                                      std::mt19937& rng) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        // Mostly small pieces, sometimes large ones, sometimes empty.
        const std::size_t most = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 3000 : 20;
        const std::size_t n =
            std::min(stream.size() - at, std::uniform_int_distribution<std::size_t>(0, most)(rng));
        const auto piece = stream.subspan(at, n);
        const auto got = parser.feed(piece);
        // GoogleTest's ASSERT macros need a void function, so this one uses EXPECT. Comparing the
        // buffers as well catches a parser whose held state has drifted before that shows in its
        // frames.
        EXPECT_EQ(got, reference.feed(piece)) << "at " << at;
        EXPECT_TRUE(std::equal(parser.buffer().begin(), parser.buffer().end(), reference.buffer.begin(),
                               reference.buffer.end()))
            << "at " << at;
        frames.insert(frames.end(), got.begin(), got.end());
        at += n;
    }
    return frames;
}

}  // namespace

// When garbage is discarded depends on how the stream is cut, but only marker-free bytes are ever
// discarded by the limit, so the frames must not change. The fixed seed makes the generator repeat
// its sequence on each run.
TEST(BudsFrameParser, SplittingTheStreamAnywhereYieldsTheSameFrames) {
    std::mt19937 rng(20240611);
    for (bool markerFree : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            std::vector<Bytes> sent;
            const Bytes stream = randomStream(rng, markerFree, sent);
            BudsFrameParser whole;
            ReferenceParser wholeReference;
            const auto expected = whole.feed(stream);
            ASSERT_EQ(expected, wholeReference.feed(stream));
            // With markers in the garbage, false frames can appear and real ones can vanish, so
            // only agreement with the reference can be required.
            if (markerFree) {
                ASSERT_EQ(expected, sent);
            }

            BudsFrameParser split;
            ReferenceParser splitReference;
            EXPECT_EQ(feedInRandomChunks(split, splitReference, stream, rng), expected)
                << "marker-free " << markerFree << " round " << round;
        }
    }
}

// ---- Hostile input ----

TEST(BudsProtocol, RandomBytesNeverBreakTheDecoders) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // One parser serves all rounds, so the tail of one round joins the next and frames can grow
    // longer than the 80 bytes fed at a time.
    BudsFrameParser parser;
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 80)(rng);
        // An allocation of exactly n bytes, so that the sanitizer sees any read past the end.
        auto data = std::make_unique<std::uint8_t[]>(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(byte(rng));
        // Most rounds look like orientation or status frames so the deeper paths run too.
        const int shape = round % 4;
        if ((shape == 1 || shape == 3) && n > 4) {
            data[3] = 0xC2;
            data[4] = 0x20;
        }
        // This count is more than can fit, so the decoder has to stop at the frame's end: for n =
        // 80 it is 10, while only 8 records end before the last three bytes.
        if (shape == 3 && n > 5) data[5] = static_cast<std::uint8_t>(n / 8);
        if (shape == 2 && n > 3) data[3] = 0x61;
        const ByteView view(data.get(), n);

        for (const auto& q : BudsProtocol::orientations(view)) {
            // A 16-bit integer divided by 10000 reaches at most 3.2768 in size.
            EXPECT_LE(std::abs(q.w), 3.3);
        }
        if (BudsProtocol::motion(view)) {
            EXPECT_EQ(n, 45u);
        }
        if (BudsProtocol::status(view)) {
            EXPECT_GE(n, 14u);
        }
        for (const auto& frame : parser.feed(view)) {
            ASSERT_GE(frame.size(), 4u);
            EXPECT_EQ(frame[0], 0xFD);
            // The results are ignored; these calls only need to finish without a bad read on
            // whatever the parser cut out.
            BudsProtocol::orientations(frame);
            BudsProtocol::motion(frame);
            BudsProtocol::status(frame);
        }
    }
}
