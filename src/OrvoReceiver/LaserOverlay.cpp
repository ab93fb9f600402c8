#include "OrvoReceiver/LaserOverlay.h"

#include <cairo.h>

#include <array>
#include <cassert>
#include <cmath>
#include <initializer_list>
#include <new>
#include <numbers>
#include <utility>

namespace orvo {

namespace {

// Cairo refuses image surfaces with a side above this many pixels.
constexpr double maxPixelSide = 32767;

// A square bitmap context drawing straight into an Image's pixels, scaled so drawing is in points.
class Canvas {
public:
    // Running out of memory or getting an empty image leaves cr_ null, so callers must test ok()
    // before they draw.
    Canvas(int pixelSide, double scale) {
        try {
            image_ = std::make_shared<Image>(Image::blank(pixelSide, pixelSide));
        } catch (const std::bad_alloc&) {
            image_.reset();
            return;
        }
        if (image_->empty()) return;
        // Cairo neither copies nor owns these pixels: the vector must not be resized or freed
        // while the surface exists.
        surface_ = cairo_image_surface_create_for_data(image_->pixels.data(), CAIRO_FORMAT_ARGB32,
                                                       image_->width, image_->height, image_->stride);
        cr_ = cairo_create(surface_);
        cairo_scale(cr_, scale, scale);
    }
    // A copy would release the same Cairo objects twice.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas() {
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }

    // A Cairo context keeps its first error and ignores later drawing, so one check at the end
    // catches a failure in any earlier step.
    bool ok() const {
        return cr_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
               cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
    }
    cairo_t* cr() const { return cr_; }

