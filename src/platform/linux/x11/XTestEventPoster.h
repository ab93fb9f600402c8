#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Permissions.h"
#include "platform/linux/SessionInput.h"
#include "platform/linux/x11/X11Display.h"

namespace orvo::desktop {

// Synthetic input through the X server's XTest extension: the events arrive at the focused
// window as real key presses and pointer events. Mac virtual key codes and media keys become
// X keysyms and then keys of the keymap the server has at the moment of posting; a keyboard event
// that carries a letter types that letter whatever the layout (with Shift when the layout puts it
// on the shifted level). A keysym that the active layout group lacks (the letter b while a
// Cyrillic, Greek or Hebrew group is active) is typed on a group that has it: that group is locked
// for the stroke and the group that was locked before is locked again after the call's events.
// Points become root-window pixels by the scale of the screen they lie on.
class XTestEventPoster : public SessionInput {
public:
    // Posts on `display` (Qt's connection by default); with none, every post fails.
    explicit XTestEventPoster(_XDisplay* display = qtX11Display()) : display_(display) {}

    using EventPoster::post;
    bool post(std::span<const InputEvent> events) override;
    std::optional<Point> cursorLocation() const override;

    // Ready while the display offers XTest; X asks nobody for it.
    bool ready() const override;
    void requestAccess() override {}
    std::string problem() const override;
    std::string backendName() const override { return "XTest"; }

    // The keysym of a Mac virtual key code the receiver sends; none for any other code.
    static std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode);
    // The keysym of a media key number (0 sound up, 1 sound down); none for any other.
    static std::optional<unsigned long> keysymForMediaKey(std::int64_t key);
    // The keysym that types a letter (Latin-1 as itself, the rest in the Unicode range).
    static unsigned long keysymForLetter(char16_t letter);
    // A keysym going down or up: what a keyboard or media key event types, whatever the keymap.
    struct KeysymStroke {
        unsigned long keysym = 0;
        bool press = false;
        bool operator==(const KeysymStroke&) const = default;
    };
    // None for a mouse event and for a key or media key the receiver never sends.
    static std::optional<KeysymStroke> keysymStroke(const InputEvent& event);

    // A keymap as XKB describes it: each key has its own number of groups (a group beyond them
    // wraps round, XKB's default) and each group its levels; `symbol` answers 0 where nothing is.
    struct Keymap {
        unsigned minKeycode = 8, maxKeycode = 255;
        std::function<int(unsigned keycode)> groupsOf;
        std::function<unsigned long(unsigned keycode, int group, int level)> symbol;
    };
    // Where a keysym is typed: on the first level of a key in the active group, else on its
    // second (Shift) level, else the same on the other groups in order; none when no key has it.
    struct KeyPosition {
        unsigned keycode = 0;
        int group = 0;
        int level = 0;
        bool operator==(const KeyPosition&) const = default;
    };
    static std::optional<KeyPosition> findKey(const Keymap& keymap, unsigned long keysym, int activeGroup);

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
    // X has no grant to ask for: XTest is there or not. Nothing to prompt.
    InputGrant inputGrant() const override { return InputGrant::none; }
    std::string inputProblem() const override;
    bool accessibilityTrusted() const override;
    void requestAccessibilityTrust() override {}
    bool screenCaptureAllowed() const override;
    bool requestScreenCaptureAccess() override { return screenCaptureAllowed(); }
    std::string screenCaptureUnavailableReason() const override;

private:
    _XDisplay* display_;
};

}  // namespace orvo::desktop
