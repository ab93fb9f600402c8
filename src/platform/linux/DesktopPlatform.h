#pragma once

#include <memory>

#include "platform/Platform.h"

namespace orvo {
class WindowFactory;
}

namespace orvo::desktop {

class QtOverlaySurface;
class TrayStatusItem;

// Every service of the Linux desktop, owned in one place and handed to the application as its
// Platform. Made after the QApplication (on the xcb platform) and destroyed before it, on the
// main thread; the application made from platform() must be destroyed first.
//
// What the desktop cannot offer yet is reported as absent rather than faked: nothing is paired
// for classic Bluetooth, and screen capture fails with its reason. Bluetooth LE is BlueZ's, found
// on the system bus.
class DesktopPlatform {
public:
    DesktopPlatform();
    ~DesktopPlatform();
    DesktopPlatform(const DesktopPlatform&) = delete;
    DesktopPlatform& operator=(const DesktopPlatform&) = delete;

    Platform platform();
    // The settings window and the first-run guide.
    WindowFactory& windowFactory();
    QtOverlaySurface& overlaySurface();
    TrayStatusItem& statusItem();

private:
    struct Services;
    std::unique_ptr<Services> services_;
};

}  // namespace orvo::desktop
