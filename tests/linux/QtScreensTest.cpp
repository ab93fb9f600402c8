#include "platform/linux/QtScreens.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::desktop {
namespace {

TEST(ScreenNamesTest, MakerAndModelElseConnectorAndEqualNamesToldApart) {
    struct Case {
        std::vector<ScreenIdentity> screens;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{{"Dell Inc.", "DELL U2720Q", "DP-1"}}, {"DELL U2720Q"}},
        {{{"Goldstar Company Ltd", "LG HDR 4K", "HDMI-1"}}, {"Goldstar Company Ltd LG HDR 4K"}},
        {{{"", "", "eDP-1"}, {"Samsung", "", "HDMI-1"}}, {"eDP-1", "HDMI-1"}},
        {{{"", "", ""}, {"", "", ""}}, {"Screen 1", "Screen 2"}},
        // Two equal monitors: each carries its connector; the others keep their names.
        {{{"", "", "eDP-1"}, {"Dell Inc.", "DELL P2419H", "DP-1"}, {"Dell Inc.", "DELL P2419H", "DP-2"}},
         {"eDP-1", "DELL P2419H (DP-1)", "DELL P2419H (DP-2)"}},
        // Nothing tells them apart: numbered in order, never colliding with another screen's name.
        {{{"", "Beamer", ""}, {"", "Beamer", ""}, {"", "Beamer (2)", ""}},
         {"Beamer", "Beamer (3)", "Beamer (2)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(screenNames(c.screens), c.names);

    for (const char* builtIn : {"eDP-1", "eDP1", "LVDS-1", "LVDS1", "DSI-1"}) {
        EXPECT_TRUE(QtScreens::isBuiltInConnector(builtIn)) << builtIn;
    }
    for (const char* external : {"DP-1", "HDMI-1", "VGA-1", "screen", "DVI-D-1", ""}) {
        EXPECT_FALSE(QtScreens::isBuiltInConnector(external)) << external;
    }
}

class QtScreensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }
    void SetUp() override {
        ASSERT_TRUE(test::XClient().connected())
            << "no X display: run the tests through scripts/with-display.sh";
    }
};

TEST_F(QtScreensTest, TheTestDisplayIsOneMainExternalScreen) {
    QtScreens screens;
    const auto list = screens.screens();
    ASSERT_EQ(list.size(), 1u);
    const ScreenRecord& screen = list.front();
    EXPECT_FALSE(screen.name.empty());
    EXPECT_EQ(screen.frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(screen.visibleFrame, screen.frame);
    EXPECT_EQ(screen.scale, 1);
    EXPECT_EQ(screen.displayNumber, 1u);
    EXPECT_TRUE(screen.isMain);
    EXPECT_FALSE(screen.isBuiltIn);
    EXPECT_EQ(QtScreens::screenForDisplayNumber(1), QGuiApplication::primaryScreen());
    EXPECT_EQ(QtScreens::screenForDisplayNumber(2), nullptr);
    EXPECT_EQ(QtScreens::screenForDisplayNumber(0), nullptr);

    EXPECT_EQ(screens.mainScreen(), screen);
    EXPECT_EQ(screens.mainDisplayBounds(), screen.frame);
    EXPECT_EQ(screens.displayBoundsContaining({1919.5, 1079.5}), screen.frame);
    EXPECT_EQ(screens.displayBoundsContaining({1920, 10}), std::nullopt);
    EXPECT_EQ(screens.displayBoundsContaining({10, -0.5}), std::nullopt);
}

TEST_F(QtScreensTest, ABurstOfScreenChangesIsAnnouncedOnce) {
    QtScreens screens;
    int calls = 0;
    screens.setOnParametersChange([&] { ++calls; });
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // What Qt raises when a monitor is rearranged: several signals in one turn.
    Q_EMIT screen->geometryChanged(screen->geometry());
    Q_EMIT screen->availableGeometryChanged(screen->availableGeometry());
    Q_EMIT screen->logicalDotsPerInchChanged(screen->logicalDotsPerInch());
    Q_EMIT qGuiApp->primaryScreenChanged(screen);
    EXPECT_EQ(calls, 0) << "announced inside Qt's signal";
    test::pumpEvents(0.1);
    EXPECT_EQ(calls, 1);

    Q_EMIT screen->geometryChanged(screen->geometry());
    test::pumpEvents(0.1);
    EXPECT_EQ(calls, 2);

    screens.setOnParametersChange({});
    Q_EMIT screen->geometryChanged(screen->geometry());
    test::pumpEvents(0.1);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orvo::desktop
