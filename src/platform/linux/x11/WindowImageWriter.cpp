/*
 * Copies parts of an ARGB32 image to an X window without converting a pixel. The constructor
 * checks once that the window's depth, visual and byte order match the image's bytes and creates
 * the graphics context only then, so a context id of 0 means unusable and turns later puts into
 * no-ops. Each put clips its rectangles, fills the clear ones on the server, sends the others in
 * bands through one reused buffer, and flushes once at the end.
 */
#include "platform/linux/x11/WindowImageWriter.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace orvo::desktop {

namespace {

// Whether pixels of `depth` on this connection are 32-bit words of the host's byte order, and the
// visual keeps red, green and blue where ARGB32 does (alpha in the remaining top byte).
bool takesArgb32(xcb_connection_t* c, std::uint8_t depth, xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t hostOrder =
        std::endian::native == std::endian::little ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
    if (depth != 32 || setup->image_byte_order != hostOrder) return false;
    bool wordPixels = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        // Depth 32 says nothing about the storage size, so the server's format list must also give
        // 32 bits per pixel.
        if (f.data->depth == depth) wordPixels = f.data->bits_per_pixel == 32;
    }
    if (!wordPixels) return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != depth) continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id != visual) continue;
                return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                       v.data->green_mask == 0x00FF00 && v.data->blue_mask == 0x0000FF;
            }
        }
    }
    // A visual that is not listed under this depth counts as unsuitable.
    return false;
}

// Whether every pixel of the rectangle is fully transparent (all bytes zero, premultiplied).
bool isClear(const Image& image, int x, int y, std::size_t rowBytes, int rows) {
    // Stops at the first byte that is not zero, so a rectangle with visible pixels near its top
    // costs little to test.
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* start =
            image.pixels.data() + std::size_t(y + row) * std::size_t(image.stride) + std::size_t(x) * 4;
        if (std::any_of(start, start + rowBytes, [](std::uint8_t byte) { return byte != 0; })) return false;
    }
    return true;
}

}  // namespace

void putImageRect(xcb_connection_t* connection, std::uint32_t drawable, std::uint32_t gc, const Image& image,
                  const PixelRect& rect, std::vector<std::uint8_t>& rows) {
    // A plain request holds at most 2^18 bytes (the image after a 24-byte header), so taller
    // rectangles go in bands of rows.
    constexpr std::size_t maxImageBytes = 262140 - 24;
    const std::size_t rowBytes = std::size_t(rect.width) * 4;
    // At a width of 1920 a row takes 7680 bytes, and 262116 / 7680 gives bands of 34 rows. The
    // width must be above zero because of this division.
    const int bandRows = static_cast<int>(std::max<std::size_t>(1, maxImageBytes / rowBytes));
    for (int top = rect.y; top < rect.y + rect.height; top += bandRows) {
        const int count = std::min(bandRows, rect.y + rect.height - top);
        rows.resize(rowBytes * std::size_t(count));
        for (int y = 0; y < count; ++y) {
            // The request takes tightly packed rows, while the image's rows lie a stride apart and
            // start left of the rectangle, so each is copied on its own.
            std::memcpy(rows.data() + rowBytes * std::size_t(y),
                        image.pixels.data() + std::size_t(top + y) * std::size_t(image.stride) +
                            std::size_t(rect.x) * 4,
                        rowBytes);
        }
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc,
                      static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(count),
                      static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(top), 0, 32,
                      static_cast<std::uint32_t>(rows.size()), rows.data());
    }
}

WindowImageWriter::WindowImageWriter(xcb_connection_t* connection, std::uint32_t window)
    : connection_(connection), window_(window) {
    if (!connection_ || !window_ || xcb_connection_has_error(connection_)) return;
    // Both requests go out before either reply is awaited, so the waits overlap.
    auto geometryCookie = xcb_get_geometry(connection_, window_);
    auto attributesCookie = xcb_get_window_attributes(connection_, window_);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection_, geometryCookie, nullptr);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, attributesCookie, nullptr);
    if (geometry && attributes && takesArgb32(connection_, geometry->depth, attributes->visual)) {
        gc_ = xcb_generate_id(connection_);
        const std::uint32_t noExposures = 0;
        xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    }
    // Either pointer may be null after a failed request, which free accepts.
    std::free(geometry);
    std::free(attributes);
}

WindowImageWriter::~WindowImageWriter() {
    // The connection belongs to the caller and must outlive this object; the context is freed here
    // but the connection stays open.
    if (gc_ && !xcb_connection_has_error(connection_)) {
        xcb_free_gc(connection_, gc_);
        xcb_flush(connection_);
    }
}

void WindowImageWriter::put(const Image& image, std::span<const PixelRect> rects) {
    // Refuses an image whose buffer is smaller than its stated size. Dividing the buffer size by
    // the stride avoids a product that could overflow, and the lower bound of 1 avoids dividing by
    // zero.
    if (!gc_ || image.stride < image.width * 4 ||
        image.pixels.size() / std::size_t(std::max(image.stride, 1)) <
            std::size_t(std::max(image.height, 0))) {
        return;
    }
    for (const PixelRect& r : rects) {
        const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        // X drawing positions are signed 16-bit numbers, so the edges stop at 32767 and the casts
        // below keep their values.
        const int x1 = std::min({r.x + r.width, image.width, 32767});
        const int y1 = std::min({r.y + r.height, image.height, 32767});
        // Rectangles that are empty or lie wholly outside the image end up here with crossed
        // edges.
        if (x1 <= x0 || y1 <= y0) continue;
        const std::size_t rowBytes = std::size_t(x1 - x0) * 4;
        // Where the dot was is usually clear now: a fill (the GC's foreground is 0, transparent)
        // spares sending a rectangle of zeros.
        if (isClear(image, x0, y0, rowBytes, y1 - y0)) {
            const xcb_rectangle_t area{static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                                       static_cast<std::uint16_t>(x1 - x0),
                                       static_cast<std::uint16_t>(y1 - y0)};
            xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &area);
            continue;
        }
        putImageRect(connection_, window_, gc_, image, {x0, y0, x1 - x0, y1 - y0}, rows_);
    }
    xcb_flush(connection_);
}

}  // namespace orvo::desktop
