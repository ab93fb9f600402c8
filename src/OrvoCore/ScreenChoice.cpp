/*
 * Chooses one screen from the connected ones and reports external screens not met before. The
 * choice is a chain of passes over the same list in which the first hit wins. The answer is an
 * index, so it holds only for the list that was passed in.
 */
#include "OrvoCore/ScreenChoice.h"

#include <algorithm>

namespace orvo::ScreenChoice {

namespace {

template <typename Predicate>
std::optional<std::size_t> firstIndex(std::span<const ScreenInfo> screens, Predicate predicate) {
    const auto found = std::find_if(screens.begin(), screens.end(), predicate);
    if (found == screens.end()) return std::nullopt;
    return static_cast<std::size_t>(found - screens.begin());
}

}  // namespace

std::optional<std::size_t> pick(std::string_view saved, std::span<const ScreenInfo> screens) {
    if (screens.empty()) return std::nullopt;
    // Without this check an empty choice would match a screen whose name is empty.
    if (!saved.empty()) {
        if (auto index = firstIndex(screens, [&](const ScreenInfo& s) { return s.name == saved; }))
            return index;
    }
    if (auto index = firstIndex(screens, [](const ScreenInfo& s) { return !s.isBuiltIn && !s.isMain; }))
        return index;
    // Reached when no external screen is free of the main role.
    if (auto index = firstIndex(screens, [](const ScreenInfo& s) { return !s.isBuiltIn; })) return index;
    return std::size_t{0};
}

std::vector<std::string> newExternal(std::span<const ScreenInfo> screens,
                                     const std::set<std::string>& known) {
    std::vector<std::string> names;
    for (const ScreenInfo& screen : screens) {
        if (screen.isBuiltIn || known.contains(screen.name)) continue;
        if (std::find(names.begin(), names.end(), screen.name) == names.end()) names.push_back(screen.name);
    }
    return names;
}

}  // namespace orvo::ScreenChoice
