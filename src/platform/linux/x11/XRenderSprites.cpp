/*
 * Draws images onto an X window through server-side RENDER requests. The constructor compares the
 * window's visual with the server's 32-bit ARGB format and makes a picture of the window only when
 * they match; without that picture, drawing is refused and the destructor has nothing to free. A
 * draw first turns its sprites' images into server pictures, reusing earlier uploads from a list
 * ordered by last use, and only then sends the clearing and compositing requests.
 */
#include "platform/linux/x11/XRenderSprites.h"

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/x11/WindowImageWriter.h"

namespace orvo::desktop {

namespace {

// Depth 32 alone is not enough, since other channel orders share it. The shifts and masks demand
// alpha in the top byte, then red, green and blue, so opaque red is 0xFFFF0000.
bool isArgb32(const xcb_render_pictforminfo_t& f) {
    const xcb_render_directformat_t& d = f.direct;
    return f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && d.alpha_shift == 24 &&
           d.alpha_mask == 0xFF && d.red_shift == 16 && d.red_mask == 0xFF && d.green_shift == 8 &&
           d.green_mask == 0xFF && d.blue_shift == 0 && d.blue_mask == 0xFF;
}

// Returns 0 for a visual the reply does not list.
xcb_render_pictformat_t formatOfVisual(const xcb_render_query_pict_formats_reply_t* formats,
                                       xcb_visualid_t visual) {
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats); s.rem;
         xcb_render_pictscreen_next(&s)) {
        for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
            for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem;
                 xcb_render_pictvisual_next(&v)) {
                if (v.data->visual == visual) return v.data->format;
            }
        }
    }
    return 0;
}

// The casts narrow without checking, so a rectangle has to pass fitsX first.
xcb_rectangle_t rectangle(const PixelRect& r) {
    return {static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
            static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)};
}

// Whether the rectangle can be said in X's 16-bit coordinates.
bool fitsX(const PixelRect& r) {
    // Empty rectangles fail too, which draw relies on to skip sprites outside a box. With x =
    // 32000 and width = 800 the right edge is 32800, so that one is refused.
    return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= 32767 &&
           r.y + r.height <= 32767;
}

}  // namespace

XRenderSprites::XRenderSprites(xcb_connection_t* connection, std::uint32_t window)
    : connection_(connection), window_(window) {
    if (!connection_ || !window_ || xcb_connection_has_error(connection_)) return;
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(connection_, &xcb_render_id);
    if (!render || !render->present) return;
    auto versionCookie = xcb_render_query_version(connection_, 0, 11);
    auto formatsCookie = xcb_render_query_pict_formats(connection_);
    auto attributesCookie = xcb_get_window_attributes(connection_, window_);
    auto* version = xcb_render_query_version_reply(connection_, versionCookie, nullptr);
    auto* formats = xcb_render_query_pict_formats_reply(connection_, formatsCookie, nullptr);
    auto* attributes = xcb_get_window_attributes_reply(connection_, attributesCookie, nullptr);
    if (version && formats && attributes) {
        for (auto f = xcb_render_query_pict_formats_formats_iterator(formats); f.rem;
             xcb_render_pictforminfo_next(&f)) {
            if (isArgb32(*f.data)) format_ = f.data->id;
        }
        // The test against 0 matters: formatOfVisual also gives 0 for an unknown visual, and two
        // zeros would pass as a match.
        if (format_ != 0 && formatOfVisual(formats, attributes->visual) == format_) {
            windowPicture_ = xcb_generate_id(connection_);
            xcb_render_create_picture(connection_, windowPicture_, window_, format_, 0, nullptr);
        }
    }
    // The caller owns xcb replies; a failed one is null, which free accepts.
    std::free(version);
    std::free(formats);
    std::free(attributes);
}

XRenderSprites::~XRenderSprites() {
    // Uploads and the GC exist only if the window picture does, because draw returns before making
    // them otherwise.
    if (!windowPicture_ || xcb_connection_has_error(connection_)) return;
    for (const Upload& upload : uploads_) release(upload);
    xcb_render_free_picture(connection_, windowPicture_);
    if (gc_) xcb_free_gc(connection_, gc_);
    xcb_flush(connection_);
}

// Frees only the server's side; the caller removes the entry from uploads_.
void XRenderSprites::release(const Upload& upload) {
    xcb_render_free_picture(connection_, upload.picture);
    xcb_free_pixmap(connection_, upload.pixmap);
}

