/*
 * Turns the process environment and the compositor's advertised globals into one backend per
 * desktop service. readSessionFacts does the asking and stores the answers in SessionFacts;
 * chooseBackends works on those facts alone, so equal facts give an equal BackendChoice.
 * isWaylandSession serves both: it decides whether the session bus is asked and whether the X11
 * defaults stand. Some fallbacks leave a sentence in the choice's missing list, and the describe
 * overloads and summaryLine turn the choice into text.
 */
#include "platform/linux/DesktopSession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <algorithm>
#include <cstdlib>

#include "platform/linux/wayland/WaylandConnection.h"

namespace orvo::desktop {

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null; unset
// and empty therefore look the same to the callers.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool has(const SessionFacts& facts, const char* global) {
    return std::find(facts.globals.begin(), facts.globals.end(), global) != facts.globals.end();
}

bool desktopNamed(const SessionFacts& facts, const std::string& name) {
    // A colon-separated list, e.g. "ubuntu:GNOME".
    std::size_t start = 0;
    const std::string& list = facts.currentDesktop;
    // The <= lets a last round look at an empty list or at the empty entry after a trailing colon.
    // With "ubuntu:GNOME" the rounds compare characters 0 to 5, then 7 to 11, so GNOME matches as
    // a whole entry and not as a substring.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, name) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Only the bus daemon is asked, which answers at once; the portal itself may take a while to
// start and is never waited for here.
bool desktopPortalReachable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    if (bus.interface()->isServiceRegistered(portal).value()) return true;
    // A portal that has not started yet is not registered, but the daemon lists it as activatable;
    // a failed reply counts as no portal.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(portal);
}

}  // namespace

SessionFacts readSessionFacts(const WaylandConnection* compositor) {
    SessionFacts facts;
    facts.sessionType = environment("XDG_SESSION_TYPE");
    facts.waylandDisplay = environment("WAYLAND_DISPLAY");
    facts.currentDesktop = environment("XDG_CURRENT_DESKTOP");
    facts.forcedInput = environment("ORVO_SESSION_INPUT");
    // Needs the session type and display read above. In an X11 session the bus is not asked and
    // desktopPortal stays false.
    if (isWaylandSession(facts)) facts.desktopPortal = desktopPortalReachable();
    if (compositor) {
        facts.compositorReached = true;
        facts.globals = compositor->interfaces();
    }
    return facts;
}

bool isWaylandSession(const SessionFacts& facts) {
    // An X11 session says so; a Wayland one may leave the type unset (a compositor started by
    // hand), but then names its display.
    if (facts.sessionType == "x11") return false;
    if (facts.sessionType == "wayland") return true;
    // Reached for other types, also an empty one: "tty" with WAYLAND_DISPLAY=wayland-1 counts as
    // Wayland, "tty" without a display as X11.
    return !facts.waylandDisplay.empty();
}

