/*
 * Exercises the settings object over an in-memory store, covering loading, setting, observing and
 * the values derived from settings. A store is filled first, then a settings object is built on
 * it: what it reads is coerced and brought into range in memory, while the store stays as it was.
 * Setters work the other way round: they signal observers, then store and write the given value
 * without a range check. An out-of-range value therefore survives until another settings object is
 * built on the same store. Two parameterised tables drive loading and setting, and the plain tests
 * cover what needs several calls in sequence.
 */
#include "OrvoReceiver/AppSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <variant>

#include "platform/sim/MemoryDefaultsStore.h"

using namespace orvo;

namespace orvo {
// Readable failures: the value with its stored type.
void PrintTo(const DefaultsValue& value, std::ostream* os) {
    // Visits the variant inside the value, so the printed text shows which type is stored as well
    // as the value. Integer 1, double 1 and bool true would otherwise look alike in a failed
    // comparison.
    std::visit(
        [os](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The comparison is on exact types, with no conversions, so a bool is not taken for an
            // integer here.
            if constexpr (std::is_same_v<T, bool>)
                *os << "bool " << (v ? "true" : "false");
            else if constexpr (std::is_same_v<T, std::int64_t>)
                *os << "integer " << v;
            else if constexpr (std::is_same_v<T, double>)
                *os << "double " << v;
            else if constexpr (std::is_same_v<T, std::string>)
                *os << "text \"" << v << "\"";
            else if constexpr (std::is_same_v<T, DefaultsArray>) {
                *os << "array [";
                for (const auto& e : v) {
                    // Arrays print through recursion, so a nested element also shows its type.
                    // Each element is followed by a separator, the last one included: an array of
                    // A and 1 prints as array [text "A"; integer 1; ].
                    PrintTo(e, os);
                    *os << "; ";
                }
                *os << "]";
            } else
                *os << "other";
        },
        value.storage);
}
}  // namespace orvo

