#include "platform/linux/DesktopPlatform.h"

#include "platform/linux/BuildBundleInfo.h"
#include "platform/linux/CanberraSounds.h"
#include "platform/linux/DBusNotificationBus.h"
#include "platform/linux/DesktopSystemInfo.h"
#include "platform/linux/DesktopWorkspace.h"
#include "platform/linux/JsonDefaultsStore.h"
#include "platform/linux/ProcessEnvironment.h"
#include "platform/linux/QtAlerts.h"
#include "platform/linux/QtApplication.h"
#include "platform/linux/QtHttpClient.h"
#include "platform/linux/QtOverlaySurface.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/QtScreens.h"
#include "platform/linux/QtUdpNetwork.h"
#include "platform/linux/QtWindowFactory.h"
#include "platform/linux/SyslogSystemLog.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/TrayStatusItem.h"
#include "platform/linux/UnavailableBluetooth.h"
#include "platform/linux/UnavailableScreenCapture.h"
#include "platform/linux/X11Display.h"
#include "platform/linux/X11Shape.h"
#include "platform/linux/XGrabHotKeys.h"
#include "platform/linux/XTestEventPoster.h"
#include "platform/linux/XdgLogFolder.h"
#include "platform/linux/XdgLoginItem.h"
#include "platform/linux/bluez/BlueZCentral.h"
#include "platform/linux/bluez/BlueZPeripheralManager.h"

namespace orvo::desktop {

namespace {

// The hot keys' own connection goes to the display Qt uses.
std::string qtDisplayName() {
    _XDisplay* display = qtX11Display();
    return display ? displayName(display) : std::string();
}

}  // namespace

// In order of construction; every service that needs another is declared after it.
struct DesktopPlatform::Services {
    SystemClock clock;
    QtRunLoop runLoop;
    JsonDefaultsStore defaults{JsonDefaultsStore::defaultPath()};
    BuildBundleInfo bundle;
    SyslogSystemLog systemLog;
    XdgLogFolder logFolder;
    XTestEventPoster eventPoster;
    XTestPermissions permissions;
    QtScreens screens;
    QtAlerts alerts;
    QtApplication application;
    QtOverlaySurface overlaySurface;
    // Quiet until the application becomes their delegate (not at all with --wifi-only).
    BlueZCentral bluetoothCentral{QDBusConnection::systemBus(), runLoop};
    BlueZPeripheralManager peripheralManager{QDBusConnection::systemBus(), runLoop};
    QtUdpNetwork udpNetwork{&systemLog};  // says in the system log when DNS-SD is unavailable
    UnavailableClassicBluetooth classicBluetooth;
    CanberraSounds sounds;
    ProcessEnvironment environment;
    XGrabHotKeys hotKeys{qtDisplayName()};
    DBusNotificationBus notificationBus;
    UnavailableScreenCapture screenCapture{runLoop};
    QtHttpClient http;
    DesktopWorkspace workspace;
    DesktopSystemInfo systemInfo;
    TrayStatusItem statusItem;
    XdgLoginItem loginItem;
    QtWindowFactory windowFactory{screens};
};

DesktopPlatform::DesktopPlatform() : services_(std::make_unique<Services>()) {}

DesktopPlatform::~DesktopPlatform() = default;

Platform DesktopPlatform::platform() {
    Services& s = *services_;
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
        .overlayWindowNumber = s.overlaySurface.windowNumber(),
        .bluetoothCentral = &s.bluetoothCentral,
        .peripheralManager = &s.peripheralManager,
        .udpNetwork = s.udpNetwork,
        .classicBluetooth = s.classicBluetooth,
        .sounds = s.sounds,
        .environment = s.environment,
        .hotKeys = s.hotKeys,
        .notificationBus = s.notificationBus,
        .screenCapture = s.screenCapture,
        .http = s.http,
        .workspace = s.workspace,
        .systemInfo = s.systemInfo,
        .statusItem = s.statusItem,
        .loginItem = s.loginItem,
    };
}

WindowFactory& DesktopPlatform::windowFactory() {
    return services_->windowFactory;
}

TrayStatusItem& DesktopPlatform::statusItem() {
    return services_->statusItem;
}

QtOverlaySurface& DesktopPlatform::overlaySurface() {
    return services_->overlaySurface;
}

}  // namespace orvo::desktop
