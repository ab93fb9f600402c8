#include "OrvoReceiver/OnboardingWindowController.h"

#include <utility>

namespace orvo {

OnboardingWindowController::OnboardingWindowController(AppStatus& status, OnboardingActions actions,
                                                       WindowFactory& windows)
    : view_(status, std::move(actions)), window_(windows.makeOnboardingWindow(view_)) {
    window_->onWillClose = [this] {
        if (onVisibilityChange) onVisibilityChange(false);
    };
}

OnboardingWindowController::~OnboardingWindowController() {
    // A window torn down with us must not report into an owner that is going away.
    window_->onWillClose = nullptr;
}

void OnboardingWindowController::showWindow() {
    window_->show();
}

void OnboardingWindowController::close() {
    window_->close();
}

}  // namespace orvo
