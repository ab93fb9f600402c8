#pragma once

#include <span>

#include "platform/Image.h"
#include "platform/OverlaySurface.h"
#include "platform/render/OverlayCompositor.h"

namespace orvo::bench {

// An overlay surface that paints what the overlay commits into a buffer of the view's size, as the
// desktop window does, and counts the points it painted.
class CompositingSurface : public OverlaySurface {
public:
    CompositingSurface(int width, int height) : buffer(Image::blank(width, height)), compositor(buffer, 1) {}
    void setFrame(const Rect&) override {}
    void orderFront() override {}
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override {
        compositor.render(tree, dirty);
        for (const Rect& r : dirty) paintedPoints += r.width * r.height;
    }
    Image buffer;
    OverlayCompositor compositor;
    double paintedPoints = 0;
};

}  // namespace orvo::bench
