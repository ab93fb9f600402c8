/*
 * Runs a launched app delegate against simulated screens, capture, permissions, defaults and HTTP,
 * and checks when the magnifier captures the screen and when the update check asks its feed. The
 * fixtures set up stored settings and permissions before launch(), so the app starts with them in
 * place. Input packets go straight to the delegate; the work they leave behind runs when the run
 * loop is turned by runPending() or advance(). Captured frames also pass through workers, so the
 * tests wait for the workers first and turn the loop afterwards. The simulation keeps ended
 * streams and past requests, which is why totals can prove that nothing was started twice.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "app/support/UpdateStatePrinting.h"
#include "support/DelegateFixture.h"

namespace orvo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* feedAddress = "https://updates.example.com/orvo/feed.json";
constexpr const char* pageAddress = "https://example.com/orvo/download";

// The version is pasted in unescaped, so it must hold no quote or backslash: "2.0" gives an object
// whose "version" is "2.0" and whose "page" is pageAddress.
std::string feedDocument(const std::string& version) {
    return R"({"version": ")" + version + R"(", "page": ")" + pageAddress + R"("})";
}

// Magnify mode on a small screen (so captured frames stay small), capture allowed, the display
// and the overlay's window shareable.
class FeedTest : public test::DelegateFixture {
protected:
    static constexpr std::uint32_t display = 2;
    // An external screen is not marked main, but as the sole connected screen it still is what
    // mainScreen() answers, by the first-screen rule. Its number has to match the display offered
    // in the capture content, or the capture finds no screen.
    const ScreenRecord screen = sim::SimScreens::external("Beamer", {0, 0, 64, 40}, display);

    void SetUp() override {
        // Replaces the built-in 1440 × 900 panel, which would otherwise stay the first screen.
        sim.screens.setScreens({screen});
        sim.defaults.set("pointer.mode", std::int64_t{2});
        sim.permissions.setScreenCaptureAllowed(true);
        // Window 9 stands beside the overlay's window so that the filter check can tell "leaves
        // out the overlay" from "leaves out every window".
        sim.screenCapture.content = {{{display}},
                                     {{9}, {static_cast<std::uint32_t>(sim.overlayWindowNumber)}}};
    }

    // Press and first move are both handled before the loop turns once, so whatever they post runs
    // together. Later moves in the tests start at 2 to differ from this one.
    void point() {
        app->handle(InputPacket::pointerDown(0, 0));
        app->handle(InputPacket::pointerMove(1, 0));
        runPending();
    }
    // Does not turn the loop: the caller moves time or runs pending work itself, which lets a test
    // look at the stop timer straight after the release.
    void release() { app->handle(InputPacket::pointerUp()); }
};

TEST_F(FeedTest, MagnifierShownTwiceCapturesItsScreenInOneStreamWithoutTheOverlay) {
    launch();
    point();
    // A second move shows the magnifier again; it must reuse the running stream, hence the single
    // stream expected below.
    app->handle(InputPacket::pointerMove(2, 0));
    runPending();

    const auto streams = sim.screenCapture.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].filter,
              (ContentFilter{{display}, {{static_cast<std::uint32_t>(sim.overlayWindowNumber)}}}));
    EXPECT_EQ(streams[0].configuration, ScreenFeed::configuration({64, 40}, 1));
    EXPECT_TRUE(streams[0].capturing);

    // Frames reach the magnifier's lens, as they are.
    ASSERT_TRUE(sim.screenCapture.produceFrames(2));
    // The order matters: the workers must have handed over their frames before the loop turns, or
    // the lens could still lack the newest one when it is checked.
    ASSERT_TRUE(sim.screenCapture.waitForWorkers());
    runPending();
    // Compares addresses, not pixels: the lens must hold the very image produced last, the second
    // of the two frames, and not a copy.
    EXPECT_EQ(app->overlay()->laserView.lensLayer().contents.get(),
              sim.screenCapture.producedFrames().back());
}

TEST_F(FeedTest, StreamOutlivesAPauseShorterThanFourSecondsButNotALongerOne) {
    launch();
    point();
    release();
    // The release starts a stop timer of 4 s; at 3.9 s it is still waiting, and pointing again has
    // to call it off.
    advance(3.9);
    point();
    EXPECT_EQ(sim.screenCapture.streams().size(), 1u);
    EXPECT_EQ(sim.screenCapture.capturingCount(), 1u) << "pointing again within 4 s keeps the stream";

    release();
    // The first release now lies 7.8 s back. Had its timer survived the second pointing, the
    // stream would already be gone here; counted from the second release, just 3.9 s have passed.
    // The next 0.2 s bring that to 4.1 s and the stop falls due.
    advance(3.9);
    EXPECT_EQ(sim.screenCapture.capturingCount(), 1u) << "the stop is counted from the latest end";
    advance(0.2);
    EXPECT_EQ(sim.screenCapture.capturingCount(), 0u);
    EXPECT_FALSE(app->screenFeed().wanted());
    EXPECT_FALSE(app->feedStop().isValid());

    point();
    // The count includes the stopped stream, so two streams with one capturing means that a new
    // one was opened and the old one was not revived.
    EXPECT_EQ(sim.screenCapture.streams().size(), 2u) << "a new stream after the stop";
    EXPECT_EQ(sim.screenCapture.capturingCount(), 1u);
}

TEST_F(FeedTest, ModeChangeStopsTheFeedAndMagnifyAsksForThePermissionOnlyWhenMissing) {
    launch();
    EXPECT_EQ(sim.permissions.screenCaptureRequests(), 0) << "launch in magnify mode asks nothing";
    point();
    release();
    // Makes sure a delayed stop is pending, so that the mode change below is seen both to stop the
    // stream early and to clear the timer.
    ASSERT_TRUE(app->feedStop().isValid());

    app->settings().setPointerMode(PointerMode::laser);
    runPending();
    EXPECT_EQ(sim.screenCapture.capturingCount(), 0u) << "stopped at once";
    EXPECT_FALSE(app->feedStop().isValid());
    EXPECT_EQ(sim.permissions.screenCaptureRequests(), 0);

    // The permission is taken away while the laser is active. The single request that follows can
    // therefore come from entering magnify, and the later switch to spotlight shows that leaving
    // it adds none.
    sim.permissions.setScreenCaptureAllowed(false);
    app->settings().setPointerMode(PointerMode::magnify);
    runPending();
    EXPECT_EQ(sim.permissions.screenCaptureRequests(), 1);
    app->settings().setPointerMode(PointerMode::spotlight);
    runPending();
    EXPECT_EQ(sim.permissions.screenCaptureRequests(), 1) << "only on the way into magnify";
}

TEST_F(FeedTest, WithoutPermissionNothingIsCapturedAndNothingReported) {
    sim.permissions.setScreenCaptureAllowed(false);
    launch();
    point();
    EXPECT_THAT(sim.screenCapture.streams(), IsEmpty());
    EXPECT_FALSE(app->overlay()->laserView.lensLayer().hidden) << "the magnifier still shows";
    release();
    EXPECT_FALSE(app->feedStop().isValid()) << "nothing to stop";
}

// A capture that cannot work is tried and reported once per pointing, not at every move; the lens
// then shows that it has no picture rather than hiding what lies under it.
TEST_F(FeedTest, FailingCaptureIsLoggedOncePerPointingAndTheLensShowsNoPicture) {
    const std::string failure = "돋보기 화면 받아오기 실패: 화면을 찾지 못했습니다";
    // Reads the whole log afresh at each call and counts exact matches, so the number builds up
    // over the sessions: 1 after the first pointing, 2 after the second.
    auto failures = [&] {
        const auto texts = logTexts();
        return std::count(texts.begin(), texts.end(), failure);
    };
    // The content request is still answered, but the answer no longer lists the screen's display,
    // which is the failure the expected message names.
    sim.screenCapture.content.displays.clear();
    launch();
    for (int session = 1; session <= 2; ++session) {
        point();
        // Moves 2 to 59 follow the move in point(), so 58 further chances to retry must leave both
        // the log and the number of content requests alone.
        for (int move = 2; move < 60; ++move) {
            app->handle(InputPacket::pointerMove(std::int16_t(move), 0));
            runPending();
        }
        EXPECT_EQ(failures(), session);
        EXPECT_EQ(sim.screenCapture.contentRequests().size(), std::size_t(session))
            << "one attempt per pointing";
        EXPECT_FALSE(app->overlay()->laserView.hasLensPicture());
        const auto& contents = app->overlay()->laserView.lensLayer().contents;
        ASSERT_TRUE(contents);
        // Compares the images themselves, since the expected placeholder is made anew here; it
        // takes the radius from the settings so that its size fits the lens on show.
        EXPECT_EQ(*contents, *LensPlaceholder::image(app->settings().magnifyRadius(), LaserView::imageScale));
        // Ends the session, which is what allows the next point() a new attempt.
        release();
        runPending();
    }

    // Once the display is back, the next pointing captures.
    sim.screenCapture.content.displays = {{display}};
    point();
    EXPECT_EQ(sim.screenCapture.capturingCount(), 1u);
    EXPECT_EQ(failures(), 2);
}

TEST_F(FeedTest, StreamEndedByTheSystemIsLoggedOnceAndDropsTheStalePicture) {
    launch();
    point();
    ASSERT_TRUE(sim.screenCapture.produceFrames(1));
    ASSERT_TRUE(sim.screenCapture.waitForWorkers());
    runPending();
    // Without a picture at this point, the last check of the test would pass even if nothing had
    // been dropped.
    ASSERT_TRUE(app->overlay()->laserView.hasLensPicture());

    ASSERT_TRUE(sim.screenCapture.stopWithError({"X", 4, "gone"}));
    ASSERT_TRUE(sim.screenCapture.waitForWorkers());
    runPending();
    // Moving on within the same pointing gives the feed 28 chances to restart or to log the error
    // again.
    for (int move = 2; move < 30; ++move) {
        app->handle(InputPacket::pointerMove(std::int16_t(move), 0));
        runPending();
    }
    const auto texts = logTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "돋보기 화면 받아오기 실패: gone"), 1);
    EXPECT_EQ(sim.screenCapture.streams().size(), 1u) << "not restarted while the same pointing goes on";
    EXPECT_FALSE(app->overlay()->laserView.hasLensPicture());
}

TEST_F(FeedTest, OtherModesNeverCapture) {
    // Overwrites the magnify mode stored by SetUp. The permission stays granted, so the mode alone
    // must keep the app from even asking what could be captured.
    sim.defaults.set("pointer.mode", std::int64_t{0});
    launch();
    point();
    EXPECT_THAT(sim.screenCapture.contentRequests(), IsEmpty());
}

// A wide screen and the smallest lens (80 points at 4×, so it shows 40 points): the capture
// reads a small part of the screen round the lens.
class LensRegionTest : public test::DelegateFixture {
protected:
    static constexpr std::uint32_t display = 3;
    static constexpr double width = 1280, height = 800;

    void SetUp() override {
        sim.screens.setScreens({sim::SimScreens::external("Wall", {0, 0, width, height}, display)});
        sim.defaults.set("pointer.mode", std::int64_t{2});
        // The radius of 80 makes a lens 160 points wide; at a zoom of 4 it shows 160 / 4 = 40
        // points of the screen, the width that lensSource() should report.
        sim.defaults.set("pointer.magnifyRadius", 80.0);
        sim.defaults.set("pointer.magnifyZoom", 4.0);
        sim.permissions.setScreenCaptureAllowed(true);
        sim.screenCapture.content = {{{display}}, {{static_cast<std::uint32_t>(sim.overlayWindowNumber)}}};
    }
};

// As the pointer sweeps to the screen's right edge, the stream's region keeps the whole lens on
// the screen inside it, is asked for again only now and then, ends clipped at the edge, and every
// picture the lens shows puts the screen point under the pointer at the lens's centre.
TEST_F(LensRegionTest, TheCaptureFollowsTheLensToTheScreensEdgeAndTheLensMapsItsFrames) {
    launch();
    app->handle(InputPacket::pointerDown(0, 0));
    const LaserView& view = app->overlay()->laserView;
    int moves = 0, checkedPictures = 0;
    // Steps of 0.25 are exact in binary, so the loop makes exactly 160 passes and the limits after
    // it, 80 pictures and 40 region requests, are fixed numbers.
    for (double yaw = 0.25; yaw <= 40; yaw += 0.25, ++moves) {
        app->handle(InputPacket::pointerMove(yaw, 0));
        runPending();
        // This first wait and turn settle what the move set off, such as a new region. The second
        // pair below does the same for a frame produced in this pass, so the checks see a settled
        // state.
        ASSERT_TRUE(sim.screenCapture.waitForWorkers());
        runPending();
        if (moves % 10 == 0) {
            ASSERT_TRUE(sim.screenCapture.produceFrames(1));  // the screen changes
        }
        ASSERT_TRUE(sim.screenCapture.waitForWorkers());
        runPending();

        const auto streams = sim.screenCapture.streams();
        ASSERT_EQ(streams.size(), 1u);
        ASSERT_TRUE(streams[0].region);
        const PixelRect r = *streams[0].region;
        const Rect source = *view.lensSource();
        // Near an edge the lens looks past the screen, where there is nothing to capture, so the
        // part compared is clipped: a 40-point source centred at 1280 spans 1260 to 1300 and
        // counts as 1260 to 1280.
        const double x0 = std::max(source.x, 0.0), x1 = std::min(source.x + source.width, width);
        const double y0 = std::max(source.y, 0.0), y1 = std::min(source.y + source.height, height);
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= width && r.y + r.height <= height);
        EXPECT_TRUE(r.x <= x0 && r.y <= y0 && r.x + r.width >= x1 && r.y + r.height >= y1)
            << "the lens at " << source.x << ", " << source.y;

        const auto& contents = view.lensLayer().contents;
        // A picture of another width was taken for an earlier region, so it is left out of the
        // mapping checks. The count after the loop guards against skipping too many passes.
        if (!view.hasLensPicture() || contents->width != r.width) continue;
        // Screen pixel under the centre of the lens's part of the picture: where the pointer is.
        const Rect& c = view.lensLayer().contentsRect;
        const Rect& part = view.lensPart();
        // The lens part is a fraction of the screen and contentsRect a fraction of the picture.
        // With part.x 0.25 the picture starts at 320; if it is 160 wide and c spans 0.25 to 0.5,
        // its centre adds 0.375 × 160 = 60, giving screen point 380.
        EXPECT_NEAR(part.x * width + (c.x + c.width / 2) * contents->width, source.x + source.width / 2,
                    1e-6);
        EXPECT_NEAR(part.y * height + (c.y + c.height / 2) * contents->height, source.y + source.height / 2,
                    1e-6);
        EXPECT_NEAR(c.width * contents->width, source.width, 1e-6) << "magnified 4 times";
        ++checkedPictures;
    }
    EXPECT_GT(checkedPictures, moves / 2);
    const auto stream = sim.screenCapture.streams()[0];
    EXPECT_GT(stream.regionRequests.size(), 3u);
    EXPECT_LT(stream.regionRequests.size(), std::size_t(moves / 4)) << "not at every move";
    EXPECT_EQ(stream.region->x + stream.region->width, int(width)) << "clipped at the right edge";
    EXPECT_NEAR(view.lensSource()->x + view.lensSource()->width / 2, width, 1) << "the pointer reached it";
}

// --- Update check at launch ---

class UpdateTest : public test::DelegateFixture {
protected:
    // Set in the constructor, before a test body runs, so a test can still take the feed away
    // ahead of launch().
    UpdateTest() { sim.bundle.updateFeedURL = feedAddress; }  // running 1.0
};

TEST_F(UpdateTest, KnownUpdateIsShownAtLaunchWithoutARequest) {
    const std::string stored = feedDocument("2.0");
    sim.defaults.set("updates.lastFeed", DefaultsBytes(stored.begin(), stored.end()));
    // A check stamped with the current time makes the stored feed fresh, so the update is shown
    // from it and the check due 5 s after launch sends nothing.
    sim.defaults.set("updates.lastChecked", DefaultsDate{sim.clock.now()});
    launch();
    EXPECT_TRUE(app->status().updateConfigured());
    EXPECT_EQ(app->status().update(), UpdateState::available(UpdateNotice{"2.0", pageAddress, std::nullopt}));
    advance(10);
    EXPECT_THAT(sim.http.requests(), IsEmpty()) << "checked less than a day ago";

    app->openUpdatePage();
    EXPECT_THAT(sim.workspace.openedURLs(), ElementsAre(pageAddress));
}

TEST_F(UpdateTest, AutomaticCheckFiveSecondsAfterLaunchReachesTheStatus) {
    sim.http.answer(feedAddress, {200, feedDocument("1.1")});
    launch();
    EXPECT_EQ(app->status().update(), UpdateState::idle());
    advance(4.9);
    EXPECT_THAT(sim.http.requests(), IsEmpty());
    advance(0.2);
    ASSERT_EQ(sim.http.requests().size(), 1u);
    EXPECT_EQ(app->status().update(), UpdateState::available(UpdateNotice{"1.1", pageAddress, std::nullopt}));
}

TEST_F(UpdateTest, AutomaticChecksFollowTheSettingWhenTheyTick) {
    launch();
    app->settings().setUpdateCheckEnabled(false);
    // Passes the check due at 5 s while the setting is off. Switching it back on must not need a
    // restart: the next 3600 s reach one hourly tick, and that tick sends the single request. No
    // answer was prepared for it, so it ends as failed.
    advance(6);
    EXPECT_THAT(sim.http.requests(), IsEmpty());
    app->settings().setUpdateCheckEnabled(true);
    advance(3600);
    EXPECT_EQ(sim.http.requests().size(), 1u) << "the hourly tick asks the setting afresh";
    EXPECT_EQ(app->status().update(), UpdateState::failed()) << "no network";
}

TEST_F(UpdateTest, WithoutAFeedTheStatusHidesUpdates) {
    sim.bundle.updateFeedURL.reset();
    launch();
    EXPECT_FALSE(app->status().updateConfigured());
    advance(10);
    EXPECT_THAT(sim.http.requests(), IsEmpty());
}

}  // namespace
}  // namespace orvo
