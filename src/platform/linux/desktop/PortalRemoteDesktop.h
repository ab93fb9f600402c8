#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DefaultsStore.h"
#include "platform/linux/SessionInput.h"

namespace orvo::desktop {

// Keys and pointer input through xdg-desktop-portal's RemoteDesktop interface on the session
// bus: one session for the receiver's whole run, asked for at start (the desktop shows its dialog
// then), keyboard and pointer, with a monitor of the ScreenCast interface on the same session so
// that pointer moves have a stream to be placed on. Keys go as keysyms, so the user's layout does
// not matter. Every call is asynchronous: nothing here waits for the portal or the user.
//
// Where the portal remembers a grant (RemoteDesktop version 2 and later), the restore token is
// kept in the defaults so the user is asked once; older portals ask at every start.
//
// A refusal, a grant without the keyboard or a session the desktop closed makes ready() false
// with a text that says so; requestAccess() then starts a new session, and with it the dialog.
class PortalRemoteDesktop : public SessionInput {
public:
    // Where the restore token is kept.
    static constexpr std::string_view restoreTokenKey = "desktop.remoteDesktopRestoreToken";

    // Asks for the session at once. `defaults` (which outlives this) keeps the restore token;
    // none keeps nothing.
    explicit PortalRemoteDesktop(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 DefaultsStore* defaults = nullptr);
    ~PortalRemoteDesktop() override;
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    using EventPoster::post;
    // False when the session is not ready, an event has no keysym, or a pointer event has no
    // stream to go on (the portal gave none) or lies outside it; then nothing is sent.
    bool post(std::span<const InputEvent> events) override;
    // The portal never tells where the pointer is: the last place this moved it to, if any.
    std::optional<Point> cursorLocation() const override;

    bool ready() const override;
    void requestAccess() override;
    std::string problem() const override;
    std::string backendName() const override { return "portal RemoteDesktop"; }

    // Whether pointer moves have a stream to go on.
    bool hasPointerStream() const;
    // Called on the run loop after ready() or problem() changed.
    std::function<void()> onChange;
    // Called after a slide key (next, previous, blank) went out, so a still of the screen can be
    // taken again once the slide has turned.
    std::function<void()> onSlideKeySent;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace orvo::desktop
