#include "OrvoReceiver/KeyInjector.h"

#include <array>

namespace orvo {

namespace {

// Mac virtual key codes.
constexpr std::uint16_t pageDownKey = 121;
constexpr std::uint16_t pageUpKey = 116;
constexpr std::uint16_t rightArrowKey = 124;
constexpr std::uint16_t leftArrowKey = 123;
constexpr std::uint16_t bKey = 11;
constexpr char16_t blankLetter = u'b';

// Media key numbers of the system's sound keys.
constexpr std::int32_t soundUpKey = 0;
constexpr std::int32_t soundDownKey = 1;

// System-defined events carry media keys as subtype 8, the key number in the upper half of data1
// and the key state (0xA down, 0xB up) in its second byte, repeated in the modifier flags.
constexpr std::int16_t mediaKeySubtype = 8;
constexpr std::uint32_t mediaKeyDownState = 0xA00;
constexpr std::uint32_t mediaKeyUpState = 0xB00;

}  // namespace

bool KeyInjector::press(SlideKey key) {
    if (!permissions_.accessibilityTrusted()) return false;
    switch (key) {
        case SlideKey::next:
            return type(style == SlideKeyStyle::arrows ? rightArrowKey : pageDownKey, std::nullopt);
        case SlideKey::previous:
            return type(style == SlideKeyStyle::arrows ? leftArrowKey : pageUpKey, std::nullopt);
        case SlideKey::blank:
            // The letter rather than the key alone, so any keyboard layout or input method still blanks.
            return type(bKey, blankLetter);
        case SlideKey::click: return click(poster_.cursorLocation().value_or(Point{}));
        case SlideKey::volumeUp: return mediaKey(soundUpKey);
        case SlideKey::volumeDown: return mediaKey(soundDownKey);
    }
    return false;
}

bool KeyInjector::click(Point at) {
    if (!permissions_.accessibilityTrusted()) return false;
    // Move first so the program under the point sees the cursor arrive before the button. The
    // click's own events carry the point, so a move that could not be posted does not stop it.
    poster_.post(MouseEvent{MouseEventKind::moved, at});
    const std::array<InputEvent, 2> events = {MouseEvent{MouseEventKind::leftDown, at},
                                              MouseEvent{MouseEventKind::leftUp, at}};
    return poster_.post(events);
}

bool KeyInjector::type(std::uint16_t keyCode, std::optional<char16_t> fixedLetter) {
    const std::array<InputEvent, 2> events = {KeyboardEvent{keyCode, true, fixedLetter},
                                              KeyboardEvent{keyCode, false, fixedLetter}};
    return poster_.post(events);
}

bool KeyInjector::mediaKey(std::int32_t key) {
    const auto event = [key](std::uint32_t state) {
        return MediaKeyEvent{mediaKeySubtype, state, std::int64_t{key} * 65536 + state, -1};
    };
    const std::array<InputEvent, 2> events = {event(mediaKeyDownState), event(mediaKeyUpState)};
    return poster_.post(events);
}

}  // namespace orvo
