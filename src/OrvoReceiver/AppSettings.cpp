#include "OrvoReceiver/AppSettings.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

constexpr std::string_view degreesAcrossWidthKey = "pointer.degreesAcrossWidth";
constexpr std::string_view smoothingKey = "pointer.smoothing";
constexpr std::string_view dotRadiusKey = "pointer.dotRadius";
constexpr std::string_view laserColorKey = "pointer.color";
constexpr std::string_view pointerModeKey = "pointer.mode";
constexpr std::string_view spotlightRadiusKey = "pointer.spotlightRadius";
constexpr std::string_view spotlightDimKey = "pointer.spotlightDim";
constexpr std::string_view magnifyRadiusKey = "pointer.magnifyRadius";
constexpr std::string_view magnifyZoomKey = "pointer.magnifyZoom";
constexpr std::string_view screenNameKey = "presentation.screenName";
constexpr std::string_view knownScreensKey = "presentation.knownScreens";
constexpr std::string_view slideKeysKey = "presentation.slideKeys";
constexpr std::string_view wifiEnabledKey = "connection.wifiEnabled";
constexpr std::string_view budsEnabledKey = "connection.budsEnabled";
constexpr std::string_view updateCheckEnabledKey = "updates.autoCheck";

// A stored number clamped into range; the default when nothing is stored. A stored NaN would pass
// any clamp and reach the overlay's geometry, so it counts as nothing stored.
double loadClamped(const DefaultsStore& store, std::string_view key, double fallback, double lo, double hi) {
    if (!store.object(key)) return fallback;
    auto value = doubleValue(store, key);
    if (std::isnan(value)) return fallback;
    return std::clamp(value, lo, hi);
}

LaserColor loadLaserColor(const DefaultsStore& store) {
    auto text = textValue(store, laserColorKey);
    auto color = text ? laserColorFromRaw(*text) : std::nullopt;
    return color.value_or(LaserColor::red);
}

PointerMode loadPointerMode(const DefaultsStore& store) {
    auto raw = integerValue(store, pointerModeKey);
    if (!raw || *raw < 0 || *raw > 3) return PointerMode::laser;
    return *pointerModeFromRaw(static_cast<std::uint8_t>(*raw));
}

std::set<std::string> loadKnownScreens(const DefaultsStore& store) {
    auto names = textArrayValue(store, knownScreensKey);
    if (!names) return {};
    return {names->begin(), names->end()};
}

SlideKeyStyle loadSlideKeys(const DefaultsStore& store) {
    return textValue(store, slideKeysKey) == "arrows" ? SlideKeyStyle::arrows : SlideKeyStyle::page;
}

}  // namespace

std::optional<SlideKeyStyle> slideKeyStyleFromRaw(std::string_view raw) {
    if (raw == "page") return SlideKeyStyle::page;
    if (raw == "arrows") return SlideKeyStyle::arrows;
    return std::nullopt;
}

std::string_view rawValue(SlideKeyStyle style) {
    switch (style) {
        case SlideKeyStyle::page: return "page";
        case SlideKeyStyle::arrows: return "arrows";
    }
    return "";
}

std::string_view label(SlideKeyStyle style) {
    switch (style) {
        case SlideKeyStyle::page: return "Page Down / Page Up";
        case SlideKeyStyle::arrows: return "→ / ← 화살표";
    }
    return "";
}

AppSettings::AppSettings(DefaultsStore& defaults)
    : defaults_(defaults),
      degreesAcrossWidth_(loadClamped(defaults, degreesAcrossWidthKey, defaultDegreesAcrossWidth, 20, 80)),
      smoothing_(loadClamped(defaults, smoothingKey, defaultSmoothing, 0.15, 1)),
      dotRadius_(loadClamped(defaults, dotRadiusKey, defaultDotRadius, 5, 24)),
      laserColor_(loadLaserColor(defaults)),
      pointerMode_(loadPointerMode(defaults)),
      spotlightRadius_(loadClamped(defaults, spotlightRadiusKey, defaultSpotlightRadius, 50, 280)),
      spotlightDim_(loadClamped(defaults, spotlightDimKey, defaultSpotlightDim, 0.4, 0.92)),
      magnifyRadius_(loadClamped(defaults, magnifyRadiusKey, defaultMagnifyRadius, 80, 260)),
      magnifyZoom_(loadClamped(defaults, magnifyZoomKey, defaultMagnifyZoom, 1.5, 4)),
      screenName_(textValue(defaults, screenNameKey).value_or("")),
      knownScreens_(loadKnownScreens(defaults)),
      slideKeys_(loadSlideKeys(defaults)),
      wifiEnabled_(boolValue(defaults, wifiEnabledKey)),
      budsEnabled_(boolValue(defaults, budsEnabledKey)),
      updateCheckEnabled_(exactBoolValue(defaults, updateCheckEnabledKey).value_or(true)) {}

