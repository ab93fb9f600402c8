#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BundleInfo.h"

namespace orvo::sim {

// Package information a test can set freely. Starts with version "1.0", no update feed and no
// preferred localisation.
class SimBundleInfo : public BundleInfo {
public:
    std::optional<std::string> infoText(std::string_view key) const override {
        auto it = info.find(key);
        if (it == info.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> preferredLocalizations() const override { return localizations; }

    std::map<std::string, std::string, std::less<>> info{{"CFBundleShortVersionString", "1.0"}};
    std::vector<std::string> localizations;
};

}  // namespace orvo::sim
