#pragma once

#include <string>
#include <vector>

namespace orvo::desktop {

// What kind of desktop session the receiver runs in, and which backend serves each service there.
// Decided once at start from the environment and, on Wayland, from the globals the compositor
// advertises; the platform assembly builds what this names, and `orvo --diagnose` prints it.
//
//   service     X11 session       wlroots (sway...)          KDE (KWin)          GNOME (mutter)
//   overlay     X11 window        layer-shell surface        layer-shell surface X11 window under XWayland,
//                                                                                mapped only while it shows
//                                                                                and no larger than that
//   keys, mouse XTest             virtual keyboard+pointer   RemoteDesktop portal RemoteDesktop portal
//   hot keys    X11 key grabs     command-line actions       GlobalShortcuts      command-line actions
//                                                              portal
//   magnifier   X11 Composite     screencopy still picture   ScreenCast portal   ScreenCast portal
//                                                            (one window)        (one window)
//
// A compositor is judged by what it offers rather than by its name: any Wayland compositor with
// layer-shell gets the layer-shell overlay, any with both virtual devices gets them. Where the
// hot keys are X11 grabs under XWayland they still fire while an X11 window has focus; KDE without
// a desktop portal gets those too.
struct SessionFacts {
    std::string sessionType = {};     // $XDG_SESSION_TYPE
    std::string waylandDisplay = {};  // $WAYLAND_DISPLAY
    std::string currentDesktop = {};  // $XDG_CURRENT_DESKTOP
    // Forces the input backend: "xtest", "virtual" or "portal" ($ORVO_SESSION_INPUT); empty
    // leaves the choice to the session.
    std::string forcedInput = {};
    // xdg-desktop-portal is on the session bus or can be started there (asked of the bus only in
    // a Wayland session; whether it has a given interface is the backend's to find out).
    bool desktopPortal = false;
    bool compositorReached = false;         // the Wayland compositor answered
    std::vector<std::string> globals = {};  // what it advertises
};

enum class SessionKind { x11, wlroots, kde, gnome, otherWayland };
enum class OverlayBackend { x11Window, x11WindowFittingContent, layerShell };
enum class InputBackend { xtest, wlrVirtualDevices, remoteDesktopPortal };
enum class HotKeyBackend { x11Grabs, x11GrabsAndCommandLine, globalShortcutsPortal };
enum class CaptureBackend { x11Composite, screencopyStill, screenCastPortal, none };

struct BackendChoice {
    SessionKind kind = SessionKind::x11;
    OverlayBackend overlay = OverlayBackend::x11Window;
    InputBackend input = InputBackend::xtest;
    HotKeyBackend hotKeys = HotKeyBackend::x11Grabs;
    CaptureBackend capture = CaptureBackend::x11Composite;
    // Whether the magnifier's capture can work here.
    bool screenCapture = true;
    // What a service falls back from, for the diagnosis ("no layer-shell", ...); empty when each
    // got its first choice.
    std::vector<std::string> missing;
    bool operator==(const BackendChoice&) const = default;
};

class WaylandConnection;

// The facts of this process's session: the environment, and the globals of `compositor` (the
// receiver's connection to the Wayland compositor, null where there is none).
SessionFacts readSessionFacts(const WaylandConnection* compositor);
bool isWaylandSession(const SessionFacts& facts);
BackendChoice chooseBackends(const SessionFacts& facts);

std::string describe(SessionKind kind);
std::string describe(OverlayBackend overlay);
std::string describe(InputBackend input);
std::string describe(HotKeyBackend hotKeys);
std::string describe(CaptureBackend capture);
// One line for the log at start: the session and the backend of each service.
std::string summaryLine(const BackendChoice& choice);

}  // namespace orvo::desktop
