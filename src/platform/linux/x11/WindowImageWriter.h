#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/Image.h"
#include "platform/linux/x11/X11Shape.h"

struct xcb_connection_t;

namespace orvo::desktop {

// Puts rectangles of an ARGB32 premultiplied image straight onto an X window of the same pixels,
// on the connection given (Qt's own, so the requests stay in order with Qt's), with no backing
// store in between.
// Sends the image's pixels inside `rect` (which must lie within the image) to the same place on a
// 32-bit drawable, in bands of rows that fit plain requests; `rows` is scratch space, kept by the
// caller so that repeated puts allocate nothing. Does not flush.
void putImageRect(xcb_connection_t* connection, std::uint32_t drawable, std::uint32_t gc, const Image& image,
                  const PixelRect& rect, std::vector<std::uint8_t>& rows);

class WindowImageWriter {
public:
    // Asks the server about the window once (two round trips).
    WindowImageWriter(xcb_connection_t* connection, std::uint32_t window);
    ~WindowImageWriter();
    WindowImageWriter(const WindowImageWriter&) = delete;
    WindowImageWriter& operator=(const WindowImageWriter&) = delete;

    // False when the window cannot take the image's bytes as they are: it is not 32 bits deep, its
    // visual orders the colours otherwise, or the server's byte order is not this machine's.
    bool usable() const { return gc_ != 0; }
    // Sends the image's pixels inside each rectangle (clipped to the image) to the same place on
    // the window, a fill where they are all transparent, and flushes.
    void put(const Image& image, std::span<const PixelRect> rects);

private:
    xcb_connection_t* connection_;
    std::uint32_t window_;
    std::uint32_t gc_ = 0;
    std::vector<std::uint8_t> rows_;  // kept, so a move allocates nothing
};

}  // namespace orvo::desktop
