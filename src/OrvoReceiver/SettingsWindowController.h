#pragma once

#include <functional>
#include <memory>

#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/AppWindow.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/BundleInfo.h"

namespace orvo {

// The settings window with its view. Created on the first opening and kept for the run: closing
// only hides the window, so the next opening shows the same window on the same view state.
class SettingsWindowController {
public:
    SettingsWindowController(AppSettings& settings, AppStatus& status, SettingsActions actions,
                             const BundleInfo& bundle, WindowFactory& windows);
    ~SettingsWindowController();
    SettingsWindowController(const SettingsWindowController&) = delete;
    SettingsWindowController& operator=(const SettingsWindowController&) = delete;

    // Brings the window to the front and lets the view report its tab: on the first showing, and
    // afterwards when the pairing entry switched the stored tab meanwhile.
    void showWindow();
    // Hides the window as its close box does.
    void close();
    bool isVisible() const { return window_->isVisible(); }

    SettingsView& view() { return view_; }
    AppWindow& window() { return *window_; }

    // The opener reports true after showing the window; the window reports false when it is about
    // to close.
    std::function<void(bool visible)> onVisibilityChange;

private:
    SettingsView view_;  // before the window, which draws it and so must go first
    std::unique_ptr<AppWindow> window_;
};

}  // namespace orvo
