#pragma once

#include <memory>

#include "platform/Platform.h"

namespace orvo::desktop {

class QtOverlaySurface;
class SessionInput;
struct BackendChoice;

// Every service of the Linux desktop below the receiver's logic, owned in one place and handed to
// the application as its Platform. Made after the QApplication (on the xcb platform) and
// destroyed before it, on the main thread; the application made from platform() must be
// destroyed first. The status item is the tray of the user-interface layer (ui/), which sits above
// the logic and is handed in, so this library never links the logic.
//
// What the desktop cannot offer is reported as absent rather than faked: screen capture fails with
// its reason. Bluetooth, LE and classic, is BlueZ's, found on the system bus. The overlay, the
// synthetic input and the permissions are those of the session found at start (DesktopSession):
// X11, or on Wayland the compositor's protocols on a connection of the platform's own.
class DesktopPlatform {
public:
    // `statusItem` outlives the platform.
    explicit DesktopPlatform(StatusItem& statusItem);
    ~DesktopPlatform();
    DesktopPlatform(const DesktopPlatform&) = delete;
    DesktopPlatform& operator=(const DesktopPlatform&) = delete;

    Platform platform();
    // Writes settings changes still on their way to the disk before it returns (at the end of the
    // desktop session); whether the file holds them all.
    bool flushSettings();
    // The X11 overlay window; null where the overlay is a Wayland surface.
    QtOverlaySurface* x11OverlaySurface();
    // Which backend serves each service in this session (see DesktopSession).
    const BackendChoice& backends() const;
    SessionInput& sessionInput();
    Screens& screens();

private:
    struct Services;
    std::unique_ptr<Services> services_;
};

}  // namespace orvo::desktop
