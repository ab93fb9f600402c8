/*
 * Checks ScreenFeed, which supplies the magnifying lens with pictures of the screen, against a
 * simulated capture service and run loop. A start asks for the available displays and windows,
 * then sets up a stream of one display without the overlay's window; the answers come through the
 * run loop, so a stream exists only after runPending. Frames are made on a worker thread and
 * posted to the loop, which hands them to onFrame. Many tests stop, restart or drop the feed
 * between these steps, to check that answers and frames arriving late have no effect.
 */
#include "OrvoReceiver/ScreenFeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "OrvoReceiver/LaserOverlay.h"
#include "app/support/SimPlatformFixture.h"
#include "platform/sim/RecordingOverlaySurface.h"
#include "platform/sim/RecordingWorkspace.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The simulated content lists these two ids among others, so picking the wrong display or leaving
// out the wrong window shows up in the stream's filter.
constexpr std::uint32_t overlayDisplay = 7;
constexpr std::int64_t overlayWindow = 42;

class ScreenFeedTest : public test::SimPlatformFixture {
protected:
    // Declared before the feed, which is built on it and is destroyed first. The feed sits in a
    // unique_ptr so that a test can drop it while work is still queued.
    sim::SimScreenCapture capture{sim.runLoop};
    std::unique_ptr<ScreenFeed> feed = std::make_unique<ScreenFeed>(capture, sim.runLoop);
    // Holding the frames keeps their memory from being used again, so comparing addresses with the
    // produced frames stays meaningful.
    std::vector<std::shared_ptr<const Image>> frames;
    std::vector<std::string> problems;

    ScreenFeedTest() {
        capture.content = {{{3}, {overlayDisplay}}, {{100}, {overlayWindow}, {300}}};
        // The second argument says which part of the screen the frame shows; the tests that need
        // it install a handler of their own.
        feed->onFrame = [this](std::shared_ptr<const Image> frame, const Rect&) {
            frames.push_back(std::move(frame));
        };
        feed->onProblem = [this](const std::string& text) { problems.push_back(text); };
    }

    // A small screen keeps the frames the workers make small.
    void startSmall() { feed->start(overlayDisplay, {32, 20}, 2, overlayWindow); }

    // Lets the capture worker hand over what it was asked for, then runs what it posted.
    void settle() {
        // The order matters: the worker has to finish posting before the loop runs, or frames
        // could still be missing afterwards. A failed wait leaves only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(capture.waitForWorkers());
        runPending();
    }
};

TEST_F(ScreenFeedTest, StartsOneStreamOfTheDisplayWithoutTheOverlay) {
    feed->start(overlayDisplay, {1440, 900}, 2, overlayWindow);
    // A start has only sent its request so far: the feed is wanted and starting, but there is no
    // stream until the loop brings the answer.
    EXPECT_TRUE(feed->wanted());
    EXPECT_TRUE(feed->starting());
    EXPECT_EQ(feed->stream(), nullptr);
    feed->start(overlayDisplay, {1440, 900}, 2, overlayWindow);  // shown again while starting
    runPending();
    feed->start(overlayDisplay, {1440, 900}, 2, overlayWindow);  // and while running

    // One request and one stream after three calls: a start is ignored while another is under way
    // and also while the stream runs.
    EXPECT_THAT(capture.contentRequests(), ElementsAre(sim::SimScreenCapture::ContentRequest{false, true}));
    const auto streams = capture.streams();
    ASSERT_EQ(streams.size(), 1u);
    // Only the overlay's own window is left out, so the lens does not magnify itself; windows 100
    // and 300 stay in the picture.
    EXPECT_EQ(streams[0].filter, (ContentFilter{{overlayDisplay}, {{overlayWindow}}}));
    EXPECT_EQ(streams[0].configuration, ScreenFeed::configuration({1440, 900}, 2));
    EXPECT_EQ(streams[0].configuration.width, 2880);
    EXPECT_EQ(streams[0].configuration.height, 1800);
    EXPECT_EQ(streams[0].queueLabel, "app.orvo.screenfeed");
    EXPECT_TRUE(streams[0].capturing);
    EXPECT_NE(feed->stream(), nullptr);
    EXPECT_FALSE(feed->starting());
    EXPECT_THAT(problems, IsEmpty());
}

