/*
 * Answers bundle lookups from two build-time macros and asks Qt for the interface languages afresh
 * on each call.
 */
#include "platform/linux/BuildBundleInfo.h"

#include <QLocale>

namespace orvo::desktop {

std::string BuildBundleInfo::version() {
    return ORVO_VERSION;
}

std::string BuildBundleInfo::updateFeedURL() {
    return ORVO_UPDATE_FEED_URL;
}

std::optional<std::string> BuildBundleInfo::infoText(std::string_view key) const {
    if (key == "CFBundleShortVersionString") return version();
    // An empty address falls through to nullopt, just as an unknown key does.
    if (key == "OrvoUpdateFeedURL" && !updateFeedURL().empty()) return updateFeedURL();
    return std::nullopt;
}

std::vector<std::string> BuildBundleInfo::preferredLocalizations() const {
    std::vector<std::string> languages;
    // Qt lists the languages in order of preference, which the loop keeps.
    for (const QString& language : QLocale::system().uiLanguages())
        languages.push_back(language.toStdString());
    return languages;
}

}  // namespace orvo::desktop
