#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// Which keys turn the slides; persisted by its raw value text.
enum class SlideKeyStyle : std::uint8_t { page, arrows };

namespace SlideKeyStyles {
inline constexpr std::array<SlideKeyStyle, 2> allCases = {SlideKeyStyle::page, SlideKeyStyle::arrows};
}

// Exactly "page" or "arrows"; anything else is none.
std::optional<SlideKeyStyle> slideKeyStyleFromRaw(std::string_view raw);
std::string_view rawValue(SlideKeyStyle style);
inline std::string_view id(SlideKeyStyle style) {
    return rawValue(style);
}
// How the settings window names the style (source text for L()).
std::string_view label(SlideKeyStyle style);

}  // namespace orvo