struct ConfigurationCase {
    const char* name;
    ScreenFeed::Size points;
    double scale;
    int width, height;
    // googletest finds this by argument lookup and prints the case's name instead of its raw
    // bytes.
    friend void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {};

// The stream's size is the screen's size in points times its scale, so a magnified picture keeps
// every pixel of the screen.
TEST_P(ConfigurationTest, CapturesAtFullPixelSize) {
    const ConfigurationCase& c = GetParam();
    const StreamConfiguration configuration = ScreenFeed::configuration(c.points, c.scale);
    EXPECT_EQ(configuration.width, c.width);
    EXPECT_EQ(configuration.height, c.height);
    // One over a timescale of 60: at most sixty frames a second.
    EXPECT_EQ(configuration.minimumFrameIntervalValue, 1);
    EXPECT_EQ(configuration.minimumFrameIntervalTimescale, 60);
    EXPECT_EQ(configuration.pixelFormat, 0x42475241u);
    EXPECT_FALSE(configuration.showsCursor);
    EXPECT_EQ(configuration.queueDepth, 3);
}

// Fractions are cut off, not rounded: 1366.5 points at scale 1.5 are 2049.75 pixels and give 2049.
// A negative size gives 0, as the height of -10 does.
INSTANTIATE_TEST_SUITE_P(Sizes, ConfigurationTest,
                         ::testing::Values(ConfigurationCase{"Retina", {1440, 900}, 2, 2880, 1800},
                                           ConfigurationCase{"PlainScale", {1920, 1080}, 1, 1920, 1080},
                                           ConfigurationCase{
                                               "FractionsTruncate", {1366.5, 768}, 1.5, 2049, 1152},
                                           ConfigurationCase{"NoSize", {0, -10}, 2, 0, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// The start under way still gets as far as making its stream, so one is listed, but the stop keeps
// it from being left capturing or stored in the feed.
TEST_F(ScreenFeedTest, StopWhileStartingLeavesNoStreamRunning) {
    startSmall();
    feed->stop();
    runPending();
    EXPECT_EQ(capture.streams().size(), 1u);
    EXPECT_EQ(capture.capturingCount(), 0u);
    EXPECT_EQ(feed->stream(), nullptr);
    EXPECT_FALSE(feed->starting());
    EXPECT_FALSE(feed->wanted());
    EXPECT_THAT(problems, IsEmpty());
}

// Both starts are answered in the same turn of the loop. The feed has to tell them apart: the
// answer to the first must not replace the second stream, and cleaning up after the first must not
// stop it.
TEST_F(ScreenFeedTest, RestartWhileAnEarlierStartIsUnderWayKeepsOnlyTheNewStream) {
    startSmall();
    feed->stop();
    startSmall();
    runPending();
    EXPECT_EQ(capture.streams().size(), 2u);
    EXPECT_EQ(capture.capturingCount(), 1u);
    EXPECT_TRUE(capture.streams()[1].capturing);
    EXPECT_NE(feed->stream(), nullptr);
    EXPECT_TRUE(feed->wanted());
    EXPECT_FALSE(feed->starting());

    // The stop has to reach the stream that is really running, which shows that the feed kept the
    // right one.
    feed->stop();
    EXPECT_EQ(capture.capturingCount(), 0u);
}

// The failure belongs to a start that was already stopped, so it is neither reported nor allowed
// to clear the state of the start that followed.
TEST_F(ScreenFeedTest, AnOvertakenStartThatFailsLeavesTheNewOneAlone) {
    capture.content.displays = {};  // the first start will not find its display
    startSmall();
    feed->stop();
    capture.content.displays = {{overlayDisplay}};
    startSmall();
    runPending();
    EXPECT_THAT(problems, IsEmpty());
    EXPECT_TRUE(feed->wanted());
    EXPECT_NE(feed->stream(), nullptr);
    EXPECT_EQ(capture.capturingCount(), 1u);
}

TEST_F(ScreenFeedTest, HandsFramesFromTheWorkerToTheLensWithoutCopying) {
    sim::RecordingOverlaySurface surface;
    LaserView view(surface, {0, 0, 32, 20});
    // Replaces the fixture's handler. The frame is stored first and moved on second, because the
    // pointer is empty after the move.
    feed->onFrame = [&](std::shared_ptr<const Image> frame, const Rect& part) {
        frames.push_back(frame);
        view.setLensContents(std::move(frame), part);
    };
    startSmall();
    runPending();
    ASSERT_TRUE(capture.produceFrames(3));
    settle();

    ASSERT_EQ(frames.size(), 3u);
    const auto produced = capture.producedFrames();
    ASSERT_EQ(produced.size(), 3u);
    // The same addresses at the worker, in the handler and, below, in the lens's layer show that
    // the picture is passed on and not copied.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].get(), produced[i]) << "frame " << i;
    // 32 × 20 points at scale 2.
    EXPECT_EQ(frames[2]->width, 64);
    EXPECT_EQ(frames[2]->height, 40);
    EXPECT_EQ(view.lensLayer().contents.get(), produced[2]);
    EXPECT_NE(capture.lastWorkerThread(), std::this_thread::get_id());
}

// The loop keeps turning while the worker delivers, as in the application, so a sanitizer sees
// both threads at work at once.
TEST_F(ScreenFeedTest, FramesArriveInOrderWhileTheLoopKeepsTurning) {
    constexpr std::size_t count = 50;
    startSmall();
    runPending();
    ASSERT_TRUE(capture.produceFrames(static_cast<int>(count)));
    // A frame that gets lost ends in a failed count after ten seconds and not in a test that never
    // returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        runPending();
        std::this_thread::yield();
    }
    // Waits and turns the loop once more, so that a surplus frame would be counted too.
    ASSERT_TRUE(capture.waitForWorkers());
    runPending();
    ASSERT_EQ(frames.size(), count);
    const auto produced = capture.producedFrames();
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(frames[i].get(), produced[i]) << "frame " << i;
}

// Only a screen sample that carries a picture reaches the handler. The audio and microphone
// samples are given a frame on purpose, so they have to be told apart by their type.
TEST_F(ScreenFeedTest, DropsSamplesWithoutAScreenPicture) {
    startSmall();
    runPending();
    ASSERT_TRUE(capture.produceSample(CaptureOutputType::audio, /*withFrame=*/true));
    ASSERT_TRUE(capture.produceSample(CaptureOutputType::microphone, /*withFrame=*/true));
    ASSERT_TRUE(capture.produceSample(CaptureOutputType::screen, /*withFrame=*/false));
    settle();
    EXPECT_THAT(frames, IsEmpty());
    EXPECT_EQ(sim.runLoop.pendingPosts(), 0u);
}

TEST_F(ScreenFeedTest, FramesStopReachingTheOwnerOnceStopped) {
    startSmall();
    runPending();
    ASSERT_TRUE(capture.produceFrames(2));
    // Waits for the worker but does not turn the loop, so both frames are queued when the stop
    // comes. Running the queue afterwards must not hand them over.
    ASSERT_TRUE(capture.waitForWorkers());
    feed->stop();  // the two frames are already on their way to the loop
    runPending();
    EXPECT_THAT(frames, IsEmpty());
    EXPECT_EQ(capture.capturingCount(), 0u);
    // With no stream capturing, the simulation has nothing to produce a frame for.
    EXPECT_FALSE(capture.produceFrames(1));
}

TEST_F(ScreenFeedTest, ReportsTheSystemStoppingTheStreamAndStartsAfreshLater) {
    startSmall();
    runPending();
    // Only the error's text reaches onProblem.
    ASSERT_TRUE(capture.stopWithError({"CaptureDomain", -3815, "디스플레이 연결이 끊겼습니다"}));
    settle();
    EXPECT_THAT(problems, ElementsAre("디스플레이 연결이 끊겼습니다"));
    EXPECT_EQ(feed->stream(), nullptr);
    // Has to be cleared here, otherwise the next start would be ignored as a repeat of one already
    // wanted.
    EXPECT_FALSE(feed->wanted());
    EXPECT_EQ(capture.capturingCount(), 0u);

    startSmall();
    runPending();
    EXPECT_EQ(capture.streams().size(), 2u);
    EXPECT_EQ(capture.capturingCount(), 1u);
    EXPECT_NE(feed->stream(), nullptr);
}

// A start that fails at one of its steps.
struct FailureCase {
    const char* name;
    // Sets up one fault in the simulated capture before the start, so each case fails at its own
    // step.
    std::function<void(sim::SimScreenCapture&)> arrange;
    std::string problem;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// The base is already a googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in the Test base a second time.
class StartFailureTest : public ScreenFeedTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, ReportsTheProblemAndGoesIdle) {
    const FailureCase& c = GetParam();
    c.arrange(capture);
    startSmall();
    runPending();
    // Exactly one report for each failed start, with the text of the step that failed.
    EXPECT_THAT(problems, ElementsAre(c.problem));
    EXPECT_FALSE(feed->wanted());
    EXPECT_FALSE(feed->starting());
    EXPECT_EQ(feed->stream(), nullptr);
    EXPECT_EQ(capture.capturingCount(), 0u);
}

// The cases cover asking for the content, finding the display in it, adding the output and
// starting the capture. In the first one display 3 is still there, so the feed must report the
// missing display and not fall back on another.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::Values(FailureCase{"DisplayMissing", [](auto& c) { c.content.displays = {{3}}; },
                                  "화면을 찾지 못했습니다"},
                      FailureCase{"NoContent",
                                  [](auto& c) {
                                      c.contentError = CaptureError{"Capture", -3801, "권한 없음"};
                                  },
                                  "권한 없음"},
                      FailureCase{"OutputRefused",
                                  [](auto& c) {
                                      c.outputError = CaptureError{"Capture", -3802, "출력 거부"};
                                  },
                                  "출력 거부"},
                      FailureCase{"CaptureRefused",
                                  [](auto& c) {
                                      c.startError = CaptureError{"Capture", -3803, "시작 실패"};
                                  },
                                  "시작 실패"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ScreenFeedTest, TheMissingDisplayErrorIsTheFeedsOwn) {
    EXPECT_EQ(ScreenFeed::displayNotFound(), (CaptureError{"Orvo", 1, "화면을 찾지 못했습니다"}));
}

// The failure leaves the feed idle, so the next start is not taken for a repeat. It asks for the
// content again, which is how it finds the display that has come back.
TEST_F(ScreenFeedTest, AFailedStartIsTriedAgainOnTheNextShow) {
    capture.content.displays = {};
    startSmall();
    runPending();
    capture.content.displays = {{overlayDisplay}};
    startSmall();
    runPending();
    EXPECT_EQ(capture.contentRequests().size(), 2u);
    EXPECT_EQ(capture.capturingCount(), 1u);
    EXPECT_THAT(problems, ElementsAre("화면을 찾지 못했습니다"));
}

// startIfNeeded returns true only when it begins a start. It needs the permission, a screen with
// the overlay's frame that has a display number, and a feed that is not already wanted; the test
// supplies these one after another.
TEST_F(ScreenFeedTest, StartsOnlyWithPermissionOnTheOverlaysScreen) {
    sim::SimPermissions permissions;
    const Rect overlayFrame{1440, 0, 1920, 1080};
    std::vector<ScreenRecord> screens{
        {"Built-in", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 1, true, true},
        {"Projector", overlayFrame, overlayFrame, 1, overlayDisplay, false, false},
    };

    // A missing permission is not reported as a problem, and the capture service is not even
    // asked.
    EXPECT_FALSE(feed->startIfNeeded(permissions, screens, overlayFrame, overlayWindow));
    runPending();
    EXPECT_THAT(capture.contentRequests(), IsEmpty());
    EXPECT_FALSE(feed->wanted());
    EXPECT_THAT(problems, IsEmpty());

    permissions.setScreenCaptureAllowed(true);
    // This frame lies inside the built-in screen but equals neither screen's frame, so lying
    // within a screen is not enough.
    EXPECT_FALSE(feed->startIfNeeded(permissions, screens, {0, 0, 800, 600}, overlayWindow));  // on no screen
    // The frame matches again, but a screen without a display number cannot be named to the
    // capture service.
    screens[1].displayNumber.reset();
    EXPECT_FALSE(feed->startIfNeeded(permissions, screens, overlayFrame, overlayWindow));
    EXPECT_THAT(capture.contentRequests(), IsEmpty());

    screens[1].displayNumber = overlayDisplay;
    EXPECT_TRUE(feed->startIfNeeded(permissions, screens, overlayFrame, overlayWindow));
    EXPECT_FALSE(feed->startIfNeeded(permissions, screens, overlayFrame, overlayWindow));  // already wanted
    runPending();
    const auto streams = capture.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].filter, (ContentFilter{{overlayDisplay}, {{overlayWindow}}}));
    // The size and the scale come from the matching screen: 1920 × 1080 at scale 1, not the
    // built-in screen's 2.
    EXPECT_EQ(streams[0].configuration.width, 1920);
    EXPECT_EQ(streams[0].configuration.height, 1080);
}

