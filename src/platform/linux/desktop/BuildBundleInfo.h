#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/BundleInfo.h"

namespace orvo::desktop {

// The package information fixed when the program was built: the version is the project's, the
// update feed the CMake cache variable ORVO_UPDATE_FEED_URL (none when left empty). Preferred localisations
// are the user's interface languages from the locale that the program has texts in, else Korean, the language
// its texts are written in.
class BuildBundleInfo : public BundleInfo {
public:
    static constexpr const char* sourceLanguage = "ko";

    std::optional<std::string> version() const override { return builtVersion(); }
    std::optional<std::string> updateFeed() const override;
    std::vector<std::string> preferredLocalizations() const override;

    // The user's languages, best first, that are the source language or have a catalog; the
    // source language alone when none does.
    static std::vector<std::string> spokenLanguages(
        const std::vector<std::string>& uiLanguages,
        const std::function<bool(const std::string&)>& hasCatalog);

    static std::string builtVersion();
    static std::string builtUpdateFeedURL();
};

}  // namespace orvo::desktop
