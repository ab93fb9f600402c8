#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCore/Bytes.h"

namespace orvo {

// A dotted version number of one to four components, each one to six ASCII digits.
// Trailing zero components are dropped, so 1.2, 1.2.0 and 1.2.0.0 are the same value.
class AppVersion {
public:
    static std::optional<AppVersion> parse(std::string_view text);

    // Most significant first; never empty; no trailing 0 unless it is the only component.
    const std::vector<int>& parts() const { return parts_; }

    bool operator==(const AppVersion&) const = default;
    // Numeric, component by component, a missing component counting as 0.
    std::strong_ordering operator<=>(const AppVersion& other) const;

private:
    explicit AppVersion(std::vector<int> parts) : parts_(std::move(parts)) {}
    std::vector<int> parts_;
};

// One announced update.
struct UpdateNotice {
    std::string version;  // as the feed wrote it; always a valid AppVersion text
    std::string page;     // URL text as the feed wrote it; always scheme "https" (any case) with a host
    std::optional<std::string> minimumSystem;  // a valid AppVersion text, or absent

    bool operator==(const UpdateNotice&) const = default;
};

// Reading the version feed and deciding when to check and what to offer.
// Times are wall-clock seconds since 1970-01-01 UTC.
namespace UpdateFeed {

inline constexpr std::size_t maximumBytes = 16384;
inline constexpr double checkInterval = 86400;  // seconds

// The notice of a feed document (a UTF-8 JSON object), or none on any fault.
std::optional<UpdateNotice> parse(ByteView data);

// Whether the page text is a URL with scheme "https" (any case) and a non-empty host.
bool isSecurePage(std::string_view page);

// Whether to offer the notice to an application of version current on system version system.
bool isNewer(const UpdateNotice& notice, std::string_view current, std::string_view system);

// Whether an automatic check is due.
bool shouldCheck(std::optional<double> lastChecked, double now);

}  // namespace UpdateFeed

}  // namespace orvo
