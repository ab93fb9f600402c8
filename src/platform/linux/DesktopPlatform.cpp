#include "platform/linux/DesktopPlatform.h"

#include "platform/linux/DesktopSession.h"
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
#include "platform/linux/desktop/DBusUserNotifications.h"
#include "platform/linux/desktop/DesktopSystemInfo.h"
#include "platform/linux/desktop/DesktopWorkspace.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/linux/desktop/PortalGlobalShortcuts.h"
#include "platform/linux/desktop/PortalRemoteDesktop.h"
#include "platform/linux/desktop/PortalScreenCast.h"
#include "platform/linux/desktop/ProcessEnvironment.h"
#include "platform/linux/desktop/SessionInputPermissions.h"
#include "platform/linux/desktop/SyslogSystemLog.h"
#include "platform/linux/desktop/XdgLogFolder.h"
#include "platform/linux/desktop/XdgLoginItem.h"
#include "platform/linux/net/QtHttpClient.h"
#include "platform/linux/net/QtUdpNetwork.h"
#include "platform/linux/net/TlsIdentity.h"
#include "platform/linux/net/WebControllerServer.h"
#include "platform/linux/wayland/LayerShellOverlaySurface.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WlrScreencopyCapture.h"
#include "platform/linux/wayland/WlrVirtualInput.h"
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
constexpr std::string_view stillPictureNote =
    "이 데스크톱에서는 돋보기가 멈춘 화면 그림을 보여 줍니다. 그림은 돋보기가 나타날 때와 슬라이드를 넘길 "
    "때마다 새로 찍습니다.";
constexpr std::string_view waylandCaptureUnavailable =
    "이 Wayland 데스크톱에서는 돋보기가 화면을 받아올 수 없습니다";

// The receiver's own Wayland connection, in a Wayland session that answers.
std::unique_ptr<WaylandConnection> connectToCompositor() {
    SessionFacts environmentOnly = readSessionFacts(nullptr);
    if (!isWaylandSession(environmentOnly)) return nullptr;
    return WaylandConnection::connect(environmentOnly.waylandDisplay);
}

std::unique_ptr<SessionInput> makeInput(const BackendChoice& choice, WaylandConnection* wayland,
                                        DefaultsStore& defaults) {
    switch (choice.input) {
        case InputBackend::wlrVirtualDevices:
            if (wayland) return std::make_unique<WlrVirtualInput>(*wayland);
            break;
        case InputBackend::remoteDesktopPortal:
            return std::make_unique<PortalRemoteDesktop>(QDBusConnection::sessionBus(), &defaults);
        case InputBackend::xtest: break;
    }
    return std::make_unique<XTestEventPoster>();
}

// The capture half of a Wayland session's permissions: allowed where the session has a capture
// the magnifier can use, else why not. Its input half is never asked.
class WaylandCapturePermissions : public Permissions {
public:
    WaylandCapturePermissions(bool allowed, std::string note) : allowed_(allowed), note_(std::move(note)) {}
    bool accessibilityTrusted() const override { return false; }
    void requestAccessibilityTrust() override {}
    bool screenCaptureAllowed() const override { return allowed_; }
    bool requestScreenCaptureAccess() override { return allowed_; }
    std::string screenCaptureUnavailableReason() const override {
        return allowed_ ? std::string() : std::string(waylandCaptureUnavailable);
    }
    std::string screenCaptureNote() const override { return note_; }

private:
    bool allowed_;
    std::string note_;
};

// The capture half where the ScreenCast portal serves the magnifier: allowed until the portal
// proves missing or the user cancels the window choice; asking again opens the choice.
class PortalCapturePermissions : public Permissions {
public:
    explicit PortalCapturePermissions(PortalScreenCast& cast) : cast_(cast) {}
    bool accessibilityTrusted() const override { return false; }
    void requestAccessibilityTrust() override {}
    bool screenCaptureAllowed() const override { return cast_.allowed(); }
    bool requestScreenCaptureAccess() override { return cast_.requestAccess(); }
    std::string screenCaptureUnavailableReason() const override { return cast_.problem(); }
    CaptureGrant captureGrant() const override { return CaptureGrant::windowChoice; }

private:
    PortalScreenCast& cast_;
};

