#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace orvo {

// One connected screen as the application sees it.
struct ScreenRecord {
    std::string name;                            // stable, human-readable; how screens are remembered
    Rect frame;                                  // global points
    Rect visibleFrame;                           // the frame without menu bar, dock or panels
    double scale = 1;                            // pixels per point
    std::optional<std::uint32_t> displayNumber;  // absent when the system gives none
    bool isBuiltIn = false;                      // the computer's own panel
    bool isMain = false;                         // the screen with the menu bar
    bool operator==(const ScreenRecord&) const = default;
};

// The connected screens and the displays behind them. All rectangles are in global points with
// the origin at the top left of the main display.
class Screens {
public:
    virtual ~Screens() = default;
    // Every connected screen, in the system's order.
    virtual std::vector<ScreenRecord> screens() const = 0;
    // The screen the system currently calls its main one; none when no screen is connected.
    virtual std::optional<ScreenRecord> mainScreen() const = 0;

    // Bounds of the first display that contains the point; none when the point is on no display.
    virtual std::optional<Rect> displayBoundsContaining(Point point) const = 0;
    // Bounds of the main display (the one with the menu bar); empty when there is no display.
    virtual Rect mainDisplayBounds() const = 0;

    // Called on the run loop's thread whenever screens were connected, disconnected, rearranged or
    // resized. One callback at a time: setting another replaces it, an empty one stops the calls.
    virtual void setOnParametersChange(std::function<void()> callback) = 0;
};

}  // namespace orvo
