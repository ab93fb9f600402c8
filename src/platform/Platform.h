#pragma once

#include <cstdint>

#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/BluetoothCentral.h"
#include "platform/BluetoothPeripheralManager.h"
#include "platform/BrowserControllers.h"
#include "platform/BundleInfo.h"
#include "platform/ClassicBluetooth.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Environment.h"
#include "platform/EventPoster.h"
#include "platform/HotKeys.h"
#include "platform/HttpClient.h"
#include "platform/LogFolder.h"
#include "platform/LoginItem.h"
#include "platform/NotificationBus.h"
#include "platform/OverlaySurface.h"
#include "platform/Permissions.h"
#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/Sounds.h"
#include "platform/StatusItem.h"
#include "platform/SystemInfo.h"
#include "platform/SystemLog.h"
#include "platform/Udp.h"
#include "platform/UserNotifications.h"
#include "platform/Workspace.h"

namespace orvo {

// Every platform service the application uses, handed to it at construction. The services are
// owned by whoever built the platform (the entry point, or a test's simulated platform) and
// outlive the application.
//
// Two assemblies build it, each with platformFrom() below:
// - sim::SimPlatform (src/platform/sim/), the whole platform simulated in one object for the
//   tests. Its classes are named by what they do with what the code under test asks of them:
//     Virtual...   time that moves only when the test moves it (VirtualClock, VirtualRunLoop);
//     Memory...    state kept in memory instead of on disk (MemoryDefaultsStore);
//     Recording... records every call for the test to read (events, overlay, log, menu, workspace);
//     Scripted...  answers from a script the test sets up (alerts, HTTP);
//     Fake...      a working stand-in for a peer or the radio (Bluetooth central and peripheral
//                  manager, buds, UDP network) that the test drives from the other side;
//     Sim...       a plain settable value or a small stand-in (screens, permissions, bundle, ...).
// - desktop::DesktopPlatform (src/platform/linux/), the Linux desktop. Where two backends are named,
//   the session found at start chooses (linux/DesktopSession: X11 / wlroots / KDE / GNOME):
//     clock, runLoop             SystemClock, QtRunLoop (Qt's event loop)
//     defaults                   desktop/JsonDefaultsStore (XDG config folder)
//     bundle                     desktop/BuildBundleInfo (values fixed at build time)
//     systemLog, logFolder       desktop/SyslogSystemLog, desktop/XdgLogFolder (XDG state folder)
//     eventPoster, permissions   X11: x11/XTestEventPoster, XTestPermissions; wlroots:
//                                wayland/WlrVirtualInput (virtual keyboard and pointer); KDE and
//                                GNOME: desktop/PortalRemoteDesktop; on Wayland the permissions
//                                are desktop/SessionInputPermissions over the chosen input
//     screens, alerts            QtScreens, QtAlerts
//     application                QtApplication
//     overlaySurface             X11: x11/QtOverlaySurface; wlroots and KDE:
//                                wayland/LayerShellOverlaySurface; GNOME: x11/QtOverlaySurface
//                                fitted to what it shows (all drawn by render/OverlayCompositor)
//     bluetoothCentral           bluez/BlueZCentral (BlueZ over the system D-Bus)
//     peripheralManager          bluez/BlueZPeripheralManager
//     classicBluetooth           bluez/BlueZClassicBluetooth (paired devices, RFCOMM through
//                                BlueZ's profile API)
//     udpNetwork                 net/QtUdpNetwork (+ net/DnsSdAdvertiser over avahi)
//     browserControllers         net/WebControllerServer (HTTPS and WebSocket, net/TlsIdentity,
//                                net/BrowserCredentials)
//     sounds                     desktop/CanberraSounds
//     environment, systemInfo    desktop/ProcessEnvironment, desktop/DesktopSystemInfo
//     hotKeys                    KDE Wayland: desktop/PortalGlobalShortcuts; elsewhere
//                                x11/XGrabHotKeys (on Wayland only while an X11 window has focus;
//                                the command-line actions hand the same actions over)
//     notificationBus            desktop/DBusNotificationBus (session bus)
//     userNotifications          desktop/DBusUserNotifications (the desktop's notification service)
//     screenCapture              X11: x11/X11ScreenCapture (Composite, without the overlay window);
//                                wlroots: wayland/WlrScreencopyCapture (a still, the overlay hidden);
//                                GNOME, KDE: desktop/PortalScreenCast (one window, or a still)
//     http                       net/QtHttpClient
//     workspace, loginItem       desktop/DesktopWorkspace, desktop/XdgLoginItem (XDG autostart)
//     statusItem                 ui/TrayStatusItem, handed in from the user-interface layer
struct Platform {
    Clock& clock;
    RunLoop& runLoop;
    DefaultsStore& defaults;
    BundleInfo& bundle;
    SystemLog& systemLog;
    LogFolder& logFolder;
    EventPoster& eventPoster;
    Permissions& permissions;
    Screens& screens;
    Alerts& alerts;
    Application& application;
    // The one overlay window; the application creates its model over it at launch.
    OverlaySurface& overlaySurface;
    // The overlay window's number as the screen capture knows windows, so the magnifier never
    // captures the overlay itself.
    std::int64_t overlayWindowNumber;

