#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "platform/Geometry.h"
#include "platform/Image.h"

// The overlay's picture as plain records: a flat list of layers that the application builds and
// changes, and that the platform's overlay surface shows (through the application's compositor).

namespace orvo {

// A colour with straight (not premultiplied) components, 0...1.
struct LayerColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const LayerColor&) const = default;
};

// One layer. Geometry is in view points (origin top left, y down). The anchor is always the
// centre, so `position` is the centre of what the layer shows. Defaults are those of a fresh
// layer: visible, empty, no background, black border and shadow that draw nothing.
struct Layer {
    Rect bounds;     // only the size matters; the layer covers `frame()`
    Point position;  // centre of the layer in the view
    bool hidden = false;
    // Stretched over the bounds (after `contentsRect` picks part of it); absent draws nothing.
    std::shared_ptr<const Image> contents;
    // Part of the contents shown, in unit coordinates of the image; parts outside the unit square
    // repeat the image's edge pixels.
    Rect contentsRect{0, 0, 1, 1};
    std::optional<LayerColor> backgroundColor;  // filled under the contents, inside the corners
    double cornerRadius = 0;  // rounds background and border; clips contents only with masksToBounds
    bool masksToBounds = false;
    LayerColor borderColor{0, 0, 0, 1};
    double borderWidth = 0;  // drawn inside the bounds, above the contents
    LayerColor shadowColor{0, 0, 0, 1};
    double shadowOpacity = 0;  // 0 draws no shadow
    double shadowRadius = 3;   // blur radius, points
    Point shadowOffset{0, -3};

    Rect frame() const {
        return {position.x - bounds.width / 2, position.y - bounds.height / 2, bounds.width, bounds.height};
    }
    // Sets size and centre so that the layer covers `rect`.
    void setFrame(const Rect& rect) {
        bounds = {0, 0, rect.width, rect.height};
        position = {rect.x + rect.width / 2, rect.y + rect.height / 2};
    }
    bool drawsShadow() const { return shadowOpacity > 0 && shadowColor.alpha > 0; }
    // How far a shadow can reach beyond the frame: three standard deviations of its blur (the
    // compositor blurs with a standard deviation of `shadowRadius`) plus the offset.
    double shadowReach() const {
        return 3 * std::abs(shadowRadius) + std::max(std::abs(shadowOffset.x), std::abs(shadowOffset.y));
    }

    bool operator==(const Layer&) const = default;
};

// What an overlay shows: the view's bounds and its layers from bottom to top.
struct LayerTree {
    Rect bounds;
    std::span<const Layer* const> sublayers;
};

inline bool isEmptyRect(const Rect& r) {
    return !(r.width > 0) || !(r.height > 0);
}
inline double areaOf(const Rect& r) {
    return isEmptyRect(r) ? 0 : r.width * r.height;
}

// The smallest rectangle holding both; an empty rectangle counts as nothing.
inline Rect unionOf(const Rect& a, const Rect& b) {
    if (isEmptyRect(a)) return b;
    if (isEmptyRect(b)) return a;
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The common part, or an empty rectangle.
inline Rect intersectionOf(const Rect& a, const Rect& b) {
    double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (!(x1 > x0) || !(y1 > y0)) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

inline Rect insetBy(const Rect& r, double dx, double dy) {
    return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

// The area a layer can paint: empty when hidden or when it has nothing to draw.
inline Rect paintedArea(const Layer& layer) {
    if (layer.hidden) return {};
    bool draws = layer.contents || (layer.backgroundColor && layer.backgroundColor->alpha > 0) ||
                 (layer.borderWidth > 0 && layer.borderColor.alpha > 0) || layer.drawsShadow();
    if (!draws) return {};
    Rect frame = layer.frame();
    if (layer.drawsShadow()) {
        double reach = layer.shadowReach();
        frame = insetBy(frame, -reach, -reach);
    }
    return frame;
}

// A short list of rectangles that need repainting, in view points. It never allocates: rectangles
// that overlap well are merged, and once the list is full a new rectangle joins the one it grows
// least, so the list can only over-cover, never miss a change.
class DirtyRegion {
public:
    static constexpr std::size_t capacity = 4;

    void add(const Rect& rect) {
        if (isEmptyRect(rect)) return;
        Rect pending = rect;
        // Merging can make a rectangle overlap another one, so keep folding until nothing merges.
        for (bool merged = true; merged;) {
            merged = false;
            for (std::size_t i = 0; i < count_; ++i) {
                Rect joined = unionOf(rects_[i], pending);
                if (areaOf(joined) <= areaOf(rects_[i]) + areaOf(pending)) {
                    pending = joined;
                    removeAt(i);
                    merged = true;
                    break;
                }
            }
        }
        if (count_ == capacity) {
            std::size_t best = 0;
            double bestGrowth = 0;
            for (std::size_t i = 0; i < count_; ++i) {
                double growth = areaOf(unionOf(rects_[i], pending)) - areaOf(rects_[i]);
                if (i == 0 || growth < bestGrowth) {
                    best = i;
                    bestGrowth = growth;
                }
            }
            pending = unionOf(rects_[best], pending);
            removeAt(best);
            add(pending);
            return;
        }
        rects_[count_++] = pending;
    }

    // Keeps only what lies inside `limit` (the view's bounds).
    void clipTo(const Rect& limit) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            Rect r = intersectionOf(rects_[i], limit);
            if (!isEmptyRect(r)) rects_[kept++] = r;
        }
        count_ = kept;
    }

    void clear() { count_ = 0; }
    bool empty() const { return count_ == 0; }
    std::span<const Rect> rects() const { return {rects_.data(), count_}; }
    Rect bounds() const {
        Rect all;
        for (const Rect& r : rects()) all = unionOf(all, r);
        return all;
    }

private:
    void removeAt(std::size_t i) {
        rects_[i] = rects_[count_ - 1];
        --count_;
    }

    std::array<Rect, capacity> rects_{};
    std::size_t count_ = 0;
};

}  // namespace orvo
