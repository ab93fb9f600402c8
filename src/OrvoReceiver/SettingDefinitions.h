#pragma once

#include <string_view>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LaserColor.h"
#include "OrvoReceiver/SlideKeyStyle.h"

// Every setting's key in the defaults store, its default and, for numbers, the range it is kept in.
// The settings record loads and stores with these, the settings window bounds its sliders with
// them, the overlay's starting style is made of the defaults, and a controller's sensitivity is
// converted within the sweep's range.
namespace orvo {

// A setting stored under `key` that holds `initial` while nothing is stored.
template <typename T>
struct SettingDefinition {
    std::string_view key;
    T initial;
};

// A number setting that loading clamps into minimum...maximum. Setters do not clamp: the settings
// window's sliders span the range, and remote changes are clamped before they are set.
struct RangedSetting {
    std::string_view key;
    double initial;
    double minimum;
    double maximum;
};

namespace SettingDefinitions {

// Degrees of controller rotation that sweep the pointer across the screen width.
inline constexpr RangedSetting degreesAcrossWidth{"pointer.degreesAcrossWidth", 40, 20, 80};
// The pointer mapper's smoothing factor.
inline constexpr RangedSetting smoothing{"pointer.smoothing", 0.35, 0.15, 1};
inline constexpr RangedSetting dotRadius{"pointer.dotRadius", 9, 5, 24};
inline constexpr SettingDefinition<LaserColor> laserColor{"pointer.color", LaserColor::red};
inline constexpr SettingDefinition<PointerMode> pointerMode{"pointer.mode", PointerMode::laser};
inline constexpr RangedSetting spotlightRadius{"pointer.spotlightRadius", 110, 50, 280};
// Opacity of the dimming around the spotlight.
inline constexpr RangedSetting spotlightDim{"pointer.spotlightDim", 0.72, 0.4, 0.92};
inline constexpr RangedSetting magnifyRadius{"pointer.magnifyRadius", 150, 80, 260};
inline constexpr RangedSetting magnifyZoom{"pointer.magnifyZoom", 2, 1.5, 4};
// Empty while no screen has been chosen.
inline constexpr SettingDefinition<std::string_view> screenName{"presentation.screenName", ""};
// Starts empty; stored as a sorted array of names.
inline constexpr std::string_view knownScreensKey = "presentation.knownScreens";
inline constexpr SettingDefinition<SlideKeyStyle> slideKeys{"presentation.slideKeys", SlideKeyStyle::page};
inline constexpr SettingDefinition<bool> wifiEnabled{"connection.wifiEnabled", false};
inline constexpr SettingDefinition<bool> budsEnabled{"connection.budsEnabled", false};
inline constexpr SettingDefinition<bool> updateCheckEnabled{"updates.autoCheck", true};

}  // namespace SettingDefinitions

}  // namespace orvo