    // The finished picture, or none when drawing failed.
    std::shared_ptr<const Image> finish() {
        if (!ok()) return nullptr;
        // Cairo may hold back drawing until the flush, so it must come before anyone reads the
        // pixels directly.
        cairo_surface_flush(surface_);
        // Gives up the canvas's reference, so a second call returns null. The returned pointer
        // keeps the pixels alive while the destructor releases the surface.
        return std::move(image_);
    }

private:
    std::shared_ptr<Image> image_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// Fills the current clip with a radial gradient about (c, c) from radius 0 to `radius`, not
// extended beyond its ends.
void paintRadial(cairo_t* cr, double c, double radius,
                 std::initializer_list<std::pair<double, std::array<double, 4>>> stops) {
    cairo_pattern_t* gradient = cairo_pattern_create_radial(c, c, 0, c, c, radius);
    for (const auto& [offset, rgba] : stops) {
        cairo_pattern_add_color_stop_rgba(gradient, offset, rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    // The context took its own reference to the pattern, so this drops only the local one.
    cairo_pattern_destroy(gradient);
}

bool finitePositive(double v) {
    return std::isfinite(v) && v > 0;
}

}  // namespace

LaserDot::Components LaserDot::components(LaserColor color) {
    switch (color) {
        case LaserColor::red: return {1.0, 0.1, 0.05};
        case LaserColor::green: return {0.1, 0.95, 0.25};
        case LaserColor::blue: return {0.15, 0.5, 1.0};
        case LaserColor::magenta: return {1.0, 0.15, 0.85};
    }
    // A value outside the enumerators is drawn as red.
    return {1.0, 0.1, 0.05};
}

std::shared_ptr<const Image> LaserDot::image(LaserColor color, double radius, double scale) {
    if (!finitePositive(radius) || !finitePositive(scale)) return nullptr;
    double glow = glowFactor * radius;
    // A radius of 10 at scale 2 gives a glow of 29 points and a square of 116 pixels. Huge finite
    // inputs can reach infinity here, which the next test rejects before the cast to int.
    double pixelSide = std::ceil(2 * glow * scale);
    if (!(pixelSide <= maxPixelSide)) return nullptr;
    Canvas canvas(static_cast<int>(pixelSide), scale);
    if (!canvas.ok()) return nullptr;
    cairo_t* cr = canvas.cr();
    auto [r, g, b] = components(color);
    double c = glow;

    // The halo goes down first because the opaque core covers its middle. At the core's edge,
    // 1/2.9 of the way out, its alpha has dropped from 0.55 to about 0.36.
    paintRadial(cr, c, glow, {{0, {r, g, b, 0.55}}, {1, {r, g, b, 0}}});

    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_new_path(cr);
    cairo_arc(cr, c, c, radius, 0, 2 * std::numbers::pi);
    // The clip stays on the context, so anything drawn after this point is confined to the core.
    cairo_clip(cr);
    // Moves a component four fifths of the way to 1: 0.1 becomes 0.1 + 0.9 × 0.8 = 0.82.
    auto whiter = [](double v) { return v + (1 - v) * 0.8; };
    paintRadial(cr, c, radius,
                {{0, {whiter(r), whiter(g), whiter(b), 1}},
                 {0.45, {r, g, b, 1}},
                 {1, {r * 0.9, g * 0.9, b * 0.9, 1}}});
    return canvas.finish();
}

double SpotlightHole::side(double radius) {
    return std::ceil(2 * (radius + feather));
}

std::shared_ptr<const Image> SpotlightHole::image(double radius, double dim, double scale) {
    if (!finitePositive(radius) || !std::isfinite(dim) || !finitePositive(scale)) return nullptr;
    double outer = radius + feather;
    double squareSide = side(radius);
    // The side is a whole number of points, so truncation matters only for a fractional scale: 257
    // × 1.5 = 385.5 gives 385. A tiny scale can give 0, hence the lower bound below.
    double pixelSide = std::trunc(squareSide * scale);
    if (!(pixelSide >= 1 && pixelSide <= maxPixelSide)) return nullptr;
    Canvas canvas(static_cast<int>(pixelSide), scale);
    if (!canvas.ok()) return nullptr;
    cairo_t* cr = canvas.cr();

    cairo_set_source_rgba(cr, 0, 0, 0, dim);
    cairo_rectangle(cr, 0, 0, squareSide, squareSide);
    cairo_fill(cr);

    // Erase the dimming: fully within the radius, less and less across the feather.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    double c = squareSide / 2;
    // DEST_OUT uses only the source's alpha and keeps one minus that much of the dimming. For a
    // radius of 100, outer is 128 and the middle stop sits at 100 / 128 = 0.78; the corners beyond
    // 128 points keep the full dim.
    paintRadial(cr, c, outer, {{0, {0, 0, 0, 1}}, {radius / outer, {0, 0, 0, 1}}, {1, {0, 0, 0, 0}}});
    return canvas.finish();
}

std::shared_ptr<const Image> LensPlaceholder::image(double radius, double scale) {
    if (!finitePositive(radius) || !finitePositive(scale)) return nullptr;
    const double side = 2 * radius;
    const double pixelSide = std::ceil(side * scale);
    if (!(pixelSide <= maxPixelSide)) return nullptr;
    Canvas canvas(static_cast<int>(pixelSide), scale);
    if (!canvas.ok()) return nullptr;
    cairo_t* cr = canvas.cr();
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, veilAlpha);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
    cairo_set_line_width(cr, 3);
    // Each line climbs at 45 degrees from the bottom edge to the top, ending `side` further right.
    // Starting at -side covers the upper left half: with a side of 140 the offsets run from -140
    // to 126, 20 lines.
    for (double offset = -side; offset < side; offset += stripeSpacing) {
        cairo_move_to(cr, offset, side);
        cairo_line_to(cr, offset + side, 0);
    }
    cairo_stroke(cr);
    return canvas.finish();
}

// The list fixes the stacking order. The shades must stay its first four entries, because
// commitTransaction recognises them by index. It points into this object, which therefore cannot
// be copied.
LaserView::LaserView(OverlaySurface& surface, const Rect& frame)
    : surface_(surface), frame_(frame), sublayers_{&shades_[0], &shades_[1], &shades_[2], &shades_[3],
                                                   &holeLayer_, &lensLayer_, &lensRing_,  &dotLayer_} {
    lensLayer_.masksToBounds = true;

    lensRing_.borderColor = LayerColor{1, 1, 1, 0.95};
    lensRing_.borderWidth = 3;
    lensRing_.shadowColor = LayerColor{0, 0, 0, 1};
    lensRing_.shadowOpacity = 0.55;
    lensRing_.shadowRadius = 8;
    lensRing_.shadowOffset = {0, 0};

    for (Layer* layer : {&shades_[0], &shades_[1], &shades_[2], &shades_[3], &holeLayer_, &lensLayer_,
                         &lensRing_, &dotLayer_}) {
        layer->hidden = true;
    }
    // Commits to the surface, which must be able to take a commit before the view is built.
    setStyle(style_);
}

void LaserView::setStyle(const PointerStyle& style) {
    std::optional<Point> remembered = shownAt_;
    beginTransaction();
    style_ = style;

    double dotSide = 5.8 * style.dotRadius;  // twice the glow radius
    dotLayer_.bounds = {0, 0, dotSide, dotSide};
    dotLayer_.contents = LaserDot::image(style.color, style.dotRadius, imageScale);

    holeSide_ = std::ceil((style.spotlightRadius + SpotlightHole::feather) * 2);
    holeLayer_.bounds = {0, 0, holeSide_, holeSide_};
    holeLayer_.contents = SpotlightHole::image(style.spotlightRadius, style.spotlightDim, imageScale);

    for (Layer& shade : shades_) shade.backgroundColor = LayerColor{0, 0, 0, style.spotlightDim};

    double diameter = 2 * style.magnifyRadius;
    for (Layer* lens : {&lensLayer_, &lensRing_}) {
        lens->bounds = {0, 0, diameter, diameter};
        lens->cornerRadius = diameter / 2;
    }
    lensPlaceholder_ = LensPlaceholder::image(style.magnifyRadius, imageScale);
    // The picture's part was chosen for the old radius and zoom.
    lensMapped_ = false;
    if (!lensFrame_) lensLayer_.contents = lensPlaceholder_;

    hideAll();
    commitTransaction();
    if (remembered) show(*remembered);
}

void LaserView::show(Point at) {
    shownAt_ = at;
    beginTransaction();
    switch (style_.mode) {
        case PointerMode::laser:
            dotLayer_.position = at;
            dotLayer_.hidden = false;
            break;
        case PointerMode::spotlight: placeSpotlight(at); break;
        case PointerMode::magnify: placeLens(at); break;
        case PointerMode::mouse: break;
    }
    commitTransaction();
}

void LaserView::hide() {
    // Without this, a later setStyle or setLensContents could bring the pointer back.
    shownAt_.reset();
    beginTransaction();
    hideAll();
    commitTransaction();
}

void LaserView::setLensContents(std::shared_ptr<const Image> frame, const Rect& part) {
    const bool lensShown = shownAt_ && style_.mode == PointerMode::magnify;
    // A picture of another part of the screen than the lens shows now came too late for it: the
    // last good picture stays until one that covers the lens comes.
    if (frame && lensShown && lensMapped_ && !covers(part, lensSource(*shownAt_))) return;
    beginTransaction();
    lensFrame_ = std::move(frame);
    lensPart_ = part;
    lensMapped_ = false;
    lensLayer_.contents = lensFrame_ ? lensFrame_ : lensPlaceholder_;
    // The placeholder shows whole; a picture only its part under the pointer.
    if (lensShown) placeLens(*shownAt_);
    commitTransaction();
}

Rect LaserView::lensSource(Point at) const {
    const double half = style_.magnifyRadius / style_.magnifyZoom;
    return {at.x - half, at.y - half, 2 * half, 2 * half};
}

std::optional<Rect> LaserView::lensSource() const {
    if (!shownAt_ || style_.mode != PointerMode::magnify) return std::nullopt;
    return lensSource(*shownAt_);
}

bool LaserView::covers(const Rect& part, const Rect& source) const {
    const double w = frame_.width, h = frame_.height;
    if (!(w > 0) || !(h > 0)) return false;
    // What of the source lies on the screen, in unit coordinates; beyond the screen's edges a
    // picture that reaches them repeats their pixels, as a picture of the whole screen does.
    const double x0 = std::max(source.x / w, 0.0), y0 = std::max(source.y / h, 0.0);
    const double x1 = std::min((source.x + source.width) / w, 1.0);
    const double y1 = std::min((source.y + source.height) / h, 1.0);
    if (x1 <= x0 || y1 <= y0) return true;
    constexpr double slack = 1e-9;
    return x0 >= part.x - slack && y0 >= part.y - slack && x1 <= part.x + part.width + slack &&
           y1 <= part.y + part.height + slack;
}

// Commits nothing by itself. Clearing the flag makes the next commit report changed shades instead
// of skipping them.
void LaserView::setFrame(const Rect& frame) {
    frame_ = frame;
    // The shades were cut for the old size.
    spotlightTiled_ = false;
}

// Needs an open transaction and keeps shownAt_. Clearing the flag matters: otherwise the commit
// could skip the shades and never report that they vanished.
void LaserView::hideAll() {
    for (Layer& shade : shades_) shade.hidden = true;
    holeLayer_.hidden = true;
    lensLayer_.hidden = true;
    lensRing_.hidden = true;
    dotLayer_.hidden = true;
    spotlightTiled_ = false;
}

void LaserView::placeSpotlight(Point at) {
    double s = holeSide_;
    // Whole points, halves away from zero, so the hole square and the shades meet without seams.
    Rect hole{std::round(at.x - s / 2), std::round(at.y - s / 2), s, s};
    // The position is the layer's centre. With an odd side it falls on half a point while the
    // edges stay whole.
    holeLayer_.position = {hole.x + s / 2, hole.y + s / 2};
    holeLayer_.hidden = false;

    double w = frame_.width, h = frame_.height;
    double minX = hole.x, minY = hole.y, maxX = hole.x + s, maxY = hole.y + s;
    // In a 1000 × 600 view with a 256-point hole at (500, 300), the square spans x 372 to 628 and
    // y 172 to 428. The shades above and below are 1000 × 172, those at the sides 372 × 256.
    std::array<Rect, 4> rects{{
        {0, 0, w, minY},
        {0, maxY, w, h - maxY},
        {0, minY, minX, s},
        {maxX, minY, w - maxX, s},
    }};
    for (std::size_t i = 0; i < shades_.size(); ++i) {
        Rect r = rects[i];
        // A hole past an edge gives a negative size: with minY at -50 the shade above would be -50
        // high, and becomes 0.
        r.width = std::max(r.width, 0.0);
        r.height = std::max(r.height, 0.0);
        shades_[i].setFrame(r);
        // An empty shade stays hidden, so a hole at or over an edge leaves no stray sliver.
        shades_[i].hidden = r.width == 0 || r.height == 0;
    }
    spotlightTiled_ = true;
}

void LaserView::placeLens(Point at) {
    double w = frame_.width, h = frame_.height;
    if (!(w > 0) || !(h > 0)) return;
    const Rect source = lensSource(at);
    if (onLensPlaced) onLensPlaced(source);
    if (!lensFrame_) {
        lensLayer_.contentsRect = {0, 0, 1, 1};
    } else if (covers(lensPart_, source)) {
        // The view covers the screen and the picture holds `lensPart_` of it, so the square under
        // the pointer is that part's share of the picture; not clamped at the screen's edges (the
        // edge pixels repeat).
        const Rect& p = lensPart_;
        lensLayer_.contents = lensFrame_;
        lensLayer_.contentsRect = {(source.x / w - p.x) / p.width, (source.y / h - p.y) / p.height,
                                   source.width / w / p.width, source.height / h / p.height};
        lensMapped_ = true;
    } else if (!lensMapped_) {
        // The picture never held where the lens has been: none rather than a wrong part.
        lensLayer_.contents = lensPlaceholder_;
        lensLayer_.contentsRect = {0, 0, 1, 1};
    }
    // Otherwise the pointer outran the picture's part: the lens keeps the last picture that was
    // right, a frame or two old, until the feed's next frame covers it.
    lensLayer_.position = at;
    lensRing_.position = at;
    lensLayer_.hidden = false;
    lensRing_.hidden = false;
}

// Must run before any layer or spotlightTiled_ changes. A nested call would overwrite the snapshot
// and lose earlier changes from the repaint areas.
void LaserView::beginTransaction() {
    assert(!inTransaction_);
    inTransaction_ = true;
    for (std::size_t i = 0; i < layerCount; ++i) before_[i] = *sublayers_[i];
    tiledAtBegin_ = spotlightTiled_;
    dirty_.clear();
}

void LaserView::commitTransaction() {
    // While the spotlight stays in place over the same view, shades and hole square cover the
    // view before and after with the same dim; the shades' new frames then change nothing outside
    // the old and new hole squares, which the hole's own change already repaints.
    bool shadesOnlyFollowHole = tiledAtBegin_ && spotlightTiled_;
    for (std::size_t i = 0; i < layerCount; ++i) {
        const Layer& now = *sublayers_[i];
        if (shadesOnlyFollowHole && i < shades_.size()) continue;
        if (now == before_[i]) continue;
        // The old area is repainted to erase the layer, the new one to draw it.
        dirty_.add(paintedArea(before_[i]));
        dirty_.add(paintedArea(now));
    }
    dirty_.clipTo(bounds());
    inTransaction_ = false;
    surface_.commit(layerTree(), dirty_.rects());
}

// laserView is initialised before surface_, so it takes the parameter. Its first commit happens
// with an empty view, before setFrame gives it a size.
OverlayWindow::OverlayWindow(const ScreenRecord& screen, OverlaySurface& surface)
    : laserView(surface), surface_(surface) {
    setFrame(screen.frame);
}

// The window keeps screen coordinates but the view starts at zero: on a screen whose frame begins
// at x 1920, screen x 2000 is 80 in the view.
void OverlayWindow::setFrame(const Rect& frame) {
    frame_ = frame;
    laserView.setFrame({0, 0, frame.width, frame.height});
    surface_.setFrame(frame);
}

void OverlayWindow::orderFrontRegardless() {
    surface_.orderFront();
}

}  // namespace orvo
