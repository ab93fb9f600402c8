#include "platform/linux/x11/QtOverlaySurface.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "OrvoReceiver/LaserOverlay.h"
#include "linux/support/DesktopTestSupport.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

// The overlay on a display with a compositing manager (xcompmgr), over a blue "desktop" window.
class QtOverlaySurfaceTest : public test::DesktopScreenTest {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        ASSERT_TRUE(client.connected()) << "no X display: run the tests through scripts/with-display.sh";
        ASSERT_TRUE(test::waitUntil([&] { return client.compositorRunning(); }))
            << "no compositing manager on $DISPLAY: run the tests through scripts/with-display.sh";
        openDesktop("test");
    }

    // The dot's core is whitish in the middle and fully red a few points out.
    bool dotAt(int x, int y) { return pixelIs(x + 6, y, test::isRed); }
};

TEST_F(QtOverlaySurfaceTest, TheWindowNeitherTakesFocusNorInputAndStaysOverEverything) {
    QtOverlaySurface surface;
    QWidget* window = surface.widget();
    EXPECT_EQ(surface.windowNumber(), static_cast<std::int64_t>(window->winId()));
    EXPECT_NE(surface.windowNumber(), 0);
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    Qt::WindowFlags flags = window->windowFlags();
    for (Qt::WindowType flag :
         {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::X11BypassWindowManagerHint,
          Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus}) {
        EXPECT_TRUE(flags.testFlag(flag)) << "flag " << std::hex << flag;
    }
}

TEST_F(QtOverlaySurfaceTest, TheDotShowsWhereItIsShownWithTheDesktopVisibleAroundIt) {
    QtOverlaySurface surface;
    std::optional<bool> reported;
    surface.onCompositorChange = [&](bool available) { reported = available; };
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    EXPECT_TRUE(surface.compositorAvailable());
    EXPECT_EQ(reported, true);

    overlay.laserView.show({400, 300});
    EXPECT_TRUE(dotAt(400, 300));
    // The glow blends with the desktop: neither the desktop's colour nor darker than it.
    std::uint32_t glow = client.pixel(400 + 18, 300);
    EXPECT_GT(test::redOf(glow), test::redOf(desktopBlue)) << std::hex << glow;
    EXPECT_GT(test::blueOf(glow), 40) << std::hex << glow;
    for (auto [x, y] : {std::pair{460, 300}, {400, 240}, {100, 100}, {1800, 1000}}) {
        EXPECT_EQ(client.pixel(x, y), desktopBlue) << x << "," << y;
    }
    client.saveScreen(test::artifactsFolder() / "overlay-dot.png");
}

TEST_F(QtOverlaySurfaceTest, MovingTheDotRepaintsOnlyTheOldAndNewPlaces) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    overlay.laserView.show({400, 300});
    ASSERT_TRUE(dotAt(400, 300));
    std::size_t paints = surface.paintCount();

    overlay.laserView.show({900, 700});
    ASSERT_TRUE(test::waitUntil([&] { return surface.paintCount() > paints; }));
    double painted = 0;
    for (const Rect& r : surface.lastPaintedRects()) painted += r.width * r.height;
    double dotSide = overlay.laserView.dotLayer().bounds.width;
    EXPECT_GT(painted, 0);
    EXPECT_LE(painted, 2 * (dotSide + 2) * (dotSide + 2)) << "more than the two dot squares was repainted";
    EXPECT_TRUE(dotAt(900, 700));
    EXPECT_TRUE(pixelIs(400, 300, isDesktop)) << "the old dot stayed";
}

TEST_F(QtOverlaySurfaceTest, TheOverlayRisesAboveAWindowMappedAfterIt) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    overlay.laserView.show({400, 300});
    ASSERT_TRUE(dotAt(400, 300));

    constexpr std::uint32_t green = 0x30A040;
    unsigned long later = client.openWindow(250, 150, 300, 300, green);
    ASSERT_TRUE(pixelIs(270, 170, [](std::uint32_t rgb) { return rgb == green; }));
    EXPECT_TRUE(dotAt(400, 300)) << "the dot stayed under the later window";
    client.closeWindow(later);
}

TEST_F(QtOverlaySurfaceTest, SpotlightAndMagnifierShowOverTheDesktop) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    PointerStyle style;
    style.mode = PointerMode::spotlight;
    overlay.laserView.setStyle(style);
    overlay.laserView.show({960, 540});
    // Dimmed far away, clear in the middle.
    EXPECT_TRUE(
        pixelIs(100, 100, [](std::uint32_t rgb) { return rgb != desktopBlue && test::blueOf(rgb) < 0x60; }));
    EXPECT_EQ(client.pixel(960, 540), desktopBlue);
    client.saveScreen(test::artifactsFolder() / "overlay-spotlight.png");

    style.mode = PointerMode::magnify;
    overlay.laserView.setStyle(style);
    EXPECT_TRUE(pixelIs(100, 100, isDesktop));
    // Until the screen feed delivers a picture, the desktop shows through the lens, veiled and
    // hatched, inside a light ring.
    EXPECT_TRUE(pixelIs(960, 540,
                        [](std::uint32_t rgb) {
                            return rgb != desktopBlue && test::blueOf(rgb) > test::redOf(rgb) + 20 &&
                                   !test::isBlack(rgb);
                        }))
        << std::hex << client.pixel(960, 540);
    EXPECT_GT(test::redOf(client.pixel(960 + 148, 540)), 200) << "the ring";
    client.saveScreen(test::artifactsFolder() / "overlay-magnifier.png");
}

}  // namespace
}  // namespace orvo::desktop
