/*
 * Draws layers into the target with Cairo and pixman, both working on the same pixels. A render
 * turns the dirty rectangles into whole-pixel boxes, clears them and passes the layers near them
 * to drawLayer. That asks sprite first: a layer that qualifies is copied from a cached resampled
 * image, and any other is painted through Cairo. The boxes must be set before a layer is drawn,
 * because sprites are clipped by them and not by Cairo's clip. Resampled images, the shadow bitmap
 * and the last fade answer outlive a render, so later ones with the same looks reuse them.
 */
#include "platform/render/OverlayCompositor.h"

#include <cairo.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace orvo {

namespace {

constexpr double pi = std::numbers::pi;

bool isFinite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Whether Cairo can read the image as ARGB32 without going past its pixels.
bool isUsable(const Image& image) {
    // The stride must be a multiple of 4 because pixman reads the rows as 32-bit words. Dividing
    // it, rather than multiplying the width by 4, cannot overflow.
    if (image.width <= 0 || image.height <= 0 || image.stride % 4 != 0 || image.stride / 4 < image.width) {
        return false;
    }
    // Counts the whole rows the buffer holds, again by division to avoid overflow: 100 bytes at a
    // stride of 12 hold 8 rows, so a height of 9 is refused.
    return image.pixels.size() / static_cast<std::size_t>(image.stride) >=
           static_cast<std::size_t>(image.height);
}

// Cairo never writes to a source surface; the const_cast only satisfies its signature.
cairo_surface_t* wrap(const Image& image) {
    // The surface borrows the pixels and does not copy them, so the image must outlive it.
    return cairo_image_surface_create_for_data(const_cast<unsigned char*>(image.pixels.data()),
                                               CAIRO_FORMAT_ARGB32, image.width, image.height, image.stride);
}

// Adds to the current path without clearing it, so a caller can put two outlines in one path and
// fill the ring between them. Callers start with cairo_new_path when they want this shape alone.
void roundedRect(cairo_t* cr, const Rect& r, double radius) {
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    // Without a new sub-path, Cairo would join the first arc to the current point with a line. The
    // arcs run clockwise on screen from the top right corner, and Cairo adds the straight sides
    // between them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -pi / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// The most alpha (3 %) an image may have in its two outermost rings of pixels and still count as
// fading out at its edges: the most by which a partly covered edge pixel of a sprite differs from
// one weighted by coverage.
constexpr std::uint8_t fadedAlpha = 8;

// Tests all four edges, since a whole origin does not make a whole far edge. At scale 2 an x of
// 10.5 lands on pixel 21 and passes; at scale 1 it fails. The tolerance absorbs rounding in the
// products.
bool onWholePixels(const Rect& frame, double scale) {
    for (double v : {frame.x * scale, frame.y * scale, (frame.x + frame.width) * scale,
                     (frame.y + frame.height) * scale}) {
        if (std::abs(v - std::round(v)) > 1e-6) return false;
    }
    return true;
}

std::optional<PixelRect> overlap(const PixelRect& a, const PixelRect& b) {
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    // Boxes that only touch share no pixel: 0 to 4 and 4 to 8 give x0 = x1 = 4, hence none.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// Anything not finite becomes 0, positive infinity included, so a broken alpha makes things
// invisible rather than opaque.
double clamp01(double v) {
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0;
}

// Standard normal distribution function.
double phi(double x) {
    return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

// What a circular layer's shadow looks like, apart from where it is.
struct ShadowKey {
    // Lengths are in view points, and scale turns them into pixels. Fill and band are the alphas
    // inside the border and across it. The fields are compared exactly, so they must stay free of
    // NaN: a key holding one would never equal itself, and the bitmap would be rendered again at
    // each draw.
    double radius = 0, border = 0, fill = 0, band = 0, sigma = 0, strength = 0;
    double red = 0, green = 0, blue = 0, scale = 0;
    bool operator==(const ShadowKey&) const = default;
};

// None when the layer casts no visible shadow.
std::optional<ShadowKey> shadowKey(const Layer& layer, double radius, double scale) {
    double sigma = std::abs(layer.shadowRadius);
    if (!std::isfinite(sigma) || !std::isfinite(layer.shadowOffset.x) ||
        !std::isfinite(layer.shadowOffset.y)) {
        return std::nullopt;
    }
    ShadowKey key;
    key.radius = radius;
    key.sigma = std::max(sigma, 0.25);  // a hard edge, still drawable with a few stops
    // A layer with contents counts as opaque here; the alpha of the image itself is not looked at.
    key.fill = layer.contents ? 1 : (layer.backgroundColor ? clamp01(layer.backgroundColor->alpha) : 0);
    key.border = std::isfinite(layer.borderWidth) ? std::clamp(layer.borderWidth, 0.0, radius) : 0;
    double borderAlpha = key.border > 0 ? clamp01(layer.borderColor.alpha) : 0;
    // With a fill of 0.5 and a border alpha of 0.5, the band is 0.5 + 0.5 * 0.5 = 0.75.
    key.band = borderAlpha + key.fill * (1 - borderAlpha);  // border drawn over the fill
    key.strength = clamp01(layer.shadowOpacity) * clamp01(layer.shadowColor.alpha);
    if (key.strength <= 0 || (key.fill <= 0 && key.band <= 0)) return std::nullopt;
    key.red = clamp01(layer.shadowColor.red);
    key.green = clamp01(layer.shadowColor.green);
    key.blue = clamp01(layer.shadowColor.blue);
    key.scale = scale;
    return key;
}

// Draws the shadow centred on the origin of `cr` (see the class comment for the approximation).
void drawCircleShadow(cairo_t* cr, const ShadowKey& key) {
    double inner = key.radius - key.border;
    // The blurred alpha at distance rho from the centre. fillPart falls from about 1 to 0 across
    // the inner rim, and the difference of the two phi terms is the share of the border. With
    // radius 50, border 10, sigma 5, no fill and a band of 1, rho 45 gives phi(1) - phi(-1), about
    // 0.68.
    auto profile = [&](double rho) {
        double fillPart = phi((inner - rho) / key.sigma);
        return key.fill * fillPart + key.band * (phi((key.radius - rho) / key.sigma) - fillPart);
    };
    double reach = 3 * key.sigma;
    double outer = key.radius + reach;
    // A ring without fill has a practically clear centre, so the stops are spent on the rim
    // instead. In the same example start is 40 - 15 = 25 and outer is 65.
    double start = key.fill > 0 ? 0 : std::max(0.0, inner - reach);

    cairo_pattern_t* gradient = cairo_pattern_create_radial(0, 0, 0, 0, 0, outer);
    constexpr int stops = 24;
    for (int i = 0; i < stops; ++i) {
        // Spreads the stops evenly from start to outer, both included. The offset is divided by
        // outer because the gradient itself runs from the centre.
        double rho = start + (outer - start) * i / (stops - 1);
        cairo_pattern_add_color_stop_rgba(gradient, rho / outer, key.red, key.green, key.blue,
                                          key.strength * profile(rho));
    }
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
    cairo_set_source(cr, gradient);
    cairo_new_path(cr);
    cairo_arc(cr, 0, 0, outer, 0, 2 * pi);
    // The second circle cuts a hole under the even-odd rule. Without it the colour of the first
    // stop would fill the whole centre.
    if (start > 0) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, 0, 0, start, 0, 2 * pi);
    }
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

// Fills the frame with the chosen part of the image. Expects a finite frame with positive sides,
// as drawLayer has checked, since the matrix divides by them.
void drawContents(cairo_t* cr, const Layer& layer, const Rect& frame, double radius) {
    const Image& image = *layer.contents;
    const Rect& part = layer.contentsRect;
    if (!isUsable(image) || !isFinite(part) || !(part.width > 0) || !(part.height > 0)) return;

    cairo_surface_t* source = wrap(image);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    // View points to image pixels: the chosen part of the image is stretched over the frame.
    cairo_matrix_t matrix;
    // The step added last is applied first to a point. For an image 200 wide, a part from 0.5 of
    // width 0.5 and a frame at x 100 of width 50, view x 150 becomes 50, then 100 after scaling by
    // 2, then image column 200.
    cairo_matrix_init_translate(&matrix, part.x * image.width, part.y * image.height);
    cairo_matrix_scale(&matrix, part.width * image.width / frame.width,
                       part.height * image.height / frame.height);
    cairo_matrix_translate(&matrix, -frame.x, -frame.y);
    cairo_pattern_set_matrix(pattern, &matrix);
    // Bilinear sampling reaches past the image at its border; padding repeats the edge pixels
    // there, where the default would blend in transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);

    cairo_set_source(cr, pattern);
    cairo_new_path(cr);
    roundedRect(cr, frame, layer.masksToBounds ? radius : 0);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(source);
}

}  // namespace

// Owns the drawing handles on the target and the shadow bitmap. The handles borrow the target's
// pixels, so they become invalid if that buffer moves.
struct OverlayCompositor::Cairo {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    pixman_image_t* pixels = nullptr;  // the same target, for sprites
    // The last shadow drawn, as a bitmap whose centre pixel corner is the circle's centre: a
    // radial gradient costs far more per pixel than copying one, and the shadow only changes
    // with the style.
    ShadowKey shadowKey;
    cairo_surface_t* shadow = nullptr;
    int shadowHalfSide = 0;

    // Returns the bitmap for this look, rendering it only when the look has changed. It stays
    // owned here, so callers must not destroy it, and the next call with another key frees it.
    // After a failure nothing is kept and the next call tries again.
    cairo_surface_t* shadowFor(const ShadowKey& key) {
        if (shadow && key == shadowKey) return shadow;
        dropShadow();
        // Half the side in pixels, with one spare pixel at the edge. Radius 50, sigma 5 and scale
        // 2 give 130 + 1 = 131, a bitmap 262 wide.
        int half = static_cast<int>(std::ceil((key.radius + 3 * key.sigma) * key.scale)) + 1;
        // Keeps the side at 32000 or less, within the 32767 that Cairo allows for an image.
        if (half > 16000) return nullptr;
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2 * half, 2 * half);
        cairo_t* painter = cairo_create(image);
        cairo_translate(painter, half, half);
        cairo_scale(painter, key.scale, key.scale);
        drawCircleShadow(painter, key);
        // The status must be read before the context is destroyed, as it records any drawing
        // error.
        bool ok = cairo_status(painter) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(painter);
        cairo_surface_flush(image);
        if (!ok || cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(image);
            return nullptr;
        }
        shadow = image;
        shadowKey = key;
        shadowHalfSide = half;
        return shadow;
    }
    // The key is left as it was: shadowFor tests the pointer first, so a stale key does not match.
    void dropShadow() {
        if (shadow) cairo_surface_destroy(shadow);
        shadow = nullptr;
    }

    // Can be called again to replace a failed context, since it closes the old handles first. An
    // unusable target leaves them null, which render takes as nothing to draw on.
    void open(Image& target) {
        close();
        if (!isUsable(target)) return;
        surface = cairo_image_surface_create_for_data(target.pixels.data(), CAIRO_FORMAT_ARGB32, target.width,
                                                      target.height, target.stride);
        cr = cairo_create(surface);
        pixels =
            pixman_image_create_bits(PIXMAN_a8r8g8b8, target.width, target.height,
                                     reinterpret_cast<std::uint32_t*>(target.pixels.data()), target.stride);
    }
    // Leaves the shadow bitmap alone, as it does not depend on the target and can survive a
    // reopening.
    void close() {
        if (pixels) pixman_image_unref(pixels);
        pixels = nullptr;
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        cr = nullptr;
        surface = nullptr;
    }
    ~Cairo() {
        close();
        dropShadow();
    }
};

// A scale that is zero, negative or not finite becomes 1, so later divisions by it are valid.
OverlayCompositor::OverlayCompositor(Image& target, double scale)
    : target_(target),
      scale_(std::isfinite(scale) && scale > 0 ? scale : 1),
      cairo_(std::make_unique<Cairo>()) {
    cairo_->open(target_);
}

// Defined here because the unique_ptr needs the complete Cairo struct to delete it, and the header
// only declares it.
OverlayCompositor::~OverlayCompositor() = default;

void OverlayCompositor::render(const LayerTree& tree) {
    Rect all{0, 0, target_.width / scale_, target_.height / scale_};
    render(tree, std::span<const Rect>(&all, 1));
}

void OverlayCompositor::render(const LayerTree& tree, std::span<const Rect> dirty) {
    // A context that went into an error state stays there; start afresh.
    if (cairo_->cr && cairo_status(cairo_->cr) != CAIRO_STATUS_SUCCESS) cairo_->open(target_);
    cairo_t* cr = cairo_->cr;
    if (!cr) return;

    cairo_save(cr);
    cairo_identity_matrix(cr);
    // The path is not part of the state that cairo_save keeps, so it is cleared separately.
    cairo_new_path(cr);
    // Clip to the dirty rectangles widened to whole pixels, so that cleared and redrawn pixels
    // are the same ones and no edge pixel is half-updated.
    boxes_ = pixelBoxes(dirty);
    // Bounds all the boxes, in view points to match the painted areas. A layer lying between two
    // distant boxes passes this test, but the clip still keeps it out.
    Rect cull;
    for (const PixelRect& b : boxes_) {
        cairo_rectangle(cr, b.x, b.y, b.width, b.height);
        cull = unionOf(cull, {b.x / scale_, b.y / scale_, b.width / scale_, b.height / scale_});
    }
    if (isEmptyRect(cull)) {
        cairo_new_path(cr);
        cairo_restore(cr);
        return;
    }
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr);
    // Clearing respects the clip, so pixels outside the boxes survive. Without it translucent
    // layers would build up on top of their previous drawing.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale_, scale_);
    for (const Layer* layer : tree.sublayers) {
        if (!isEmptyRect(intersectionOf(paintedArea(*layer), cull))) drawLayer(*layer);
    }
    cairo_restore(cr);
    // Completes Cairo's pending drawing so that the target's bytes can be read directly.
    cairo_surface_flush(cairo_->surface);
}

