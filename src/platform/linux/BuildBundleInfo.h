#pragma once

#include "platform/BundleInfo.h"

namespace orvo::desktop {

// The package information fixed when the program was built: "CFBundleShortVersionString" is the
// project's version, "OrvoUpdateFeedURL" the CMake cache variable ORVO_UPDATE_FEED_URL (absent when
// left empty). Preferred localisations are the user's interface languages from the locale.
class BuildBundleInfo : public BundleInfo {
public:
    std::optional<std::string> infoText(std::string_view key) const override;
    std::vector<std::string> preferredLocalizations() const override;

    static std::string version();
    static std::string updateFeedURL();
};

}  // namespace orvo::desktop
