#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo {

// gettext domain of the package's message catalogs (<folder>/<language>/LC_MESSAGES/orvo.mo); the
// message ids are the Korean source texts.
inline constexpr const char* localizationDomain = "orvo";

// What the application knows about its own package: values set at build time and the
// localisations it prefers.
class BundleInfo {
public:
    virtual ~BundleInfo() = default;

    // The version the user sees ("1.4.2"); none for a build that was given none.
    virtual std::optional<std::string> version() const = 0;
    // The https address of the update feed built in; none when the build has no update checks.
    virtual std::optional<std::string> updateFeed() const = 0;
    // Language codes in order of preference ("ko", "fr-CA", ...); may be empty.
    virtual std::vector<std::string> preferredLocalizations() const = 0;
};

}  // namespace orvo
