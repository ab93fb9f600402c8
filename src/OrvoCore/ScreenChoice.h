#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// What the screen choice needs to know of one connected screen; screens are told apart by name only.
struct ScreenInfo {
    std::string name;
    bool isBuiltIn = false;  // the computer's own panel
    bool isMain = false;     // the screen with the menu bar

    bool operator==(const ScreenInfo&) const = default;
};

namespace ScreenChoice {

// Index of the screen for the overlay: the saved one when connected, else an external screen,
// preferring one that is not the menu-bar screen (typically the projector). None only when
// there are no screens.
std::optional<std::size_t> pick(std::string_view saved, std::span<const ScreenInfo> screens);

// Names of external screens not in known, each once, in screen order.
std::vector<std::string> newExternal(std::span<const ScreenInfo> screens, const std::set<std::string>& known);

}  // namespace ScreenChoice

}  // namespace orvo
