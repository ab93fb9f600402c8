#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/HotKeys.h"

namespace orvo::desktop {

// Global hot keys through xdg-desktop-portal's GlobalShortcuts interface on the session bus (KDE
// Plasma on Wayland): one session holds every registered combination as a shortcut with the
// registration's id, its description and the combination as the preferred trigger; the desktop
// decides the trigger in the end (the user may change it in the desktop's shortcut settings) and
// each activation reaches the handler with the id. Nothing here waits for the portal or the user.
//
// Registrations made in one turn of the run loop go to the portal together, a turn later: a
// session binds its shortcuts once, so a registration after that starts a new session with all of
// them. registerHotKey() is true when the combination was asked for; whether the desktop bound it
// is known later (state(), problem(), onChange).
//
// Plasma 5.27's portal binds a session's shortcuts from CreateSession's "shortcuts" option and
// answers BindShortcuts by opening its settings window without binding anything new; so they go
// with CreateSession as well, and where its answer already holds them all, BindShortcuts is not
// called (portals that follow the interface ignore the option and bind on BindShortcuts).
//
// Without the interface on the bus (no portal, or one without GlobalShortcuts) the registrations
// go to `fallback` instead, if one was given.
class PortalGlobalShortcuts : public HotKeys {
public:
    enum class State {
        idle,      // nothing registered yet
        starting,  // asking the portal
        bound,     // every registered combination bound
        partly,    // the desktop bound some of them
        declined,  // the user or the desktop bound none
        closed,    // the desktop closed the session
        noPortal,  // no GlobalShortcuts on the bus (the fallback serves, if any)
        failed,
    };

    // The session's token: Plasma 5.27 names the shortcuts' group in its settings after it.
    static constexpr const char* sessionToken = "orvo_hotkeys";

    // `fallback` outlives this.
    explicit PortalGlobalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   HotKeys* fallback = nullptr);
    ~PortalGlobalShortcuts() override;
    PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
    PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;

    // False for a combination no trigger can name (see preferredTrigger), or once the bus turned
    // out to have no GlobalShortcuts and there is no fallback.
    bool registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) override;
    void setOnPressed(std::function<void(std::uint32_t id)> handler) override;
    void setDescription(std::uint32_t id, const std::string& text) override;

    State state() const;
    // What stands in the way, in a sentence for the diagnosis and the log; empty when bound.
    std::string problem() const;
    // The desktop's own words for how each bound combination is triggered ("Ctrl+Alt+B"), by id.
    std::map<std::uint32_t, std::string> triggers() const;
    // Called on the run loop after state(), problem() or triggers() changed.
    std::function<void()> onChange;

    // The combination as the portal documents a shortcut trigger: modifiers CTRL, ALT, SHIFT,
    // LOGO and the key's keysym name, joined by "+" ("CTRL+ALT+b"); none for a key code that is
    // not a letter or digit, or a modifier outside the classic mask.
    static std::optional<std::string> preferredTrigger(std::uint16_t keyCode, std::uint32_t modifiers);

    struct Session;

private:
    std::unique_ptr<Session> session_;
};

}  // namespace orvo::desktop
