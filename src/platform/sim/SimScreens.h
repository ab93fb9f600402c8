#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Screens.h"

namespace orvo::sim {

// Screens a test connects and disconnects. Starts with one screen, the laptop's own panel
// (`builtIn()`), as on a notebook with nothing attached.
class SimScreens : public Screens {
public:
    std::vector<ScreenRecord> screens() const override { return screens_; }
    // The first screen marked main, else the first screen; or the one set by setMainScreen.
    std::optional<ScreenRecord> mainScreen() const override;
    // The first screen whose frame contains the point (left and top edges inside, right and
    // bottom edges outside).
    std::optional<Rect> displayBoundsContaining(Point point) const override;
    // The frame of the first screen marked main, else of the first screen; empty without screens.
    Rect mainDisplayBounds() const override;
    void setOnParametersChange(std::function<void()> callback) override { onChange_ = std::move(callback); }

    // Replaces the connected screens and, like the system, announces the change at once.
    void setScreens(std::vector<ScreenRecord> screens);
    // Overrides what mainScreen answers (none restores the rule above); announces nothing.
    void setMainScreen(std::optional<ScreenRecord> screen) { mainOverride_ = std::move(screen); }
    bool hasChangeCallback() const { return static_cast<bool>(onChange_); }

    // A 1440 × 900 built-in panel at the origin, display 1, main.
    static ScreenRecord builtIn(std::string name = "Built-in Retina Display");
    // An external display with the given frame, not main; numbered unless told otherwise.
    static ScreenRecord external(std::string name, Rect frame,
                                 std::optional<std::uint32_t> displayNumber = std::uint32_t{2});

private:
    std::vector<ScreenRecord> screens_{builtIn()};
    std::optional<ScreenRecord> mainOverride_;
    std::function<void()> onChange_;
};

}  // namespace orvo::sim
