#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
//
// A layer that is only an image (no background, border, shadow or rounded clip) is a sprite: its
// image is resampled once per look into target pixels, at its frame's offset within a pixel kept
// to a quarter pixel, and that copy is composited OVER the whole pixels around the frame. Moving a
// sprite therefore only copies pixels, which an X server can do itself from an uploaded copy (see
// `sprite`), giving exactly these pixels. Pixels only partly inside the frame take the full sample
// rather than one weighted by coverage, so a layer is a sprite only where that makes no visible
// difference: its frame lies on whole pixels, or its image fades out at its edges.
class OverlayCompositor {
public:
    // How a sprite is drawn: `image` (target pixels) composited OVER the target with its top-left
    // pixel at (x, y); `area` is the part of it inside the target.
    struct Sprite {
        std::shared_ptr<const Image> image;
        int x = 0, y = 0;
        PixelRect area;
    };
    // Offsets within a pixel a sprite is drawn at, per axis.
    static constexpr int spritePhases = 4;
    // Resampled sprite images kept, at most this many and this many bytes; the least recently
    // drawn goes first, and those of images no layer shows any more go at once.
    static constexpr std::size_t keptSpriteImages = 32;
    static constexpr std::size_t keptSpriteBytes = 16 << 20;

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

    // The whole pixels a render of `dirty` repaints, as disjoint boxes in rows from the top.
    std::vector<PixelRect> pixelBoxes(std::span<const Rect> dirty) const;
    // The layer as a sprite when it is drawn as one; none when it is drawn otherwise or not at all.
    std::optional<Sprite> sprite(const Layer& layer);

    double scale() const { return scale_; }
    const Image& target() const { return target_; }

private:
    struct Cairo;
    void drawLayer(const Layer& layer);
    void drawShadow(const Layer& layer, double radius);
    void drawSprite(const Sprite& sprite);
    bool fadesOut(const std::shared_ptr<const Image>& image);
    // A layer's image resampled as a sprite, for one size and offset within a pixel.
    struct Resampled {
        std::shared_ptr<const Image> source;
        Rect part;
        double width = 0, height = 0, phaseX = 0, phaseY = 0;  // the frame, in target pixels
        std::shared_ptr<const Image> image;
    };
    std::shared_ptr<const Image> resampled(const Layer& layer, double phaseX, double phaseY);

    Image& target_;
    double scale_;
    std::unique_ptr<Cairo> cairo_;
    std::vector<PixelRect> boxes_;  // of the render under way
    // The last image asked whether it fades out, and the answer.
    std::shared_ptr<const Image> fadeChecked_;
    bool fades_ = false;
    std::vector<Resampled> resampled_;  // most recently drawn first
};

// The target's whole pixels under a view rectangle at `scale` pixels per point, widened to whole
// pixels as the compositor does and clipped to the target; none when that leaves nothing.
std::optional<PixelRect> pixelsUnder(const Rect& r, double scale, const Image& target);

// Writes the image as a PNG file; false when it cannot.
bool writePng(const Image& image, const std::string& path);

}  // namespace orvo
