/*
 * Serves the version and feed address compiled in through macros, and works out the user's
 * languages at run time. preferredLocalizations() collects the system's interface languages and a
 * catalog check tied to the executable's location; spokenLanguages() filters the list through that
 * check and touches no files itself.
 */
#include "platform/linux/desktop/BuildBundleInfo.h"

#include <QLocale>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/linux/desktop/LocaleSetup.h"

namespace orvo::desktop {

std::string BuildBundleInfo::builtVersion() {
    return ORVO_VERSION;
}

std::string BuildBundleInfo::builtUpdateFeedURL() {
    return ORVO_UPDATE_FEED_URL;
}

std::optional<std::string> BuildBundleInfo::updateFeed() const {
    if (builtUpdateFeedURL().empty()) return std::nullopt;
    return builtUpdateFeedURL();
}

std::vector<std::string> BuildBundleInfo::preferredLocalizations() const {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const auto folder = error ? std::nullopt : findLocaleFolder(self);
    std::vector<std::string> uiLanguages;
    for (const QString& language : QLocale::system().uiLanguages())
        uiLanguages.push_back(language.toStdString());
    return spokenLanguages(uiLanguages, [&](const std::string& language) {
        std::error_code missing;
        // Without a locale folder every check is false, which leaves only Korean tags. The error
        // code keeps exists() from throwing, so a failed lookup counts as no catalog.
        return folder &&
               fs::exists(*folder / language / "LC_MESSAGES" / (std::string(localizationDomain) + ".mo"),
                          missing);
    });
}

std::vector<std::string> BuildBundleInfo::spokenLanguages(
    const std::vector<std::string>& uiLanguages, const std::function<bool(const std::string&)>& hasCatalog) {
    // Only languages the program has texts in: a French user sees the Korean texts, so the
    // windows must not make room for French ones.
    std::vector<std::string> languages;
    for (const std::string& tag : uiLanguages) {
        // Both "en-US" and "en_US" are looked up as "en", but the full tag is what gets returned.
        // Duplicates are compared by full tag too, so "en-US" and "en" can both stay.
        const std::string language = tag.substr(0, tag.find_first_of("-_"));
        const bool spoken = language == sourceLanguage || hasCatalog(language);
        if (spoken && std::find(languages.begin(), languages.end(), tag) == languages.end())
            languages.push_back(tag);
    }
    if (languages.empty()) languages.emplace_back(sourceLanguage);
    return languages;
}

}  // namespace orvo::desktop
