#include "platform/linux/desktop/LocaleSetup.h"

#include <clocale>
#include <cstdlib>
#include <string>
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
    if (!std::setlocale(LC_ALL, "")) {
        // The user's locale is not installed (common in containers): gettext would then ignore the
        // language entirely. Keep UTF-8 and tell gettext the language the variables ask for.
        std::setlocale(LC_ALL, "C.UTF-8");
        if (!nonEmptyEnv("LANGUAGE")) {
            for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
                if (const char* value = nonEmptyEnv(name)) {
                    std::string language(value);
                    language = language.substr(0, language.find_first_of(".@"));
                    if (language != "C" && language != "POSIX") setenv("LANGUAGE", language.c_str(), 1);
                    break;
                }
            }
        }
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return findLocaleFolder(self);
}

}  // namespace orvo::desktop