void OverlayCompositor::drawLayer(const Layer& layer) {
    cairo_t* cr = cairo_->cr;
    Rect frame = layer.frame();
    // Written as a negated comparison so that NaN sizes are refused as well.
    if (layer.hidden || !isFinite(frame) || !(frame.width > 0) || !(frame.height > 0)) return;
    double half = std::min(frame.width, frame.height) / 2;
    // No corner can exceed half the shorter side: a 40 by 20 frame with a radius of 15 gets 10.
    double radius = std::isfinite(layer.cornerRadius) ? std::clamp(layer.cornerRadius, 0.0, half) : 0;

    if (auto drawn = sprite(layer)) {
        drawSprite(*drawn);
        return;
    }
    // After the clamp, radius reaches half only for fully rounded ends; together with equal sides
    // that means a circle. The sides may differ by a tiny relative amount from rounding.
    if (layer.drawsShadow() && std::abs(frame.width - frame.height) <= 1e-9 * frame.width && radius >= half) {
        drawShadow(layer, half);
    }
    if (layer.backgroundColor && layer.backgroundColor->alpha > 0) {
        const LayerColor& c = *layer.backgroundColor;
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_new_path(cr);
        roundedRect(cr, frame, radius);
        cairo_fill(cr);
    }
    if (layer.contents) drawContents(cr, layer, frame, radius);
    if (std::isfinite(layer.borderWidth) && layer.borderWidth > 0 && layer.borderColor.alpha > 0) {
        double width = std::min(layer.borderWidth, half);
        const LayerColor& c = layer.borderColor;
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        // Two outlines in one path leave just the ring between them under the even-odd rule. A
        // circle 100 wide with a border of 10 fills between radius 50 and radius 40.
        cairo_new_path(cr);
        roundedRect(cr, frame, radius);
        roundedRect(cr, insetBy(frame, width, width), std::max(0.0, radius - width));
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(cr);
        // The rule has to go back, because later layers are filled with whatever is set on this
        // context.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    }
}

void OverlayCompositor::drawShadow(const Layer& layer, double radius) {
    std::optional<ShadowKey> key = shadowKey(layer, radius, scale_);
    if (!key) return;
    cairo_surface_t* shadow = cairo_->shadowFor(*key);
    if (!shadow) return;
    cairo_t* cr = cairo_->cr;
    // Placed on whole pixels, so copying needs no resampling; half a pixel is invisible in a
    // blur this soft. Kept inside the layer's painted area, which is all a commit repaints.
    double half = cairo_->shadowHalfSide;
    // The bitmap's centre goes to the layer position plus the shadow offset. For 100.3 at scale 2
    // with a half side of 131, 200.6 - 131 = 69.6 rounds to 70.
    double x = std::round((layer.position.x + layer.shadowOffset.x) * scale_ - half);
    double y = std::round((layer.position.y + layer.shadowOffset.y) * scale_ - half);
    Rect area = paintedArea(layer);
    // Rounds inwards, unlike pixelsUnder: an area from 10.5 to 20.5 at scale 1 allows pixels 11 to
    // 20, leaving out those it covers in part.
    double x0 = std::ceil(area.x * scale_), y0 = std::ceil(area.y * scale_);
    double x1 = std::floor((area.x + area.width) * scale_), y1 = std::floor((area.y + area.height) * scale_);
    if (!(x1 > x0) || !(y1 > y0)) return;
    cairo_save(cr);
    // The numbers above are pixels, so the view scale is lifted. The new clip narrows the render's
    // clip and does not replace it.
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr);
    cairo_set_source_surface(cr, shadow, x, y);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Joins the rectangles in a pixman region, which merges overlaps so that no pixel appears in two
// boxes. Two 10 by 10 squares at x 0 and x 5 on the same row become one box 15 wide. Rectangles
// that miss the target add nothing.
std::vector<PixelRect> OverlayCompositor::pixelBoxes(std::span<const Rect> dirty) const {
    pixman_region32_t region;
    pixman_region32_init(&region);
    for (const Rect& r : dirty) {
        if (auto pixels = pixelsUnder(r, scale_, target_)) {
            pixman_region32_union_rect(&region, &region, pixels->x, pixels->y, unsigned(pixels->width),
                                       unsigned(pixels->height));
        }
    }
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&region, &count);
    std::vector<PixelRect> out;
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // Pixman stores opposite corners, turned here into sizes. The copy must be made before the
        // region is released, since it owns the boxes.
        out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1});
    }
    pixman_region32_fini(&region);
    return out;
}

