#include "platform/linux/x11/QtOverlaySurface.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QWidget>
#include <vector>

#include "OrvoReceiver/LaserOverlay.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/x11/X11Display.h"
#include "support/Artifacts.h"
// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>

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

    // The screen around (x, y), out to the dot's glow and a little beyond, every other pixel.
    std::vector<std::uint32_t> screenAround(int x, int y) {
        std::vector<std::uint32_t> pixels;
        for (int dy = -32; dy <= 32; dy += 2)
            for (int dx = -32; dx <= 32; dx += 2) pixels.push_back(client.pixel(x + dx, y + dy));
        return pixels;
    }
};

// Counts the paint events Qt sends a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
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

TEST_F(QtOverlaySurfaceTest, AMoveGoesOntoTheScreenWithoutQtsRepaintAndLooksAsAFullRepaintDoes) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    overlay.laserView.show({400, 300});
    ASSERT_TRUE(dotAt(400, 300));
    PaintCounter qtPaints;
    surface.widget()->installEventFilter(&qtPaints);

    // Off whole points, so the glow's edge pixels are blends.
    overlay.laserView.show({900.4, 700.6});
    ASSERT_TRUE(dotAt(900, 700));
    EXPECT_TRUE(pixelIs(400, 300, isDesktop)) << "the old dot stayed";
    EXPECT_EQ(qtPaints.paints, 0) << "the move waited for Qt's repaint";
    test::pumpEvents(0.2);
    const std::vector<std::uint32_t> moved = screenAround(900, 700);

    surface.widget()->repaint();
    test::pumpEvents(0.3);
    EXPECT_GT(qtPaints.paints, 0);
    EXPECT_TRUE(screenAround(900, 700) == moved) << "a full repaint changed what the move showed";
    EXPECT_TRUE(pixelIs(400, 300, isDesktop));

    // Short steps: each clears part of where the dot just was and draws over the rest.
    for (int step = 1; step <= 4; ++step) overlay.laserView.show({900.4 + 12 * step, 700.6});
    ASSERT_TRUE(dotAt(948, 700));
    test::pumpEvents(0.2);
    const std::vector<std::uint32_t> stepped = screenAround(930, 700);
    surface.widget()->repaint();
    test::pumpEvents(0.3);
    EXPECT_TRUE(screenAround(930, 700) == stepped)
        << "short steps left something a full repaint does not show";
}

TEST_F(QtOverlaySurfaceTest, AnExposureAfterMovesShowsTheDotWhereItIsNow) {
    QtOverlaySurface surface;
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    overlay.laserView.show({400, 300});
    ASSERT_TRUE(dotAt(400, 300));
    overlay.laserView.show({900, 700});
    ASSERT_TRUE(dotAt(900, 700));

    // As when a compositing manager stops redirecting the window: the server asks for all of it
    // again, and what Qt then shows must be the last commit.
    XClearArea(qtX11Display(), static_cast<Window>(surface.windowNumber()), 0, 0, 0, 0, True);
    XFlush(qtX11Display());
    test::pumpEvents(0.3);
    EXPECT_TRUE(pixelIs(906, 700, test::isRed)) << "the dot is gone";
    EXPECT_TRUE(pixelIs(406, 300, isDesktop)) << "the old dot came back";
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

// Fitted to its content, as under XWayland: mapped only while something shows, no larger than it,
// following the dot; the spotlight covers the screen while it shows.
TEST_F(QtOverlaySurfaceTest, AFittedWindowIsMappedOnlyAroundWhatShows) {
    QtOverlaySurface surface;
    surface.setFitsContent(true);
    OverlayWindow overlay(screen, surface);
    overlay.orderFrontRegardless();
    EXPECT_FALSE(surface.windowMapped());

    const auto around = [&](double x, double y) {
        const Rect g = surface.windowGeometry();
        return surface.windowMapped() && g.x < x && x < g.x + g.width && g.y < y && y < g.y + g.height &&
               g.width < 150 && g.height < 150;
    };
    for (const Point at : {Point{400, 300}, Point{700, 500}, Point{5, 5}}) {
        overlay.laserView.show(at);
        EXPECT_TRUE(around(at.x, at.y)) << at.x << "," << at.y;
        EXPECT_TRUE(test::waitUntil([&] { return dotAt(int(at.x), int(at.y)); }, 5)) << at.x << "," << at.y;
    }
    EXPECT_TRUE(
        test::waitUntil([&] { return pixelIs(400, 300, isDesktop) && pixelIs(700, 500, isDesktop); }, 5));

    overlay.laserView.hide();
    EXPECT_FALSE(surface.windowMapped());

    PointerStyle style;
    style.mode = PointerMode::spotlight;
    overlay.laserView.setStyle(style);
    overlay.laserView.show({400, 300});
    const Rect whole = surface.windowGeometry();
    EXPECT_TRUE(surface.windowMapped());
    EXPECT_EQ(whole.width, screen.frame.width);
    EXPECT_EQ(whole.height, screen.frame.height);
    overlay.laserView.hide();
    EXPECT_FALSE(surface.windowMapped());
}

}  // namespace
}  // namespace orvo::desktop
