#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DefaultsStore.h"
#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"

namespace orvo::desktop {

// The magnifier's picture on GNOME and KDE: xdg-desktop-portal's ScreenCast of one window (the
// presentation's), read with libpipewire on the stream's own thread. One portal session for the
// whole run, opened when a stream first starts or when access is asked for (the desktop shows its
// window choice then); with ScreenCast version 4 the grant is remembered (persist_mode 2) and its
// restore token kept in the defaults, so later starts ask nothing. The cursor is left out.
//
// A window's pixels are the screen's only where the window covers the screen: a window stream of
// exactly the screen's size is taken as the fullscreen presentation and handed on whole. Of any
// other size, nobody can tell where the window lies, so the stream ends with an error that says so
// rather than magnifying the wrong place.
//
// Where the user shares a whole monitor instead, its picture contains the overlay itself: then the
// stream gives a still picture taken while the overlay is withheld (hidden), when it starts and
// again a little after each slide key the receiver sends; never a live picture of the lens.
class PortalScreenCast : public ScreenCapture {
public:
    static constexpr std::string_view restoreTokenKey = "desktop.screenCastRestoreToken";
    static constexpr const char* errorDomain = "app.orvo.screencast";
    // How long after a slide key the still is taken, and how long the overlay stays withheld at
    // least before the still's frame is taken.
    static constexpr double slideTurnSeconds = 0.4;
    static constexpr double withheldSeconds = 0.15;

    // Asks the portal what it offers at once, but opens no session yet. `defaults` (which
    // outlives this) keeps the restore token; none keeps nothing.
    PortalScreenCast(RunLoop& runLoop, QDBusConnection bus = QDBusConnection::sessionBus(),
                     DefaultsStore* defaults = nullptr);
    ~PortalScreenCast() override;
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Hides the overlay for a monitor's still: `withhold` calls its argument once nothing of the
    // overlay shows any more; `release` shows it again. Unset, a monitor cannot be used.
    std::function<void(std::function<void()> hidden)> withholdOverlay;
    std::function<void()> releaseOverlay;

    void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(ShareableContentResult)> completion) override;
    CaptureStreamResult makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   CaptureHandlers handlers, const std::string& queueLabel) override;

    // False where the portal or its ScreenCast is missing, or the user cancelled the choice or the
    // desktop ended the sharing; true before anything was asked.
    bool allowed() const;
    // Opens a new session (the desktop's window choice) unless one is on its way or running.
    // True while capture may work.
    bool requestAccess();
    // What stands in the way, for the user; empty while allowed().
    std::string problem() const;
    // The portal's ScreenCast version (0: none, or not known yet).
    unsigned version() const;

    // The receiver sent a slide key: streams of a monitor take a new still once the slide turned.
    void slideKeySent();

    class Stream;
    struct Session;

private:
    std::unique_ptr<Session> session_;
    std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

}  // namespace orvo::desktop
