#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Geometry.h"
#include "platform/render/OverlayCompositor.h"

struct xcb_connection_t;

namespace orvo::desktop {

// Draws sprites (image-only layers) onto a 32-bit ARGB X window on the server, with the RENDER
// extension, on the connection given (Qt's own, so the requests stay in order with Qt's). The
// requests are the ones OverlayCompositor makes of pixman for its buffer (clear, then composite
// OVER from the sprite's image), and the X server draws with pixman too, so the window gets the
// buffer's pixels without them being drawn here first or sent. Each image is uploaded once into a
// pixmap, while it stays in use.
class XRenderSprites {
public:
    // Asks the server about RENDER and the window once (one round trip for three questions).
    XRenderSprites(xcb_connection_t* connection, std::uint32_t window);
    ~XRenderSprites();
    XRenderSprites(const XRenderSprites&) = delete;
    XRenderSprites& operator=(const XRenderSprites&) = delete;

    // False when the server lacks RENDER or the window is not 32-bit ARGB as the images are.
    bool usable() const { return windowPicture_ != 0; }
    // Clears `boxes` (disjoint window pixels) to transparent, then composites each sprite over its
    // area within them, in order, and flushes. False, with nothing drawn, when an image cannot be
    // uploaded (too large for X).
    bool draw(std::span<const PixelRect> boxes, std::span<const OverlayCompositor::Sprite> sprites);

    // Images kept uploaded, as many as the compositor keeps; the least recently drawn goes first,
    // and those the compositor no longer keeps go at once.
    static constexpr std::size_t keptImages = OverlayCompositor::keptSpriteImages;

private:
    struct Upload {
        std::shared_ptr<const Image> image;
        std::uint32_t pixmap = 0;
        std::uint32_t picture = 0;
    };
    std::uint32_t pictureOf(const std::shared_ptr<const Image>& image);
    void release(const Upload& upload);

    xcb_connection_t* connection_;
    std::uint32_t window_;
    std::uint32_t format_ = 0;  // ARGB32
    std::uint32_t windowPicture_ = 0;
    std::uint32_t gc_ = 0;         // for uploads, made on the first
    std::vector<Upload> uploads_;  // most recently drawn first
    std::vector<std::uint8_t> rows_;
};

}  // namespace orvo::desktop
