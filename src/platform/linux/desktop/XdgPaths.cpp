#include "platform/linux/desktop/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvo::desktop {

namespace {

// A relative path in one of these variables is invalid and must be ignored.
std::filesystem::path absoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    return value;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto home = absoluteFromEnv("HOME"); !home.empty()) return home;
    // A service started without HOME still has a home in the password database.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path configHome() {
    if (auto path = absoluteFromEnv("XDG_CONFIG_HOME"); !path.empty()) return path;
    return homeFolder() / ".config";
}

std::filesystem::path stateHome() {
    if (auto path = absoluteFromEnv("XDG_STATE_HOME"); !path.empty()) return path;
    return homeFolder() / ".local" / "state";
}

}  // namespace orvo::desktop