// Accepts a layer only if a plain image copy shows all of it. Not const, because it updates the
// resampled images and the remembered fade answer.
std::optional<OverlayCompositor::Sprite> OverlayCompositor::sprite(const Layer& layer) {
    if (layer.hidden || !layer.contents || !isUsable(*layer.contents)) return std::nullopt;
    Rect frame = layer.frame();
    const Rect& part = layer.contentsRect;
    if (!isFinite(frame) || !(frame.width > 0) || !(frame.height > 0) || !isFinite(part) ||
        !(part.width > 0) || !(part.height > 0)) {
        return std::nullopt;
    }
    double half = std::min(frame.width, frame.height) / 2;
    double radius = std::isfinite(layer.cornerRadius) ? std::clamp(layer.cornerRadius, 0.0, half) : 0;
    // Any of these needs Cairo's general drawing. A mask with square corners does not disqualify
    // the layer, as the contents fill just the frame anyway.
    if ((layer.backgroundColor && layer.backgroundColor->alpha > 0) ||
        (std::isfinite(layer.borderWidth) && layer.borderWidth > 0 && layer.borderColor.alpha > 0) ||
        layer.drawsShadow() || (layer.masksToBounds && radius > 0)) {
        return std::nullopt;
    }
    // The pixel scan runs only when the frame is off the grid and shows the whole image. A cropped
    // part is refused there because its edges lie inside the image, where fadesOut does not look.
    if (!onWholePixels(frame, scale_) && !(part == Rect{0, 0, 1, 1} && fadesOut(layer.contents))) {
        return std::nullopt;
    }
    // The frame's top-left corner in target pixels: whole pixels, and a phase within a pixel.
    auto split = [](double v) {
        double whole = std::floor(v);
        double phase = std::round((v - whole) * spritePhases) / spritePhases;
        if (phase >= 1) return std::pair{whole + 1, 0.0};
        return std::pair{whole, phase};
    };
    auto [x, phaseX] = split(frame.x * scale_);
    auto [y, phaseY] = split(frame.y * scale_);
    // Keeps the corner within the range of int before the casts below.
    if (!(std::abs(x) < 1e8) || !(std::abs(y) < 1e8)) return std::nullopt;
    std::shared_ptr<const Image> image = resampled(layer, phaseX, phaseY);
    if (!image) return std::nullopt;
    Sprite out{image, int(x), int(y), {}};
    // A sprite wholly off the target gets an empty area but is still returned, so drawLayer copies
    // nothing and does not fall back to Cairo.
    out.area =
        pixelsUnder({x, y, double(image->width), double(image->height)}, 1, target_).value_or(PixelRect{});
    return out;
}

