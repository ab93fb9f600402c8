#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// What the application knows about its own package: information values set at build time
// ("CFBundleShortVersionString", "OrvoUpdateFeedURL") and the localisations it prefers.
class BundleInfo {
public:
    virtual ~BundleInfo() = default;

    // The information value under key when it is a text; none when absent or of another type.
    virtual std::optional<std::string> infoText(std::string_view key) const = 0;
    // Language codes in order of preference ("ko", "fr-CA", ...); may be empty.
    virtual std::vector<std::string> preferredLocalizations() const = 0;
};

}  // namespace orvo
