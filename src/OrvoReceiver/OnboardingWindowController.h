#pragma once

#include <functional>
#include <memory>

#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/AppWindow.h"
#include "OrvoReceiver/OnboardingView.h"

namespace orvo {

// The first-run guide's window with its view. Created on the first opening and kept for the run:
// closing only hides the window, so the next opening shows the same one.
class OnboardingWindowController {
public:
    OnboardingWindowController(AppStatus& status, OnboardingActions actions, WindowFactory& windows);
    ~OnboardingWindowController();
    OnboardingWindowController(const OnboardingWindowController&) = delete;
    OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

    // Brings the window to the front.
    void showWindow();
    // Hides the window as its close box does ("완료" closes it this way).
    void close();
    bool isVisible() const { return window_->isVisible(); }

    OnboardingView& view() { return view_; }
    AppWindow& window() { return *window_; }

    // The opener reports true after showing the window; the window reports false when it is about
    // to close.
    std::function<void(bool visible)> onVisibilityChange;

private:
    OnboardingView view_;  // before the window, which draws it and so must go first
    std::unique_ptr<AppWindow> window_;
};

}  // namespace orvo
