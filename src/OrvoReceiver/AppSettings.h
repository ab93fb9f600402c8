#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LaserColor.h"
#include "OrvoReceiver/Observation.h"
#include "OrvoReceiver/PointerStyle.h"
#include "OrvoReceiver/SettingDefinitions.h"
#include "OrvoReceiver/SlideKeyStyle.h"
#include "platform/DefaultsStore.h"

namespace orvo {

// Every user preference of the receiver. Each property is written to the defaults store the moment
// it is set, and read back, validated and clamped only here, at creation: setters store what they
// are given, so callers keep values in range themselves. Keys, defaults and ranges are in
// SettingDefinitions.
//
// All properties except knownScreens are observable: the change signal fires just before every
// assignment (equal values included), so an observer still reads the old value.
class AppSettings {
public:
    explicit AppSettings(DefaultsStore& defaults);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    DefaultsStore& defaults() const { return defaults_; }

    // Degrees of controller rotation that sweep the pointer across the screen width.
    double degreesAcrossWidth() const { return degreesAcrossWidth_; }
    void setDegreesAcrossWidth(double value);
    // The pointer mapper's smoothing factor.
    double smoothing() const { return smoothing_; }
    void setSmoothing(double value);
    double dotRadius() const { return dotRadius_; }
    void setDotRadius(double value);
    LaserColor laserColor() const { return laserColor_; }
    void setLaserColor(LaserColor value);
    PointerMode pointerMode() const { return pointerMode_; }
    void setPointerMode(PointerMode value);
    double spotlightRadius() const { return spotlightRadius_; }
    void setSpotlightRadius(double value);
    double spotlightDim() const { return spotlightDim_; }
    void setSpotlightDim(double value);
    double magnifyRadius() const { return magnifyRadius_; }
    void setMagnifyRadius(double value);
    double magnifyZoom() const { return magnifyZoom_; }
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

    // What controllers see as sensitivity: 0 at the widest sweep, 100 at the narrowest, rounded half
    // away from zero.
    int sensitivityPercent() const;
    // The sweep a controller's sensitivity asks for; percents outside 0...100 count as the nearer end.
    static double degreesForSensitivity(int percent);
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
    // Assigns, then writes what the property now holds.
    template <typename T>
    void assignAndStore(T& field, std::string_view key, T value);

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
