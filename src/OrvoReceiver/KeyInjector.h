#pragma once

#include <cstdint>
#include <optional>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/AppSettings.h"
#include "platform/EventPoster.h"
#include "platform/Geometry.h"
#include "platform/Permissions.h"

namespace orvo {

// Turns a controller's slide keys into key presses, clicks and media keys for the program in
// front. Everything it posts needs the accessibility permission; without it every operation
// reports failure and posts nothing. Failures are only reported, never retried.
class KeyInjector {
public:
    KeyInjector(EventPoster& poster, Permissions& permissions) : poster_(poster), permissions_(permissions) {}

    // Which keys next and previous press; set from the settings each time they are applied.
    SlideKeyStyle style = SlideKeyStyle::page;

    // Performs the key; true when its events were created and posted.
    bool press(SlideKey key);
    // A left click at a point in global display coordinates, the cursor moved there first; true
    // when the click was posted.
    bool click(Point at);

private:
    // A key stroke (down, then up) of a virtual key code, optionally carrying a fixed letter.
    bool type(std::uint16_t keyCode, std::optional<char16_t> fixedLetter);
    // Down and up of a system media key (0 sound up, 1 sound down).
    bool mediaKey(std::int32_t key);

    EventPoster& poster_;
    Permissions& permissions_;
};

}  // namespace orvo
