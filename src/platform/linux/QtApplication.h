#pragma once

#include "platform/Application.h"

namespace orvo::desktop {

// The Qt application: activation raises and activates its visible windows (not the overlay or the
// tray icon, which never take focus); termination makes every running event loop, a modal
// alert's included, return, so QApplication::exec() ends. Asked before the loop runs, it ends the
// loop as soon as it starts.
class QtApplication : public Application {
public:
    void activateIgnoringOtherApps() override;
    void terminate() override;
};

}  // namespace orvo::desktop
