#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DefaultsStore.h"
#include "platform/Screens.h"

class QScreen;

namespace orvo::desktop {

// The screens Qt knows, in Qt's order, with frames in Qt's logical coordinates (device-independent
// pixels, origin at the top left of the virtual desktop, y growing downwards), which are the
// global points the application works in.
//
// A screen's name is what the user recognises and what the settings remember: the monitor's
// manufacturer and model from its EDID where Qt knows them, else the connector ("HDMI-1"); see
// ScreenNaming for monitors of the same model.
// Built-in = an eDP, LVDS or DSI connector; main = Qt's primary screen. The display number is the
// screen's position in Qt's list plus one (screenForDisplayNumber maps it back).
//
// Connecting, disconnecting, moving or resizing screens, a change of the primary screen or of a
// screen's usable area or scale calls the change callback once per event-loop turn, however many
// of Qt's signals the change raised.
// What Qt tells about one screen, for naming it.
struct ScreenIdentity {
    std::string manufacturer;
    std::string model;
    std::string connector;
    std::string serialNumber = {};  // from the EDID; empty when the monitor gives none
    bool operator==(const ScreenIdentity&) const = default;
};

// Names that stay with their monitor. The first monitor of a model ever seen keeps the model's
// plain name for good; every other monitor of that model is named with its EDID serial number,
// "DELL P2419H (CN0ABC123)", or, where the serial is missing or shared by two connected monitors,
// with its connector, "DELL P2419H (DP-2)". A monitor's name therefore does not change when its
// twin is plugged in or taken away, a stored screen choice keeps matching, and the twin is asked
// about once as the new screen it is. Which monitor holds each plain name is kept in the defaults
// (under `plainNamesKey`: model name → "serial:…" or "connector:…"), so it holds across restarts;
// without a store it holds for the life of this object. A twin told apart by its connector only
// takes the name of whichever connector it is plugged into. Screens whose names are still equal
// (no model, no connector) are numbered in order, the first one left as it is.
class ScreenNaming {
public:
    static constexpr std::string_view plainNamesKey = "desktop.screenPlainNames";

    explicit ScreenNaming(DefaultsStore* store = nullptr);
    // The names of these screens, in the same order; records a model seen for the first time.
    std::vector<std::string> names(const std::vector<ScreenIdentity>& screens);

private:
    DefaultsStore* store_;
    DefaultsDictionary holders_;
};

class QtScreens : public Screens {
public:
    // `store` keeps which monitor of a model holds its plain name (see ScreenNaming); it outlives
    // this object.
    explicit QtScreens(DefaultsStore* store = nullptr);
    ~QtScreens() override;
    QtScreens(const QtScreens&) = delete;
    QtScreens& operator=(const QtScreens&) = delete;

    std::vector<ScreenRecord> screens() const override;
    std::optional<ScreenRecord> mainScreen() const override;
    std::optional<Rect> displayBoundsContaining(Point point) const override;
    Rect mainDisplayBounds() const override;
    void setOnParametersChange(std::function<void()> callback) override;

    // The screen behind a display number of the current list; null when there is none.
    static QScreen* screenForDisplayNumber(std::uint32_t displayNumber);
    // Whether a connector name ("eDP-1", "LVDS1", "DSI-2") is a computer's built-in panel.
    static bool isBuiltInConnector(const std::string& connector);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
