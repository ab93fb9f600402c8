/*
 * Runs a real AppDelegate on simulated platform services and checks what the menu, its button and
 * the status object show. Each test changes the simulated side (stored defaults, Bluetooth state,
 * datagrams, the clock), lets queued work run, and then reads sim.statusItem and app->status(),
 * which have to agree except in the preview. Defaults, canned HTTP answers and arguments that the
 * delegate needs as it starts are in place before launch(). One parameterised test puts several
 * sources through the same arrive-and-leave check; the plain tests cover the button, permissions,
 * pointer modes and the settings panes.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "support/DelegateFixture.h"

using namespace orvo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// U+FE0E after the sign asks for its text form instead of the emoji. Titles are compared as whole
// strings, so the menu has to use the same two code points.
const std::string warn = "\u26A0\uFE0E";
const std::string permissionEntry = warn + " 슬라이드 넘김 권한 허용하기…";
// Identifies the simulated peripheral. It is separate from the 64-bit id in the identity below,
// and approval goes by that identity.
const std::string pixelID = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
const ControllerIdentity pixel{0x1122334455667788, "Pixel"};

using MenuTest = test::DelegateFixture;

TEST_F(MenuTest, LaunchShowsTheMenuForTheCurrentLinkAndFillsTheStatus) {
    launch();
    ASSERT_EQ(app->linkState(), LinkState::waiting);
    // ElementsAre fixes both order and number, so adding, moving or dropping an entry anywhere in
    // the menu shows up here. The permission entry is present because the test grants no
    // accessibility permission.
    EXPECT_THAT(sim.statusItem.titles(),
                ElementsAre("컨트롤러 기다리는 중…", permissionEntry, "---", "레이저를 띄울 화면",
                            "  Built-in Retina Display", "---", "가리키는 방식", "  레이저 점",
                            "  스포트라이트", "  돋보기", "  마우스", "---", "갤럭시 버즈로 가리키기", "---",
                            "새 기기 연결…", "설정…", "Orvo 종료"));
    EXPECT_TRUE(sim.statusItem.button().dimmed) << "only waiting for a controller";
    // Waiting dims the button but adds no text to it; the title is where the warning sign goes
    // once Bluetooth is off.
    EXPECT_EQ(sim.statusItem.button().title, "");
    EXPECT_TRUE(sim.statusItem.entryTitled("  Built-in Retina Display")->checked);
    // The tag of a mode entry is the number of its PointerMode, and 0 is the mode in force when
    // none has been chosen.
    EXPECT_TRUE(sim.statusItem.entryWithAction("selectMode:", 0)->checked);

    EXPECT_EQ(app->status().bluetooth(), LinkState::waiting);
    EXPECT_THAT(app->status().screenNames(), ElementsAre("Built-in Retina Display"));
    EXPECT_EQ(app->status().activeScreenName(), "Built-in Retina Display");

    ASSERT_TRUE(sim.statusItem.trigger("terminate:"));
    EXPECT_EQ(sim.application.terminationCount(), 1u);
}

TEST_F(MenuTest, BleControllerConnectingChangesTheButtonAndStatusLine) {
    // Stored before launch, so the phone is listed as soon as it connects, without a pairing step
    // in between.
    approveInDefaults(pixel);
    launch();
    auto phone = bleController(pixelID, "Pixel 8", pixel);
    runPending();
    ASSERT_TRUE(app->seekerConnected());
    EXPECT_EQ(sim.statusItem.titles().front(), "컨트롤러 연결됨");
    EXPECT_FALSE(sim.statusItem.button().dimmed);
    EXPECT_EQ(sim.statusItem.button().title, "");
    // The name comes from the controller's identity; the peripheral itself is called "Pixel 8".
    EXPECT_THAT(app->status().controllers(), ElementsAre("Pixel"));

    // Switching the adapter off has to end the connection by itself: the phone sends no goodbye
    // here, yet the seeker, the menu line and the controllers list all have to let go of it.
    sim.bluetoothCentral.setState(BluetoothState::poweredOff);
    runPending();
    EXPECT_FALSE(app->seekerConnected());
    EXPECT_EQ(sim.statusItem.titles().front(), "블루투스가 꺼져 있습니다");
    EXPECT_EQ(sim.statusItem.button().title, " " + warn);
    EXPECT_FALSE(sim.statusItem.button().dimmed);
    EXPECT_THAT(app->status().controllers(), IsEmpty());
}

// Every link and component that feeds the menu reaches it: something arrives, the menu and the
// controllers list show it; it leaves, and they let go again.
struct MenuFeedCase;

// The cases hold functions that take this fixture, and the fixture is parameterised by the cases,
// hence the declaration ahead of the struct. The using-declarations make the two members public,
// because the lambdas in the table are not members and reach them through a reference.
class MenuFeedTest : public test::DelegateFixture, public ::testing::WithParamInterface<MenuFeedCase> {
public:
    using DelegateFixture::pairBuds;
    using DelegateFixture::sim;
};

struct MenuFeedCase {
    const char* name;
    std::function<void(MenuFeedTest&)> arrange;  // before launch
    std::vector<std::string> arguments;
    std::function<void(MenuFeedTest&)> arrive;
    // Null for a source that does not go away again; the test then ends after the arrival.
    std::function<void(MenuFeedTest&)> leave;
    std::string entry;                     // in the menu while present
    std::vector<std::string> controllers;  // while present
    std::string afterwards;                // in the menu once gone; empty: not checked
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const MenuFeedCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string phoneFlow = "192.168.0.7:50001";
constexpr const char* updateFeed = "https://updates.example.com/orvo/feed.json";

// The controllers list is compared as a whole, so an empty one is a claim of its own: buds and
// updates change the menu but must not appear as controllers. An empty "afterwards", in contrast,
// switches its check off.
std::vector<MenuFeedCase> menuFeedCases() {
    using F = MenuFeedTest;
    return {
        {"WifiController",
         [](F& f) {
             // Both are needed at launch: Wi-Fi on, so that the hello is received, and the
             // approval, so that its sender counts as a controller and not as a candidate for
             // pairing.
             f.sim.defaults.set("connection.wifiEnabled", true);
             test::approveInDefaults(f.sim.defaults, pixel);
         },
         {},
         [](F& f) { f.sim.udpNetwork.deliver(phoneFlow, WifiDatagram::hello(pixel.id, pixel.name)); },
         // Silent past the limit, the session is swept.
         [](F& f) { f.sim.advance(WifiReceiver::silenceLimit + 2 * WifiReceiver::sweepInterval); },
         "컨트롤러 연결됨",
         {"Pixel (와이파이)"},
         "컨트롤러 기다리는 중…"},
        {"LegacyController",
         [](F& f) { f.sim.peripheralManager.setState(BluetoothState::poweredOn); },
         {"--legacy-bluetooth"},
         [](F& f) { f.sim.peripheralManager.subscribe("central-1", std::string(OrvoUUID::status)); },
         [](F& f) { f.sim.peripheralManager.unsubscribe("central-1", std::string(OrvoUUID::status)); },
         "컨트롤러 연결됨",
         {"컨트롤러 1대 (예전 연결 방식)"},
         "컨트롤러 기다리는 중…"},
        {"BudsStatus",
         [](F& f) {
             // Enabling and pairing alone show nothing yet. The entry appears once the clock has
             // moved on in the arrive step, which gives the receiver time to find the buds.
             f.sim.defaults.set("connection.budsEnabled", true);
             f.pairBuds();
         },
         {},
         [](F& f) { f.sim.advance(2); },
         [](F& f) {
             // The device list is typed by a base class, so closing the lid needs the cast back to
             // FakeBuds. front() relies on the buds from pairBuds() being the first device.
             std::static_pointer_cast<sim::FakeBuds>(f.sim.classicBluetooth.devices.front())->closeLid();
         },
         "  버즈로 가리키는 중",
         {},
         "  버즈 연결 끊김 — 다시 찾는 중…"},
        {"UpdateEntry",
         [](F& f) {
             // The answer has to be there before the first scheduled check. The arrive step moves
             // the clock just past firstTickDelay, and the version in this JSON, 2.0, ends up in
             // the title of the entry.
             f.sim.http.answer(updateFeed,
                               {200, R"({"version": "2.0", "page": "https://example.com/orvo/download"})"});
         },
         {"--update-feed", updateFeed},
         [](F& f) { f.sim.advance(UpdateChecker::firstTickDelay + 1); },
         nullptr,
         "새 버전 2.0 받기…",
         {},
         ""},
    };
}

TEST_P(MenuFeedTest, TheMenuAndStatusFollowWhatArrivesAndLeaves) {
    const MenuFeedCase& c = GetParam();
    c.arrange(*this);
    launch(c.arguments);
    // Rules out an entry that is there from the start, which would let the check after the arrival
    // pass for nothing.
    EXPECT_THAT(sim.statusItem.titles(), Not(Contains(c.entry)));

    c.arrive(*this);
    // The arrival may only have queued its work, so the menu is read after the queue has been
    // emptied; the same goes for leaving.
    runPending();
    EXPECT_THAT(sim.statusItem.titles(), Contains(c.entry));
    EXPECT_EQ(app->status().controllers(), c.controllers);

    if (!c.leave) return;
    c.leave(*this);
    runPending();
    EXPECT_THAT(sim.statusItem.titles(), Not(Contains(c.entry)));
    EXPECT_THAT(app->status().controllers(), IsEmpty());
    if (!c.afterwards.empty()) {
        EXPECT_THAT(sim.statusItem.titles(), Contains(c.afterwards));
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, MenuFeedTest, ::testing::ValuesIn(menuFeedCases()),
                         [](const ::testing::TestParamInfo<MenuFeedCase>& feed) {
                             // GoogleTest builds the test's full name from this, so each case name
                             // has to be unique and free of spaces and punctuation.
                             return std::string(feed.param.name);
                         });

// A computer without an adapter or a Bluetooth service: said plainly everywhere, no warning, and
// nothing offers to switch Bluetooth on. An adapter that turns up later is used at once.
TEST_F(MenuTest, WithoutBluetoothTheMenuWindowsAndGuideSayWifiIsTheWayAndNothingWarns) {
    sim.bluetoothCentral.setState(BluetoothState::unsupported);
    // With this key missing the guide counts as unfinished and opens at launch, which gives the
    // checks below an onboarding view beside the settings view.
    sim.defaults.remove(onboardingCompletedKey);
    launch({"--settings"});
    ASSERT_EQ(app->linkState(), LinkState::noBluetooth);
    EXPECT_EQ(sim.statusItem.titles().front(), "블루투스 없음 — 폰·워치는 와이파이로 연결됩니다");
    EXPECT_FALSE(sim.statusItem.button().warning);
    EXPECT_EQ(sim.statusItem.button().title, "");
    EXPECT_EQ(app->status().bluetooth(), LinkState::noBluetooth);
    EXPECT_EQ(app->status().bluetoothText(),
              "없음 — 이 컴퓨터에는 블루투스가 없어 폰·워치는 와이파이로 연결됩니다");

    // Both views are dereferenced from here on, so the test stops if either window was not made.
    ASSERT_TRUE(windows.settingsView && windows.onboardingView);
    const auto now = windows.settingsView->connectionSections().front();
    for (const auto& row : now.rows) EXPECT_NE(row.id, "bluetoothSettings");
    const OnboardingStep step = windows.onboardingView->bluetoothStep();
    // The step counts as done although there is no Bluetooth link, so a computer without an
    // adapter is not left with a step it cannot complete.
    EXPECT_TRUE(step.done);
    EXPECT_EQ(step.rows.size(), 1u) << "no button to open the Bluetooth settings";

    sim.bluetoothCentral.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_EQ(app->linkState(), LinkState::waiting);
    EXPECT_EQ(sim.statusItem.titles().front(), "컨트롤러 기다리는 중…");
    EXPECT_TRUE(sim.bluetoothCentral.isScanning());

    // An adapter that is switched off is "off" again, with its warning.
    sim.bluetoothCentral.setState(BluetoothState::poweredOff);
    runPending();
    EXPECT_EQ(sim.statusItem.titles().front(), "블루투스가 꺼져 있습니다");
    EXPECT_TRUE(sim.statusItem.button().warning);
}

TEST_F(MenuTest, TheBrowserPageIsOfferedInTheMenuAndStatusWhileWifiIsOn) {
    sim.defaults.set("connection.wifiEnabled", true);
    launch();
    runPending();
    // Address and port are those of the simulated network. The same text has to turn up in the
    // title, the QR code and the status.
    const std::string page = "https://192.168.0.7:52021/";
    // Searches the current menu on each call and returns a copy, so the check after Wi-Fi goes off
    // sees the new entries and not a stale one.
    auto pageEntry = [&] {
        for (const MenuEntry& entry : sim.statusItem.entries()) {
            if (entry.title == "  브라우저: " + page) return std::optional<MenuEntry>(entry);
        }
        return std::optional<MenuEntry>();
    };
    ASSERT_TRUE(pageEntry());
    EXPECT_EQ(pageEntry()->action, "openPairing");
    EXPECT_EQ(pageEntry()->qrCode, page) << "a phone scans it from the menu";
    EXPECT_THAT(app->status().browserPages(), ElementsAre(page));
    EXPECT_EQ(app->status().browserFingerprint(), "AB:CD:EF");

    // Changed in the running receiver: the listening socket has to close too, not just the entry
    // disappear.
    app->settings().setWifiEnabled(false);
    runPending();
    EXPECT_FALSE(sim.browserControllers.sockets.listening());
    EXPECT_FALSE(pageEntry());
    EXPECT_THAT(app->status().browserPages(), IsEmpty());
}

TEST_F(MenuTest, PermissionPollAddsAndDropsTheKeyPermissionEntry) {
    launch();
    EXPECT_THAT(sim.statusItem.titles(), Contains(permissionEntry));
    EXPECT_FALSE(app->status().keyPermissionGranted());

    sim.permissions.setAccessibilityTrusted(true);
    // Login item and key permission are both changed behind the delegate's back. Nothing announces
    // it, so one poll interval has to pass before the status and the menu follow.
    sim.loginItem.setEnabledBySystem(true);
    sim.advance(StatusMenu::permissionPollInterval);
    EXPECT_TRUE(app->status().keyPermissionGranted());
    EXPECT_TRUE(app->status().loginItemEnabled());
    EXPECT_THAT(sim.statusItem.titles(), Not(Contains(permissionEntry)));

    sim.permissions.setAccessibilityTrusted(false);
    sim.advance(StatusMenu::permissionPollInterval);
    EXPECT_FALSE(app->status().keyPermissionGranted());
    EXPECT_THAT(sim.statusItem.titles(), Contains(permissionEntry));
}

TEST_F(MenuTest, ModeEntriesSetThePointerModeAndBadTagsAreIgnored) {
    launch();
    // magnify has the number 2, which is the tag looked up below.
    ASSERT_TRUE(sim.statusItem.trigger("selectMode:", static_cast<int>(PointerMode::magnify)));
    EXPECT_EQ(app->settings().pointerMode(), PointerMode::magnify);
    runPending();
    EXPECT_TRUE(sim.statusItem.entryWithAction("selectMode:", 2)->checked) << "the menu follows the setting";
    EXPECT_FALSE(sim.statusItem.entryWithAction("selectMode:", 0)->checked);

    // The menu has four modes with tags 0 to 3, so 4 is the first value past the end. A refused
    // tag leaves the earlier choice standing instead of resetting it.
    for (int tag : {4, 255, 258}) {
        app->selectMode(tag);
        EXPECT_EQ(app->settings().pointerMode(), PointerMode::magnify) << tag;
    }
}

TEST_F(MenuTest, BluetoothSettingsOpenThePaneForTheLinkState) {
    launch();
    // The same call leads to two places: the Bluetooth pane while waiting, the privacy pane once
    // access is denied. Opened addresses add up in order, so one check at the end covers both
    // calls.
    app->openBluetoothSettings();
    sim.bluetoothCentral.setState(BluetoothState::unauthorized);
    runPending();
    ASSERT_EQ(app->linkState(), LinkState::unauthorized);
    app->openBluetoothSettings();
    EXPECT_THAT(sim.workspace.openedURLs(), ElementsAre(std::string(StatusMenu::bluetoothSettingsPaneURL),
                                                        std::string(StatusMenu::bluetoothPrivacyURL)));
}

TEST_F(MenuTest, PreviewFreshKeepsTheStatusOfAFreshInstallation) {
    // Both are granted on the simulated system, so a status that still says "no" after two poll
    // intervals shows that the preview keeps its own values.
    sim.permissions.setAccessibilityTrusted(true);
    sim.loginItem.setEnabledBySystem(true);
    launch({"--preview-fresh"});
    sim.advance(StatusMenu::permissionPollInterval * 2);
    EXPECT_EQ(app->status().bluetooth(), LinkState::unauthorized);
    EXPECT_THAT(app->status().controllers(), IsEmpty());
    EXPECT_FALSE(app->status().keyPermissionGranted()) << "no permission poll while previewing";
    EXPECT_FALSE(app->status().loginItemEnabled());
    // The menu goes by the real permission, which is granted, and therefore has no entry for it,
    // while the status object goes on showing a fresh installation.
    EXPECT_THAT(sim.statusItem.titles(), Not(Contains(permissionEntry))) << "the menu itself is real";
}

}  // namespace
