#include "platform/linux/desktop/LocaleSetup.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/BundleInfo.h"

namespace orvo::desktop {

namespace {

namespace fs = std::filesystem;

bool holdsCatalog(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return false;
    for (const auto& language : fs::directory_iterator(folder, error)) {
        if (fs::is_regular_file(language.path() / "LC_MESSAGES" / (std::string(localizationDomain) + ".mo"),
                                error))
            return true;
    }
    return false;
}

// The source texts' language: its catalog re-words the texts that name the Mac for this computer.
constexpr const char* defaultLanguage = "ko";

// "C", "POSIX" and the C locale with a character set ("C.UTF-8"): no language of their own.
bool isPlainLocale(std::string_view name) {
    return name == "C" || name == "POSIX" || name.starts_with("C.");
}

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::optional<fs::path> findLocaleFolder(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (fs::path installed = bin.parent_path() / "share" / "locale"; holdsCatalog(installed))
        return installed;
    // From the build folder the catalogs are in <build>/locale; programs sit a few folders below.
    fs::path dir = bin;
    for (int depth = 0; depth < 5 && !dir.empty(); ++depth) {
        if (holdsCatalog(dir / "locale")) return dir / "locale";
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> setUpLocale() {
    const bool installed = std::setlocale(LC_ALL, "") != nullptr;
    const char* messages = installed ? std::setlocale(LC_MESSAGES, nullptr) : nullptr;
    const bool plain = messages && isPlainLocale(messages);
    if (!installed) {
        // The user's locale is not installed (common in containers): gettext would then ignore the
        // language entirely. Keep UTF-8 and tell gettext the language the variables ask for.
        std::setlocale(LC_ALL, "C.UTF-8");
    } else if (plain) {
        // gettext ignores LANGUAGE in the "C" locale; its UTF-8 twin behaves the same otherwise.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    }
    if ((!installed || plain) && !nonEmptyEnv("LANGUAGE")) {
        std::string language;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* value = nonEmptyEnv(name)) {
                language = value;
                language = language.substr(0, language.find_first_of(".@"));
                break;
            }
        }
        // No language asked for: the source texts' own, through the catalog that words them for
        // this desktop. Programs started from here inherit the variable; in the plain "C" locale,
        // the usual one without LANG, they ignore it.
        if (language.empty() || isPlainLocale(language)) language = defaultLanguage;
        setenv("LANGUAGE", language.c_str(), 1);
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return findLocaleFolder(self);
}

}  // namespace orvo::desktop
