#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/SessionInput.h"

struct zwp_virtual_keyboard_v1;
struct zwlr_virtual_pointer_v1;
struct xkb_context;
struct xkb_keymap;

namespace orvo::desktop {

class WaylandConnection;

// Keys and pointer through the compositor's virtual devices (wlroots: zwp_virtual_keyboard_v1 and
// zwlr_virtual_pointer_v1); they reach native Wayland programs and XWayland ones alike. Both
// devices are made at construction, because a compositor drops the keys of a keyboard whose keymap
// it has not yet taken: input counts as ready once a round trip after the keymap came back. The
// keyboard carries a keymap of its own (US layout, evdev keycodes), so Page Down, Page Up, the
// arrows, b and the volume keys exist whatever layout the user types with; it changes nothing
// about the user's own keyboard. Pointer positions are global points, the compositor's logical
// space; absolute motion spans the bounding box of all outputs.
class WlrVirtualInput : public SessionInput {
public:
    // `connection` outlives this object.
    explicit WlrVirtualInput(WaylandConnection& connection);
    ~WlrVirtualInput() override;
    WlrVirtualInput(const WlrVirtualInput&) = delete;
    WlrVirtualInput& operator=(const WlrVirtualInput&) = delete;

    using EventPoster::post;
    bool post(std::span<const InputEvent> events) override;
    // Where this object last put the pointer: a compositor tells no client where the pointer is.
    // Before the first move, the middle of the first output.
    std::optional<Point> cursorLocation() const override;

    bool ready() const override;
    void requestAccess() override {}
    std::string problem() const override;
    std::string backendName() const override { return "wlroots virtual keyboard and pointer"; }

    // The evdev keycode and level (0 plain, 1 Shift) that types a keysym in the uploaded keymap.
    struct Key {
        std::uint32_t evdevCode = 0;
        int level = 0;
    };
    std::optional<Key> keyFor(std::uint32_t keysym) const;

    // Called after a slide key (next, previous, blank) went out, so a still of the screen can be
    // taken again once the slide has turned.
    std::function<void()> onSlideKeySent;

private:
    struct Sync;
    bool uploadKeymap();
    std::uint32_t now() const;

    WaylandConnection& connection_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::map<std::uint32_t, Key> keys_;  // keysym → first key typing it
    std::uint32_t shiftMask_ = 0;
    std::unique_ptr<Sync> sync_;
    bool keymapTaken_ = false;
    std::string problem_;
    std::optional<Point> cursor_;
};

}  // namespace orvo::desktop