BackendChoice chooseBackends(const SessionFacts& facts) {
    BackendChoice choice;
    if (!isWaylandSession(facts)) {
        // The defaults of BackendChoice are the X11 backends, so only the forced portal changes
        // anything here.
        if (facts.forcedInput == "portal") choice.input = InputBackend::remoteDesktopPortal;
        return choice;
    }
    const bool layerShell = has(facts, "zwlr_layer_shell_v1");
    const bool virtualDevices =
        has(facts, "zwp_virtual_keyboard_manager_v1") && has(facts, "zwlr_virtual_pointer_manager_v1");
    // The desktop's name goes before its globals, because kind later steers the hot keys and the
    // capture. It does not steer the overlay: KDE without layer-shell still gets the X11 window.
    if (desktopNamed(facts, "KDE")) {
        choice.kind = SessionKind::kde;
    } else if (desktopNamed(facts, "GNOME") || has(facts, "gtk_shell1")) {
        choice.kind = SessionKind::gnome;
    } else if (layerShell && virtualDevices) {
        choice.kind = SessionKind::wlroots;
    } else {
        choice.kind = SessionKind::otherWayland;
    }
    // An unreached compositor also leaves globals empty, so the tests for them below fail too.
    // With no known desktop name and nothing forced, missing ends with four entries: this one, the
    // overlay, the input devices and the capture.
    if (!facts.compositorReached) choice.missing.push_back("the Wayland compositor did not answer");

    if (layerShell) {
        choice.overlay = OverlayBackend::layerShell;
    } else {
        choice.overlay = OverlayBackend::x11WindowFittingContent;
        choice.missing.push_back(
            "no layer-shell (zwlr_layer_shell_v1): the overlay is an X11 window under XWayland");
    }

    if (facts.forcedInput == "portal") {
        choice.input = InputBackend::remoteDesktopPortal;
    } else if (facts.forcedInput == "xtest") {
        choice.input = InputBackend::xtest;
    } else if (virtualDevices) {
        choice.input = InputBackend::wlrVirtualDevices;
    } else {
        choice.input = InputBackend::remoteDesktopPortal;
        // On KDE and GNOME the portal is the regular route, so it is not listed as a fallback.
        if (choice.kind == SessionKind::wlroots || choice.kind == SessionKind::otherWayland) {
            choice.missing.push_back(
                "no virtual keyboard or pointer: keys go through the RemoteDesktop portal");
        }
    }

    if (choice.kind == SessionKind::kde && facts.desktopPortal) {
        choice.hotKeys = HotKeyBackend::globalShortcutsPortal;
    } else {
        choice.hotKeys = HotKeyBackend::x11GrabsAndCommandLine;
        if (choice.kind == SessionKind::kde)
            choice.missing.push_back(
                "no xdg-desktop-portal: the hot keys are X11 key grabs and the command-line actions");
    }
    // A still of the output, taken while the overlay shows nothing, needs both of ours.
    if (choice.overlay == OverlayBackend::layerShell && has(facts, "zwlr_screencopy_manager_v1")) {
        // Goes before the desktop's kind, so a KDE session that advertises both protocols gets the
        // still picture rather than the portal.
        choice.capture = CaptureBackend::screencopyStill;
    } else if (choice.kind == SessionKind::gnome || choice.kind == SessionKind::kde) {
        // Whether the portal offers ScreenCast is asked at run time; the permission says so.
        choice.capture = CaptureBackend::screenCastPortal;
    } else {
        choice.capture = CaptureBackend::none;
        choice.missing.push_back("no Wayland screen capture here: the magnifier shows no picture");
    }
    // Derived last, from the final capture; the X11 return above keeps the default, true.
    choice.screenCapture = choice.capture != CaptureBackend::none;
    return choice;
}

std::string describe(SessionKind kind) {
    switch (kind) {
        case SessionKind::x11: return "X11";
        case SessionKind::wlroots: return "Wayland (wlroots)";
        case SessionKind::kde: return "Wayland (KDE)";
        case SessionKind::gnome: return "Wayland (GNOME)";
        case SessionKind::otherWayland: return "Wayland";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one has no text.
    return {};
}

std::string describe(OverlayBackend overlay) {
    switch (overlay) {
        case OverlayBackend::x11Window: return "X11 window";
        case OverlayBackend::x11WindowFittingContent:
            return "X11 window under XWayland, only as large as what it shows";
        case OverlayBackend::layerShell: return "layer-shell surface (overlay layer)";
    }
    return {};
}

std::string describe(InputBackend input) {
    switch (input) {
        case InputBackend::xtest: return "XTest";
        case InputBackend::wlrVirtualDevices: return "wlroots virtual keyboard and pointer";
        case InputBackend::remoteDesktopPortal: return "RemoteDesktop portal";
    }
    return {};
}

std::string describe(HotKeyBackend hotKeys) {
    switch (hotKeys) {
        case HotKeyBackend::x11Grabs: return "X11 key grabs";
        case HotKeyBackend::x11GrabsAndCommandLine:
            return "command-line actions (orvo --calibrate-buds, orvo --recenter-buds) for the desktop's own "
                   "shortcuts; X11 key grabs only while an X11 window has focus";
        case HotKeyBackend::globalShortcutsPortal: return "GlobalShortcuts portal";
    }
    return {};
}

std::string describe(CaptureBackend capture) {
    switch (capture) {
        case CaptureBackend::x11Composite: return "X11 Composite";
        case CaptureBackend::screencopyStill:
            return "screencopy, a still picture taken while the lens is hidden";
        case CaptureBackend::screenCastPortal:
            return "ScreenCast portal, one window (a whole screen: a still picture taken while the lens is "
                   "hidden)";
        case CaptureBackend::none: return "unavailable";
    }
    return {};
}

std::string summaryLine(const BackendChoice& choice) {
    return "Orvo: session " + describe(choice.kind) + "; overlay: " + describe(choice.overlay) +
           "; keys and pointer: " + describe(choice.input) + "; hot keys: " + describe(choice.hotKeys) +
           "; magnifier: " + describe(choice.capture);
}

}  // namespace orvo::desktop
