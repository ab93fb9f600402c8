#include "OrvoReceiver/SettingsWindowController.h"

#include <utility>

namespace orvo {

SettingsWindowController::SettingsWindowController(AppSettings& settings, AppStatus& status,
                                                   SettingsActions actions, const BundleInfo& bundle,
                                                   WindowFactory& windows)
    : view_(settings, status, std::move(actions), bundle), window_(windows.makeSettingsWindow(view_)) {
    window_->onWillClose = [this] {
        if (onVisibilityChange) onVisibilityChange(false);
    };
}

SettingsWindowController::~SettingsWindowController() {
    // A window torn down with us must not report into an owner that is going away.
    window_->onWillClose = nullptr;
}

void SettingsWindowController::showWindow() {
    window_->show();
    view_.appeared();
}

void SettingsWindowController::close() {
    window_->close();
}

}  // namespace orvo
