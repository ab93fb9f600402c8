// The layer-shell overlay on a real sway session: it shows what is committed, above the windows,
// sends only the damaged pixels once it has shown the whole surface, and holds no click.

#include "platform/linux/wayland/LayerShellOverlaySurface.h"

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SwaySession.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

// Gives each test a sway session of its own with one 800 by 600 output, a client connection to it,
// a surface and a red square to show. Tests change the square, commit it with the damage they
// name, wait on the surface's counters and then look at real pixels in a screenshot.
class LayerShellOverlaySurfaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        session = std::make_unique<test::SwaySession>(800, 600);
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // use connection and surface without checking them.
        if (!session->unavailable().empty())
            GTEST_SKIP() << "no sway session here: " << session->unavailable();
        connection = WaylandConnection::connect(session->waylandSocket().toStdString());
        ASSERT_TRUE(connection);
        ASSERT_EQ(connection->outputs().size(), 1u);
        surface = std::make_unique<LayerShellOverlaySurface>(*connection);
        // Covers 100 to 140 both ways, so the pixel at (120, 120) is its middle, well away from
        // the edges.
        square.setFrame({100, 100, 40, 40});
        square.backgroundColor = LayerColor{1, 0, 0, 1};
    }

    // The layer array and the tree last only for this call; the square they point to belongs to
    // the fixture and stays.
    void commit(std::span<const Rect> dirty) {
        const Layer* layers[] = {&square};
        surface->commit(LayerTree{{0, 0, 800, 600}, layers}, dirty);
    }

    // A screenshot of the output, once the surface has sent everything committed so far.
    QImage screenshot(const char* name) {
        test::pumpEvents(0.2);
        const std::string path = (std::filesystem::path(test::artifactsFolder()) / name).string();
        // A failed screenshot gives a null image, which callers can tell from a picture without
        // the square.
        return session->screenshot(path) ? QImage(QString::fromStdString(path)) : QImage();
    }

    // Members are destroyed in reverse order, so the surface goes before the connection it was
    // built on, and the session outlives both. Keep them in this order.
    std::unique_ptr<test::SwaySession> session;
    std::unique_ptr<WaylandConnection> connection;
    std::unique_ptr<LayerShellOverlaySurface> surface;
    Layer square;
};

TEST_F(LayerShellOverlaySurfaceTest, ShowsCommitsAndSendsOnlyTheDamageOfAMove) {
    surface->setFrame({0, 0, 800, 600});
    surface->orderFront();
    const Rect all{0, 0, 800, 600};
    commit({&all, 1});
    ASSERT_TRUE(test::waitUntil([&] { return surface->mapped(); }, 10));
    QImage first = screenshot("layer-shell-first.png");
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(test::isRed(first.pixel(120, 120)));

    // The square moves: the old and the new place are the damage, nothing else.
    const std::size_t sent = surface->framesSent();
    // Taken before setFrame overwrites it: the old place must be in the damage too, or the square
    // would stay visible there.
    const Rect old = square.frame();
    square.setFrame({500, 400, 40, 40});
    const Rect dirty[] = {old, square.frame()};
    commit(dirty);
    ASSERT_TRUE(test::waitUntil([&] { return surface->framesSent() > sent; }, 10));
    // Adds up the areas of the last frame's damage. Two places of 40 by 40 allow 3200 pixels,
    // against 480000 for the whole surface, so a full redraw cannot pass.
    int damaged = 0;
    for (const PixelRect& r : surface->lastDamage()) damaged += r.width * r.height;
    EXPECT_LE(damaged, 2 * 40 * 40);
    QImage moved = screenshot("layer-shell-moved.png");
    ASSERT_FALSE(moved.isNull());
    // The middle of the new place must be red and the middle of the old one no longer, which shows
    // that the move erased as well as drew.
    EXPECT_TRUE(test::isRed(moved.pixel(520, 420)));
    EXPECT_FALSE(test::isRed(moved.pixel(120, 120)));
}

TEST_F(LayerShellOverlaySurfaceTest, CommitsInARowGoOutAsOneFrame) {
    surface->setFrame({0, 0, 800, 600});
    surface->orderFront();
    const Rect all{0, 0, 800, 600};
    commit({&all, 1});
    ASSERT_TRUE(test::waitUntil([&] { return surface->mapped(); }, 10));
    // Lets frames still due from the first commit go out before the count is taken; one arriving
    // later would be counted as part of the burst.
    test::pumpEvents(0.2);
    const std::size_t sent = surface->framesSent();
    // No events are pumped between these ten commits. The last one puts the square at x = 190, so
    // its middle is at (210, 120), the pixel checked at the end.
    for (int i = 0; i < 10; ++i) {
        const Rect old = square.frame();
        square.setFrame({100.0 + 10 * i, 100, 40, 40});
        const Rect dirty[] = {old, square.frame()};
        commit(dirty);
    }
    ASSERT_TRUE(test::waitUntil([&] { return surface->framesSent() > sent; }, 10));
    // Time for a second frame to turn up. Without it the count could be right only because the
    // check came too early.
    test::pumpEvents(0.2);
    EXPECT_EQ(surface->framesSent(), sent + 1);
    EXPECT_TRUE(test::isRed(screenshot("layer-shell-burst.png").pixel(210, 120)));
}

// Needs two outputs of 640 by 480, so it builds its own session instead of using the fixture.
TEST(LayerShellOverlaySurfaceOutputs, MovedToAnotherOutputItShowsThereAtOnce) {
    test::guiApp();
    test::SwaySession session(640, 480, 2);
    if (!session.unavailable().empty()) GTEST_SKIP() << "no sway session here: " << session.unavailable();
    auto connection = WaylandConnection::connect(session.waylandSocket().toStdString());
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->outputs().size(), 2u);
    LayerShellOverlaySurface surface(*connection);
    Layer square;
    square.setFrame({100, 100, 40, 40});
    square.backgroundColor = LayerColor{1, 0, 0, 1};
    const Layer* layers[] = {&square};
    const Rect all{0, 0, 640, 480};
    // Reads the same pixel on either output, since each picture starts at its own output's corner.
    // A screenshot that fails counts as not shown, and waitUntil simply asks again.
    auto shows = [&](const char* output) {
        const std::string path =
            (std::filesystem::path(test::artifactsFolder()) / (std::string("layer-shell-") + output + ".png"))
                .string();
        if (!session.screenshot(path, output)) return false;
        return test::isRed(QImage(QString::fromStdString(path)).pixel(120, 120));
    };

    surface.setFrame({0, 0, 640, 480});
    surface.orderFront();
    surface.commit(LayerTree{all, layers}, {&all, 1});
    ASSERT_TRUE(test::waitUntil([&] { return shows("HEADLESS-1"); }, 10));

    // The screen chosen changes: only the frame moves, as the application moves its overlay.
    surface.setFrame({640, 0, 640, 480});
    // The tree keeps its bounds and the square its place at (100, 100); only the surface's frame
    // has moved to x = 640. The whole area is damaged because nothing has been drawn on the second
    // output yet.
    surface.commit(LayerTree{all, layers}, {&all, 1});
    EXPECT_TRUE(test::waitUntil([&] { return shows("HEADLESS-2"); }, 10));
    EXPECT_FALSE(shows("HEADLESS-1"));
}

}  // namespace
}  // namespace orvo::desktop
