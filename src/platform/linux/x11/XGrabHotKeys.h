#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/HotKeys.h"

namespace orvo::desktop {

// Global hot keys as passive key grabs on the X root window (XGrabKey), on a connection of their
// own whose socket Qt's event loop watches, so Qt's connection and its event handling stay
// untouched. Key codes are the Mac virtual key codes of the letter and digit keys; they become
// keysyms and then the keycodes of the current keymap. Each combination is grabbed with every
// state of NumLock and CapsLock as well, since X compares the lock modifiers like any other.
//
// A combination another client already holds is refused (the X server answers BadAccess, which is
// caught rather than ending the process) and nothing of it stays grabbed. Holding a combination
// down counts once, not once per key repeat.
class XGrabHotKeys : public HotKeys {
public:
    // Connects to `display` (empty: $DISPLAY). Without a display every registration fails.
    explicit XGrabHotKeys(const std::string& display = "");
    // Releases every grab.
    ~XGrabHotKeys() override;
    XGrabHotKeys(const XGrabHotKeys&) = delete;
    XGrabHotKeys& operator=(const XGrabHotKeys&) = delete;

    // Registering an id again replaces its combination.
    bool registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) override;
    void setOnPressed(std::function<void(std::uint32_t id)> handler) override;
    // Releases the combination registered under id, if any.
    void unregisterHotKey(std::uint32_t id);

    bool connected() const;

    // The keysym of the key a Mac virtual key code names (letters a–z, digits 0–9); none for
    // any other code.
    static std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode);
    // The X modifier mask for the classic modifier mask (control, option → Mod1, shift,
    // command → Mod4); none when it holds any other bit.
    static std::optional<unsigned> x11Modifiers(std::uint32_t modifiers);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