    // Bluetooth LE. Either may be absent where the platform has no such role; the application
    // only brings them to life (by becoming their delegate) when its options allow Bluetooth.
    BluetoothCentral* bluetoothCentral;
    BluetoothPeripheralManager* peripheralManager;
    UdpNetwork& udpNetwork;
    // The page that makes a browser a Wi-Fi controller; on while the Wi-Fi link is.
    BrowserControllers& browserControllers;

    // The buds session.
    ClassicBluetooth& classicBluetooth;
    Sounds& sounds;
    const Environment& environment;
    HotKeys& hotKeys;
    NotificationBus& notificationBus;
    // Messages for the user outside the windows.
    UserNotifications& userNotifications;

    // The magnifier's screen feed and the update check.
    ScreenCapture& screenCapture;
    HttpClient& http;
    Workspace& workspace;
    const SystemInfo& systemInfo;

    // The menu-bar item with its menu, and whether the application opens at login.
    StatusItem& statusItem;
    LoginItem& loginItem;
};

// The one list of the bundle's fields: builds a Platform from an object whose members carry the
// services under the fields' names (references or objects alike). Every platform assembly uses it,
// so a new service is added in one place; `bluetoothCentral` and `peripheralManager` members are
// objects, and an assembly without one of those roles clears the pointer afterwards.
template <class Services>
Platform platformFrom(Services& s) {
    return Platform{
        .clock = s.clock,
        .runLoop = s.runLoop,
        .defaults = s.defaults,
        .bundle = s.bundle,
        .systemLog = s.systemLog,
        .logFolder = s.logFolder,
        .eventPoster = s.eventPoster,
        .permissions = s.permissions,
        .screens = s.screens,
        .alerts = s.alerts,
        .application = s.application,
        .overlaySurface = s.overlaySurface,
        .overlayWindowNumber = s.overlayWindowNumber,
        .bluetoothCentral = &s.bluetoothCentral,
        .peripheralManager = &s.peripheralManager,
        .udpNetwork = s.udpNetwork,
        .browserControllers = s.browserControllers,
        .classicBluetooth = s.classicBluetooth,
        .sounds = s.sounds,
        .environment = s.environment,
        .hotKeys = s.hotKeys,
        .notificationBus = s.notificationBus,
        .userNotifications = s.userNotifications,
        .screenCapture = s.screenCapture,
        .http = s.http,
        .workspace = s.workspace,
        .systemInfo = s.systemInfo,
        .statusItem = s.statusItem,
        .loginItem = s.loginItem,
    };
}

}  // namespace orvo