// The session's permissions: X11's own, or its input backend's with the capture half above (or
// X11's, where the portal is forced on an X11 session).
struct SessionPermissions {
    std::unique_ptr<Permissions> capture;
    std::unique_ptr<Permissions> whole;
};
SessionPermissions makePermissions(const BackendChoice& choice, SessionInput& input, PortalScreenCast* cast) {
    SessionPermissions made;
    if (choice.kind == SessionKind::x11) {
        made.capture = std::make_unique<XTestPermissions>();
    } else if (cast) {
        made.capture = std::make_unique<PortalCapturePermissions>(*cast);
    } else {
        made.capture = std::make_unique<WaylandCapturePermissions>(
            choice.screenCapture, choice.capture == CaptureBackend::screencopyStill
                                      ? std::string(stillPictureNote)
                                      : std::string());
    }
    switch (choice.input) {
        case InputBackend::xtest:
            if (choice.kind == SessionKind::x11) {
                made.whole = std::make_unique<XTestPermissions>();
            } else {
                made.whole =
                    std::make_unique<SessionInputPermissions>(input, *made.capture, InputGrant::none);
            }
            break;
        case InputBackend::wlrVirtualDevices:
            made.whole = std::make_unique<SessionInputPermissions>(input, *made.capture, InputGrant::none);
            break;
        case InputBackend::remoteDesktopPortal:
            made.whole =
                std::make_unique<SessionInputPermissions>(input, *made.capture, InputGrant::sessionDialog);
            break;
    }
    return made;
}

std::unique_ptr<PortalScreenCast> makeScreenCast(const BackendChoice& choice, RunLoop& runLoop,
                                                 DefaultsStore& defaults) {
    if (choice.capture != CaptureBackend::screenCastPortal) return nullptr;
    return std::make_unique<PortalScreenCast>(runLoop, QDBusConnection::sessionBus(), &defaults);
}

// A whole monitor shared through the portal shows the overlay too: it is hidden for the still.
void connectScreenCast(PortalScreenCast& cast, QtOverlaySurface* x11Overlay,
                       LayerShellOverlaySurface* layerOverlay, SessionInput& input) {
    if (x11Overlay && x11Overlay->fitsContent()) {
        cast.withholdOverlay = [x11Overlay](std::function<void()> hidden) {
            x11Overlay->withhold(true);
            hidden();
        };
        cast.releaseOverlay = [x11Overlay] { x11Overlay->withhold(false); };
    } else if (layerOverlay) {
        cast.withholdOverlay = [layerOverlay](std::function<void()> hidden) {
            layerOverlay->withhold(std::move(hidden));
        };
        cast.releaseOverlay = [layerOverlay] { layerOverlay->release(); };
    }
    if (auto* keys = dynamic_cast<PortalRemoteDesktop*>(&input))
        keys->onSlideKeySent = [&cast] { cast.slideKeySent(); };
}

std::unique_ptr<ScreenCapture> makeCapture(const BackendChoice& choice, RunLoop& runLoop,
                                           WaylandConnection* wayland, LayerShellOverlaySurface* overlay,
                                           SessionInput& input) {
    if (choice.capture == CaptureBackend::screencopyStill && wayland && overlay) {
        auto still = std::make_unique<WlrScreencopyCapture>(runLoop, *wayland, *overlay);
        // The slide turned: a new still, once the presentation has drawn it.
        if (auto* keys = dynamic_cast<WlrVirtualInput*>(&input)) {
            keys->onSlideKeySent = [capture = still.get()] { capture->slideKeySent(); };
        }
        return still;
    }
    // Under XWayland, X11 windows only: the permissions say the magnifier is unavailable there.
    return std::make_unique<X11ScreenCapture>(runLoop, qtDisplayName());
}

}  // namespace

