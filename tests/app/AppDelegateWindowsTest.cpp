/*
 * Drives the application delegate through launches, menu entries, window buttons and close boxes
 * on a simulated platform, and checks which windows are on screen and whether new controllers are
 * accepted. The expectations compare the recorded windows with the delegate's own answers and with
 * the stored defaults, which have to agree. Many tests launch several times, and what sim holds,
 * such as defaults, notifications and renewals, carries over to the next launch, so a case clears
 * the keys it depends on or counts in running totals. Work that is answered later needs
 * runPending() or advance() before it is checked.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/SettingDefinitions.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/DefaultsReading.h"
#include "support/DelegateFixture.h"

using namespace orvo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

namespace {

const ControllerIdentity pixel{0x1122334455667788, "Pixel"};
const ControllerIdentity galaxy{0x0102030405060708, "Galaxy"};

const Bytes pendingVerdict{0xA2, rawValue(LinkVerdict::pending)};
const Bytes needsPairingVerdict{0xA2, rawValue(LinkVerdict::needsPairing)};

// Windows are compared with screens by centre, so their size does not matter: {1440, 0, 2560,
// 1440} has its centre at {2720, 720}.
Point centre(const Rect& r) {
    return {r.x + r.width / 2, r.y + r.height / 2};
}

enum class Event {
    menuSettings,  // "설정…"
    menuPairing,   // "새 기기 연결…"
    pointerTab,    // the user picks a tab
    presentationTab,
    connectionTab,
    closeSettings,  // the close box
    openGuide,
    closeGuide,   // the close box
    finishGuide,  // "완료"
};

// The delegate with the windows a platform would make. Wi-Fi is on, so that a controller's hello
// shows whether new controllers are accepted.
class WindowsTest : public test::DelegateFixture {
protected:
    WindowsTest() { sim.defaults.set("connection.wifiEnabled", true); }

    // No "완료" pressed yet: the guide opens at launch while something is missing.
    void freshInstallation() { sim.defaults.remove(onboardingCompletedKey); }

    // The verdict a new controller gets for its hello, from a flow of its own.
    Bytes helloVerdict(const ControllerIdentity& identity) {
        // The counter goes up before use, so each hello comes from a new host number, 1 first and
        // then 2. The replies read below can then only belong to this hello.
        const std::string flow = "192.168.0." + std::to_string(++flows_) + ":50001";
        sim.udpNetwork.deliver(flow, wifiHello(identity));
        runPending();
        const auto sent = sim.udpNetwork.sentTo(flow);
        return sent.empty() ? Bytes{} : sent.back();
    }

    // Both accessors go through the view's pointer, so the window must have been opened since the
    // last launch(). Tests call the actions directly, without looking for the control.
    const SettingsActions& settingsActions() const { return windows.settingsView->actions; }
    const OnboardingActions& guideActions() const { return windows.onboardingView->actions; }

    // What the user does, through the menu and the windows.
    void perform(Event event) {
        // A failed ASSERT_TRUE leaves only perform(), not the calling test, which then goes on to
        // check the state after that step. The tab and close events dereference the window
        // records, so a table has to open a window before it uses them.
        switch (event) {
            case Event::menuSettings: ASSERT_TRUE(sim.statusItem.trigger("openSettings")); break;
            case Event::menuPairing: ASSERT_TRUE(sim.statusItem.trigger("openPairing")); break;
            case Event::pointerTab: windows.settingsView->setSelectedTab(SettingsView::pointerTab); break;
            case Event::presentationTab:
                windows.settingsView->setSelectedTab(SettingsView::presentationTab);
                break;
            case Event::connectionTab:
                windows.settingsView->setSelectedTab(SettingsView::connectionTab);
                break;
            case Event::closeSettings: windows.settings->pressCloseBox(); break;
            case Event::openGuide: app->openOnboarding(); break;
            case Event::closeGuide: windows.onboarding->pressCloseBox(); break;
            case Event::finishGuide: windows.onboardingView->finishButton().press(); break;
        }
    }

private:
    int flows_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Accepting new controllers

struct AcceptanceCase {
    const char* name;
    std::vector<std::pair<Event, bool>> steps;  // each event, then whether new controllers are accepted
};

// New controllers are accepted while the guide is visible or the settings window shows its
// connection tab; either is enough. In the fourth row the guide opens over the connection tab, so
// finishing it keeps the answer true, and only the change to the presentation tab turns it false.
// Checking after each step, not just at the end, tells which event went wrong.
TEST_F(WindowsTest, NewControllersAreAcceptedWhileTheGuideOrTheConnectionTabIsOnScreen) {
    using enum Event;
    const AcceptanceCase cases[] = {
        {"tabs of the settings window",
         {{menuSettings, false},
          {connectionTab, true},
          {presentationTab, false},
          {connectionTab, true},
          {closeSettings, false},
          {menuSettings, true}}},  // reopens on the connection tab
        {"pairing entry, also with the window open on another tab",
         {{menuSettings, false},
          {menuPairing, true},
          {pointerTab, false},
          {closeSettings, false},
          {menuPairing, true}}},
        {"the guide accepts whatever the settings window does",
         {{openGuide, true},
          {menuPairing, true},
          {pointerTab, true},
          {closeSettings, true},
          {closeGuide, false}}},
        {"finishing the guide falls back to the settings window",
         {{menuPairing, true}, {openGuide, true}, {finishGuide, true}, {presentationTab, false}}},
        {"the guide alone",
         {{openGuide, true}, {closeGuide, false}, {openGuide, true}, {finishGuide, false}}},
    };
    for (const AcceptanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The selected tab is stored and outlives a launch. The first row ends on the connection
        // tab, so without this the second row's menuSettings would open there and accept, where
        // false is expected.
        sim.defaults.remove(SettingsView::selectedTabKey);
        launch();
        ASSERT_FALSE(app->registry().accepting());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            perform(c.steps[i].first);
            EXPECT_EQ(app->registry().accepting(), c.steps[i].second) << "after step " << i;
        }
        // The flag is confirmed by what a controller is really told: a row ending in true must
        // answer pixel's hello with pending, one ending in false with needsPairing.
        const bool accepting = c.steps.back().second;
        EXPECT_EQ(helloVerdict(pixel), accepting ? pendingVerdict : needsPairingVerdict);
    }
}

TEST_F(WindowsTest, PairingEntryOpensTheConnectionTabWhereACandidateIsApproved) {
    launch();
    ASSERT_TRUE(sim.statusItem.trigger("openPairing"));
    ASSERT_TRUE(windows.settingsVisible());
    EXPECT_EQ(windows.settingsView->selectedTab(), SettingsView::connectionTab);
    // Index 2 is the connection tab. Opening through the pairing entry also stores it, so a later
    // plain opening starts there.
    EXPECT_THAT(integerValue(sim.defaults, SettingsView::selectedTabKey), Optional(2));
    EXPECT_TRUE(app->connectionTabSelected());
    EXPECT_TRUE(app->settingsVisible());

    ASSERT_EQ(helloVerdict(pixel), pendingVerdict);
    const auto sections = windows.settingsView->connectionSections();
    const FormRow* row = findRow(sections, "candidate:" + pixel.idText());
    // Each part is checked before the next is used: the row exists, is a ValueRow and has a
    // button. ASSERT stops the test here, before the line below would follow a null pointer.
    ASSERT_TRUE(row && row->as<ValueRow>() && row->as<ValueRow>()->button);
    row->as<ValueRow>()->button->press();  // "허용"
    EXPECT_TRUE(app->registry().isApproved(pixel.idText()));
    EXPECT_THAT(app->status().approvedDevices(), Contains(testing::Field(&KnownDevice::id, pixel.idText())));
}

// ---------------------------------------------------------------------------------------------
// Opening at launch

TEST_F(WindowsTest, LaunchOptionsOpenTheWindowsAndTheirAcceptance) {
    // The first row stores tab 2, the connection tab, and still expects no acceptance, because a
    // stored tab counts only with the window open. With --settings, tab 0 gives false and tab 2
    // true; the guide accepts on tabs 0 and 1 as well.
    struct Case {
        std::vector<std::string> arguments;
        int storedTab;
        bool settings;
        bool guide;
        bool accepting;
    };
    const Case cases[] = {
        {{}, 2, false, false, false},
        {{"--settings"}, 0, true, false, false},
        {{"--settings"}, 2, true, false, true},
        {{"--onboarding"}, 0, false, true, true},
        {{"--settings", "--onboarding"}, 1, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + " on tab " + std::to_string(c.storedTab));
        // Stored before launch(), because the window opened by --settings takes its tab from the
        // defaults while it is made.
        SettingsView::storeSelectedTab(sim.defaults, c.storedTab);
        launch(c.arguments);
        EXPECT_EQ(windows.settingsVisible(), c.settings);
        EXPECT_EQ(app->settingsVisible(), c.settings);
        EXPECT_EQ(windows.onboardingVisible(), c.guide);
        EXPECT_EQ(app->onboardingVisible(), c.guide);
        EXPECT_EQ(app->registry().accepting(), c.accepting);
    }
}

// A second start of the program hands its options to the running receiver.
TEST_F(WindowsTest, AnotherStartOpensWhatItAsksForAndOtherwiseTheSettingsWindow) {
    // budsOn is false in each row: it is there to show that a handed-over --buds leaves the
    // setting as it was. budsGuide stands for an alert, not for a window.
    struct Case {
        std::vector<std::string> arguments;
        bool settings;
        bool guide;
        bool budsOn;
        bool budsGuide;
    };
    const Case cases[] = {
        {{}, true, false, false, false},
        {{"--settings"}, true, false, false, false},
        {{"--onboarding"}, false, true, false, false},
        {{"--settings", "--onboarding"}, true, true, false, false},
        // Options that shape a receiver as it starts change nothing in a running one.
        {{"--wifi-only", "--screen", "Projector", "--windows-on", "DP"}, true, false, false, false},
        // Nor does one that would change a stored setting.
        {{"--buds"}, true, false, false, false},
        {{"--buds-guide"}, false, false, false, true},
        // The desktop starting the program at login again opens nothing over the user's work.
        {{"--autostarted"}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // With the stored value gone, a true budsEnabled() below could only come from the options
        // handed over.
        sim.defaults.remove(SettingDefinitions::budsEnabled.key);
        launch();
        const std::size_t alerts = sim.alerts.shown().size();
        std::vector<std::string> arguments{"orvo"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        app->launchedAgain(LaunchOptions(arguments));
        runPending();
        EXPECT_EQ(windows.settingsVisible(), c.settings);
        EXPECT_EQ(windows.onboardingVisible(), c.guide);
        EXPECT_EQ(app->settings().budsEnabled(), c.budsOn);
        EXPECT_EQ(sim.alerts.shown().size() - alerts, c.budsGuide ? 1u : 0u);
        EXPECT_EQ(app->screenOverride(), std::nullopt);
    }
    // A demo is no receiver to hand anything to.
    launch({"--demo", "1"});
    app->launchedAgain(LaunchOptions({"orvo", "--settings"}));
    EXPECT_FALSE(windows.settingsVisible());
}

// A desktop without a tray shows no status item: the settings window is then the way in. Started
// at login, the receiver leaves the screen alone and says once where the settings are, unless the
// desktop cannot show notifications either.
TEST_F(WindowsTest, WithoutATrayAStartByHandOpensTheSettingsAndAStartAtLoginNotifiesOnce) {
    using Notification = sim::RecordingUserNotifications::Notification;
    const Notification told{
        "Orvo가 실행 중입니다",
        "Orvo는 백그라운드에서 실행되고 있습니다. 설정을 열려면 앱 목록에서 Orvo를 다시 실행하세요."};
    // The notifications are a running total over the rows, because the recorder is not cleared
    // between launches: 0, 1, 2, 2, 2. A row added in the middle shifts the numbers after it.
    struct Case {
        std::vector<std::string> arguments;
        bool notificationsShow;
        std::size_t notifications;  // in all, since the first case
        bool settings;
    };
    const Case cases[] = {
        {{}, true, 0, true},
        {{"--autostarted"}, true, 1, false},
        {{"--autostarted"}, false, 2, true},
        // A demo opens no window and tells nothing.
        {{"--demo", "10", "--autostarted"}, true, 2, false},
        {{"--demo", "10"}, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        sim.userNotifications.shows = c.notificationsShow;
        launch(c.arguments);
        EXPECT_FALSE(windows.settingsVisible());
        ASSERT_TRUE(sim.statusItem.reportUnseen());
        runPending();
        // The third row asks for a notification, learns during runPending() that the desktop shows
        // none, and opens the settings instead.
        EXPECT_EQ(windows.settingsVisible(), c.settings);
        EXPECT_EQ(app->settingsVisible(), c.settings);
        EXPECT_EQ(sim.userNotifications.notifications().size(), c.notifications);
        // Told once per run.
        ASSERT_TRUE(sim.statusItem.reportUnseen());
        runPending();
        EXPECT_EQ(sim.userNotifications.notifications().size(), c.notifications);
    }
    // Two entries although only one was shown: the attempt is recorded even when shows is false.
    EXPECT_THAT(sim.userNotifications.notifications(), ElementsAre(told, told));

    // The settings open through a plain start, as the notification says.
    sim.userNotifications.shows = true;
    launch({"--autostarted"});
    sim.statusItem.reportUnseen();
    runPending();
    app->launchedAgain(LaunchOptions({"orvo"}));
    EXPECT_TRUE(windows.settingsVisible());

    // The desktop answers after the delegate is gone: nothing happens.
    sim.userNotifications.shows = false;
    launch({"--autostarted"});
    sim.statusItem.reportUnseen();
    const int made = windows.settingsMade;
    // The order matters: the report comes first, so an answer is still queued when the delegate is
    // destroyed. If the callback still used the delegate, runPending() would make another window
    // or touch freed memory.
    app.reset();
    runPending();
    EXPECT_EQ(windows.settingsMade, made);
}

// An autostart entry made by an earlier version is brought up to date at every start, never in
// a demo.
TEST_F(WindowsTest, LaunchRenewsTheLoginItem) {
    launch();
    EXPECT_EQ(sim.loginItem.renewals(), 1);
    launch({"--demo", "1"});
    // The count carries over from the first launch, so 1 again means the demo added none.
    EXPECT_EQ(sim.loginItem.renewals(), 1);
}

TEST_F(WindowsTest, GuideOpensAtLaunchWhileSomethingIsMissingUntilFinished) {
    struct Case {
        bool trusted;
        bool approvedDevice;
        bool opens;
    };
    // All four combinations. Either gap is enough to open the guide; it stays closed only with
    // both the permission and an approved device.
    for (const Case& c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, true},
                          Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message()
                     << "trusted " << c.trusted << ", approved device " << c.approvedDevice);
        freshInstallation();
        // The second case leaves galaxy approved in the defaults. Without this line the third case
        // would find a device and the guide would stay closed.
        sim.defaults.remove(DeviceRegistry::approvedDevicesKey);
        if (c.approvedDevice) approveInDefaults(galaxy);
        sim.permissions.setAccessibilityTrusted(c.trusted);
        launch();
        EXPECT_EQ(windows.onboardingVisible(), c.opens);
        EXPECT_EQ(app->registry().accepting(), c.opens);
    }
}

// Four launches share the same defaults; what changes between them is whether the completed key
// was written. The close box leaves it unset, the finish button sets it.
TEST_F(WindowsTest, GuideComesBackAtEveryStartUntilDonePressed) {
    freshInstallation();
    launch();
    ASSERT_TRUE(windows.onboardingVisible());
    windows.onboarding->pressCloseBox();
    EXPECT_FALSE(app->onboardingVisible());

    launch();
    ASSERT_TRUE(windows.onboardingVisible()) << "the close box does not finish the guide";
    windows.onboardingView->finishButton().press();  // "완료"
    EXPECT_FALSE(windows.onboardingVisible());
    EXPECT_FALSE(app->onboardingVisible());
    EXPECT_TRUE(boolValue(sim.defaults, onboardingCompletedKey));

    launch();
    // launch() begins with no window records, so null means that this run made no guide, not that
    // an old one was closed.
    EXPECT_EQ(windows.onboarding, nullptr) << "not even made";
    launch({"--onboarding"});
    EXPECT_TRUE(windows.onboardingVisible()) << "asked for explicitly";
}

// ---------------------------------------------------------------------------------------------
// The windows themselves

TEST_F(WindowsTest, EachWindowIsMadeOnceAndShownAgainWithItsState) {
    launch();
    ASSERT_TRUE(sim.statusItem.trigger("openSettings"));
    SettingsView* view = windows.settingsView;
    view->setSelectedTab(SettingsView::generalTab);
    windows.settings->pressCloseBox();
    EXPECT_FALSE(app->settingsVisible());
    ASSERT_TRUE(sim.statusItem.trigger("openSettings"));
    EXPECT_EQ(windows.settingsMade, 1);
    EXPECT_EQ(windows.settings->shows, 2);
    EXPECT_EQ(windows.settingsView, view);
    EXPECT_EQ(view->selectedTab(), SettingsView::generalTab);
    EXPECT_TRUE(app->settingsVisible());

    settingsActions().showOnboarding();  // "다시 보기"
    windows.onboarding->pressCloseBox();
    settingsActions().showOnboarding();
    EXPECT_EQ(windows.onboardingMade, 1);
    EXPECT_EQ(windows.onboarding->shows, 2);
    EXPECT_TRUE(windows.onboardingVisible());
    // Two openings of the settings and two of the guide make 4; the launch itself adds nothing.
    EXPECT_EQ(sim.application.activationCount(), 4u) << "every opening brings the application to the front";
}

TEST_F(WindowsTest, GuideTestsStartAfreshOnEveryOpeningAndCountOnlyWhileItIsVisible) {
    launch();
    app->openOnboarding();
    app->handle(InputPacket::pointerDown(0, 0));
    app->handle(InputPacket::key(SlideKey::next));
    ASSERT_TRUE(app->status().testSawPointer() && app->status().testSawSlideKey());
    EXPECT_TRUE(windows.onboardingView->testStep().done);

    windows.onboarding->pressCloseBox();
    app->openOnboarding();
    EXPECT_FALSE(app->status().testSawPointer());
    EXPECT_FALSE(app->status().testSawSlideKey());

    windows.onboarding->pressCloseBox();
    // Both marks are already false from the reopening, so a true below could only come from
    // packets sent while the guide was closed.
    app->handle(InputPacket::pointerDown(0, 0));
    app->handle(InputPacket::key(SlideKey::previous));
    EXPECT_FALSE(app->status().testSawPointer()) << "the guide is closed";
    EXPECT_FALSE(app->status().testSawSlideKey());
}

TEST_F(WindowsTest, WindowsOnPlacesBothWindowsOnTheNamedScreen) {
    const ScreenRecord dell = sim::SimScreens::external("DELL U2720Q", {1440, 0, 2560, 1440});
    const ScreenRecord builtIn = sim::SimScreens::builtIn();
    sim.screens.setScreens({builtIn, dell});

    // The name given is a lower-case part of the screen's full name, so the match ignores case and
    // accepts a fragment.
    launch({"--windows-on", "dell", "--settings", "--onboarding"});
    EXPECT_EQ(WindowPlacement::displayName, "dell");
    EXPECT_EQ(centre(windows.settings->frame), centre(dell.visibleFrame));
    EXPECT_EQ(centre(windows.onboarding->frame), centre(dell.visibleFrame));

    // displayName is shared by the whole program and outlives the delegate. This launch has to
    // clear it, or the window would land on the external screen again.
    launch({"--settings"});
    EXPECT_EQ(WindowPlacement::displayName, std::nullopt) << "a restart without the option";
    EXPECT_EQ(centre(windows.settings->frame), centre(builtIn.visibleFrame));
}

// ---------------------------------------------------------------------------------------------
// What the windows ask of the delegate

TEST_F(WindowsTest, AccessibilityPromptFromTheMenuAndBothWindows) {
    launch();
    app->openSettings();
    app->openOnboarding();
    ASSERT_FALSE(windows.onboardingView->keyPermissionStep().done);

    ASSERT_TRUE(sim.statusItem.trigger("openAccessibility"));
    settingsActions().requestKeyPermission();
    EXPECT_EQ(sim.permissions.accessibilityRequests(), 2);

    // From now on the prompt itself grants the permission. The status still says no right after
    // the request, because it learns of the change only when the poll comes round, one
    // permissionPollInterval later.
    sim.permissions.grantOnPrompt = true;
    guideActions().requestKeyPermission();
    EXPECT_EQ(sim.permissions.accessibilityRequests(), 3);
    EXPECT_FALSE(app->status().keyPermissionGranted()) << "the answer is not waited for";
    advance(StatusMenu::permissionPollInterval);
    EXPECT_TRUE(app->status().keyPermissionGranted());
    EXPECT_TRUE(windows.onboardingView->keyPermissionStep().done);
}

// Where the system lacks what capturing needs, the magnifier's "allow" button says so instead of
// opening a settings pane that could not help.
TEST_F(WindowsTest, ScreenPermissionButtonExplainsWhatTheSystemLacks) {
    sim.permissions.captureUnavailableReason = "X 서버에 Composite 확장이 없습니다";
    launch();
    app->openSettings();
    // Queued before the action, as the alert comes up and is answered within the call: no
    // runPending() follows.
    sim.alerts.answer(0);
    settingsActions().requestScreenPermission();
    ASSERT_EQ(sim.alerts.shown().size(), 1u);
    EXPECT_EQ(sim.alerts.shown()[0].message, "돋보기를 쓸 수 없습니다");
    EXPECT_EQ(sim.alerts.shown()[0].informative, "X 서버에 Composite 확장이 없습니다");
    EXPECT_THAT(sim.workspace.openedURLs(), ::testing::IsEmpty());
}

// One launch serves all actions, and the later counts build on the earlier ones, so moving a step
// changes the numbers after it.
TEST_F(WindowsTest, SettingsActionsReachTheirOperations) {
    constexpr const char* feed = "https://updates.example.com/orvo/feed.json";
    sim.http.answer(feed, {200, R"({"version": "2.0", "page": "https://example.com/orvo/download"})"});
    approveInDefaults(galaxy);
    launch({"--update-feed", feed});
    app->openSettings();
    const SettingsActions& a = settingsActions();

    a.setLoginItem(true);
    EXPECT_THAT(sim.loginItem.requests(), ElementsAre(true));
    EXPECT_TRUE(app->status().loginItemEnabled());

    a.revealLog();
    EXPECT_THAT(sim.workspace.revealedFiles(), ElementsAre(app->eventLog().logURL()));

    a.forgetDevice(galaxy.idText());
    EXPECT_FALSE(app->registry().isApproved(galaxy.idText()));
    EXPECT_THAT(logTexts(), Contains("기기 허용 취소 " + galaxy.idText()));

    a.requestScreenPermission();
    EXPECT_EQ(sim.permissions.screenCaptureRequests(), 1);
    a.openBluetoothSettings();
    // The permission request opened the first URL in addition to asking the system; the Bluetooth
    // action opened the second.
    ASSERT_EQ(sim.workspace.openedURLs().size(), 2u);
    EXPECT_THAT(sim.workspace.openedURLs()[0], HasSubstr("Privacy_ScreenCapture"));
    EXPECT_EQ(sim.workspace.openedURLs()[1], StatusMenu::bluetoothSettingsPaneURL);

    a.openUpdatePage();
    EXPECT_EQ(sim.workspace.openedURLs().size(), 2u) << "no update announced yet";
    a.checkForUpdate();
    // The check is answered later; only after this is an update known and the page can be opened.
    runPending();
    ASSERT_EQ(sim.http.requests().size(), 1u);
    a.openUpdatePage();
    EXPECT_EQ(sim.workspace.openedURLs().back(), "https://example.com/orvo/download");

    a.showBudsGuide();
    a.budsTurnedOn();
    runPending();
    // Asking for the guide by hand does not use up the automatic one: budsTurnedOn() still shows
    // its own, which gives 2.
    ASSERT_EQ(sim.alerts.shown().size(), 2u) << "the guide on request, then the first time buds are on";
    EXPECT_EQ(sim.alerts.shown()[0].message, AppDelegate::budsGuideTitle);
    EXPECT_TRUE(boolValue(sim.defaults, AppDelegate::budsGuideShownKey));

    a.testPointer();
    EXPECT_TRUE(app->demoRunning());
    advance(4);
    EXPECT_FALSE(app->demoRunning());
    EXPECT_FALSE(sim.application.terminatedAt()) << "the windows' test keeps the application running";
}

TEST_F(WindowsTest, GuideActionsReachTheirOperations) {
    launch();
    app->openOnboarding();
    const OnboardingActions& a = guideActions();

    a.openBluetoothSettings();
    EXPECT_THAT(sim.workspace.openedURLs(), ElementsAre(std::string(StatusMenu::bluetoothSettingsPaneURL)));

    ASSERT_EQ(helloVerdict(pixel), pendingVerdict);
    a.approveDevice(pixel.idText());
    EXPECT_TRUE(app->registry().isApproved(pixel.idText()));

    a.testPointer();
    EXPECT_TRUE(app->demoRunning());
    // The guide is open, where a pointer packet from a controller would count; the demo's movement
    // is kept apart from it.
    EXPECT_FALSE(app->status().testSawPointer()) << "the demonstration does not tick the pointer line";
    advance(4);
    EXPECT_FALSE(sim.application.terminatedAt());
}

}  // namespace
