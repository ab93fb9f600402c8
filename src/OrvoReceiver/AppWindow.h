#pragma once

#include <functional>
#include <memory>

namespace orvo {

class SettingsView;
class OnboardingView;

// A window the application creates once and keeps for the whole run: closing only hides it, and
// the next show brings back the same window with the same view state. The platform's toolkit
// draws the view it was made for and redraws it whenever the view's records signal a change.
class AppWindow {
public:
    virtual ~AppWindow() = default;

    // Shows the window in front of the others and gives it the keyboard; a visible window is
    // only brought to the front.
    virtual void show() = 0;
    // Hides the window as its close box does: onWillClose fires first. Nothing when hidden.
    virtual void close() = 0;
    virtual bool isVisible() const = 0;

    // The window is about to close, by its close box or by close().
    std::function<void()> onWillClose;
};

// Makes the application's windows on the platform's toolkit. A window draws its view and calls
// the view's rows; the view outlives the window. New windows start hidden and are placed with
// WindowPlacement::place.
class WindowFactory {
public:
    virtual ~WindowFactory() = default;

    virtual std::unique_ptr<AppWindow> makeSettingsWindow(SettingsView& view) = 0;
    virtual std::unique_ptr<AppWindow> makeOnboardingWindow(OnboardingView& view) = 0;
};

}  // namespace orvo