// In order of construction; every service that needs another is declared after it.
struct DesktopPlatform::Services {
    explicit Services(StatusItem& item) : statusItem(item) {
        // Where XWayland's overlay window would hold every click (GNOME), it covers only what it
        // shows.
        if (x11Overlay && choice.overlay == OverlayBackend::x11WindowFittingContent)
            x11Overlay->setFitsContent(true);
        // What the desktop made of the hot keys, once it answered.
        if (portalHotKeys) {
            portalHotKeys->onChange = [this] {
                if (portalHotKeys->state() == PortalGlobalShortcuts::State::starting) return;
                const std::string problem = portalHotKeys->problem();
                std::string bound;
                for (const auto& [id, trigger] : portalHotKeys->triggers())
                    bound += (bound.empty() ? "" : ", ") + (trigger.empty() ? "?" : trigger);
                systemLog.write("Orvo: hot keys: " + (problem.empty() ? "bound to " + bound : problem));
            };
        }
        if (screenCast) connectScreenCast(*screenCast, x11Overlay.get(), layerOverlay.get(), *input);
        // From the store's writer thread; syslog(3) may be called from any thread.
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
    // The session decides the overlay, the input and the permissions.
    std::unique_ptr<WaylandConnection> wayland = connectToCompositor();
    BackendChoice choice = chooseBackends(readSessionFacts(wayland.get()));
    std::unique_ptr<SessionInput> input = makeInput(choice, wayland.get(), defaults);
    SessionInput& eventPoster = *input;
    // GNOME and KDE: the magnifier's capture, made before the permissions that ask it.
    std::unique_ptr<PortalScreenCast> screenCast = makeScreenCast(choice, runLoop, defaults);
    SessionPermissions sessionPermissions = makePermissions(choice, *input, screenCast.get());
    Permissions& permissions = *sessionPermissions.whole;
    QtScreens screens{&defaults};
    QtAlerts alerts;
    QtApplication application;
    std::unique_ptr<QtOverlaySurface> x11Overlay =
        choice.overlay == OverlayBackend::layerShell ? nullptr : std::make_unique<QtOverlaySurface>();
    std::unique_ptr<LayerShellOverlaySurface> layerOverlay =
        x11Overlay ? nullptr : std::make_unique<LayerShellOverlaySurface>(*wayland);
    OverlaySurface& overlaySurface =
        x11Overlay ? static_cast<OverlaySurface&>(*x11Overlay) : static_cast<OverlaySurface&>(*layerOverlay);
    std::int64_t overlayWindowNumber = x11Overlay ? x11Overlay->windowNumber() : 0;
    // Quiet until the application becomes their delegate (not at all with --wifi-only).
    BlueZCentral bluetoothCentral{QDBusConnection::systemBus(), runLoop};
    BlueZPeripheralManager peripheralManager{QDBusConnection::systemBus(), runLoop};
    QtUdpNetwork udpNetwork{&systemLog};  // says in the system log when DNS-SD is unavailable
    WebControllerServer browserControllers{{.identityFolder = TlsIdentity::defaultFolder(),
                                            .preferredPort = browserControllerPort,
                                            .settings = &defaults},
                                           &systemLog};
    // Reads bluetoothd's tree once the buds session first asks for paired devices.
    BlueZClassicBluetooth classicBluetooth{QDBusConnection::systemBus(), runLoop};
    CanberraSounds sounds;
    ProcessEnvironment environment;
    // KDE's GlobalShortcuts portal where the session has one, falling back to the X11 grabs when
    // it turns out to lack the interface; the X11 grabs elsewhere.
    XGrabHotKeys x11HotKeys{qtDisplayName()};
    std::unique_ptr<PortalGlobalShortcuts> portalHotKeys =
        choice.hotKeys == HotKeyBackend::globalShortcutsPortal
            ? std::make_unique<PortalGlobalShortcuts>(QDBusConnection::sessionBus(), &x11HotKeys)
            : nullptr;
    HotKeys& hotKeys = portalHotKeys ? static_cast<HotKeys&>(*portalHotKeys) : x11HotKeys;
    DBusNotificationBus notificationBus;
    DBusUserNotifications userNotifications;
    std::unique_ptr<ScreenCapture> capture =
        screenCast ? nullptr : makeCapture(choice, runLoop, wayland.get(), layerOverlay.get(), *input);
    ScreenCapture& screenCapture = screenCast ? static_cast<ScreenCapture&>(*screenCast) : *capture;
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

QtOverlaySurface* DesktopPlatform::x11OverlaySurface() {
    return services_->x11Overlay.get();
}

const BackendChoice& DesktopPlatform::backends() const {
    return services_->choice;
}

SessionInput& DesktopPlatform::sessionInput() {
    return *services_->input;
}

}  // namespace orvo::desktop
