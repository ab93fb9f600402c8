#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LaserColor.h"
#include "OrvoReceiver/Observation.h"
#include "OrvoReceiver/PointerStyle.h"
#include "platform/DefaultsStore.h"

namespace orvo {

// Which keys turn the slides; persisted by its raw value text.
enum class SlideKeyStyle : std::uint8_t { page, arrows };

namespace SlideKeyStyles {
inline constexpr std::array<SlideKeyStyle, 2> allCases = {SlideKeyStyle::page, SlideKeyStyle::arrows};
}

// Exactly "page" or "arrows"; anything else is none.
std::optional<SlideKeyStyle> slideKeyStyleFromRaw(std::string_view raw);
std::string_view rawValue(SlideKeyStyle style);
inline std::string_view id(SlideKeyStyle style) { return rawValue(style); }
// How the settings window names the style (source text for L()).
std::string_view label(SlideKeyStyle style);

// Every user preference of the receiver. Each property is written to the defaults store the moment
// it is set, and read back, validated and clamped only here, at creation: setters store what they
// are given, so callers keep values in range themselves.
//
// All properties except knownScreens are observable: the change signal fires just before every
// assignment (equal values included), so an observer still reads the old value.
class AppSettings {
public:
    static constexpr double defaultDegreesAcrossWidth = 40;
    static constexpr double defaultSmoothing = 0.35;
    static constexpr double defaultDotRadius = 9;
    static constexpr LaserColor defaultLaserColor = LaserColor::red;
    static constexpr PointerMode defaultPointerMode = PointerMode::laser;
    static constexpr double defaultSpotlightRadius = 110;
    static constexpr double defaultSpotlightDim = 0.72;
    static constexpr double defaultMagnifyRadius = 150;
    static constexpr double defaultMagnifyZoom = 2;

    explicit AppSettings(DefaultsStore& defaults);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    DefaultsStore& defaults() const { return defaults_; }

    // Degrees of controller rotation that sweep the pointer across the screen width (20...80 at load).
    double degreesAcrossWidth() const { return degreesAcrossWidth_; }
    void setDegreesAcrossWidth(double value);
    // The pointer mapper's smoothing factor (0.15...1 at load).
    double smoothing() const { return smoothing_; }
    void setSmoothing(double value);
    double dotRadius() const { return dotRadius_; }  // 5...24 at load
    void setDotRadius(double value);
    LaserColor laserColor() const { return laserColor_; }
    void setLaserColor(LaserColor value);
    PointerMode pointerMode() const { return pointerMode_; }
    void setPointerMode(PointerMode value);
    double spotlightRadius() const { return spotlightRadius_; }  // 50...280 at load
    void setSpotlightRadius(double value);
    double spotlightDim() const { return spotlightDim_; }  // 0.4...0.92 at load
    void setSpotlightDim(double value);
    double magnifyRadius() const { return magnifyRadius_; }  // 80...260 at load
    void setMagnifyRadius(double value);
    double magnifyZoom() const { return magnifyZoom_; }  // 1.5...4 at load
    void setMagnifyZoom(double value);
    // Name of the screen chosen for the overlay; empty while no choice has been made.
    const std::string& screenName() const { return screenName_; }
    void setScreenName(std::string value);
    SlideKeyStyle slideKeys() const { return slideKeys_; }
    void setSlideKeys(SlideKeyStyle value);
    bool wifiEnabled() const { return wifiEnabled_; }
    void setWifiEnabled(bool value);
    bool budsEnabled() const { return budsEnabled_; }
    void setBudsEnabled(bool value);
    bool updateCheckEnabled() const { return updateCheckEnabled_; }
    void setUpdateCheckEnabled(bool value);

    // Names of every screen the user has already been asked about. Not observable.
    const std::set<std::string>& knownScreens() const { return knownScreens_; }
    // Adds names; writes the whole set (sorted) only when it grew.
    void rememberScreens(const std::vector<std::string>& names);

    // What controllers see as sensitivity: 0 at 80 degrees, 100 at 20, rounded half away from zero.
    int sensitivityPercent() const;
    PointerStyle pointerStyle() const;
    // Whether all nine pointer settings equal their defaults exactly.
    bool isPointerDefault() const;

    // The change signal.
    [[nodiscard]] Observation observe(std::function<void()> observer);
    // Every value assigned to degreesAcrossWidth, just before it is stored.
    [[nodiscard]] Observation observeDegreesAcrossWidth(std::function<void(double)> observer);

private:
    template <typename T>
    void assign(T& field, T value) {
        changed_.send();
        field = std::move(value);
    }

    DefaultsStore& defaults_;
    double degreesAcrossWidth_;
    double smoothing_;
    double dotRadius_;
    LaserColor laserColor_;
    PointerMode pointerMode_;
    double spotlightRadius_;
    double spotlightDim_;
    double magnifyRadius_;
    double magnifyZoom_;
    std::string screenName_;
    std::set<std::string> knownScreens_;
    SlideKeyStyle slideKeys_;
    bool wifiEnabled_;
    bool budsEnabled_;
    bool updateCheckEnabled_;

    ChangeSignal changed_;
    ObserverList<double> degreesAcrossWidthPublished_;
};

}  // namespace orvo
