#pragma once

#include <span>

#include "platform/Geometry.h"
#include "platform/OverlayLayers.h"

namespace orvo {

// The overlay window: borderless, transparent, without shadow, click-through (mouse events reach
// the windows below), never key or main, floating above every other window (full-screen ones
// included) on every space or desktop, and left out of window cycling. Its content is a layer tree
// in view points, origin at the window's top left.
class OverlaySurface {
public:
    virtual ~OverlaySurface() = default;

    // Places the window over `frame` (global points) and repaints all of it.
    virtual void setFrame(const Rect& frame) = 0;
    // Shows the window above all others without activating the application.
    virtual void orderFront() = 0;
    // Makes one transaction's changes visible: only `dirty` (view points, inside the view's
    // bounds) differs from what was committed before. The tree is valid during the call only.
    // A surface may repaint later in the same pass of the run loop, so several commits made in a
    // row show together, without an intermediate picture.
    virtual void commit(const LayerTree& tree, std::span<const Rect> dirty) = 0;
};

}  // namespace orvo
