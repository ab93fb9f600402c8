#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace orvo {

// A bitmap of native-endian 32-bit words 0xAARRGGBB with premultiplied alpha, rows `stride` bytes
// apart. This is the memory layout of Cairo's ARGB32 and Qt's ARGB32_Premultiplied images, so either
// can wrap the pixels without converting them.
struct Image {
    int width = 0;
    int height = 0;
    int stride = 0;                    // bytes per row: a multiple of 4, at least 4 × width
    std::vector<std::uint8_t> pixels;  // stride × height bytes

    // A fully transparent image with rows packed at 4 × width bytes; negative sizes give an empty one.
    static Image blank(int width, int height) {
        if (width <= 0 || height <= 0 || width > INT32_MAX / 4) return {};
        Image image{width, height, width * 4, {}};
        image.pixels.assign(static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(height), 0);
        return image;
    }

    bool empty() const { return width <= 0 || height <= 0; }

    // The pixel at column x, row y; the caller keeps x and y inside the image.
    std::uint32_t pixel(int x, int y) const {
        std::uint32_t word = 0;
        std::memcpy(&word,
                    pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                        static_cast<std::size_t>(x) * 4,
                    sizeof word);
        return word;
    }

    bool operator==(const Image&) const = default;
};

// Channels of a premultiplied pixel word.
constexpr std::uint8_t alphaOf(std::uint32_t pixel) {
    return static_cast<std::uint8_t>(pixel >> 24);
}
constexpr std::uint8_t redOf(std::uint32_t pixel) {
    return static_cast<std::uint8_t>(pixel >> 16);
}
constexpr std::uint8_t greenOf(std::uint32_t pixel) {
    return static_cast<std::uint8_t>(pixel >> 8);
}
constexpr std::uint8_t blueOf(std::uint32_t pixel) {
    return static_cast<std::uint8_t>(pixel);
}

}  // namespace orvo
