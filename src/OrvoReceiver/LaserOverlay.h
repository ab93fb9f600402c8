#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "OrvoReceiver/LaserColor.h"
#include "OrvoReceiver/PointerStyle.h"
#include "platform/Geometry.h"
#include "platform/Image.h"
#include "platform/OverlayLayers.h"
#include "platform/OverlaySurface.h"
#include "platform/Screens.h"

namespace orvo {

// The glowing laser dot: a solid core of `radius` points in a halo that fades out at 2.9 × radius.
namespace LaserDot {
inline constexpr double glowFactor = 2.9;

struct Components {
    double red, green, blue;
    bool operator==(const Components&) const = default;
};
// The dot's colour for each laser colour.
Components components(LaserColor color);

// An image of side ceil(2 × 2.9 × radius × scale) pixels, or none when radius or scale is not a
// finite positive number or the image would be too large to make.
std::shared_ptr<const Image> image(LaserColor color, double radius, double scale);
}  // namespace LaserDot

// The spotlight's hole: a square dimmed with black at `dim`, clear within `radius` and fading back
// to the full dim over a 28-point feather.
namespace SpotlightHole {
inline constexpr double feather = 28;

// Side of the square in points: ceil(2 × (radius + 28)).
double side(double radius);
// An image of side(radius) × scale pixels (truncated), or none when radius or scale is not a
// finite positive number, dim is not finite, or the image would be too large to make.
std::shared_ptr<const Image> image(double radius, double dim, double scale);
}  // namespace SpotlightHole

// What the magnifier shows while it has no picture of the screen: a faint veil with light diagonal
// hatching, so the lens reads as "no picture" and what it covers stays visible through it.
namespace LensPlaceholder {
inline constexpr double stripeSpacing = 14;  // points between hatching lines
inline constexpr double veilAlpha = 0.3;

// A square image of side ceil(2 × radius × scale) pixels, or none when radius or scale is not a
// finite positive number or the image would be too large to make.
std::shared_ptr<const Image> image(double radius, double scale);
}  // namespace LensPlaceholder

// Draws the pointer on the overlay: the laser dot, the spotlight (four shades and the hole square)
// or the magnifier (lens picture and its ring). All images are made when the style changes; moving
// the pointer only moves layers, changes a few frames, hidden flags and the lens's contentsRect,
// and allocates nothing. Every group of changes is committed to the surface as one transaction
// with the rectangles it repainted.
class LaserView {
public:
    // Images are always rendered at this scale, whatever the screen's.
    static constexpr double imageScale = 2;

    // Builds the layers, all hidden, and renders the starting style (PointerStyle's defaults, the
    // settings' own).
    explicit LaserView(OverlaySurface& surface, const Rect& frame = {});
    LaserView(const LaserView&) = delete;
    LaserView& operator=(const LaserView&) = delete;

    // Makes `style` the one in force, re-renders images and sizes, hides everything, and shows the
    // pointer again where it was.
    void setStyle(const PointerStyle& style);
    // Shows the pointer of the current mode centred at a point in view coordinates (origin top
    // left) and remembers it; in mouse mode it only remembers it.
    void show(Point at);
    // Forgets where the pointer was and hides every layer.
    void hide();
    // Gives the magnifier a new picture (one transaction) that shows `part` of the screen, in unit
    // coordinates of the screen (the view covers the screen); none shows the placeholder until the
    // next picture. The lens never shows a part of the screen other than the one under it: while
    // it is shown, a picture that does not hold what it shows now is dropped and the last one that
    // did stays; when the pointer outruns the picture's part, the lens keeps its last right
    // picture (or, with none, the placeholder) until a picture that covers it comes. Where the
    // lens reaches beyond the screen, a part at the screen's edge repeats the edge's pixels, as a
    // picture of the whole screen does.
    void setLensContents(std::shared_ptr<const Image> frame, const Rect& part = {0, 0, 1, 1});
    // Whether the lens has a picture of the screen rather than its placeholder.
    bool hasLensPicture() const { return lensFrame_ != nullptr; }
    // The part of the screen the lens's picture holds, in unit coordinates of the screen.
    const Rect& lensPart() const { return lensPart_; }
    // The part of the view the lens shows while it is shown: the square of side
    // 2 × magnifyRadius / magnifyZoom centred under the pointer.
    std::optional<Rect> lensSource() const;
    // Called at every placement of the lens with that square, so the picture can follow it.
    std::function<void(const Rect& lensSource)> onLensPlaced;

    // The view's frame in the window; the window sets it when it moves to another screen. The
    // layers stay as they are: the spotlight takes the new size at its next placement.
    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    bool isFlipped() const { return true; }
    bool isOpaque() const { return false; }

    const Layer& dotLayer() const { return dotLayer_; }
    const Layer& holeLayer() const { return holeLayer_; }
    // Above, below, left and right of the hole square.
    const std::array<Layer, 4>& shades() const { return shades_; }
    const Layer& lensLayer() const { return lensLayer_; }
    const Layer& lensRing() const { return lensRing_; }
    const PointerStyle& style() const { return style_; }
    double holeSide() const { return holeSide_; }
    std::optional<Point> shownAt() const { return shownAt_; }

    // The layers from bottom to top: the shades, hole, lens, ring, dot.
    LayerTree layerTree() const { return {bounds(), sublayers_}; }

private:
    static constexpr std::size_t layerCount = 8;

    void hideAll();
    void placeSpotlight(Point at);
    void placeLens(Point at);
    Rect lensSource(Point at) const;
    // Whether a picture holding `part` of the screen has all of `source` (view points) that lies
    // on the screen.
    bool covers(const Rect& part, const Rect& source) const;
    void beginTransaction();
    void commitTransaction();

    OverlaySurface& surface_;
    Rect frame_;
    Layer dotLayer_;
    Layer holeLayer_;
    std::array<Layer, 4> shades_;
    Layer lensLayer_;
    Layer lensRing_;
    PointerStyle style_;
    double holeSide_ = 0;
    std::optional<Point> shownAt_;
    std::shared_ptr<const Image> lensFrame_;
    Rect lensPart_{0, 0, 1, 1};
    // The lens shows lensFrame_ at a place it covered (since the picture or the style changed).
    bool lensMapped_ = false;
    std::shared_ptr<const Image> lensPlaceholder_;

    std::array<const Layer*, layerCount> sublayers_;
    // The layers as they were when the open transaction began.
    std::array<Layer, layerCount> before_;
    // True while the shades and the hole square together cover the view exactly, so moving the
    // spotlight changes pixels only inside the old and new hole squares.
    bool spotlightTiled_ = false;
    bool tiledAtBegin_ = false;
    bool inTransaction_ = false;
    DirtyRegion dirty_;
};

// The transparent, click-through window over one screen that carries the laser view.
class OverlayWindow {
public:
    // Covers the screen's frame; the caller then orders it front.
    OverlayWindow(const ScreenRecord& screen, OverlaySurface& surface);
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    const Rect& frame() const { return frame_; }
    // Moves the window (and resizes the view) to another screen rectangle and repaints it all.
    void setFrame(const Rect& frame);
    // Shows the window above everything without activating the application.
    void orderFrontRegardless();
    bool canBecomeKeyWindow() const { return false; }
    bool canBecomeMainWindow() const { return false; }

    LaserView laserView;

private:
    OverlaySurface& surface_;
    Rect frame_;
};

}  // namespace orvo
