/*
 * Builds a text report on the session as it is now. diagnosis() runs readSessionFacts and
 * chooseBackends on the live desktop, then looks at what each chosen backend depends on and puts
 * the result beside it as a state. Portal services are probed through portalVersion, whose 0
 * becomes a "missing" state, and line() gives the service rows one shape. The Wayland connection
 * is local to the call and gone when it returns.
 */
#include "platform/linux/Diagnosis.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>

#include "platform/linux/DesktopSession.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/x11/X11Display.h"
#include "platform/linux/x11/X11Shape.h"
#include "platform/linux/x11/XTestEventPoster.h"

namespace orvo::desktop {

namespace {

// The version of a portal interface on the session bus; 0 where there is none.
unsigned portalVersion(const QString& interface) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 0;
    // The portal usually starts on demand: the call below starts it.
    const QString portal = "org.freedesktop.portal.Desktop";
    if (!bus.interface()->isServiceRegistered(portal) &&
        !bus.interface()->activatableServiceNames().value().contains(portal))
        return 0;
    QDBusInterface properties("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.DBus.Properties", bus);
    // This call blocks until the answer comes. A portal without the interface answers with an
    // error, which makes the reply invalid and the result 0, the same as with no portal at all.
    QDBusReply<QVariant> reply = properties.call("Get", interface, "version");
    return reply.isValid() ? reply.value().toUInt() : 0;
}

std::string line(const std::string& service, const std::string& backend, const std::string& state) {
    // An empty state drops the dash too: "overlay" with "X11 window" and no state gives "
    // overlay: X11 window".
    return "  " + service + ": " + backend + (state.empty() ? "" : " — " + state) + "\n";
}

}  // namespace

