#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo {

// The command-line options, read once at launch and never changed.
struct LaunchOptions {
    static constexpr double defaultDemoSeconds = 6;

    std::optional<double> demoSeconds;      // "--demo [seconds]"
    std::optional<std::string> screenName;  // "--screen name"
    bool showSettings = false;              // "--settings"
    bool wifiOnly = false;                  // "--wifi-only"
    bool showOnboarding = false;            // "--onboarding"
    bool legacyBluetooth = false;           // "--legacy-bluetooth"
    bool previewFresh = false;              // "--preview-fresh"
    std::optional<std::string> updateFeed;  // "--update-feed address"
    std::optional<std::string> windowsOn;   // "--windows-on (part of) a screen name"
    bool buds = false;                      // "--buds"
    bool budsGuide = false;                 // "--buds-guide"

    LaunchOptions() = default;
    // The full argument list: element 0 is the program path and is skipped. Unknown arguments
    // and a value option at the very end are ignored; the last occurrence of an option wins.
    explicit LaunchOptions(const std::vector<std::string>& arguments);

    bool operator==(const LaunchOptions&) const = default;
};

}  // namespace orvo
