#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/BundleInfo.h"

namespace orvo::sim {

// Package information a test can set freely. Starts with version "1.0", no update feed and no
// preferred localisation.
class SimBundleInfo : public BundleInfo {
public:
    std::optional<std::string> version() const override { return shortVersion; }
    std::optional<std::string> updateFeed() const override { return updateFeedURL; }
    std::vector<std::string> preferredLocalizations() const override { return localizations; }

    std::optional<std::string> shortVersion = "1.0";
    std::optional<std::string> updateFeedURL;
    std::vector<std::string> localizations;
};

}  // namespace orvo::sim