void AppSettings::setDegreesAcrossWidth(double value) {
    changed_.send();
    degreesAcrossWidthPublished_.send(value);
    degreesAcrossWidth_ = value;
    defaults_.set(degreesAcrossWidthKey, degreesAcrossWidth_);
}

void AppSettings::setSmoothing(double value) {
    assign(smoothing_, value);
    defaults_.set(smoothingKey, smoothing_);
}

void AppSettings::setDotRadius(double value) {
    assign(dotRadius_, value);
    defaults_.set(dotRadiusKey, dotRadius_);
}

void AppSettings::setLaserColor(LaserColor value) {
    assign(laserColor_, value);
    defaults_.set(laserColorKey, std::string(rawValue(laserColor_)));
}

void AppSettings::setPointerMode(PointerMode value) {
    assign(pointerMode_, value);
    defaults_.set(pointerModeKey, std::int64_t{static_cast<std::uint8_t>(pointerMode_)});
}

void AppSettings::setSpotlightRadius(double value) {
    assign(spotlightRadius_, value);
    defaults_.set(spotlightRadiusKey, spotlightRadius_);
}

void AppSettings::setSpotlightDim(double value) {
    assign(spotlightDim_, value);
    defaults_.set(spotlightDimKey, spotlightDim_);
}

void AppSettings::setMagnifyRadius(double value) {
    assign(magnifyRadius_, value);
    defaults_.set(magnifyRadiusKey, magnifyRadius_);
}

void AppSettings::setMagnifyZoom(double value) {
    assign(magnifyZoom_, value);
    defaults_.set(magnifyZoomKey, magnifyZoom_);
}

void AppSettings::setScreenName(std::string value) {
    assign(screenName_, std::move(value));
    defaults_.set(screenNameKey, screenName_);
}

void AppSettings::setSlideKeys(SlideKeyStyle value) {
    assign(slideKeys_, value);
    defaults_.set(slideKeysKey, std::string(rawValue(slideKeys_)));
}

void AppSettings::setWifiEnabled(bool value) {
    assign(wifiEnabled_, value);
    defaults_.set(wifiEnabledKey, wifiEnabled_);
}

void AppSettings::setBudsEnabled(bool value) {
    assign(budsEnabled_, value);
    defaults_.set(budsEnabledKey, budsEnabled_);
}

void AppSettings::setUpdateCheckEnabled(bool value) {
    assign(updateCheckEnabled_, value);
    defaults_.set(updateCheckEnabledKey, updateCheckEnabled_);
}

void AppSettings::rememberScreens(const std::vector<std::string>& names) {
    auto united = knownScreens_;
    united.insert(names.begin(), names.end());
    if (united == knownScreens_) return;
    knownScreens_ = std::move(united);
    // A std::set iterates in ascending byte order, which for UTF-8 is code-point order.
    DefaultsArray sorted(knownScreens_.begin(), knownScreens_.end());
    defaults_.set(knownScreensKey, std::move(sorted));
}

int AppSettings::sensitivityPercent() const {
    // std::round rounds halves away from zero. Setters do not clamp, so keep the cast defined.
    auto percent = std::round((80.0 - degreesAcrossWidth_) / 60.0 * 100.0);
    if (std::isnan(percent)) return 0;
    return static_cast<int>(std::clamp(percent, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

PointerStyle AppSettings::pointerStyle() const {
    return {pointerMode_, laserColor_, dotRadius_, spotlightRadius_, spotlightDim_, magnifyRadius_, magnifyZoom_};
}

bool AppSettings::isPointerDefault() const {
    return degreesAcrossWidth_ == defaultDegreesAcrossWidth && smoothing_ == defaultSmoothing &&
           dotRadius_ == defaultDotRadius && laserColor_ == defaultLaserColor &&
           pointerMode_ == defaultPointerMode && spotlightRadius_ == defaultSpotlightRadius &&
           spotlightDim_ == defaultSpotlightDim && magnifyRadius_ == defaultMagnifyRadius &&
           magnifyZoom_ == defaultMagnifyZoom;
}

Observation AppSettings::observe(std::function<void()> observer) { return changed_.observe(std::move(observer)); }

Observation AppSettings::observeDegreesAcrossWidth(std::function<void(double)> observer) {
    return degreesAcrossWidthPublished_.observe(std::move(observer));
}

}  // namespace orvo