std::shared_ptr<const Image> OverlayCompositor::resampled(const Layer& layer, double phaseX, double phaseY) {
    const Rect& part = layer.contentsRect;
    const double width = layer.bounds.width * scale_, height = layer.bounds.height * scale_;
    // Sources are matched by pointer, so equal pixels in another Image object count as new. Exact
    // comparison of the phases works because they are multiples of a quarter.
    auto found = std::find_if(resampled_.begin(), resampled_.end(), [&](const Resampled& r) {
        return r.source == layer.contents && r.part == part && r.width == width && r.height == height &&
               r.phaseX == phaseX && r.phaseY == phaseY;
    });
    if (found != resampled_.end()) {
        // Moves the match to the front and keeps the order of the rest, which is what makes the
        // back the least recently drawn.
        std::rotate(resampled_.begin(), found, found + 1);
        return resampled_.front().image;
    }
    // No bigger than the target: a larger layer shows only part of itself anyway, and is drawn the
    // general way.
    const double pixelsWide = std::ceil(phaseX + width), pixelsHigh = std::ceil(phaseY + height);
    if (!(pixelsWide <= target_.width + 1) || !(pixelsHigh <= target_.height + 1)) return nullptr;
    auto image = std::make_shared<Image>(Image::blank(int(pixelsWide), int(pixelsHigh)));
    const Image& source = *layer.contents;
    // The chosen part of the image stretched over the frame, the frame starting `phase` into the
    // first pixel; sampled at pixel centres, edge pixels repeating outside the image.
    double sx = part.width * source.width / width, sy = part.height * source.height / height;
    double dx = part.x * source.width - sx * phaseX, dy = part.y * source.height - sy * phaseY;
    for (double v : {sx, sy, dx, dy}) {
        if (!(std::abs(v) < 32767)) return nullptr;  // beyond pixman's fixed point
    }
    pixman_transform_t transform;
    pixman_transform_init_identity(&transform);
    // Pixman's transform leads from the destination to the source, so these are the factors above
    // and not their inverses.
    transform.matrix[0][0] = pixman_double_to_fixed(sx);
    transform.matrix[0][2] = pixman_double_to_fixed(dx);
    transform.matrix[1][1] = pixman_double_to_fixed(sy);
    transform.matrix[1][2] = pixman_double_to_fixed(dy);
    pixman_image_t* from = pixman_image_create_bits(
        PIXMAN_a8r8g8b8, source.width, source.height,
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(source.pixels.data())), source.stride);
    pixman_image_t* to =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, image->width, image->height,
                                 reinterpret_cast<std::uint32_t*>(image->pixels.data()), image->stride);
    if (from && to) {
        pixman_image_set_transform(from, &transform);
        pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
        pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, image->width,
                                 image->height);
    }
    if (from) pixman_image_unref(from);
    if (to) pixman_image_unref(to);
    if (!from || !to) return nullptr;
    // Sources that only this compositor still holds (a style that changed) show nowhere: their
    // copies go.
    std::vector<const Image*> unused;
    // Counts this compositor's own references to each source and compares them with the total. Two
    // copies of one image that is also the last one fade-checked make 3; a use count of 4 means
    // someone else still holds it. The source being drawn is held by its layer and stays.
    for (const Resampled& r : resampled_) {
        long held = std::count_if(resampled_.begin(), resampled_.end(),
                                  [&](const Resampled& other) { return other.source == r.source; });
        if (fadeChecked_ == r.source) ++held;
        if (r.source.use_count() == held) unused.push_back(r.source.get());
    }
    // The collected pointers are compared and never dereferenced, as the images may be freed
    // during the erase.
    std::erase_if(resampled_, [&](const Resampled& r) {
        return std::find(unused.begin(), unused.end(), r.source.get()) != unused.end();
    });
    std::size_t bytes = image->pixels.size();
    for (const Resampled& r : resampled_) bytes += r.image->pixels.size();
    // Makes room before inserting: with 32 images kept one is dropped, so the new one brings the
    // count back to 32. The new image's bytes are already in the sum.
    while (!resampled_.empty() && (resampled_.size() >= keptSpriteImages || bytes > keptSpriteBytes)) {
        bytes -= resampled_.back().image->pixels.size();
        resampled_.pop_back();
    }
    resampled_.insert(resampled_.begin(),
                      Resampled{layer.contents, part, width, height, phaseX, phaseY, image});
    return image;
}

