#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/Geometry.h"
#include "platform/Image.h"
#include "platform/OverlayLayers.h"

namespace orvo {

// Paints a layer tree into an ARGB32 image holding the view at `scale` pixels per point. This is
// the overlay's only drawing code: tests read its pixels and the desktop window shows its buffer.
//
// Per layer, bottom to top: shadow, background, contents, border. Contents are stretched over the
// bounds after `contentsRect` picked part of them (edge pixels repeat outside the image), sampled
// bilinearly; corners round background and border and, with masksToBounds, clip the contents.
// Shadows are approximated for circular layers only (the magnifier's ring is the one layer with a
// shadow): the layer's alpha across its rim (fill, then border) is blurred with a Gaussian of
// standard deviation `shadowRadius` along the radius, the curvature being ignored, and drawn as a
// radial gradient out to three deviations beyond the rim, rendered once per look and placed on
// whole pixels; other shapes draw no shadow.
class OverlayCompositor {
public:
    // `target` must outlive the compositor and keep its size and pixel buffer.
    OverlayCompositor(Image& target, double scale);
    ~OverlayCompositor();
    OverlayCompositor(const OverlayCompositor&) = delete;
    OverlayCompositor& operator=(const OverlayCompositor&) = delete;

    // Repaints the target's pixels under `dirty` (view points, widened to whole pixels): cleared to
    // transparent, then every layer drawn clipped to those rectangles. Pixels elsewhere are left
    // as they were.
    void render(const LayerTree& tree, std::span<const Rect> dirty);
    // Repaints the whole target.
    void render(const LayerTree& tree);

    double scale() const { return scale_; }
    const Image& target() const { return target_; }

private:
    struct Cairo;
    void drawLayer(const Layer& layer);
    void drawShadow(const Layer& layer, double radius);

    Image& target_;
    double scale_;
    std::unique_ptr<Cairo> cairo_;
};

// Writes the image as a PNG file; false when it cannot.
bool writePng(const Image& image, const std::string& path);

}  // namespace orvo
