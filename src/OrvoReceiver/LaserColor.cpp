/*
 * Maps the laser colours to their stored text and Korean label, and finds a colour from its text
 * by comparing against rawValue, so reading and writing use the same spellings.
 */
#include "OrvoReceiver/LaserColor.h"

namespace orvo {

std::optional<LaserColor> laserColorFromRaw(std::string_view raw) {
    for (auto color : LaserColors::allCases) {
        if (rawValue(color) == raw) return color;
    }
    return std::nullopt;
}

std::string_view rawValue(LaserColor color) {
    switch (color) {
        case LaserColor::red: return "red";
        case LaserColor::green: return "green";
        case LaserColor::blue: return "blue";
        case LaserColor::magenta: return "magenta";
    }
    // Only a value outside the four enumerators gets here.
    return "";
}

std::string_view label(LaserColor color) {
    switch (color) {
        case LaserColor::red: return "빨강";
        case LaserColor::green: return "초록";
        case LaserColor::blue: return "파랑";
        case LaserColor::magenta: return "자홍";
    }
    return "";
}

}  // namespace orvo