namespace {

using Strings = std::set<std::string>;
// Any property's value, so one table can cover them all.
using Reading = std::variant<double, bool, std::string, LaserColor, PointerMode, SlideKeyStyle, Strings>;
using Read = std::function<Reading(const AppSettings&)>;

// These readers give every getter one common signature, so a table row can name the property it
// checks. Two Readings are equal only when they hold the same alternative as well as the same
// value. The expected column therefore uses double literals such as 20.0, and std::string for
// text, since older variant conversion rules could turn a bare literal into a bool.
const Read degrees = [](const AppSettings& s) -> Reading { return s.degreesAcrossWidth(); };
const Read smoothing = [](const AppSettings& s) -> Reading { return s.smoothing(); };
const Read dotRadius = [](const AppSettings& s) -> Reading { return s.dotRadius(); };
const Read laserColor = [](const AppSettings& s) -> Reading { return s.laserColor(); };
const Read pointerMode = [](const AppSettings& s) -> Reading { return s.pointerMode(); };
const Read spotlightRadius = [](const AppSettings& s) -> Reading { return s.spotlightRadius(); };
const Read spotlightDim = [](const AppSettings& s) -> Reading { return s.spotlightDim(); };
const Read magnifyRadius = [](const AppSettings& s) -> Reading { return s.magnifyRadius(); };
const Read magnifyZoom = [](const AppSettings& s) -> Reading { return s.magnifyZoom(); };
const Read screenName = [](const AppSettings& s) -> Reading { return s.screenName(); };
const Read knownScreens = [](const AppSettings& s) -> Reading { return s.knownScreens(); };
const Read slideKeys = [](const AppSettings& s) -> Reading { return s.slideKeys(); };
const Read wifiEnabled = [](const AppSettings& s) -> Reading { return s.wifiEnabled(); };
const Read budsEnabled = [](const AppSettings& s) -> Reading { return s.budsEnabled(); };
const Read updateCheck = [](const AppSettings& s) -> Reading { return s.updateCheckEnabled(); };

// Pins the built-in defaults. Changing one in the settings class means changing it here, and also
// in the reset test further down, which sets the same nine pointer values by hand.
TEST(AppSettings, AnEmptyStoreGivesTheDefaultsAndIsNotWritten) {
    sim::MemoryDefaultsStore store;
    AppSettings s(store);
    EXPECT_EQ(s.degreesAcrossWidth(), 40);
    EXPECT_EQ(s.smoothing(), 0.35);
    EXPECT_EQ(s.dotRadius(), 9);
    EXPECT_EQ(s.laserColor(), LaserColor::red);
    EXPECT_EQ(s.pointerMode(), PointerMode::laser);
    EXPECT_EQ(s.spotlightRadius(), 110);
    EXPECT_EQ(s.spotlightDim(), 0.72);
    EXPECT_EQ(s.magnifyRadius(), 150);
    EXPECT_EQ(s.magnifyZoom(), 2);
    EXPECT_EQ(s.screenName(), "");
    EXPECT_TRUE(s.knownScreens().empty());
    EXPECT_EQ(s.slideKeys(), SlideKeyStyle::page);
    EXPECT_FALSE(s.wifiEnabled());
    EXPECT_FALSE(s.budsEnabled());
    EXPECT_TRUE(s.updateCheckEnabled());
    EXPECT_TRUE(s.isPointerDefault());
    // Derived from the default 40 degrees: (80 - 40) / 60 is 66.67 percent, which rounds to 67.
    EXPECT_EQ(s.sensitivityPercent(), 67);
    EXPECT_EQ(s.pointerStyle(), PointerStyle{});
    // Compares addresses, so the settings must hand back the very store they were given and not a
    // copy.
    EXPECT_EQ(&s.defaults(), &store);
    // Falling back to a default must not save it. Otherwise an untouched setting would look like
    // one that was chosen.
    EXPECT_EQ(store.writeCount(), 0);
}

struct LoadCase {
    // Becomes part of the generated test name, so it has to be unique in its table and made of
    // letters, digits and underscores only.
    const char* name;
    const char* key;
    // The stored type matters as much as the value: several rows differ only in whether a number,
    // a bool or a text is stored.
    DefaultsValue stored;
    Read read;
    Reading expected;
};

// GoogleTest picks this up when it describes a parameter. Without it the struct would be shown as
// raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class AppSettingsLoad : public ::testing::TestWithParam<LoadCase> {};

// Runs one row: store a raw value under its key, build the settings on that store, and compare the
// one property the row names.
TEST_P(AppSettingsLoad, ValidatesWhatItReadsAndLeavesTheStoreAlone) {
    const auto& c = GetParam();
    sim::MemoryDefaultsStore store;
    // Has to come before the settings are built, since the row is about what loading makes of a
    // value already there. It also accounts for the single write counted at the end.
    store.set(c.key, c.stored);
    AppSettings s(store);
    EXPECT_EQ(c.read(s), c.expected);
    // Correcting a value in memory never rewrites the store: the only write is the one above.
    EXPECT_EQ(store.writeCount(), 1);
}

// NaN fails every ordering comparison, so range limits alone can let it through. The table expects
// the default for it, whereas the infinities are ordered and end up at the limits.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Builds an array value from a braced list. Elements may be of mixed types, which the row with a
// number among the screen names relies on.
DefaultsValue texts(std::initializer_list<DefaultsValue> values) {
    return DefaultsArray(values);
}

// Numbers are coerced, then limited: text "60" counts as 0 and so gives the lower limit 20, while
// NaN gives the default 40. Choices are never moved to a neighbour: anything but an exact match
// gives the default. Mode 257 has the low byte 1, which is spotlight, so narrowing before checking
// would accept it. Mode takes the whole double 1.0 but neither 1.5 nor a bool. The Wi-Fi switch
// accepts 1 as true, while the update check needs a real bool, so a stored 0 leaves it on.
INSTANTIATE_TEST_SUITE_P(
    Table, AppSettingsLoad,
    ::testing::Values(
        LoadCase{"degreesInRange", "pointer.degreesAcrossWidth", 33.5, degrees, 33.5},
        LoadCase{"degreesBelow", "pointer.degreesAcrossWidth", 5.0, degrees, 20.0},
        LoadCase{"degreesAbove", "pointer.degreesAcrossWidth", 120.0, degrees, 80.0},
        LoadCase{"degreesInteger", "pointer.degreesAcrossWidth", 50, degrees, 50.0},
        LoadCase{"degreesBoolReadsAsOne", "pointer.degreesAcrossWidth", true, degrees, 20.0},
        LoadCase{"degreesTextReadsAsZero", "pointer.degreesAcrossWidth", "60", degrees, 20.0},
        LoadCase{"degreesArrayReadsAsZero", "pointer.degreesAcrossWidth", texts({"60"}), degrees, 20.0},
        LoadCase{"degreesNaNIsDefault", "pointer.degreesAcrossWidth", nan, degrees, 40.0},
        LoadCase{"degreesInfinity", "pointer.degreesAcrossWidth", inf, degrees, 80.0},
        LoadCase{"degreesMinusInfinity", "pointer.degreesAcrossWidth", -inf, degrees, 20.0},
        LoadCase{"smoothingBelow", "pointer.smoothing", 0.0, smoothing, 0.15},
        LoadCase{"smoothingAbove", "pointer.smoothing", 2.0, smoothing, 1.0},
        LoadCase{"smoothingTextReadsAsZero", "pointer.smoothing", "0.5", smoothing, 0.15},
        LoadCase{"dotBelow", "pointer.dotRadius", 1.0, dotRadius, 5.0},
        LoadCase{"dotAbove", "pointer.dotRadius", 30.0, dotRadius, 24.0},
        LoadCase{"spotlightRadiusBelow", "pointer.spotlightRadius", 10.0, spotlightRadius, 50.0},
        LoadCase{"spotlightRadiusAbove", "pointer.spotlightRadius", 1000, spotlightRadius, 280.0},
        LoadCase{"spotlightDimBelow", "pointer.spotlightDim", 0.0, spotlightDim, 0.4},
        LoadCase{"spotlightDimAbove", "pointer.spotlightDim", 1.0, spotlightDim, 0.92},
        LoadCase{"magnifyRadiusBelow", "pointer.magnifyRadius", 0.0, magnifyRadius, 80.0},
        LoadCase{"magnifyRadiusAbove", "pointer.magnifyRadius", 999.0, magnifyRadius, 260.0},
        LoadCase{"magnifyZoomBelow", "pointer.magnifyZoom", 1.0, magnifyZoom, 1.5},
        LoadCase{"magnifyZoomAbove", "pointer.magnifyZoom", 10.0, magnifyZoom, 4.0},
        LoadCase{"magnifyZoomInRange", "pointer.magnifyZoom", 3.25, magnifyZoom, 3.25},
        LoadCase{"colorGreen", "pointer.color", "green", laserColor, LaserColor::green},
        LoadCase{"colorMagenta", "pointer.color", "magenta", laserColor, LaserColor::magenta},
        LoadCase{"colorCapitalised", "pointer.color", "Green", laserColor, LaserColor::red},
        LoadCase{"colorPadded", "pointer.color", "blue ", laserColor, LaserColor::red},
        LoadCase{"colorInteger", "pointer.color", 2, laserColor, LaserColor::red},
        LoadCase{"modeMagnify", "pointer.mode", 2, pointerMode, PointerMode::magnify},
        LoadCase{"modeMouse", "pointer.mode", 3, pointerMode, PointerMode::mouse},
        LoadCase{"modeSeven", "pointer.mode", 7, pointerMode, PointerMode::laser},
        LoadCase{"modeNegative", "pointer.mode", -1, pointerMode, PointerMode::laser},
        LoadCase{"modeBeyondAByte", "pointer.mode", std::int64_t{257}, pointerMode, PointerMode::laser},
        LoadCase{"modeText", "pointer.mode", "spotlight", pointerMode, PointerMode::laser},
        LoadCase{"modeDigitText", "pointer.mode", "1", pointerMode, PointerMode::laser},
        LoadCase{"modeIntegralDouble", "pointer.mode", 1.0, pointerMode, PointerMode::spotlight},
        LoadCase{"modeFractionalDouble", "pointer.mode", 1.5, pointerMode, PointerMode::laser},
        LoadCase{"modeHugeDouble", "pointer.mode", 1e300, pointerMode, PointerMode::laser},
        LoadCase{"modeBool", "pointer.mode", true, pointerMode, PointerMode::laser},
        LoadCase{"screenName", "presentation.screenName", "스튜디오 모니터", screenName,
                 std::string("스튜디오 모니터")},
        LoadCase{"screenNameInteger", "presentation.screenName", 5, screenName, std::string()},
        LoadCase{"knownScreens", "presentation.knownScreens", texts({"B", "A"}), knownScreens,
                 Strings{"A", "B"}},
        LoadCase{"knownScreensWithANumber", "presentation.knownScreens", texts({"A", 1}), knownScreens,
                 Strings{}},
        LoadCase{"knownScreensText", "presentation.knownScreens", "A", knownScreens, Strings{}},
        LoadCase{"slideKeysArrows", "presentation.slideKeys", "arrows", slideKeys, SlideKeyStyle::arrows},
        LoadCase{"slideKeysUpperCase", "presentation.slideKeys", "ARROWS", slideKeys, SlideKeyStyle::page},
        LoadCase{"slideKeysPage", "presentation.slideKeys", "page", slideKeys, SlideKeyStyle::page},
        LoadCase{"slideKeysBool", "presentation.slideKeys", true, slideKeys, SlideKeyStyle::page},
        LoadCase{"wifiTrue", "connection.wifiEnabled", true, wifiEnabled, true},
        LoadCase{"wifiOne", "connection.wifiEnabled", 1, wifiEnabled, true},
        LoadCase{"wifiZero", "connection.wifiEnabled", 0.0, wifiEnabled, false},
        LoadCase{"wifiText", "connection.wifiEnabled", "true", wifiEnabled, false},
        LoadCase{"budsTrue", "connection.budsEnabled", true, budsEnabled, true},
        LoadCase{"budsText", "connection.budsEnabled", "yes", budsEnabled, false},
        LoadCase{"updateCheckFalse", "updates.autoCheck", false, updateCheck, false},
        LoadCase{"updateCheckZeroIsNotABool", "updates.autoCheck", 0, updateCheck, true},
        LoadCase{"updateCheckText", "updates.autoCheck", "no", updateCheck, true}),
    [](const auto& p) { return std::string(p.param.name); });

// One row per observable property: a value to set (out of range where there is a range, since
// setting never clamps), what the property then reads, and what the store then holds.
struct SetCase {
    // Ends up in the generated test name, so the uniqueness and character rules of the loading
    // table hold here too.
    const char* name;
    // Must set something other than the default. With the default value, the test could not tell a
    // signal sent before the change from one sent after it.
    std::function<void(AppSettings&)> set;
    Read read;
    // What the getter returns straight after the call. For numbers this is the value as given,
    // even when loading would have limited it.
    Reading expected;
    const char* key;
    // The stored form, which can differ from the property's own type: a laser color is written as
    // its text and a pointer mode as an integer.
    DefaultsValue written;
    bool pointerSetting;  // one of the nine that isPointerDefault looks at
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class AppSettingsSet : public ::testing::TestWithParam<SetCase> {};

// Follows one setter through two identical calls. For the degrees row the property starts at 40
// and is set to 5, so the observer reads 40 during the first call and 5 during the second.
TEST_P(AppSettingsSet, SignalsBeforeTheChangeThenStoresAndWritesWithoutClamping) {
    const auto& c = GetParam();
    sim::MemoryDefaultsStore store;
    AppSettings s(store);
    // Taken from the fresh object, so this is the default that the first signal should still find
    // in place.
    auto before = c.read(s);
    std::vector<Reading> seen;
    // The callback gets no value and reads the property itself, so what it records shows whether
    // the signal came before or after the change.
    auto observation = s.observe([&] { seen.push_back(c.read(s)); });

    c.set(s);
    // One comparison covers two rules: exactly one signal per call, and the old value still
    // readable while it is delivered.
    EXPECT_EQ(seen, std::vector<Reading>{before});
    EXPECT_EQ(c.read(s), c.expected);
    // Checked right after the call, so the write has to happen within the setter and not at some
    // later flush.
    EXPECT_EQ(store.object(c.key), c.written);
    EXPECT_EQ(store.writeCount(), 1);
    // The store started empty, so all nine pointer settings were at their defaults. Changing one
    // of them must turn the answer to false, and changing any other setting must leave it true.
    EXPECT_EQ(s.isPointerDefault(), !c.pointerSetting);

    // Setting the same value again still signals and writes.
    c.set(s);
    // Setters do not compare with the current value. Code that sets a property from inside its own
    // observer would therefore signal again, even when nothing changes.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), c.expected);
    EXPECT_EQ(store.writeCount(), 2);
}

// Each numeric row uses a value outside the range that loading enforces, such as dot radius 30
// against a limit of 24, so a setter that limited its input would fail. Known screens have no row
// because they are remembered through a separate call that sends no signal.
INSTANTIATE_TEST_SUITE_P(
    Table, AppSettingsSet,
    ::testing::Values(SetCase{"degrees", [](AppSettings& s) { s.setDegreesAcrossWidth(5); }, degrees, 5.0,
                              "pointer.degreesAcrossWidth", 5.0, true},
                      SetCase{"smoothing", [](AppSettings& s) { s.setSmoothing(0.05); }, smoothing, 0.05,
                              "pointer.smoothing", 0.05, true},
                      SetCase{"dotRadius", [](AppSettings& s) { s.setDotRadius(30); }, dotRadius, 30.0,
                              "pointer.dotRadius", 30.0, true},
                      SetCase{"laserColor", [](AppSettings& s) { s.setLaserColor(LaserColor::blue); },
                              laserColor, LaserColor::blue, "pointer.color", "blue", true},
                      SetCase{"pointerMode", [](AppSettings& s) { s.setPointerMode(PointerMode::magnify); },
                              pointerMode, PointerMode::magnify, "pointer.mode", 2, true},
                      SetCase{"spotlightRadius", [](AppSettings& s) { s.setSpotlightRadius(300); },
                              spotlightRadius, 300.0, "pointer.spotlightRadius", 300.0, true},
                      SetCase{"spotlightDim", [](AppSettings& s) { s.setSpotlightDim(0.1); }, spotlightDim,
                              0.1, "pointer.spotlightDim", 0.1, true},
                      SetCase{"magnifyRadius", [](AppSettings& s) { s.setMagnifyRadius(40); }, magnifyRadius,
                              40.0, "pointer.magnifyRadius", 40.0, true},
                      SetCase{"magnifyZoom", [](AppSettings& s) { s.setMagnifyZoom(8); }, magnifyZoom, 8.0,
                              "pointer.magnifyZoom", 8.0, true},
                      SetCase{"screenName", [](AppSettings& s) { s.setScreenName("외부 화면"); }, screenName,
                              std::string("외부 화면"), "presentation.screenName", "외부 화면", false},
                      SetCase{"slideKeys", [](AppSettings& s) { s.setSlideKeys(SlideKeyStyle::arrows); },
                              slideKeys, SlideKeyStyle::arrows, "presentation.slideKeys", "arrows", false},
                      SetCase{"wifiEnabled", [](AppSettings& s) { s.setWifiEnabled(true); }, wifiEnabled,
                              true, "connection.wifiEnabled", true, false},
                      SetCase{"budsEnabled", [](AppSettings& s) { s.setBudsEnabled(true); }, budsEnabled,
                              true, "connection.budsEnabled", true, false},
                      SetCase{"updateCheckEnabled", [](AppSettings& s) { s.setUpdateCheckEnabled(false); },
                              updateCheck, false, "updates.autoCheck", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Shows that range checks belong to loading alone. The object that was given 30 keeps using it,
// also in the style it hands out, while a second object on the same store limits the stored 30 to
// 24.
TEST(AppSettings, AnOutOfRangeValueIsKeptUntilTheNextLaunch) {
    sim::MemoryDefaultsStore store;
    AppSettings first(store);
    first.setDotRadius(30);
    EXPECT_EQ(first.dotRadius(), 30);
    EXPECT_EQ(first.pointerStyle().dotRadius, 30);
    EXPECT_EQ(AppSettings(store).dotRadius(), 24);
}

// Stands in for a restart: the first object is destroyed at the end of the inner block, so the
// second can learn the values only from the store. The number used is within its range, so loading
// returns it unchanged.
TEST(AppSettings, SetValuesLoadBackAfterARestart) {
    sim::MemoryDefaultsStore store;
    {
        AppSettings s(store);
        s.setDegreesAcrossWidth(27.5);
        s.setLaserColor(LaserColor::magenta);
        s.setPointerMode(PointerMode::mouse);
        s.setScreenName("DELL U2720Q");
        s.setSlideKeys(SlideKeyStyle::arrows);
        s.setBudsEnabled(true);
        // The default is on, so reading false later proves that the stored value was used. A
        // stored true would prove nothing.
        s.setUpdateCheckEnabled(false);
        s.rememberScreens({"DELL U2720Q", "내장 디스플레이"});
    }
    AppSettings s(store);
    EXPECT_EQ(s.degreesAcrossWidth(), 27.5);
    EXPECT_EQ(s.laserColor(), LaserColor::magenta);
    EXPECT_EQ(s.pointerMode(), PointerMode::mouse);
    EXPECT_EQ(s.screenName(), "DELL U2720Q");
    EXPECT_EQ(s.slideKeys(), SlideKeyStyle::arrows);
    EXPECT_TRUE(s.budsEnabled());
    // Never set above, so it shows that writing one connection switch leaves the other at its
    // default.
    EXPECT_FALSE(s.wifiEnabled());
    EXPECT_FALSE(s.updateCheckEnabled());
    EXPECT_EQ(s.knownScreens(), (Strings{"DELL U2720Q", "내장 디스플레이"}));
}

TEST(AppSettings, RememberScreensWritesTheSortedUnionOnlyWhenItGrows) {
    sim::MemoryDefaultsStore store;
    // Seeds one known name, so the union has something to merge with and M must land in the middle
    // of the result.
    store.set("presentation.knownScreens", texts({"M"}));
    AppSettings s(store);
    int signals = 0;
    auto observation = s.observe([&] { ++signals; });

    // B appears twice but is kept once, and the order of the arguments has no effect on the stored
    // order.
    s.rememberScreens({"Z", "B", "A", "B"});
    EXPECT_EQ(store.object("presentation.knownScreens"), texts({"A", "B", "M", "Z"}));
    EXPECT_EQ(s.knownScreens(), (Strings{"A", "B", "M", "Z"}));
    // Noted here instead of assuming a number, so the next check depends only on whether later
    // calls write.
    auto writes = store.writeCount();

    // Neither a name already known nor an empty list makes the set grow, so neither call may touch
    // the store.
    s.rememberScreens({"A"});
    s.rememberScreens({});
    EXPECT_EQ(store.writeCount(), writes);

    // Code-point order: Hangul after Latin, lower case after upper case.
    s.rememberScreens({"내장", "a"});
    // Comparing UTF-8 strings byte by byte as unsigned values gives this same order, so the
    // default ordering of a string set matches it.
    EXPECT_EQ(store.object("presentation.knownScreens"), texts({"A", "B", "M", "Z", "a", "내장"}));
    // Covers all the calls above, including the two that grew the set: remembering screens never
    // notifies observers, unlike the property setters.
    EXPECT_EQ(signals, 0);
}

TEST(AppSettings, DerivedValues) {
    sim::MemoryDefaultsStore store;
    AppSettings s(store);
    // degrees -> percent; halves round away from zero (x.5 is exact for 78.5 and 81.5).
    const std::pair<double, int> percents[] = {{80, 0},    {20, 100}, {40, 67}, {50, 50},        {78.5, 3},
                                               {81.5, -3}, {79.9, 0}, {5, 125}, {1e300, INT_MIN}};
    // The rows fit (80 - degrees) / 60 * 100. For 78.5 that is 2.5, rounded to 3; for 81.5 it is
    // -2.5, rounded to -3. The result is not limited to 0...100, so 5 degrees gives 125. For 1e300
    // it lies far below the int range and has to stop at INT_MIN, because converting such a double
    // directly is undefined.
    for (auto [d, percent] : percents) {
        s.setDegreesAcrossWidth(d);
        EXPECT_EQ(s.sensitivityPercent(), percent) << d;
    }
    s.setDegreesAcrossWidth(nan);
    // NaN has no int value either, so it needs its own answer, here 0.
    EXPECT_EQ(s.sensitivityPercent(), 0);

    // percent -> degrees, as a controller's sensitivity setting asks; beyond 0...100 it stays at the ends.
    const std::pair<int, double> sweeps[] = {{100, 20}, {0, 80}, {50, 50}, {150, 20}, {-5, 80}};
    // The inverse is 80 - 0.6 * percent, with the percentage limited first: 50 gives 50 degrees,
    // while 150 counts as 100 and gives 20.
    for (auto [percent, d] : sweeps) EXPECT_EQ(AppSettings::degreesForSensitivity(percent), d) << percent;
    // Each whole percentage must survive the round trip, or a controller would see its setting
    // shift after sending it. For example 67 gives 39.8 degrees, which reads back as 67.
    for (int percent = 0; percent <= 100; ++percent) {
        s.setDegreesAcrossWidth(AppSettings::degreesForSensitivity(percent));
        EXPECT_EQ(s.sensitivityPercent(), percent) << "both ways agree";
    }

    // All seven values differ from their defaults and the numbers differ from each other, so a
    // field that is left out or swapped in the style would show. Degrees and smoothing are not
    // part of the style.
    s.setPointerMode(PointerMode::spotlight);
    s.setLaserColor(LaserColor::green);
    s.setDotRadius(12);
    s.setSpotlightRadius(200);
    s.setSpotlightDim(0.5);
    s.setMagnifyRadius(100);
    s.setMagnifyZoom(3);
    EXPECT_EQ(s.pointerStyle(),
              (PointerStyle{PointerMode::spotlight, LaserColor::green, 12, 200, 0.5, 100, 3}));
}

// Default means equal to the default values, not absent from the store: by the end all nine keys
// have been written explicitly.
TEST(AppSettings, ResettingTheNinePointerSettingsMakesThemDefaultAgain) {
    sim::MemoryDefaultsStore store;
    store.set("pointer.degreesAcrossWidth", 70.0);
    store.set("pointer.smoothing", 0.9);
    store.set("pointer.mode", 3);
    store.set("pointer.magnifyZoom", 3.0);
    store.set("connection.wifiEnabled", true);
    AppSettings s(store);
    EXPECT_FALSE(s.isPointerDefault());

    s.setDegreesAcrossWidth(40);
    s.setSmoothing(0.35);
    s.setDotRadius(9);
    s.setLaserColor(LaserColor::red);
    s.setPointerMode(PointerMode::laser);
    s.setSpotlightRadius(110);
    s.setSpotlightDim(0.72);
    s.setMagnifyRadius(150);
    // Eight of the nine are back, but the zoom loaded from the store is still 3, so one differing
    // setting is enough for false.
    EXPECT_FALSE(s.isPointerDefault());
    s.setMagnifyZoom(2);
    // The other settings play no part.
    EXPECT_TRUE(s.isPointerDefault());
    EXPECT_EQ(s.sensitivityPercent(), 67);
}

// Unlike the general observer, this one receives the new value as an argument. A callback must use
// that argument, because the getter still returns the old value at that moment.
TEST(AppSettings, DegreesAcrossWidthPublishesEachNewValueBeforeItIsStored) {
    sim::MemoryDefaultsStore store;
    AppSettings s(store);
    std::vector<std::pair<double, double>> published;  // (new value, value stored at that moment)
    auto observation = s.observeDegreesAcrossWidth(
        [&](double value) { published.emplace_back(value, s.degreesAcrossWidth()); });
    s.setDegreesAcrossWidth(60);
    s.setSmoothing(0.5);
    s.setDegreesAcrossWidth(60);
    // The first call publishes 60 while 40 is still stored, and the repeated call publishes 60
    // over 60. The smoothing change in between adds no entry.
    EXPECT_EQ(published, (std::vector<std::pair<double, double>>{{60, 40}, {60, 60}}));
    // After cancelling, setting 30 must add nothing, so the count stays at two.
    observation.cancel();
    s.setDegreesAcrossWidth(30);
    EXPECT_EQ(published.size(), 2u);
}

TEST(SlideKeyStyle, RawValuesAndLabels) {
    EXPECT_EQ(slideKeyStyleFromRaw("page"), SlideKeyStyle::page);
    EXPECT_EQ(slideKeyStyleFromRaw("arrows"), SlideKeyStyle::arrows);
    // Matching is case-sensitive and reports failure as an empty optional, leaving the choice of a
    // fallback to the caller.
    EXPECT_EQ(slideKeyStyleFromRaw("Arrows"), std::nullopt);
    // Walks the list of cases, so a style added there without a matching raw value fails here.
    for (auto style : SlideKeyStyles::allCases) EXPECT_EQ(slideKeyStyleFromRaw(rawValue(style)), style);
    EXPECT_EQ(label(SlideKeyStyle::page), "Page Down / Page Up");
    EXPECT_EQ(label(SlideKeyStyle::arrows), "\u2192 / \u2190 화살표");
}

TEST(LaserColor, RawValuesLabelsAndOrder) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"red", "빨강"}, {"green", "초록"}, {"blue", "파랑"}, {"magenta", "자홍"}};
    // Asserted rather than expected, because the loop below indexes four entries and must not run
    // on a shorter list.
    ASSERT_EQ(LaserColors::allCases.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        auto color = LaserColors::allCases[i];
        EXPECT_EQ(rawValue(color), expected[i].first);
        // The identifier is the same text as the raw value, which is also what gets stored, so
        // renaming one affects saved settings.
        EXPECT_EQ(id(color), expected[i].first);
        EXPECT_EQ(label(color), expected[i].second);
        EXPECT_EQ(laserColorFromRaw(expected[i].first), color);
    }
    EXPECT_EQ(laserColorFromRaw("RED"), std::nullopt);
    EXPECT_EQ(laserColorFromRaw(""), std::nullopt);
}

}  // namespace
