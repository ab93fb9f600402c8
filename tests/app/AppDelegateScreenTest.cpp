/*
 * Checks which screen the laser overlay ends up on as screens come and go, and when the user is
 * asked about a new one. Tests set the simulated screens and the stored names, launch, and compare
 * the overlay's frame with the saved choice; a later setScreens() acts as a change of the
 * connected screens. Three things decide the place: the --screen override while it lasts and
 * matches, the saved name, and otherwise a choice among the connected screens. A question is put
 * and answered inside setScreens(), so a test that picks the answer has to queue it first.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/DelegateFixture.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const ScreenRecord laptop = sim::SimScreens::builtIn();
const ScreenRecord projector = sim::SimScreens::external("EPSON PJ", {1440, 0, 1920, 1080});
// Negative coordinates are ordinary for a screen to the left: from x -2560 and 2560 wide, this one
// ends at 0.
const ScreenRecord dell = sim::SimScreens::external("DELL U2720Q", {-2560, 0, 2560, 1440});
const ScreenRecord lg = sim::SimScreens::external("LG HDR 4K", {1440, 0, 3840, 2160}, 3);

class ScreenTest : public test::DelegateFixture {
protected:
    std::set<std::string> known() const { return app->settings().knownScreens(); }
};

TEST_F(ScreenTest, FirstRunWithAProjectorPutsTheOverlayThereWithoutAsking) {
    sim.screens.setScreens({laptop, projector});
    launch();

    // With no list of known screens stored yet there is nothing to call new, so the screens
    // present at the first launch are recorded as known without a question.
    EXPECT_EQ(known(), (std::set<std::string>{laptop.name, projector.name}));
    EXPECT_EQ(app->settings().screenName(), projector.name);
    EXPECT_EQ(overlayFrame(), projector.frame);
    EXPECT_EQ(sim.overlaySurface.frame(), projector.frame);
    EXPECT_EQ(sim.overlaySurface.orderFrontCount(), 1u);
    EXPECT_THAT(sim.alerts.shown(), IsEmpty());
    // Pointer positions are scaled to the overlay's screen, so the mapper has to change along with
    // the frame.
    EXPECT_EQ(mapper().screenWidth(), 1920);
}

// The button is an index into the alert's buttons as shown: 0 is "여기에 띄우기" and moves the overlay,
// 1 is "지금 화면 유지" and leaves it.
struct Answer {
    std::size_t button;
    bool moves;
};

class NewScreenTest : public ScreenTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(NewScreenTest, ANewProjectorIsAskedAboutOnce) {
    launch();  // the laptop alone
    ASSERT_EQ(app->settings().screenName(), laptop.name);

    // Queued before the change, because the alert is already answered by the time setScreens()
    // returns.
    sim.alerts.answer(GetParam().button);
    sim.screens.setScreens({laptop, projector});
    ASSERT_EQ(sim.alerts.shown().size(), 1u);
    const auto& alert = sim.alerts.shown()[0];
    EXPECT_EQ(alert.message, "이 화면에 레이저를 띄울까요?");
    EXPECT_EQ(alert.informative,
              "새 화면 EPSON PJ이(가) 연결됐습니다. 프로젝터나 발표용 모니터라면 여기에 레이저를 띄우세요.");
    EXPECT_THAT(alert.buttons, ElementsAre("여기에 띄우기", "지금 화면 유지"));
    EXPECT_EQ(sim.application.activationCount(), 1u);
    EXPECT_FALSE(app->askingAboutScreen());
    EXPECT_TRUE(known().contains(projector.name));

    runPending();
    const ScreenRecord& expected = GetParam().moves ? projector : laptop;
    EXPECT_EQ(app->settings().screenName(), expected.name);
    EXPECT_EQ(overlayFrame(), expected.frame);

    // Unplugging and plugging in again. The projector became known whichever button was pressed,
    // so a "no" is remembered as well.
    sim.screens.setScreens({laptop});
    sim.screens.setScreens({laptop, projector});
    runPending();
    EXPECT_EQ(sim.alerts.shown().size(), 1u) << "the same projector again asks nothing";
    EXPECT_EQ(overlayFrame(), expected.frame);
}

INSTANTIATE_TEST_SUITE_P(Answers, NewScreenTest,
                         ::testing::Values(Answer{0, /*moves=*/true}, Answer{1, /*moves=*/false}));

TEST_F(ScreenTest, ScreenChangeDuringTheQuestionDoesNotStartASecondSeries) {
    launch();
    // This runs while the question is still open, so the inner setScreens() reaches the delegate
    // in the middle of its own alert.
    sim.alerts.answer([this](const sim::AlertRecord&) {
        sim.screens.setScreens({laptop, projector, lg});  // a second screen arrives meanwhile
        return std::size_t{1};
    });
    sim.screens.setScreens({laptop, projector});
    ASSERT_EQ(sim.alerts.shown().size(), 1u);

    // The list is the same as in the inner change, but lg has not been asked about yet. Any report
    // of a change is enough to raise its question.
    sim.screens.setScreens({laptop, projector, lg});
    ASSERT_EQ(sim.alerts.shown().size(), 2u) << "asked at the next change";
    EXPECT_THAT(sim.alerts.shown()[1].informative, ::testing::HasSubstr(lg.name));
}

