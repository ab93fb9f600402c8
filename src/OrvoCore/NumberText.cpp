#include "OrvoCore/NumberText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace orvo {

std::string fixedText(double value, int decimals, bool withSign) {
    // Large enough for any double in fixed notation (up to 309 integer digits) and the decimals.
    std::array<char, 400> buffer{};
    const int precision = std::clamp(decimals, 0, 60);
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, precision);
    if (error != std::errc()) return {};
    std::string text(buffer.data(), end);
    if (withSign && !std::signbit(value) && !std::isnan(value)) text.insert(text.begin(), '+');
    return text;
}

}  // namespace orvo