std::string diagnosis() {
    std::string out;
    // The facts are read twice. This first pass has no compositor yet and only tells whether there
    // is a Wayland display to connect to; the second adds the globals, without which
    // chooseBackends would see none of the compositor's protocols.
    const SessionFacts environmentOnly = readSessionFacts(nullptr);
    std::unique_ptr<WaylandConnection> wayland;
    if (isWaylandSession(environmentOnly))
        wayland = WaylandConnection::connect(environmentOnly.waylandDisplay);
    const SessionFacts facts = readSessionFacts(wayland.get());
    const BackendChoice choice = chooseBackends(facts);

    out += "Session: " + describe(choice.kind);
    out += " (XDG_SESSION_TYPE=" + facts.sessionType + ", WAYLAND_DISPLAY=" + facts.waylandDisplay +
           ", XDG_CURRENT_DESKTOP=" + facts.currentDesktop + ")\n";
    _XDisplay* x11 = qtX11Display();
    out += std::string("X display: ") + (x11 ? displayName(x11) : "none") +
           (x11 && isWaylandSession(facts) ? " (XWayland)" : "") + "\n";
    out += "Services:\n";

    std::string overlayState;
    if (choice.overlay == OverlayBackend::layerShell) {
        overlayState = wayland && wayland->outputs().empty() ? "the compositor reports no output" : "";
    } else if (!x11) {
        // Only the X11 overlays need the X display, and it is tested for null before
        // compositingManagerRunning gets it.
        overlayState = "no X display";
    } else if (!compositingManagerRunning(x11)) {
        overlayState = "no compositing manager: only the pointer's solid core shows";
    }
    out += line("overlay", describe(choice.overlay), overlayState);

    std::string inputState;
    switch (choice.input) {
        case InputBackend::xtest: {
            // On Wayland, xtest is chosen only when ORVO_SESSION_INPUT forces it, hence the
            // separate wording for a poster that is ready there.
            XTestEventPoster poster(x11);
            inputState = poster.ready() ? (isWaylandSession(facts) ? "reaches X11 programs only" : "ready")
                                        : poster.problem();
            break;
        }
        // wayland is not null here: this backend is chosen only when both virtual device globals
        // were found, and globals are filled only from a connection.
        case InputBackend::wlrVirtualDevices:
            // Not made here: a compositor may take a device that comes and goes at once badly
            // (sway 1.7 ends when a headless seat loses its only pointer).
            inputState = wayland->seat() ? "available" : "the compositor offers no seat";
            break;
        case InputBackend::remoteDesktopPortal: {
            // The version decides the wording, as a remembered permission needs version 2: 1
            // reports a question at every start, 2 a single one.
            const unsigned version = portalVersion("org.freedesktop.portal.RemoteDesktop");
            inputState =
                version == 0 ? "missing: no xdg-desktop-portal with RemoteDesktop on the session bus"
                : version < 2
                    ? "portal version " + std::to_string(version) + ": the desktop asks at every start"
                    : "portal version " + std::to_string(version) + ": the desktop asks once";
            break;
        }
    }
    out += line("keys and pointer", describe(choice.input), inputState);
    std::string hotKeysState;
    // chooseBackends checked only that the portal is on the bus, so a KDE session can arrive here
    // and still find no GlobalShortcuts. For the other hot-key backends the row ends after the
    // description.
    if (choice.hotKeys == HotKeyBackend::globalShortcutsPortal) {
        const unsigned version = portalVersion("org.freedesktop.portal.GlobalShortcuts");
        hotKeysState = version == 0 ? "missing: the desktop portal has no GlobalShortcuts; X11 key grabs "
                                      "(only while an X11 window has focus) and the command-line actions "
                                      "(orvo --calibrate-buds, orvo --recenter-buds) instead"
                                    : "portal version " + std::to_string(version) +
                                          ": bound at start, changeable in the desktop's shortcut settings";
    }
    out += line("hot keys", describe(choice.hotKeys), hotKeysState);
    std::string captureState;
    switch (choice.capture) {
        case CaptureBackend::x11Composite:
            captureState = XTestPermissions(x11).screenCaptureUnavailableReason();
            if (captureState.empty()) captureState = "ready";
            break;
        // chooseBackends already found the screencopy global; no picture is taken to test it.
        case CaptureBackend::screencopyStill: captureState = "available"; break;
        case CaptureBackend::screenCastPortal: {
            // Here the remembered choice needs version 4: 3 still reports a question at every
            // start.
            const unsigned screenCast = portalVersion("org.freedesktop.portal.ScreenCast");
            captureState =
                screenCast == 0  ? "missing: no xdg-desktop-portal with ScreenCast on the session bus"
                : screenCast < 4 ? "portal version " + std::to_string(screenCast) +
                                       ": the desktop asks for the window at every start"
                                 : "portal version " + std::to_string(screenCast) +
                                       ": the desktop asks for the window once (the choice is remembered)";
            break;
        }
        case CaptureBackend::none:
            captureState = "missing: no screencopy and no ScreenCast portal for this desktop";
            break;
    }
    out += line("magnifier", describe(choice.capture), captureState);
    if (wayland) {
        out += "Wayland outputs:";
        for (const auto& o : wayland->outputs()) {
            // Size and position are cut to whole numbers, as in "DP-1 1920x1080+1280+0". The plus
            // signs are fixed, so an output at x -1280 prints "+-1280".
            out += " " + (o.name.empty() ? std::string("?") : o.name) + " " +
                   std::to_string(int(o.logical.width)) + "x" + std::to_string(int(o.logical.height)) + "+" +
                   std::to_string(int(o.logical.x)) + "+" + std::to_string(int(o.logical.y)) + " scale " +
                   std::to_string(o.scale);
        }
        out += "\n";
    }
    // These entries come from the choice itself; what a probe above found missing stands in its
    // service's row.
    if (!choice.missing.empty()) {
        out += "Missing:\n";
        for (const std::string& m : choice.missing) out += "  " + m + "\n";
    }
    return out;
}

}  // namespace orvo::desktop
