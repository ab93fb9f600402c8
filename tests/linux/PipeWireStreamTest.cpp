/*
 * Feeds a small hand-built pixel buffer to PipeWireStream::convert and checks the image that comes
 * back. One test runs the same bytes through four formats, so only the place of red and blue may
 * change; the other takes a crop out of the buffer and then tries sizes, strides and rectangles
 * that must yield no image. Both draw on one helper whose first byte encodes the pixel's own
 * position, so a wrong row, column or channel shows up as a wrong number.
 */
#include "platform/linux/desktop/PipeWireStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvo::desktop {
namespace {

using Format = PipeWireStream::Format;

// A 3 × 2 buffer with rows of 16 bytes (4 of padding), each pixel's bytes in memory order
// (b0, b1, b2, b3) = (10·x + y, 100, 200, 7); the padding is 0xEE.
std::vector<std::uint8_t> buffer() {
    std::vector<std::uint8_t> bytes(16 * 2, 0xEE);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Rows start 16 bytes apart, not 3 · 4 = 12, so pixel (2, 1) sits at 16 + 8 = 24 and
            // bytes 28 to 31 keep their 0xEE.
            std::uint8_t* p = bytes.data() + y * 16 + x * 4;
            p[0] = static_cast<std::uint8_t>(10 * x + y);
            p[1] = 100;
            p[2] = 200;
            p[3] = 7;
        }
    }
    return bytes;
}

TEST(PipeWireStreamTest, BuffersBecomeOpaqueImagesInTheirOwnByteOrder) {
    const auto bytes = buffer();
    struct Case {
        Format format;
        bool redFirst;  // bytes R, G, B: red is the first byte in memory
    };
    for (const Case c : {Case{Format::bgrx, false}, Case{Format::bgra, false}, Case{Format::rgbx, true},
                         Case{Format::rgba, true}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const auto image = PipeWireStream::convert(bytes.data(), bytes.size(), 3, 2, 16, c.format);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 3);
        ASSERT_EQ(image->height, 2);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const std::uint32_t p = image->pixel(x, y);
                // Ignoring the stride would read row 1 from byte 12, which is padding, and give
                // 0xEE here instead of 1.
                const int first = 10 * x + y;
                EXPECT_EQ(alphaOf(p), 255);  // opaque, whatever the alpha byte said
                EXPECT_EQ(greenOf(p), 100);
                EXPECT_EQ(c.redFirst ? redOf(p) : blueOf(p), first);
                EXPECT_EQ(c.redFirst ? blueOf(p) : redOf(p), 200);
            }
        }
    }
}

TEST(PipeWireStreamTest, TheCropIsThePictureAndBadSizesGiveNone) {
    const auto bytes = buffer();
    const auto cropped =
        PipeWireStream::convert(bytes.data(), bytes.size(), 3, 2, 16, Format::bgrx, PixelRect{1, 1, 2, 1});
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->width, 2);
    EXPECT_EQ(cropped->height, 1);
    // The crop starts at column 1, row 1, so its first pixel is 10 · 1 + 1 = 11 and the next 10 ·
    // 2 + 1 = 21.
    EXPECT_EQ(blueOf(cropped->pixel(0, 0)), 11);
    EXPECT_EQ(blueOf(cropped->pixel(1, 0)), 21);

    // The last row needs only its pixels, not its padding.
    EXPECT_TRUE(PipeWireStream::convert(bytes.data(), 16 + 12, 3, 2, 16, Format::bgrx));
    // At 27 bytes the last pixel lacks its fourth byte.
    EXPECT_FALSE(PipeWireStream::convert(bytes.data(), 16 + 11, 3, 2, 16, Format::bgrx));
    EXPECT_FALSE(PipeWireStream::convert(bytes.data(), bytes.size(), 3, 2, 8, Format::bgrx));  // stride < row
    EXPECT_FALSE(PipeWireStream::convert(nullptr, 0, 3, 2, 16, Format::bgrx));
    EXPECT_FALSE(PipeWireStream::convert(bytes.data(), bytes.size(), 0, 2, 16, Format::bgrx));
    // In turn: right edge 4 past width 3, bottom edge 3 past height 2, a negative origin, an empty
    // width, and an x + width too large for a 32-bit int, which a plain int sum could wrap to a
    // negative number.
    for (const PixelRect crop : {PixelRect{2, 0, 2, 1}, PixelRect{0, 1, 1, 2}, PixelRect{-1, 0, 1, 1},
                                 PixelRect{0, 0, 0, 1}, PixelRect{1, 0, INT32_MAX, 1}}) {
        EXPECT_FALSE(PipeWireStream::convert(bytes.data(), bytes.size(), 3, 2, 16, Format::bgrx, crop))
            << crop.x << "," << crop.y << " " << crop.width << "x" << crop.height;
    }
}

}  // namespace
}  // namespace orvo::desktop
