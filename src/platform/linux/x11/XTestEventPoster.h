#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/EventPoster.h"
#include "platform/Permissions.h"
#include "platform/linux/x11/X11Display.h"

namespace orvo::desktop {

// Synthetic input through the X server's XTest extension: the events arrive at the focused
// window as real key presses and pointer events. Mac virtual key codes and media keys become
// X keysyms and then the keycodes of the current keymap; a keyboard event that carries a letter
// types that letter whatever the layout (with Shift when the layout puts it on the shifted level).
// Points become root-window pixels by the scale of the screen they lie on.
class XTestEventPoster : public EventPoster {
public:
    // Posts on `display` (Qt's connection by default); with none, every post fails.
    explicit XTestEventPoster(_XDisplay* display = qtX11Display()) : display_(display) {}

    using EventPoster::post;
    bool post(std::span<const InputEvent> events) override;
    std::optional<Point> cursorLocation() const override;

    // The keysym of a Mac virtual key code the receiver sends; none for any other code.
    static std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode);
    // The keysym of a media key number (0 sound up, 1 sound down); none for any other.
    static std::optional<unsigned long> keysymForMediaKey(std::int64_t key);

private:
    _XDisplay* display_;
};

// Trusted to post input when the display offers a usable XTest extension; asked afresh each time.
// X11 has no capture permission: any client of the display may read the screen. Capture is
// allowed where the magnifier's capture works, a display with the extensions that let it leave
// its own window out (see captureMissing); asking never prompts, and says what is missing.
class XTestPermissions : public Permissions {
public:
    explicit XTestPermissions(_XDisplay* display = qtX11Display()) : display_(display) {}
    bool accessibilityTrusted() const override;
    // X has no grant to ask for: XTest is there or not. Nothing to prompt.
    void requestAccessibilityTrust() override {}
    bool screenCaptureAllowed() const override;
    bool requestScreenCaptureAccess() override { return screenCaptureAllowed(); }
    std::string screenCaptureUnavailableReason() const override;

private:
    _XDisplay* display_;
};

}  // namespace orvo::desktop