TEST_F(ScreenFeedTest, AWindowNumberBeyond32BitsLeavesNoWindowOut) {
    // Cut down to 32 bits, the window number 1 << 32 would become 0. A window 0 is listed so that
    // such a cut would leave out a window that is not the overlay's.
    capture.content.windows = {{0}, {1}};
    feed->start(overlayDisplay, {32, 20}, 1, std::int64_t{1} << 32);
    runPending();
    ASSERT_EQ(capture.streams().size(), 1u);
    EXPECT_THAT(capture.streams()[0].filter.excludingWindows, IsEmpty());
}

// Three things are unfinished when the feed goes: two frames queued on the loop, a stopped stream
// and a start waiting for its answer. Running the loop afterwards must not reach the destroyed
// feed, call the handler or leave a stream capturing.
TEST_F(ScreenFeedTest, DroppingTheFeedStopsItsStreams) {
    startSmall();
    runPending();
    ASSERT_TRUE(capture.produceFrames(2));
    ASSERT_TRUE(capture.waitForWorkers());
    feed->stop();
    startSmall();  // a second stream still starting
    feed.reset();
    runPending();
    EXPECT_EQ(capture.capturingCount(), 0u);
    EXPECT_THAT(frames, IsEmpty());
}

using Regions = std::vector<std::optional<PixelRect>>;

