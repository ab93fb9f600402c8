#pragma once

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LaserColor.h"

namespace orvo {

// Everything the overlay needs to draw the pointer; lengths in points.
struct PointerStyle {
    PointerMode mode = PointerMode::laser;
    LaserColor color = LaserColor::red;
    double dotRadius = 9;          // radius of the dot's solid core
    double spotlightRadius = 110;  // radius of the fully clear part of the spotlight hole
    double spotlightDim = 0.72;    // opacity of the dimming outside the hole, 0...1
    double magnifyRadius = 150;    // radius of the magnifier on screen
    double magnifyZoom = 2;        // magnification factor

    bool operator==(const PointerStyle&) const = default;
};

}  // namespace orvo
