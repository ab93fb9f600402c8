#pragma once

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LaserColor.h"
#include "OrvoReceiver/SettingDefinitions.h"

namespace orvo {

// Everything the overlay needs to draw the pointer; lengths in points. Starts as the settings'
// defaults.
struct PointerStyle {
    PointerMode mode = SettingDefinitions::pointerMode.initial;
    LaserColor color = SettingDefinitions::laserColor.initial;
    double dotRadius = SettingDefinitions::dotRadius.initial;  // radius of the dot's solid core
    // Radius of the fully clear part of the spotlight hole.
    double spotlightRadius = SettingDefinitions::spotlightRadius.initial;
    // Opacity of the dimming outside the hole, 0...1.
    double spotlightDim = SettingDefinitions::spotlightDim.initial;
    double magnifyRadius = SettingDefinitions::magnifyRadius.initial;  // radius of the magnifier on screen
    double magnifyZoom = SettingDefinitions::magnifyZoom.initial;      // magnification factor

    bool operator==(const PointerStyle&) const = default;
};

}  // namespace orvo
