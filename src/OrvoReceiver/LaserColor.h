#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// Colour of the laser dot; persisted by its raw value text.
enum class LaserColor : std::uint8_t { red, green, blue, magenta };

namespace LaserColors {
inline constexpr std::array<LaserColor, 4> allCases = {LaserColor::red, LaserColor::green, LaserColor::blue,
                                                       LaserColor::magenta};
}

// Exactly one of "red", "green", "blue", "magenta"; anything else (other case included) is none.
std::optional<LaserColor> laserColorFromRaw(std::string_view raw);
std::string_view rawValue(LaserColor color);
// Identifies the colour in lists: its raw value.
inline std::string_view id(LaserColor color) {
    return rawValue(color);
}
// Korean label shown by the settings window.
std::string_view label(LaserColor color);

}  // namespace orvo
