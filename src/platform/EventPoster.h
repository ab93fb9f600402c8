#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "platform/Geometry.h"

namespace orvo {

// A key going down or up. Key codes are the Mac's virtual key codes (121 Page Down, 11 the B
// key, ...); a backend on another system maps them to its own keys.
struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool keyDown = true;
    // Text the event carries (one UTF-16 unit), so the program in front receives this letter
    // whatever keyboard layout or input method is active.
    std::optional<char16_t> letter;
    bool operator==(const KeyboardEvent&) const = default;
};

enum class MouseEventKind : std::uint8_t {
    moved,
    leftDown,
    leftUp,
};

// A mouse event with the left button, at a point in global display coordinates (points, origin
// at the top left of the main display).
struct MouseEvent {
    MouseEventKind kind = MouseEventKind::moved;
    Point location;
    bool operator==(const MouseEvent&) const = default;
};

// A system-defined event as the Mac's media keys send it: subtype 8, the key number and its
// state packed into data1, data2 -1. Located at (0, 0) with no timestamp or window.
struct MediaKeyEvent {
    std::int16_t subtype = 0;
    std::uint64_t modifierFlags = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;
    bool operator==(const MediaKeyEvent&) const = default;
};

using InputEvent = std::variant<KeyboardEvent, MouseEvent, MediaKeyEvent>;

// Synthetic input delivered to whatever program is in front, as if the user had typed or
// clicked, and the cursor's position.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Creates a platform event for each description, then posts them in order. Creation can fail
    // (no event source, a key the system cannot produce); then nothing of this call is posted and
    // the result is false, so a key or button is never left pressed by a down without its up.
    // Also false when the system refused an event while posting.
    virtual bool post(std::span<const InputEvent> events) = 0;

    bool post(const InputEvent& event) { return post(std::span<const InputEvent>(&event, 1)); }

    // Where the cursor is now, in global display coordinates; none when it cannot be read.
    virtual std::optional<Point> cursorLocation() const = 0;
};

}  // namespace orvo
