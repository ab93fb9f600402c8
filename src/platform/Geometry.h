#pragma once

namespace orvo {

// A position in global display coordinates: points, origin at the top left of the main display.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A rectangle in the same coordinates; (x, y) is its top-left corner.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// A rectangle of whole pixels in an image or a window.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

}  // namespace orvo