bool OverlayCompositor::fadesOut(const std::shared_ptr<const Image>& image) {
    // Holding the image keeps its address from being reused, so the pointer comparison cannot
    // mistake a new image for the old one.
    if (image == fadeChecked_) return fades_;
    fadeChecked_ = image;
    // Set before the scan, so that the early return below leaves the right answer for the next
    // call.
    fades_ = false;
    const int width = image->width, height = image->height;
    for (int y = 0; y < height; ++y) {
        bool inner = y >= 2 && y < height - 2;
        for (int x = 0; x < width; ++x) {
            // In a row 10 wide this reads columns 0, 1, 8 and 9. The max keeps x from stepping
            // back in narrow images, which would loop forever. The two top and two bottom rows are
            // read in full.
            if (inner && x == 2) x = std::max(2, width - 2);  // past the row's interior
            if (alphaOf(image->pixel(x, y)) > fadedAlpha) return false;
        }
    }
    fades_ = true;
    return fades_;
}

void OverlayCompositor::drawSprite(const Sprite& sprite) {
    const Image& image = *sprite.image;
    pixman_image_t* source = pixman_image_create_bits(
        PIXMAN_a8r8g8b8, image.width, image.height,
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(image.pixels.data())), image.stride);
    if (!source || !cairo_->pixels) {
        if (source) pixman_image_unref(source);
        return;
    }
    // Pixman is about to write the same memory, so Cairo must finish its own drawing first to keep
    // the layers in order.
    cairo_surface_flush(cairo_->surface);
    // Box by box, the same requests an X server gets for it.
    for (const PixelRect& box : boxes_) {
        // Cairo's clip does not bind pixman, so the dirty boxes are applied here by hand. The
        // source offset skips what is cut off: a sprite at x -3 drawn from target column 0 starts
        // at its own column 3.
        if (auto r = overlap(box, sprite.area)) {
            pixman_image_composite32(PIXMAN_OP_OVER, source, nullptr, cairo_->pixels, r->x - sprite.x,
                                     r->y - sprite.y, 0, 0, r->x, r->y, r->width, r->height);
        }
    }
    // Tells Cairo that its surface changed behind its back, so later layers blend with the new
    // pixels.
    cairo_surface_mark_dirty_rectangle(cairo_->surface, sprite.area.x, sprite.area.y, sprite.area.width,
                                       sprite.area.height);
    pixman_image_unref(source);
}

// An x of 10.3 and a width of 5 at scale 2 span 20.6 to 30.6, which widens to pixels 20 to 31, a
// width of 11. Limiting to the target happens in double, so even huge rectangles fit an int
// afterwards.
std::optional<PixelRect> pixelsUnder(const Rect& r, double scale, const Image& target) {
    if (!isFinite(r)) return std::nullopt;
    double x0 = std::max(0.0, std::floor(r.x * scale)), y0 = std::max(0.0, std::floor(r.y * scale));
    double x1 = std::min(double(target.width), std::ceil((r.x + r.width) * scale));
    double y1 = std::min(double(target.height), std::ceil((r.y + r.height) * scale));
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    return PixelRect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

bool writePng(const Image& image, const std::string& path) {
    if (!isUsable(image)) return false;
    cairo_surface_t* surface = wrap(image);
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace orvo
