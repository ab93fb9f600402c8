#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OrvoReceiver/AppWindow.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/Geometry.h"
#include "platform/Screens.h"

namespace orvo::test {

// A window that records what the application does with it instead of drawing.
class RecordingWindow : public AppWindow {
public:
    explicit RecordingWindow(Rect placedFrame) : frame(placedFrame) {}

    void show() override {
        ++shows;
        visible_ = true;
    }
    void close() override {
        if (!visible_) return;
        if (onWillClose) onWillClose();
        visible_ = false;
    }
    bool isVisible() const override { return visible_; }

    // The user presses the close box.
    void pressCloseBox() { close(); }

    int shows = 0;
    Rect frame;  // where the window was placed when it was made

private:
    bool visible_ = false;
};

// Makes recording windows, centred on the main screen and then placed as the platform's factory
// places them. Keeps the last window of each kind and the view it was made for; they belong to
// the application and are valid while it lives.
class RecordingWindows : public WindowFactory {
public:
    explicit RecordingWindows(const Screens& screens) : screens_(screens) {}

    std::unique_ptr<AppWindow> makeSettingsWindow(SettingsView& view) override {
        auto window =
            std::make_unique<RecordingWindow>(placed(SettingsView::windowWidth, view.windowHeight()));
        settings = window.get();
        settingsView = &view;
        ++settingsMade;
        return window;
    }
    std::unique_ptr<AppWindow> makeOnboardingWindow(OnboardingView& view) override {
        auto window = std::make_unique<RecordingWindow>(
            placed(OnboardingView::windowWidth, OnboardingView::windowHeight));
        onboarding = window.get();
        onboardingView = &view;
        ++onboardingMade;
        return window;
    }

    bool settingsVisible() const { return settings && settings->isVisible(); }
    bool onboardingVisible() const { return onboarding && onboarding->isVisible(); }

    // Forgets the windows of an application that is gone.
    void forget() {
        settings = nullptr;
        settingsView = nullptr;
        onboarding = nullptr;
        onboardingView = nullptr;
    }

    RecordingWindow* settings = nullptr;
    SettingsView* settingsView = nullptr;
    int settingsMade = 0;
    RecordingWindow* onboarding = nullptr;
    OnboardingView* onboardingView = nullptr;
    int onboardingMade = 0;

private:
    Rect placed(double width, double height) const {
        return WindowPlacement::initialFrame(screens_, width, height);
    }

    const Screens& screens_;
};

}  // namespace orvo::test