TEST_F(ScreenTest, ScreenOverrideMatchesInOtherCaseUntilAMenuChoice) {
    sim.screens.setScreens({laptop, dell, lg});
    sim.defaults.set("presentation.screenName", lg.name);
    // All three are known already, so no question gets in the way of the override.
    sim.defaults.set("presentation.knownScreens", DefaultsArray{laptop.name, dell.name, lg.name});
    // Part of a name is enough and case does not matter: "dell u27" finds "DELL U2720Q".
    launch({"--screen", "dell u27"});
    EXPECT_EQ(overlayFrame(), dell.frame);
    EXPECT_EQ(app->settings().screenName(), lg.name) << "the override is not stored";

    sim.screens.setScreens({laptop, dell, lg});  // a screen change keeps it
    EXPECT_EQ(overlayFrame(), dell.frame);

    app->selectScreen(lg.name);  // the saved screen: nothing to store, applied directly
    // Picking the screen that is already saved changes no setting, so the override has to be ended
    // by the choice itself.
    EXPECT_FALSE(app->screenOverride());
    EXPECT_EQ(overlayFrame(), lg.frame);
}

TEST_F(ScreenTest, ScreenOverrideEndsWithAnyChangeOfTheSavedChoice) {
    sim.screens.setScreens({laptop, dell, lg});
    sim.defaults.set("presentation.knownScreens", DefaultsArray{laptop.name, dell.name, lg.name});
    launch({"--screen", "DELL"});
    EXPECT_EQ(overlayFrame(), dell.frame);

    app->settings().setScreenName(laptop.name);  // as the settings window does
    runPending();
    EXPECT_FALSE(app->screenOverride());
    EXPECT_EQ(overlayFrame(), laptop.frame);
}

TEST_F(ScreenTest, UnmatchedOverrideFallsBackToTheSavedScreen) {
    sim.screens.setScreens({laptop, lg});
    sim.defaults.set("presentation.screenName", lg.name);
    // "SONY VPL" is known though not connected, so its arrival below moves the overlay without
    // asking.
    sim.defaults.set("presentation.knownScreens", DefaultsArray{laptop.name, lg.name, "SONY VPL"});
    launch({"--screen", "Sony"});
    EXPECT_EQ(overlayFrame(), lg.frame);
    EXPECT_EQ(app->screenOverride(), "Sony") << "kept in case that screen appears";

    sim.screens.setScreens({laptop, lg, sim::SimScreens::external("SONY VPL", {0, -1080, 1920, 1080})});
    runPending();
    EXPECT_EQ(overlayFrame(), (Rect{0, -1080, 1920, 1080}));
}

TEST_F(ScreenTest, LosingTheOverlayScreenEndsPointingAndItsReturnBringsTheOverlayBack) {
    sim.screens.setScreens({laptop, projector});
    launch();
    // Puts a pointer on the overlay, so that there is something to end when its screen goes.
    app->handle(InputPacket::pointerDown(0, 0));

    sim.screens.setScreens({laptop});
    // Checked without running queued work: pointing has to stop during the change itself.
    EXPECT_FALSE(pointer());
    EXPECT_EQ(overlayFrame(), laptop.frame);
    EXPECT_EQ(mapper().screenWidth(), 1440);
    EXPECT_EQ(app->settings().screenName(), projector.name) << "the choice survives the disconnection";

    sim.screens.setScreens({laptop, projector});
    runPending();
    EXPECT_EQ(overlayFrame(), projector.frame);
    EXPECT_THAT(sim.alerts.shown(), IsEmpty());
}

TEST_F(ScreenTest, WithoutAnyScreenTheOverlayWaitsForTheFirstOne) {
    sim.screens.setScreens({});
    launch();
    EXPECT_EQ(overlayFrame(), Rect{});
    app->handle(InputPacket::pointerDown(0, 0));  // nothing to crash on
    app->handle(InputPacket::pointerUp());

    sim.screens.setScreens({projector});
    runPending();
    EXPECT_EQ(overlayFrame(), projector.frame);

    sim.screens.setScreens({});
    // Losing the last screen does not reset the frame to an empty one, unlike starting without a
    // screen above.
    EXPECT_EQ(overlayFrame(), projector.frame) << "stays where it was while no screen is connected";
}

TEST_F(ScreenTest, ScreensWithoutDisplayNumberCountAsExternal) {
    ScreenRecord unnumbered = laptop;
    // Without a display number the laptop cannot be recognised as built-in or as the main screen.
    // It is then an external one, and being first in the list it wins over the projector.
    unnumbered.displayNumber.reset();
    sim.screens.setScreens({unnumbered, projector});
    // Only the projector is known, so the laptop counts as new and is asked about at launch.
    sim.defaults.set("presentation.knownScreens", DefaultsArray{projector.name});
    launch();
    EXPECT_EQ(app->settings().screenName(), laptop.name) << "neither built-in nor main: the first external";
    ASSERT_EQ(sim.alerts.shown().size(), 1u);
    EXPECT_THAT(sim.alerts.shown()[0].informative, ::testing::HasSubstr(laptop.name));
}

TEST_F(ScreenTest, DemoModeAsksNothing) {
    // Leaves the projector unknown, which outside a demo would raise a question; the same goes for
    // lg, which arrives later.
    sim.defaults.set("presentation.knownScreens", DefaultsArray{laptop.name});
    sim.screens.setScreens({laptop, projector});
    launch({"--demo", "1"});
    sim.screens.setScreens({laptop, projector, lg});
    advance(2);
    EXPECT_THAT(sim.alerts.shown(), IsEmpty());
    // With no callback registered, a change of screens cannot reach the delegate at all.
    EXPECT_FALSE(sim.screens.hasChangeCallback());
}

}  // namespace
