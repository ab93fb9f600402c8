/*
 * Loads the receiver's preferences from a defaults store once, in the constructor, and afterwards
 * writes each change straight back. The loaders in the unnamed namespace turn whatever is stored
 * into a usable value, falling back to a default when an entry is missing or unusable. Setters run
 * the other way: they signal the observers, replace the field, then store it in the form the
 * loaders expect. Because only loading clamps, an out-of-range number given to a setter stays in
 * effect until the settings are next created. The remaining methods derive values from the fields,
 * such as the sensitivity percentage.
 */
#include "OrvoReceiver/AppSettings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <type_traits>

#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

namespace Def = SettingDefinitions;

// A stored number clamped into its range; the default when nothing is stored. A stored NaN would
// pass any clamp and reach the overlay's geometry, so it counts as nothing stored.
double loadClamped(const DefaultsStore& store, const RangedSetting& setting) {
    // doubleValue gives a plain number, so a missing entry has to be detected separately to get
    // the default.
    if (!store.object(setting.key)) return setting.initial;
    auto value = doubleValue(store, setting.key);
    if (std::isnan(value)) return setting.initial;
    return std::clamp(value, setting.minimum, setting.maximum);
}

LaserColor loadLaserColor(const DefaultsStore& store) {
    auto text = textValue(store, Def::laserColor.key);
    // A missing entry and a text that is no known colour both end as nullopt, so one value_or
    // covers both.
    auto color = text ? laserColorFromRaw(*text) : std::nullopt;
    return color.value_or(Def::laserColor.initial);
}

PointerMode loadPointerMode(const DefaultsStore& store) {
    auto raw = integerValue(store, Def::pointerMode.key);
    // Tested before the narrowing cast: a stored 256 would otherwise become 0 and pass as a valid
    // mode. The dereference below relies on pointerModeFromRaw accepting 0 to 3.
    if (!raw || *raw < 0 || *raw > 3) return Def::pointerMode.initial;
    return *pointerModeFromRaw(static_cast<std::uint8_t>(*raw));
}

std::set<std::string> loadKnownScreens(const DefaultsStore& store) {
    auto names = textArrayValue(store, Def::knownScreensKey);
    if (!names) return {};
    // The set drops repeated names and gives the order in which rememberScreens writes them back.
    return {names->begin(), names->end()};
}

SlideKeyStyle loadSlideKeys(const DefaultsStore& store) {
    // An empty optional never equals a text, so a missing entry gives the page style, as does
    // every text other than "arrows".
    return textValue(store, Def::slideKeys.key) == "arrows" ? SlideKeyStyle::arrows : SlideKeyStyle::page;
}

// Enumerations are stored by their raw values: the mode as an integer, the others as text.
template <typename T>
DefaultsValue storedValue(const T& value) {
    if constexpr (std::is_same_v<T, PointerMode>) {
        return std::int64_t{static_cast<std::uint8_t>(value)};
    } else if constexpr (std::is_same_v<T, LaserColor> || std::is_same_v<T, SlideKeyStyle>) {
        return std::string(rawValue(value));
    } else {
        return value;
    }
}

}  // namespace

// Observers run before either the field or the store changes. The stored value is read from the
// field because the parameter has been moved from by then, which would leave a screen name
// unspecified.
template <typename T>
void AppSettings::assignAndStore(T& field, std::string_view key, T value) {
    assign(field, std::move(value));
    defaults_.set(key, storedValue(field));
}

// Loading sends no signal and writes nothing back, so a clamped number replaces the stored one
// only when its setter next runs. The update check uses an optional, which lets a missing entry
// take its default while a stored false stays false.
AppSettings::AppSettings(DefaultsStore& defaults)
    : defaults_(defaults),
      degreesAcrossWidth_(loadClamped(defaults, Def::degreesAcrossWidth)),
      smoothing_(loadClamped(defaults, Def::smoothing)),
      dotRadius_(loadClamped(defaults, Def::dotRadius)),
      laserColor_(loadLaserColor(defaults)),
      pointerMode_(loadPointerMode(defaults)),
      spotlightRadius_(loadClamped(defaults, Def::spotlightRadius)),
      spotlightDim_(loadClamped(defaults, Def::spotlightDim)),
      magnifyRadius_(loadClamped(defaults, Def::magnifyRadius)),
      magnifyZoom_(loadClamped(defaults, Def::magnifyZoom)),
      screenName_(textValue(defaults, Def::screenName.key).value_or(std::string(Def::screenName.initial))),
      knownScreens_(loadKnownScreens(defaults)),
      slideKeys_(loadSlideKeys(defaults)),
      wifiEnabled_(boolValue(defaults, Def::wifiEnabled.key)),
      budsEnabled_(boolValue(defaults, Def::budsEnabled.key)),
      updateCheckEnabled_(
          exactBoolValue(defaults, Def::updateCheckEnabled.key).value_or(Def::updateCheckEnabled.initial)) {}

