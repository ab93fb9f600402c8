#pragma once

#include <cstdint>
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

// The connected screens.
class Screens {
public:
    virtual ~Screens() = default;
    // Every connected screen, in the system's order.
    virtual std::vector<ScreenRecord> screens() const = 0;
};

}  // namespace orvo
