#include "platform/linux/QtScreens.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "linux/support/DesktopTestSupport.h"
#include "platform/sim/MemoryDefaultsStore.h"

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
        // Two equal monitors seen together first: the first keeps the plain name, the other
        // carries its serial number, or its connector when it has none or the same one.
        {{{"", "", "eDP-1"},
          {"Dell Inc.", "DELL P2419H", "DP-1", "CN0A1"},
          {"Dell Inc.", "DELL P2419H", "DP-2", "CN0B2"}},
         {"eDP-1", "DELL P2419H", "DELL P2419H (CN0B2)"}},
        {{{"Dell Inc.", "DELL P2419H", "DP-1"}, {"Dell Inc.", "DELL P2419H", "DP-2"}},
         {"DELL P2419H", "DELL P2419H (DP-2)"}},
        {{{"Dell Inc.", "DELL P2419H", "DP-1", "0"}, {"Dell Inc.", "DELL P2419H", "DP-2", "0"}},
         {"DELL P2419H", "DELL P2419H (DP-2)"}},
        // Nothing tells them apart: numbered in order, never colliding with another screen's name.
        {{{"", "Beamer", ""}, {"", "Beamer", ""}, {"", "Beamer (2)", ""}},
         {"Beamer", "Beamer (3)", "Beamer (2)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ScreenNaming().names(c.screens), c.names);

    for (const char* builtIn : {"eDP-1", "eDP1", "LVDS-1", "LVDS1", "DSI-1"}) {
        EXPECT_TRUE(QtScreens::isBuiltInConnector(builtIn)) << builtIn;
    }
    for (const char* external : {"DP-1", "HDMI-1", "VGA-1", "screen", "DVI-D-1", ""}) {
        EXPECT_FALSE(QtScreens::isBuiltInConnector(external)) << external;
    }
}

// Two monitors of one model, plugged in and out over several runs of the program: each keeps its
// name throughout, so a stored choice keeps matching and only the newcomer is new.
TEST(ScreenNamesTest, TwinMonitorsKeepTheirNamesWhetherOrNotTheOtherIsThere) {
    const ScreenIdentity first{"Dell Inc.", "DELL P2419H", "DP-1", "CN0A1"};
    const ScreenIdentity twin{"Dell Inc.", "DELL P2419H", "DP-2", "CN0B2"};
    const ScreenIdentity twinMoved{"Dell Inc.", "DELL P2419H", "HDMI-1", "CN0B2"};
    const ScreenIdentity other{"LG", "LG HDR 4K", "HDMI-2", "901"};
    sim::MemoryDefaultsStore store;
    {
        ScreenNaming naming(&store);
        EXPECT_EQ(naming.names({first, other}), (std::vector<std::string>{"DELL P2419H", "LG HDR 4K"}));
        EXPECT_EQ(naming.names({twin, first}),
                  (std::vector<std::string>{"DELL P2419H (CN0B2)", "DELL P2419H"}));
        EXPECT_EQ(naming.names({twinMoved}), (std::vector<std::string>{"DELL P2419H (CN0B2)"}));
    }
    // The next run, with the twin alone, and then with both in another order.
    ScreenNaming restarted(&store);
    EXPECT_EQ(restarted.names({twin, other}), (std::vector<std::string>{"DELL P2419H (CN0B2)", "LG HDR 4K"}));
    EXPECT_EQ(restarted.names({other, twinMoved, first}),
              (std::vector<std::string>{"LG HDR 4K", "DELL P2419H (CN0B2)", "DELL P2419H"}));
    EXPECT_EQ(
        store.object(ScreenNaming::plainNamesKey),
        DefaultsValue(DefaultsDictionary{{"DELL P2419H", "serial:CN0A1"}, {"LG HDR 4K", "serial:901"}}));
    const int writes = store.writeCount();
    restarted.names({first, twin, other});
    EXPECT_EQ(store.writeCount(), writes) << "written only when a model is new";

    // A stored record that is no text names no holder: the monitors carry their marks.
    store.set(ScreenNaming::plainNamesKey, DefaultsDictionary{{"DELL P2419H", 7}});
    EXPECT_EQ(ScreenNaming(&store).names({first}), (std::vector<std::string>{"DELL P2419H (CN0A1)"}));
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
