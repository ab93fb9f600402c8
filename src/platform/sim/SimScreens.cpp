/*
 * Answers screen queries from a list that a test replaces as a whole. mainScreen and
 * mainDisplayBounds pick the main screen by the same rule, but an override affects just the
 * former, so the two can disagree while it is set.
 */
#include "platform/sim/SimScreens.h"

#include <algorithm>

namespace orvo::sim {

namespace {

// Points into the given vector, so the result is valid until that vector changes.
const ScreenRecord* mainOf(const std::vector<ScreenRecord>& screens) {
    if (screens.empty()) return nullptr;
    auto it = std::find_if(screens.begin(), screens.end(), [](const ScreenRecord& s) { return s.isMain; });
    return it != screens.end() ? &*it : &screens.front();
}

}  // namespace

std::optional<ScreenRecord> SimScreens::mainScreen() const {
    if (mainOverride_) return mainOverride_;
    if (auto* main = mainOf(screens_)) return *main;
    return std::nullopt;
}

std::optional<Rect> SimScreens::displayBoundsContaining(Point point) const {
    for (const ScreenRecord& screen : screens_) {
        const Rect& f = screen.frame;
        // Half-open edges give a shared border to one screen: with x ranges 0 to 1440 and 1440 to
        // 3360, x = 1440 lies in the second.
        if (point.x >= f.x && point.x < f.x + f.width && point.y >= f.y && point.y < f.y + f.height) return f;
    }
    return std::nullopt;
}

Rect SimScreens::mainDisplayBounds() const {
    if (auto* main = mainOf(screens_)) return main->frame;
    return {};
}

void SimScreens::setScreens(std::vector<ScreenRecord> screens) {
    // Stored before the callback runs, so a callback that asks for the screens sees the new list.
    screens_ = std::move(screens);
    // Copied first: the callback may replace itself.
    if (auto callback = onChange_) callback();
}

ScreenRecord SimScreens::builtIn(std::string name) {
    Rect frame{0, 0, 1440, 900};
    return ScreenRecord{
        .name = std::move(name),
        .frame = frame,
        .visibleFrame = {0, 25, 1440, 875},
        .scale = 2,
        .displayNumber = 1,
        .isBuiltIn = true,
        .isMain = true,
    };
}

ScreenRecord SimScreens::external(std::string name, Rect frame, std::optional<std::uint32_t> displayNumber) {
    return ScreenRecord{
        .name = std::move(name),
        .frame = frame,
        .visibleFrame = frame,
        .scale = 1,
        .displayNumber = displayNumber,
        .isBuiltIn = false,
        .isMain = false,
    };
}

}  // namespace orvo::sim
