#include <gtest/gtest.h>

#include <QWidget>
#include <cstdlib>

#include "OrvoReceiver/LaserOverlay.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/x11/QtOverlaySurface.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

// The overlay on a display without a compositing manager ($ORVO_BARE_DISPLAY, which
// scripts/with-display.sh starts): translucent pixels cannot show there, and the screen must never
// go black.
class QtOverlaySurfaceBareTest : public test::DesktopScreenTest {
protected:
    QtOverlaySurfaceBareTest() : DesktopScreenTest(bareDisplay()) {}
    static std::string bareDisplay() {
        const char* bare = std::getenv("ORVO_BARE_DISPLAY");
        return bare ? bare : "";
    }

    static void SetUpTestSuite() {
        if (const char* bare = std::getenv("ORVO_BARE_DISPLAY")) {
            qputenv("DISPLAY", bare);
            test::guiApp();
        }
    }

    void SetUp() override {
        ASSERT_TRUE(std::getenv("ORVO_BARE_DISPLAY")) << "run the tests through scripts/with-display.sh";
        ASSERT_TRUE(client.connected());
        ASSERT_FALSE(client.compositorRunning()) << "this display must have no compositing manager";
        openDesktop("bare");
    }

    // Points around the pointer at (cx, cy), out to the screen's corners, that must show the desktop.
    void expectDesktopAround(int cx, int cy, int clear) {
        for (auto [x, y] : {std::pair{cx + clear, cy},
                            {cx - clear, cy},
                            {cx, cy + clear},
                            {cx, cy - clear},
                            {5, 5},
                            {1900, 5},
                            {5, 1070},
                            {1900, 1070}}) {
            EXPECT_EQ(client.pixel(x, y), desktopBlue) << "at " << x << "," << y;
        }
    }
};

TEST_F(QtOverlaySurfaceBareTest, TheMissingCompositorIsReportedAndAnEmptyOverlayHidesNothing) {
    QtOverlaySurface surface;
    std::vector<bool> reported;
    surface.onCompositorChange = [&](bool available) { reported.push_back(available); };
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    EXPECT_FALSE(surface.compositorAvailable());
    EXPECT_EQ(reported, std::vector<bool>{false});
    ASSERT_TRUE(surface.widget()->isVisible());
    test::pumpEvents(0.3);
    expectDesktopAround(960, 540, 0);
}

TEST_F(QtOverlaySurfaceBareTest, TheDotsCoreShowsAndTheDesktopAroundItStaysVisible) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    overlay.laserView.show({400, 300});
    EXPECT_TRUE(pixelIs(406, 300, test::isRed));
    // The glow cannot blend without a compositor: it is left out rather than drawn over black.
    expectDesktopAround(400, 300, 18);
    client.saveScreen(test::artifactsFolder() / "overlay-bare-dot.png");

    overlay.laserView.show({900, 700});
    EXPECT_TRUE(pixelIs(906, 700, test::isRed));
    EXPECT_TRUE(pixelIs(406, 300, isDesktop)) << "the old dot stayed";
    expectDesktopAround(900, 700, 18);
}

TEST_F(QtOverlaySurfaceBareTest, TheSpotlightNeverDarkensTheScreenAndTheMagnifierStillShows) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    PointerStyle style;
    style.mode = PointerMode::spotlight;
    overlay.laserView.setStyle(style);
    overlay.laserView.show({960, 540});
    test::pumpEvents(0.3);
    expectDesktopAround(960, 540, 0);
    expectDesktopAround(960, 540, 130);
    client.saveScreen(test::artifactsFolder() / "overlay-bare-spotlight.png");

    style.mode = PointerMode::magnify;
    overlay.laserView.setStyle(style);
    // Without a picture the lens is a see-through placeholder: the desktop shows inside the ring.
    EXPECT_TRUE(pixelIs(
        960, 540,
        [](std::uint32_t rgb) { return !test::isBlack(rgb) && test::blueOf(rgb) > test::redOf(rgb) + 20; }))
        << std::hex << client.pixel(960, 540);
    EXPECT_GT(test::redOf(client.pixel(960 + 148, 540)), 200) << "the ring";
    expectDesktopAround(960, 540, 170);
}

}  // namespace
}  // namespace orvo::desktop
