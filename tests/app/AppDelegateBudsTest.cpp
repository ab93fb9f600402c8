/*
 * Drives a whole app delegate on simulated devices to check pointing with earbuds: how it yields
 * to a phone, its edges, its guide, its launch options, and its hot keys and notification. A test
 * prepares the simulated system, launches, and then advances virtual time or runs pending work,
 * because many effects arrive on a later turn. Expectations read what the simulated services
 * recorded, such as alerts, sounds and log texts.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/support/RotationMath.h"
#include "platform/DefaultsReading.h"
#include "support/DelegateFixture.h"

using namespace orvo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Compared with whole log texts, so it has to match the logged wording exactly.
constexpr const char* recentred = "버즈 가운데 다시 맞춤";
constexpr std::uint32_t controlOption = 0x1800;

const sim::AlertRecord budsGuide{
    "갤럭시 버즈로 가리키기",
    "1. 버즈 두 쪽을 케이스에 넣고, 뚜껑을 연 채로 손에 쥡니다. 뚜껑을 닫으면 연결이 끊깁니다.\n"
    "2. 케이스를 화면 쪽으로 향하면 레이저 점이 따라갑니다.\n"
    "3. 점이 어긋나면 케이스를 손가락으로 탁 치세요. 그때 향한 곳이 화면 가운데가 됩니다(⌃⌥C도 같습니다).\n"
    "4. 폰·워치를 같이 쓰면, 폰을 누르는 동안은 폰이 가리킵니다.\n"
    "\n"
    "버즈가 맥에 붙어 있는 동안은 폰에서 이 버즈로 소리를 들을 수 없습니다.",
    {"확인"}};

class BudsControlTest : public test::DelegateFixture {
protected:
    // Paired when the fixture is built, so a test can script the device before it launches the
    // app.
    std::shared_ptr<sim::FakeBuds> budsDevice = pairBuds();

    // Buds switched on in the stored settings, launched, and pointing: the channel opens at
    // 0.1 s, the sensors are asked for at 1.6 s and stream from then on.
    void launchPointingWithBuds() {
        // Written to the store before launch, so the session comes up from the saved setting and
        // not through toggleBuds.
        sim.defaults.set("connection.budsEnabled", true);
        launch();
        advance(2);
        // A failed ASSERT leaves just this helper; the calling test carries on with the failure
        // recorded.
        ASSERT_TRUE(app->buds().pointing());
    }
    std::size_t linesOf(const std::string& text) const {
        const auto lines = logTexts();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

TEST_F(BudsControlTest, PhonePressPreemptsTheBudsWhichRestartFromTheirCentreAfterwards) {
    // The case turns 8 degrees to the right once the buds are pointing.
    const double t0 = sim.clock.uptime();
    budsDevice->script.orientation = [t0](double t) {
        // The turn is 0 until t0 + 2.2, -4 degrees at t0 + 2.35 and -8 from t0 + 2.5. The helper
        // advances 2 s and the loop below 0.5 s, so the case turns while the phone is pressed.
        return testmath::axisAngle(testmath::worldZ, -8 * std::clamp((t - t0 - 2.2) / 0.3, 0.0, 1.0));
    };
    launchPointingWithBuds();
    ASSERT_TRUE(pointer()) << "the buds point";
    EXPECT_FALSE(app->pointing().controllerPointing());
    EXPECT_FALSE(app->seeker().scanPaused()) << "buds input lets scanning go on";

    app->handle(InputPacket::pointerDown(50, 0));  // a phone, through any link
    EXPECT_TRUE(app->pointing().controllerPointing());
    EXPECT_TRUE(app->seeker().scanPaused());
    for (int i = 0; i < 5; ++i) {
        advance(0.1);
        // The phone repeats the same values, so any change of the pointer would have to come from
        // the buds.
        app->handle(InputPacket::pointerMove(50, 0));
        ASSERT_TRUE(pointer());
        EXPECT_EQ(*pointer(), mapper().begin(50, 0)) << "buds moves are dropped while the phone points";
    }
    EXPECT_TRUE(app->pointing().budsNeedsResync());

    app->handle(InputPacket::pointerUp());
    EXPECT_FALSE(pointer());
    advance(0.03);  // the buds' next sample
    ASSERT_TRUE(pointer());
    EXPECT_EQ(pointer()->referenceYaw, 0) << "a fresh session from the buds' own centre";
    EXPECT_EQ(pointer()->referencePitch, 0);
    // 720 is half the 1440 width of the built-in panel.
    EXPECT_GT(pointer()->x, 720) << "and the turned case points right of the middle at once";
    EXPECT_FALSE(app->pointing().budsNeedsResync());
    EXPECT_FALSE(app->pointing().controllerPointing());
}

struct EdgesCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<ScreenRecord> screens;
    BudsAim::Edges edges;
};

class BudsEdgesTest : public test::DelegateFixture, public ::testing::WithParamInterface<EdgesCase> {};

TEST_P(BudsEdgesTest, EdgesAreHalfTheWidthsDegreesAndThatTimesTheAspect) {
    sim.screens.setScreens(GetParam().screens);
    launch();
    EXPECT_EQ(app->buds().edges(), GetParam().edges);
    EXPECT_EQ(app->buds().aim().edges, GetParam().edges);
}

// The second edge is the first times height over width: 20 × 1080 / 1920 = 11.25 and 20 × 900 /
// 1440 = 12.5. Without a screen the expected result equals that of a 16:9 one.
INSTANTIATE_TEST_SUITE_P(
    Screens, BudsEdgesTest,
    ::testing::Values(
        EdgesCase{"FullHD", {sim::SimScreens::external("Projector", {0, 0, 1920, 1080}, 1)}, {20, 11.25}},
        EdgesCase{"Laptop", {sim::SimScreens::builtIn()}, {20, 12.5}},
        EdgesCase{"NoScreen", {}, {20, 11.25}}),
    [](const ::testing::TestParamInfo<EdgesCase>& c) { return std::string(c.param.name); });

TEST_F(BudsControlTest, EdgesFollowTheWidthsDegreesShortlyAfterWithoutRestartingTheBuds) {
    sim.screens.setScreens({sim::SimScreens::external("Projector", {0, 0, 1920, 1080}, 1)});
    launchPointingWithBuds();
    // Taken once the buds are pointing, so an equal count later shows that the channel was not
    // opened again.
    const int opens = budsDevice->openAttempts();

    app->settings().setDegreesAcrossWidth(60);
    EXPECT_EQ(app->buds().edges(), (BudsAim::Edges{20, 11.25})) << "updated on a later turn";
    runPending();
    // Half of 60 is 30, and 30 × 1080 / 1920 = 16.875.
    EXPECT_EQ(app->buds().edges(), (BudsAim::Edges{30, 16.875}));
    EXPECT_TRUE(app->buds().running());
    EXPECT_EQ(budsDevice->openAttempts(), opens);

    // Moving the overlay to another screen leaves the edges alone.
    sim.screens.setScreens({sim::SimScreens::builtIn()});
    runPending();
    // Makes sure the overlay really moved; otherwise the next check would prove nothing. Edges
    // recomputed for this screen would be 30 and 18.75.
    ASSERT_EQ(overlayFrame(), sim::SimScreens::builtIn().frame);
    EXPECT_EQ(app->buds().edges(), (BudsAim::Edges{30, 16.875}));
}

TEST_F(BudsControlTest, SwitchingBudsOnShowsTheGuideTheFirstTimeOnly) {
    launch();
    EXPECT_FALSE(app->buds().running());

    app->toggleBuds();
    EXPECT_TRUE(app->settings().budsEnabled());
    EXPECT_THAT(sim.alerts.shown(), IsEmpty()) << "shown on a later turn";
    runPending();
    EXPECT_TRUE(app->buds().running()) << "the setting brings the session up";
    EXPECT_THAT(sim.alerts.shown(), ElementsAre(budsGuide));
    EXPECT_EQ(sim.application.activationCount(), 1u);
    EXPECT_TRUE(boolValue(sim.defaults, AppDelegate::budsGuideShownKey));

    app->toggleBuds();  // off: never shows it
    runPending();
    EXPECT_FALSE(app->buds().running());
    app->toggleBuds();  // on again: already shown
    runPending();
    // The list keeps earlier alerts, so a size of 1 means that switching on again added none.
    EXPECT_EQ(sim.alerts.shown().size(), 1u);
}

TEST_F(BudsControlTest, GuideOptionShowsItAboutOneSecondAfterLaunchEvenWhenShownBefore) {
    // Marks the guide as already seen, so its appearance below must come from the launch option.
    sim.defaults.set(AppDelegate::budsGuideShownKey, true);
    launch({"--buds-guide"});
    // The checks at 0.9 s and 1.1 s bracket the one-second delay.
    advance(0.9);
    EXPECT_THAT(sim.alerts.shown(), IsEmpty());
    advance(0.2);
    EXPECT_THAT(sim.alerts.shown(), ElementsAre(budsGuide));
}

TEST_F(BudsControlTest, BudsOptionSwitchesTheSettingOnForGood) {
    launch({"--buds"});
    EXPECT_TRUE(app->settings().budsEnabled());
    // Reads the store as well as the live setting, since the stored value is what a later launch
    // finds.
    EXPECT_TRUE(boolValue(sim.defaults, "connection.budsEnabled"));
    advance(2);
    EXPECT_TRUE(app->buds().pointing());
    EXPECT_TRUE(pointer());
}

TEST_F(BudsControlTest, HotKeysAndTheNotificationDoNothingWhileBudsAreOff) {
    launch();
    EXPECT_THAT(sim.hotKeys.registrations(),
                ElementsAre(sim::SimHotKeys::Registration{1, 11, controlOption, true},
                            sim::SimHotKeys::Registration{2, 8, controlOption, true}))
        << "⌃⌥B and ⌃⌥C, whether buds are on or not";
    // The presses have to succeed, or the silence checked below would not show that the app
    // ignored them.
    ASSERT_TRUE(sim.hotKeys.press(11, controlOption));
    ASSERT_TRUE(sim.hotKeys.press(8, controlOption));
    sim.notificationBus.post(std::string(AppDelegate::calibrateBudsNotification));
    runPending();
    EXPECT_FALSE(app->buds().calibrating());
    EXPECT_THAT(sim.sounds.played, IsEmpty());
    EXPECT_THAT(logTexts(), Not(Contains(recentred)));
}

TEST_F(BudsControlTest, HotKeysAndTheNotificationReachCalibrationAndRecentring) {
    launchPointingWithBuds();

    sim.notificationBus.post(std::string(AppDelegate::calibrateBudsNotification));
    runPending();
    EXPECT_TRUE(app->buds().calibrating()) << "another program asked for a calibration";
    EXPECT_THAT(sim.sounds.played, ElementsAre("Tink"));
    advance(BudsReceiver::calibrationLimit + 0.5);  // the case never lifts: the calibration gives up
    // The first calibration must be over, so that the next one can be credited to the hot key.
    ASSERT_FALSE(app->buds().calibrating());

    sim.hotKeys.press(11, controlOption);
    EXPECT_FALSE(app->buds().calibrating()) << "handled on a later turn";
    runPending();
    EXPECT_TRUE(app->buds().calibrating());

    // Launching has already logged starts, so the check below compares with this count instead of
    // a fixed number.
    const std::size_t starts = linesOf("가리키기 시작");
    sim.hotKeys.press(8, controlOption);
    runPending();
    EXPECT_EQ(linesOf(recentred), 1u);
    EXPECT_EQ(linesOf("가리키기 시작"), starts + 1) << "the pointer restarts from the centre";
}

TEST_F(BudsControlTest, RefusedHotKeysLeaveTheNotificationWorking) {
    // Set before launch, because the keys are registered during it.
    sim.hotKeys.refuses = true;
    launchPointingWithBuds();
    EXPECT_FALSE(sim.hotKeys.press(11, controlOption));
    sim.notificationBus.post(std::string(AppDelegate::calibrateBudsNotification));
    runPending();
    EXPECT_TRUE(app->buds().calibrating());
}

TEST_F(BudsControlTest, NothingOfTheDelegateIsCalledOnceItIsGone) {
    launchPointingWithBuds();
    // No turn of the loop follows, so the work from this press is still queued when the delegate
    // is destroyed.
    sim.hotKeys.press(11, controlOption);
    sim.notificationBus.post(std::string(AppDelegate::calibrateBudsNotification));
    app.reset();
    EXPECT_FALSE(sim.hotKeys.hasHandler());
    EXPECT_EQ(sim.notificationBus.observerCount(std::string(AppDelegate::calibrateBudsNotification)), 0u);
    // No expectation follows: a late call into the destroyed delegate would show as a crash or in
    // a memory checker.
    advance(20);  // the posted hot-key work and every timer of the delegate's parts are gone with it
}

}  // namespace