// Images are matched by pointer, not content. Each entry shares ownership of its image, so that
// address cannot be reused by another image while the entry exists. Returns 0 for a size out of
// range.
std::uint32_t XRenderSprites::pictureOf(const std::shared_ptr<const Image>& image) {
    auto found =
        std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.image == image; });
    if (found != uploads_.end()) {
        // Moves the hit to the front and keeps the order of the rest: A, B, C with C found becomes
        // C, A, B.
        std::rotate(uploads_.begin(), found, found + 1);
        return uploads_.front().picture;
    }
    const Image& pixels = *image;
    if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > 32767 || pixels.height > 32767) return 0;
    if (!gc_) {
        gc_ = xcb_generate_id(connection_);
        const std::uint32_t noExposures = 0;
        xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    }
    Upload upload{image, xcb_generate_id(connection_), xcb_generate_id(connection_)};
    xcb_create_pixmap(connection_, 32, upload.pixmap, window_, static_cast<std::uint16_t>(pixels.width),
                      static_cast<std::uint16_t>(pixels.height));
    putImageRect(connection_, upload.pixmap, gc_, pixels, {0, 0, pixels.width, pixels.height}, rows_);
    xcb_render_create_picture(connection_, upload.picture, upload.pixmap, format_, 0, nullptr);
    // A use count of 1 means this list is the image's last owner, so nobody can ask for it by
    // pointer again.
    std::erase_if(uploads_, [&](const Upload& u) {
        if (u.image.use_count() > 1) return false;
        release(u);
        return true;
    });
    // Making room before the insertion keeps the list within keptImages.
    if (uploads_.size() >= keptImages) {
        release(uploads_.back());
        uploads_.pop_back();
    }
    uploads_.insert(uploads_.begin(), upload);
    return upload.picture;
}

bool XRenderSprites::draw(std::span<const PixelRect> boxes,
                          std::span<const OverlayCompositor::Sprite> sprites) {
    if (!windowPicture_) return false;
    std::vector<std::uint32_t> pictures;
    pictures.reserve(sprites.size());
    // Pictures are gathered before the first drawing request, so a refused image leaves the window
    // as it was.
    for (const OverlayCompositor::Sprite& sprite : sprites) {
        pictures.push_back(sprite.image ? pictureOf(sprite.image) : 0);
        if (!pictures.back()) return false;
    }
    std::vector<xcb_rectangle_t> clear;
    clear.reserve(boxes.size());
    for (const PixelRect& box : boxes) {
        if (fitsX(box)) clear.push_back(rectangle(box));
    }
    // SRC replaces the old pixels, alpha included; OVER with a transparent colour would change
    // nothing.
    const xcb_render_color_t transparent{0, 0, 0, 0};
    xcb_render_fill_rectangles(connection_, XCB_RENDER_PICT_OP_SRC, windowPicture_, transparent,
                               static_cast<std::uint32_t>(clear.size()), clear.data());
    for (std::size_t i = 0; i < sprites.size(); ++i) {
        const OverlayCompositor::Sprite& sprite = sprites[i];
        const std::uint32_t picture = pictures[i];
        for (const PixelRect& box : boxes) {
            // The overlap of box and sprite area: a box at x 10, width 20, and an area at x 25,
            // width 30, give x0 = 25, x1 = 30 and width 5. Without overlap a size is zero or
            // negative, and fitsX rejects it.
            const int x0 = std::max(box.x, sprite.area.x), y0 = std::max(box.y, sprite.area.y);
            const int x1 = std::min(box.x + box.width, sprite.area.x + sprite.area.width);
            const int y1 = std::min(box.y + box.height, sprite.area.y + sprite.area.height);
            const PixelRect part{x0, y0, x1 - x0, y1 - y0};
            if (!fitsX(part)) continue;
            // The source offset is counted from the sprite's own origin, not its area: with
            // sprite.x = 20 and x0 = 25, reading starts at image column 5.
            xcb_render_composite(
                connection_, XCB_RENDER_PICT_OP_OVER, picture, XCB_RENDER_PICTURE_NONE, windowPicture_,
                static_cast<std::int16_t>(x0 - sprite.x), static_cast<std::int16_t>(y0 - sprite.y), 0, 0,
                static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                static_cast<std::uint16_t>(part.width), static_cast<std::uint16_t>(part.height));
        }
    }
    // xcb buffers requests, so they may wait unsent without this. No reply is awaited: true means
    // the requests were issued, not that the server has carried them out.
    xcb_flush(connection_);
    return true;
}

}  // namespace orvo::desktop
