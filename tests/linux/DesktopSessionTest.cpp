/*
 * Feeds hand-written descriptions of a session to chooseBackends and compares the backends it
 * picks with a table, then checks the text summaryLine makes of one such choice. A session here is
 * plain data: its variables, whether the compositor was reached and the globals it announced, so
 * the KDE rows need no KDE. The three lists of globals stand for three kinds of compositor, and
 * the differences between them decide much of what the rows expect.
 */
#include "platform/linux/DesktopSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop {
namespace {

// Besides layer-shell, this list alone has the virtual keyboard, virtual pointer and screencopy
// managers. They have to be enough by themselves: the row for a compositor started by hand gives
// neither session type nor desktop name and still expects wlroots.
const std::vector<std::string> swayGlobals = {"wl_compositor",
                                              "wl_shm",
                                              "wl_seat",
                                              "zwlr_layer_shell_v1",
                                              "zwp_virtual_keyboard_manager_v1",
                                              "zwlr_virtual_pointer_manager_v1",
                                              "zwlr_screencopy_manager_v1"};
// Has layer-shell but no virtual device or screencopy manager, which is why the KDE rows pair a
// layer-shell overlay with portals for input and capture.
const std::vector<std::string> kwinGlobals = {"wl_compositor", "wl_shm", "wl_seat", "zwlr_layer_shell_v1",
                                              "org_kde_plasma_shell"};
// Without zwlr_layer_shell_v1 the overlay has to be an X11 window. The row that leaves out the
// desktop's name expects gnome from these globals, while the row with no globals at all expects
// otherWayland.
const std::vector<std::string> mutterGlobals = {"wl_compositor", "wl_shm", "wl_seat", "gtk_shell1",
                                                "zxdg_output_manager_v1"};

// One row: the facts that go in and the choice that must come out. There is no column for
// screenCapture or missing, because the loop derives both from the other columns; a new row has to
// fit those derivations too.
struct Case {
    const char* what;
    SessionFacts facts;
    SessionKind kind;
    OverlayBackend overlay;
    InputBackend input;
    CaptureBackend capture;
    HotKeyBackend hotKeys;
};

TEST(DesktopSessionTest, EachSessionGetsTheBackendsItsCompositorOffers) {
    // Neighbouring rows often differ in one fact, to pin down what that fact decides. An x11
    // session type wins over a Wayland display that is also set; losing the desktop portal on KDE
    // changes the hot keys and the diagnosis, not input or capture; forcing the portal on sway
    // changes the input alone. Designated initialisers must keep the order in which SessionFacts
    // declares its members, and a fact left out takes its default.
    const Case cases[] = {
        {"X11 session",
         {.sessionType = "x11", .waylandDisplay = "wayland-0"},
         SessionKind::x11,
         OverlayBackend::x11Window,
         InputBackend::xtest,
         CaptureBackend::x11Composite,
         HotKeyBackend::x11Grabs},
        {"nothing said, no Wayland display",
         {},
         SessionKind::x11,
         OverlayBackend::x11Window,
         InputBackend::xtest,
         CaptureBackend::x11Composite,
         HotKeyBackend::x11Grabs},
        {"sway",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-1",
          .currentDesktop = "sway",
          .compositorReached = true,
          .globals = swayGlobals},
         SessionKind::wlroots,
         OverlayBackend::layerShell,
         InputBackend::wlrVirtualDevices,
         CaptureBackend::screencopyStill,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"a wlroots compositor started by hand, no session type",
         {.waylandDisplay = "wayland-1", .compositorReached = true, .globals = swayGlobals},
         SessionKind::wlroots,
         OverlayBackend::layerShell,
         InputBackend::wlrVirtualDevices,
         CaptureBackend::screencopyStill,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"KDE",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-0",
          .currentDesktop = "KDE",
          .desktopPortal = true,
          .compositorReached = true,
          .globals = kwinGlobals},
         SessionKind::kde,
         OverlayBackend::layerShell,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::screenCastPortal,
         HotKeyBackend::globalShortcutsPortal},
        {"KDE without a desktop portal",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-0",
          .currentDesktop = "KDE",
          .compositorReached = true,
          .globals = kwinGlobals},
         SessionKind::kde,
         OverlayBackend::layerShell,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::screenCastPortal,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"GNOME",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-0",
          .currentDesktop = "ubuntu:GNOME",
          .compositorReached = true,
          .globals = mutterGlobals},
         SessionKind::gnome,
         OverlayBackend::x11WindowFittingContent,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::screenCastPortal,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"mutter without the desktop's name",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-0",
          .compositorReached = true,
          .globals = mutterGlobals},
         SessionKind::gnome,
         OverlayBackend::x11WindowFittingContent,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::screenCastPortal,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"a compositor that does not answer",
         {.sessionType = "wayland", .waylandDisplay = "wayland-9"},
         SessionKind::otherWayland,
         OverlayBackend::x11WindowFittingContent,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::none,
         HotKeyBackend::x11GrabsAndCommandLine},
        {"portal forced on sway",
         {.sessionType = "wayland",
          .waylandDisplay = "wayland-1",
          .forcedInput = "portal",
          .compositorReached = true,
          .globals = swayGlobals},
         SessionKind::wlroots,
         OverlayBackend::layerShell,
         InputBackend::remoteDesktopPortal,
         CaptureBackend::screencopyStill,
         HotKeyBackend::x11GrabsAndCommandLine},
    };
    for (const Case& c : cases) {
        // All rows run through the same expectations, so without the trace a failure would not
        // tell which session it belongs to.
        SCOPED_TRACE(c.what);
        const BackendChoice choice = chooseBackends(c.facts);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.overlay, c.overlay);
        EXPECT_EQ(choice.input, c.input);
        EXPECT_EQ(choice.capture, c.capture);
        // The flag has to agree with the backend: it is false just for the compositor that does
        // not answer, the one row whose capture is none.
        EXPECT_EQ(choice.screenCapture, c.capture != CaptureBackend::none);
        // The check of missing after this one expects it empty in six of the ten rows: two X11,
        // three wlroots and KDE with its portal. KDE without the portal, both mutter rows and the
        // silent compositor must give a reason.
        EXPECT_EQ(choice.hotKeys, c.hotKeys);
        // Where a service falls back or is unavailable, the diagnosis says why; sway and KDE with
        // its portal get every first choice.
        EXPECT_EQ(choice.missing.empty(), c.kind == SessionKind::x11 || c.kind == SessionKind::wlroots ||
                                              c.hotKeys == HotKeyBackend::globalShortcutsPortal);
    }
}

TEST(DesktopSessionTest, TheStartLineNamesEveryService) {
    // No desktop name is given, so the wlroots in the expected line has to come from the globals.
    SessionFacts sway{.sessionType = "wayland",
                      .waylandDisplay = "wayland-1",
                      .compositorReached = true,
                      .globals = swayGlobals};
    const std::string line = summaryLine(chooseBackends(sway));
    // Looks for fragments instead of comparing the whole line, so the order and the words between
    // them may change without breaking the test.
    for (const char* part :
         {"Wayland (wlroots)", "layer-shell", "virtual keyboard", "--calibrate-buds", "magnifier"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
}

}  // namespace
}  // namespace orvo::desktop
