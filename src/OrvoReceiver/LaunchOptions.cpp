#include "OrvoReceiver/LaunchOptions.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace orvo {

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
// Words such as "inf" or "nan" and hexadecimal forms are not numbers of seconds.
std::optional<double> parseDecimal(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // from_chars takes no leading plus.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

LaunchOptions::LaunchOptions(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool hasNext = i + 1 < arguments.size();
        if (argument == "--demo") {
            auto seconds = hasNext ? parseDecimal(arguments[i + 1]) : std::nullopt;
            demoSeconds = seconds.value_or(defaultDemoSeconds);
            if (seconds) ++i;
        } else if (argument == "--screen" || argument == "--windows-on" || argument == "--update-feed") {
            if (!hasNext) continue;
            auto& field = argument == "--screen" ? screenName : argument == "--windows-on" ? windowsOn : updateFeed;
            field = arguments[++i];
        } else if (argument == "--settings") {
            showSettings = true;
        } else if (argument == "--wifi-only") {
            wifiOnly = true;
        } else if (argument == "--buds-guide") {
            budsGuide = true;
        } else if (argument == "--buds") {
            buds = true;
        } else if (argument == "--onboarding") {
            showOnboarding = true;
        } else if (argument == "--legacy-bluetooth") {
            legacyBluetooth = true;
        } else if (argument == "--preview-fresh") {
            previewFresh = true;
        }
    }
}

}  // namespace orvo