// Written out instead of using assignAndStore because a second signal goes between the change
// signal and the assignment. Its observers receive the new value as the argument while
// degreesAcrossWidth() still returns the old one.
void AppSettings::setDegreesAcrossWidth(double value) {
    changed_.send();
    degreesAcrossWidthPublished_.send(value);
    degreesAcrossWidth_ = value;
    defaults_.set(Def::degreesAcrossWidth.key, degreesAcrossWidth_);
}

void AppSettings::setSmoothing(double value) {
    assignAndStore(smoothing_, Def::smoothing.key, value);
}

void AppSettings::setDotRadius(double value) {
    assignAndStore(dotRadius_, Def::dotRadius.key, value);
}

void AppSettings::setLaserColor(LaserColor value) {
    assignAndStore(laserColor_, Def::laserColor.key, value);
}

void AppSettings::setPointerMode(PointerMode value) {
    assignAndStore(pointerMode_, Def::pointerMode.key, value);
}

void AppSettings::setSpotlightRadius(double value) {
    assignAndStore(spotlightRadius_, Def::spotlightRadius.key, value);
}

void AppSettings::setSpotlightDim(double value) {
    assignAndStore(spotlightDim_, Def::spotlightDim.key, value);
}

void AppSettings::setMagnifyRadius(double value) {
    assignAndStore(magnifyRadius_, Def::magnifyRadius.key, value);
}

void AppSettings::setMagnifyZoom(double value) {
    assignAndStore(magnifyZoom_, Def::magnifyZoom.key, value);
}

void AppSettings::setScreenName(std::string value) {
    assignAndStore(screenName_, Def::screenName.key, std::move(value));
}

void AppSettings::setSlideKeys(SlideKeyStyle value) {
    assignAndStore(slideKeys_, Def::slideKeys.key, value);
}

void AppSettings::setWifiEnabled(bool value) {
    assignAndStore(wifiEnabled_, Def::wifiEnabled.key, value);
}

void AppSettings::setBudsEnabled(bool value) {
    assignAndStore(budsEnabled_, Def::budsEnabled.key, value);
}

void AppSettings::setUpdateCheckEnabled(bool value) {
    assignAndStore(updateCheckEnabled_, Def::updateCheckEnabled.key, value);
}

void AppSettings::rememberScreens(const std::vector<std::string>& names) {
    auto united = knownScreens_;
    united.insert(names.begin(), names.end());
    // Names are only added, so equal sets mean nothing new: {A, B} united with {B} is still {A, B}
    // and is not written.
    if (united == knownScreens_) return;
    knownScreens_ = std::move(united);
    // A std::set iterates in ascending byte order, which for UTF-8 is code-point order.
    DefaultsArray sorted(knownScreens_.begin(), knownScreens_.end());
    defaults_.set(Def::knownScreensKey, std::move(sorted));
}

// The scale runs backwards: with a range of 10 to 50, say, a sweep of 20 gives (50 - 20) / 40 *
// 100 = 75. A sweep outside the range gives a percentage below 0 or above 100.
int AppSettings::sensitivityPercent() const {
    constexpr auto sweep = Def::degreesAcrossWidth;
    // std::round rounds halves away from zero. Setters do not clamp, so keep the cast defined.
    auto percent =
        std::round((sweep.maximum - degreesAcrossWidth_) / (sweep.maximum - sweep.minimum) * 100.0);
    // A setter may have stored a NaN, and clamp would pass it on to the cast.
    if (std::isnan(percent)) return 0;
    return static_cast<int>(std::clamp(percent, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

double AppSettings::degreesForSensitivity(int percent) {
    constexpr auto sweep = Def::degreesAcrossWidth;
    // Held as a double so that the division by 100 below keeps its fraction; with integers, 75 /
    // 100 would be 0. For a range of 10 to 50, 75 percent gives 50 - 0.75 * 40 = 20.
    const double clamped = std::clamp(percent, 0, 100);
    return sweep.maximum - clamped / 100 * (sweep.maximum - sweep.minimum);
}

PointerStyle AppSettings::pointerStyle() const {
    // The values are matched by position, and five of them are doubles, so a swapped pair would
    // still compile.
    return {pointerMode_,  laserColor_,    dotRadius_,  spotlightRadius_,
            spotlightDim_, magnifyRadius_, magnifyZoom_};
}

bool AppSettings::isPointerDefault() const {
    // A fresh PointerStyle holds the other seven defaults.
    return degreesAcrossWidth_ == Def::degreesAcrossWidth.initial && smoothing_ == Def::smoothing.initial &&
           pointerStyle() == PointerStyle{};
}

Observation AppSettings::observe(std::function<void()> observer) {
    return changed_.observe(std::move(observer));
}

Observation AppSettings::observeDegreesAcrossWidth(std::function<void(double)> observer) {
    return degreesAcrossWidthPublished_.observe(std::move(observer));
}

}  // namespace orvo
