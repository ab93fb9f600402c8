/*
 * Formats input events as text for GoogleTest, which finds these overloads by argument-dependent
 * lookup, so they must stay in the events' namespace.
 */
#include "app/support/InputEventPrinting.h"

namespace orvo {

void PrintTo(const KeyboardEvent& event, std::ostream* os) {
    *os << "key " << event.keyCode << (event.keyDown ? " down" : " up");
    // The cast prints the code as a number, not a character; std::hex would otherwise stick to the
    // caller's stream.
    if (event.letter) *os << " U+" << std::hex << static_cast<unsigned>(*event.letter) << std::dec;
}

void PrintTo(const MouseEvent& event, std::ostream* os) {
    switch (event.kind) {
        case MouseEventKind::moved: *os << "moved"; break;
        case MouseEventKind::leftDown: *os << "leftDown"; break;
        case MouseEventKind::leftUp: *os << "leftUp"; break;
    }
    *os << " (" << event.location.x << ", " << event.location.y << ")";
}

// Subtype and data2 print in decimal, flags and data1 in hexadecimal.
void PrintTo(const MediaKeyEvent& event, std::ostream* os) {
    *os << "media subtype " << event.subtype << std::hex << " flags 0x" << event.modifierFlags << " data1 0x"
        << event.data1 << std::dec << " data2 " << event.data2;
}

}  // namespace orvo
