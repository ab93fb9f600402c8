/*
 * Converts positions between points and root pixels by choosing one screen and scaling around its
 * top-left corner, which is the same in both systems. The conversions and the scale lookup share
 * one search, told whether to measure screens in points or pixels. Screens are read from Qt on
 * each call, so nothing here goes out of date.
 */
#include "platform/linux/x11/ScreenPixels.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace orvo::desktop {

namespace {

struct Placement {
    double x = 0, y = 0;  // the top-left corner, the same in points and pixels
    double scale = 1;
};

// Zero inside the rectangle and on its edges; a position 30 right of it and 40 below is 50 away.
double distanceTo(double x, double y, double left, double top, double width, double height) {
    double dx = std::max({left - x, 0.0, x - (left + width)});
    double dy = std::max({top - y, 0.0, y - (top + height)});
    return std::hypot(dx, dy);
}

// The screen whose rectangle (in points, or in pixels when `inPixels`) holds the position, or the
// nearest one; none without screens.
std::optional<Placement> screenFor(Point p, bool inPixels) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    std::optional<Placement> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (QScreen* screen : QGuiApplication::screens()) {
        QRect g = screen->geometry();
        double scale = screen->devicePixelRatio();
        // pixelsToPoint divides by the scale, so it must stay positive.
        if (!(scale > 0)) scale = 1;
        double w = g.width(), h = g.height();
        if (inPixels) {
            w *= scale;
            h *= scale;
        }
        double d = distanceTo(p.x, p.y, g.x(), g.y(), w, h);
        // Right and bottom edges belong to the neighbour.
        bool inside = p.x >= g.x() && p.x < g.x() + w && p.y >= g.y() && p.y < g.y() + h;
        // Beats the distance 0 that a neighbour reports on a shared edge.
        if (inside) d = -1;
        if (d < bestDistance) {
            bestDistance = d;
            best = Placement{double(g.x()), double(g.y()), scale};
        }
    }
    return best;
}

}  // namespace

Point pointToPixels(Point point) {
    auto screen = screenFor(point, false);
    if (!screen) return point;
    // On a screen at x = 1920 with scale 2, point 2020 becomes 1920 + 100 * 2 = 2120.
    return {screen->x + (point.x - screen->x) * screen->scale,
            screen->y + (point.y - screen->y) * screen->scale};
}

Point pixelsToPoint(Point pixels) {
    auto screen = screenFor(pixels, true);
    if (!screen) return pixels;
    return {screen->x + (pixels.x - screen->x) / screen->scale,
            screen->y + (pixels.y - screen->y) / screen->scale};
}

double scaleAt(Point point) {
    auto screen = screenFor(point, false);
    return screen ? screen->scale : 1;
}

}  // namespace orvo::desktop