// The stream is asked for the lens's square plus a margin of twice its side all round (and a
// pixel for rounding), clipped to the screen; moves that keep the lens more than half the margin
// inside ask nothing, and each new region brings its own frame, mapped onto the screen.
TEST_F(ScreenFeedTest, AsksForTheLensAndItsMarginOnTheScreenAndAgainOnlyNearTheMarginsEdge) {
    std::vector<Rect> parts;
    feed->onFrame = [&](std::shared_ptr<const Image> frame, const Rect& part) {
        frames.push_back(std::move(frame));
        parts.push_back(part);
    };
    // 800 × 600 pixels; the lens shows 40 points, 80 pixels, with 160 pixels of margin.
    feed->follow({100, 100, 40, 40});
    // The lens starts at pixel 200 and is 80 wide. With 160 pixels of margin and one for rounding,
    // the region begins at 200 - 161 = 39 and measures 80 + 2 × 161 = 402.
    feed->start(overlayDisplay, {400, 300}, 2, overlayWindow);
    runPending();
    ASSERT_EQ(capture.streams().size(), 1u);
    EXPECT_EQ(capture.streams()[0].regionRequests, (Regions{PixelRect{39, 39, 402, 402}}))
        << "asked before the first frame";
    ASSERT_TRUE(capture.produceFrames(1));
    settle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->width, 402);
    EXPECT_EQ(frames[0]->height, 402);
    // The part is given in fractions of the screen, so whoever draws the frame needs neither its
    // pixel size nor the scale.
    EXPECT_EQ(parts[0], (Rect{39.0 / 800, 39.0 / 600, 402.0 / 800, 402.0 / 600}));

    // The region spans pixels 39 to 441. At x = 140 the lens ends at pixel 360, which leaves 81,
    // just over half of the 160 margin; at x = 70 it starts at 140 and leaves 101 on the other
    // side.
    for (double x : {110.0, 140.0, 100.0, 70.0}) feed->follow({x, 100, 40, 40});
    EXPECT_EQ(capture.streams()[0].regionRequests.size(), 1u) << "within half the margin";

    struct Step {
        Rect lens;
        PixelRect region;
    };
    // At x = 150 the lens ends at pixel 380 and leaves only 61 of the margin, so a new region is
    // asked for: 300 - 161 = 139. For the corner at x = -20 the region would run from -201 to 201
    // and is clipped to 0 to 201. The steps build on each other, since each lens is compared with
    // the region left by the one before.
    for (const Step& step : {
             Step{{150, 100, 40, 40}, {139, 39, 402, 402}},
             Step{{-20, 280, 40, 40}, {0, 399, 201, 201}},  // the bottom-left corner: clipped
             Step{{380, -30, 40, 40}, {599, 0, 201, 181}},  // the top-right corner
             Step{{0, 0, 400, 300}, {0, 0, 800, 600}},      // a lens that outgrows the region
         }) {
        feed->follow(step.lens);
        EXPECT_EQ(feed->regionOfInterest(), step.region);
        EXPECT_EQ(capture.streams()[0].regionRequests.back(), step.region);
        // No frame is produced by hand here: the changed region alone has to bring one, or the
        // lens would show the old part until the screen next changed.
        settle();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back()->width, step.region.width) << "a frame of the new region by itself";
        EXPECT_EQ(frames.back()->height, step.region.height);
        EXPECT_EQ(parts.back(), (Rect{step.region.x / 800.0, step.region.y / 600.0, step.region.width / 800.0,
                                      step.region.height / 600.0}));
    }
    // One frame from the start and one for each of the four steps; the moves within the margin
    // added none.
    EXPECT_EQ(frames.size(), 5u);

    // A new stream after a stop is asked for the lens's last place first.
    feed->stop();
    // The stop forgets the region, so the next stream is asked anew even for a lens that has not
    // moved. A lens followed while no stream runs is remembered for that start.
    EXPECT_EQ(feed->regionOfInterest(), std::nullopt);
    feed->follow({100, 100, 40, 40});
    feed->start(overlayDisplay, {400, 300}, 2, overlayWindow);
    runPending();
    ASSERT_EQ(capture.streams().size(), 2u);
    EXPECT_EQ(capture.streams()[1].regionRequests, (Regions{PixelRect{39, 39, 402, 402}}));
}

