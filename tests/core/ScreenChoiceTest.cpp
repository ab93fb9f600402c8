/*
 * Checks how a screen is chosen from those connected and which external screens count as new. pick
 * returns an index into the given list, or nullopt when the list is empty, while newExternal
 * returns names. Both are called as plain functions on the lists passed in, so the order of the
 * screens matters.
 */
#include "OrvoCore/ScreenChoice.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orvo;

namespace {

// The flags after the name are built-in and main, in that order.
ScreenInfo builtInMain(const char* name) {
    return {name, true, true};
}
ScreenInfo builtIn(const char* name) {
    return {name, true, false};
}
ScreenInfo externalMain(const char* name) {
    return {name, false, true};
}
ScreenInfo external(const char* name) {
    return {name, false, false};
}

TEST(ScreenChoice, Pick) {
    struct Case {
        const char* name;
        const char* saved;
        std::vector<ScreenInfo> screens;
        std::optional<std::size_t> expected;
    };
    // An exact saved name wins, the first one if several match. Otherwise an external screen that
    // is not the main one comes first, then an external main one, then the first in the list.
    const std::vector<Case> cases = {
        {"no screens", "", {}, std::nullopt},
        {"no screens, saved name", "L", {}, std::nullopt},
        {"laptop and projector", "", {builtInMain("L"), external("E")}, 1},
        {"laptop alone", "", {builtInMain("L")}, 0},
        {"external that is not the menu-bar screen", "", {externalMain("A"), external("B")}, 1},
        {"single external main", "", {externalMain("A")}, 0},
        {"external main over a built-in", "", {builtIn("L"), externalMain("A")}, 1},
        {"only built-in panels", "", {builtIn("L1"), builtIn("L2")}, 0},
        {"saved screen connected", "A", {externalMain("A"), external("B")}, 0},
        {"saved built-in wins over an external", "L", {builtInMain("L"), external("E")}, 0},
        {"first of equal names, even a built-in", "P", {builtIn("P"), external("P")}, 0},
        {"saved name matching nothing falls back", "X", {builtInMain("L"), external("E")}, 1},
        {"saved name must match exactly", "e", {builtInMain("L"), externalMain("E")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScreenChoice::pick(c.saved, c.screens), c.expected);
    }
}

TEST(ScreenChoice, NewExternal) {
    const std::vector<ScreenInfo> screens = {builtIn("X"),  external("P"),     external("P"),
                                             external("Q"), externalMain("R"), builtInMain("S")};
    // P is connected twice but reported once, names keep the order of the screens, and the
    // built-in X and S are left out although they are not known.
    EXPECT_EQ(ScreenChoice::newExternal(screens, {"Q"}), (std::vector<std::string>{"P", "R"}));
    EXPECT_EQ(ScreenChoice::newExternal(screens, {}), (std::vector<std::string>{"P", "Q", "R"}));
    EXPECT_EQ(ScreenChoice::newExternal(screens, {"P", "Q", "R"}), std::vector<std::string>{});
    EXPECT_EQ(ScreenChoice::newExternal({}, {}), std::vector<std::string>{});
}

}  // namespace
