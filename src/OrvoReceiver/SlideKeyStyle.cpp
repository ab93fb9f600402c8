/*
 * Converts slide key styles to and from their stored text and to a menu label; both raw-text
 * directions must keep the same strings, or a stored style stops reading back.
 */
#include "OrvoReceiver/SlideKeyStyle.h"

namespace orvo {

std::optional<SlideKeyStyle> slideKeyStyleFromRaw(std::string_view raw) {
    if (raw == "page") return SlideKeyStyle::page;
    if (raw == "arrows") return SlideKeyStyle::arrows;
    return std::nullopt;
}

// Needs a case for a newly added style, which would otherwise come out as empty text.
std::string_view rawValue(SlideKeyStyle style) {
    switch (style) {
        case SlideKeyStyle::page: return "page";
        case SlideKeyStyle::arrows: return "arrows";
    }
    return "";
}

std::string_view label(SlideKeyStyle style) {
    switch (style) {
        case SlideKeyStyle::page: return "Page Down / Page Up";
        case SlideKeyStyle::arrows: return "→ / ← 화살표";
    }
    return "";
}

}  // namespace orvo