// Without a lens to follow, or from a stream that cannot capture a part, frames show the whole
// screen.
TEST_F(ScreenFeedTest, FramesOfTheWholeScreenStillMapOntoAllOfIt) {
    // The stream accepts the request but goes on sending the whole screen. The request would be a
    // corner of 27 × 27 pixels, yet the frame is 64 × 40, so the part has to follow from what the
    // frame shows and not from what was asked.
    capture.followsRegions = false;
    std::vector<Rect> parts;
    feed->onFrame = [&](std::shared_ptr<const Image> frame, const Rect& part) {
        frames.push_back(std::move(frame));
        parts.push_back(part);
    };
    startSmall();
    feed->follow({1, 1, 4, 4});
    runPending();
    ASSERT_TRUE(capture.produceFrames(1));
    settle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->width, 64);
    EXPECT_EQ(parts, (std::vector<Rect>{{0, 0, 1, 1}}));
    EXPECT_EQ(capture.streams()[0].regionRequests.size(), 1u) << "asked all the same";
}

// The address goes to the workspace that is passed in, so the test can read it back without
// opening any settings.
TEST_F(ScreenFeedTest, OpensTheScreenCapturePrivacySettings) {
    sim::RecordingWorkspace workspace;
    ScreenFeed::openSystemSettings(workspace);
    EXPECT_THAT(workspace.openedURLs(),
                ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
}

}  // namespace
}  // namespace orvo
