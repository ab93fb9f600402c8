#include "platform/linux/DesktopPlatform.h"

#include "platform/linux/QtAlerts.h"
#include "platform/linux/QtApplication.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/QtScreens.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/bluez/BlueZCentral.h"
#include "platform/linux/bluez/BlueZClassicBluetooth.h"
#include "platform/linux/bluez/BlueZPeripheralManager.h"
#include "platform/linux/desktop/BackgroundLogFolder.h"
#include "platform/linux/desktop/BuildBundleInfo.h"
#include "platform/linux/desktop/CanberraSounds.h"
#include "platform/linux/desktop/DBusNotificationBus.h"
#include "platform/linux/desktop/DesktopSystemInfo.h"
#include "platform/linux/desktop/DesktopWorkspace.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/linux/desktop/PortalRemoteDesktop.h"
#include "platform/linux/desktop/ProcessEnvironment.h"
#include "platform/linux/desktop/SessionInputPermissions.h"
#include "platform/linux/desktop/SyslogSystemLog.h"
#include "platform/linux/desktop/XdgLogFolder.h"
#include "platform/linux/desktop/XdgLoginItem.h"
#include "platform/linux/net/QtHttpClient.h"
#include "platform/linux/net/QtUdpNetwork.h"
#include "platform/linux/net/TlsIdentity.h"
#include "platform/linux/net/WebControllerServer.h"
#include "platform/linux/x11/QtOverlaySurface.h"
#include "platform/linux/x11/X11Display.h"
#include "platform/linux/x11/X11ScreenCapture.h"
#include "platform/linux/x11/X11Shape.h"
#include "platform/linux/x11/XGrabHotKeys.h"
#include "platform/linux/x11/XTestEventPoster.h"

namespace orvo::desktop {

namespace {

// The hot keys' own connection goes to the display Qt uses.
std::string qtDisplayName() {
    _XDisplay* display = qtX11Display();
    return display ? displayName(display) : std::string();
}

constexpr std::string_view settingsNotSavedMessage = "Orvo: 설정을 저장하지 못했습니다: ";
constexpr std::string_view settingsSavedAgainMessage = "Orvo: 설정을 다시 저장했습니다";
// The page's port when it is free, so its address and a phone's certificate exception last.
constexpr std::uint16_t browserControllerPort = 47810;

}  // namespace

// In order of construction; every service that needs another is declared after it.
struct DesktopPlatform::Services {
    explicit Services(StatusItem& item) : statusItem(item) {
        // From the store's writer thread; syslog(3) may be called from any thread.
        // Until the session detection decides: a session whose input goes through the portal is
        // taken for GNOME's, where XWayland's overlay must not cover what it does not show.
        if (portalInput) overlaySurface.setFitsContent(true);
        defaults.onWriteProblem = [this](const std::string& problem) {
            systemLog.write(problem.empty() ? std::string(settingsSavedAgainMessage)
                                            : std::string(settingsNotSavedMessage) + problem);
        };
    }

    SystemClock clock;
    QtRunLoop runLoop;
    SyslogSystemLog systemLog;
    JsonDefaultsStore defaults{JsonDefaultsStore::defaultPath()};
    BuildBundleInfo bundle;
    // Written from a thread of its own; syslog(3), which hears of failures, may be called from any.
    XdgLogFolder xdgLogFolder{&systemLog};
    BackgroundLogFolder logFolder{xdgLogFolder};  // the event log is written from the run loop
    XTestEventPoster xtestPoster;
    XTestPermissions xtestPermissions;
    // ORVO_SESSION_INPUT=portal: keys and pointer through the RemoteDesktop portal.
    std::unique_ptr<PortalRemoteDesktop> portalInput =
        portalInputForced() ? std::make_unique<PortalRemoteDesktop>(QDBusConnection::sessionBus(), &defaults)
                            : nullptr;
    std::unique_ptr<SessionInputPermissions> portalPermissions =
        portalInput ? std::make_unique<SessionInputPermissions>(*portalInput, xtestPermissions,
                                                                InputGrant::sessionDialog)
                    : nullptr;
    EventPoster& eventPoster = portalInput ? static_cast<EventPoster&>(*portalInput) : xtestPoster;
    Permissions& permissions =
        portalPermissions ? static_cast<Permissions&>(*portalPermissions) : xtestPermissions;
    QtScreens screens{&defaults};
    QtAlerts alerts;
    QtApplication application;
    QtOverlaySurface overlaySurface;
    std::int64_t overlayWindowNumber = overlaySurface.windowNumber();
    // Quiet until the application becomes their delegate (not at all with --wifi-only).
    BlueZCentral bluetoothCentral{QDBusConnection::systemBus(), runLoop};
    BlueZPeripheralManager peripheralManager{QDBusConnection::systemBus(), runLoop};
    QtUdpNetwork udpNetwork{&systemLog};  // says in the system log when DNS-SD is unavailable
    WebControllerServer browserControllers{
        {.identityFolder = TlsIdentity::defaultFolder(), .preferredPort = browserControllerPort}, &systemLog};
    // Reads bluetoothd's tree once the buds session first asks for paired devices.
    BlueZClassicBluetooth classicBluetooth{QDBusConnection::systemBus(), runLoop};
    CanberraSounds sounds;
    ProcessEnvironment environment;
    XGrabHotKeys hotKeys{qtDisplayName()};
    DBusNotificationBus notificationBus;
    X11ScreenCapture screenCapture{runLoop, qtDisplayName()};
    QtHttpClient http;
    DesktopWorkspace workspace;
    DesktopSystemInfo systemInfo;
    StatusItem& statusItem;
    XdgLoginItem loginItem;
};

DesktopPlatform::DesktopPlatform(StatusItem& statusItem)
    : services_(std::make_unique<Services>(statusItem)) {}

DesktopPlatform::~DesktopPlatform() = default;

Platform DesktopPlatform::platform() {
    return platformFrom(*services_);
}

bool DesktopPlatform::flushSettings() {
    return services_->defaults.flush();
}

Screens& DesktopPlatform::screens() {
    return services_->screens;
}

QtOverlaySurface& DesktopPlatform::overlaySurface() {
    return services_->overlaySurface;
}

}  // namespace orvo::desktop
