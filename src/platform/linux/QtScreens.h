#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Screens.h"

class QScreen;

namespace orvo::desktop {

// The screens Qt knows, in Qt's order, with frames in Qt's logical coordinates (device-independent
// pixels, origin at the top left of the virtual desktop, y growing downwards), which are the
// global points the application works in.
//
// A screen's name is what the user recognises and what the settings remember: the monitor's
// manufacturer and model from its EDID where Qt knows them, else the connector ("HDMI-1").
// Two screens with the same name get their connector appended, so each name picks one screen.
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
    bool operator==(const ScreenIdentity&) const = default;
};

// The names of these screens, in the same order: see QtScreens.
std::vector<std::string> screenNames(const std::vector<ScreenIdentity>& screens);

class QtScreens : public Screens {
public:
    QtScreens();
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
