/*
 * Pins down how the app's state becomes the status item's menu and button, and the observable
 * AppStatus record. Input structs are filled in by hand and given to StatusMenu's functions, and
 * the resulting MenuModel or AppStatus is compared with exact texts, flags and notice counts.
 * Those functions hold no state between calls here, so what carries over lives in AppStatus and
 * the recording item. The StatusChain tests at the end connect the pieces with a simulated clock:
 * building the menu refreshes the status, which refreshes the permissions, and a changed grant
 * builds the menu again. The Korean strings are the expected output itself, spaces included.
 */
#include "OrvoReceiver/StatusMenu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoReceiver/AppStatus.h"
#include "app/support/SimPlatformFixture.h"
#include "platform/Timer.h"
#include "platform/sim/RecordingStatusItem.h"
#include "platform/sim/SimLoginItem.h"
#include "platform/sim/SimScreens.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace orvo {
// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// MenuEntry. It prints the fields that whole-entry comparisons tend to differ in, with "-"
// standing for a representedObject that is not set.
void PrintTo(const MenuEntry& e, std::ostream* os) {
    if (e.separator) {
        *os << "---";
        return;
    }
    *os << '"' << e.title << "\" action=" << e.action << " tag=" << e.tag
        << " object=" << e.representedObject.value_or("-") << " checked=" << e.checked
        << " enabled=" << e.enabled << " key=" << e.keyEquivalent;
}
}  // namespace orvo

namespace {

// The second code point, U+FE0E, is the variation selector that asks for the plain text form of
// the sign instead of the emoji. It is part of the expected strings, so a title without it does
// not match.
const std::string warn = "\u26A0\uFE0E";

// Builds an expected entry with the rule that an entry is enabled exactly when it has an action.
// With the title alone it gives a disabled label such as a heading or a status line.
MenuEntry entry(std::string title, std::string action = "", int tag = 0, bool checked = false) {
    MenuEntry e;
    e.title = std::move(title);
    e.action = std::move(action);
    // Reads e.action and not the parameter, which has just been moved from and no longer has a
    // dependable value.
    e.enabled = !e.action.empty();
    e.tag = tag;
    e.checked = checked;
    return e;
}

// The title gets a two-space indent while representedObject keeps the bare name, so "  Projector"
// on screen still stands for "Projector" when it is chosen.
MenuEntry screenEntry(const std::string& name, bool checked) {
    MenuEntry e = entry("  " + name, "selectScreen:", 0, checked);
    e.representedObject = name;
    return e;
}

// Takes the entry by value and returns the changed copy, which lets it wrap entry() inside a
// matcher list.
MenuEntry keyed(MenuEntry e, std::string key) {
    e.keyEquivalent = std::move(key);
    return e;
}

const MenuEntry separator = MenuEntry::separatorItem();

const ScreenRecord builtIn = sim::SimScreens::builtIn("Built-in Retina Display");
// Starts at x = 1440 and so has a different frame from the built-in screen. The checked screen is
// found by comparing frames, so the two must differ for a test to tell them apart.
const ScreenRecord projector = sim::SimScreens::external("Projector", {1440, 0, 1920, 1080});

// The menu in its fullest form: an update, the permission missing, two screens, buds on with a
// status. Every entry is compared whole.
TEST(StatusMenu, BuildsEveryEntryInOrderWithItsActionTagAndCheckMark) {
    StatusMenu::MenuInputs in;
    in.linkState = LinkState::waiting;
    in.hasImage = true;
    in.update = UpdateState::available({"2.1", "https://orvo.app/download", std::nullopt});
    in.accessibilityTrusted = false;
    in.screens = {builtIn, projector};
    // Equal to the second screen's frame, which is what puts the check mark on Projector and
    // leaves the built-in display unchecked.
    in.overlayFrame = projector.frame;
    in.pointerMode = PointerMode::magnify;
    in.budsEnabled = true;
    in.budsStatus = "버즈 연결됨";

    const MenuModel model = StatusMenu::refreshMenu(in);
    // ElementsAre fixes both order and count, so a new menu entry has to be added here at its
    // exact place. The mode tags 0 to 3 follow the order of the entries, and magnify is tag 2,
    // hence the check mark on the third mode.
    EXPECT_THAT(
        model.entries,
        ElementsAre(entry("새 버전 2.1 받기…", "openUpdatePage"), separator, entry("컨트롤러 기다리는 중…"),
                    entry(warn + " 슬라이드 넘김 권한 허용하기…", "openAccessibility"), separator,
                    entry("레이저를 띄울 화면"), screenEntry("Built-in Retina Display", false),
                    screenEntry("Projector", true), separator, entry("가리키는 방식"),
                    entry("  레이저 점", "selectMode:", 0), entry("  스포트라이트", "selectMode:", 1),
                    entry("  돋보기", "selectMode:", 2, true), entry("  마우스", "selectMode:", 3), separator,
                    entry("갤럭시 버즈로 가리키기", "toggleBuds", 0, true), entry("  버즈 연결됨"),
                    entry("  가운데 다시 맞추기 (⌃⌥C · 케이스 탁)", "recenterBuds"),
                    entry("  버즈 사용법…", "showBudsGuide"), separator,
                    entry("새 기기 연결…", "openPairing"), keyed(entry("설정…", "openSettings"), ","),
                    keyed(entry("Orvo 종료", "terminate:"), "q")));
}

// One row of the table: the link inputs and the icon flag first, then the status line and the
// button's look expected from them.
struct SummaryCase {
    const char* name;
    LinkState linkState;
    bool seeker, legacy, wifi;
    bool hasImage;
    std::string statusLine;
    std::string buttonTitle;
    bool dimmed;
    bool warning;
};

// Prints the row's name in place of the raw bytes GoogleTest would show for a struct it cannot
// print.
void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusMenuSummary : public ::testing::TestWithParam<SummaryCase> {};

// With no update set and the accessibility permission granted, nothing comes before or directly
// after the status line. That is why entries[0] can be taken as the status line and entries[1] as
// a separator.
TEST_P(StatusMenuSummary, StatusLineAndButtonFollowTheLink) {
    const auto& c = GetParam();
    StatusMenu::MenuInputs in;
    in.linkState = c.linkState;
    in.seekerConnected = c.seeker;
    in.legacyConnected = c.legacy;
    in.wifiConnected = c.wifi;
    in.hasImage = c.hasImage;
    in.accessibilityTrusted = true;

    const MenuModel model = StatusMenu::refreshMenu(in);
    // Stops the test here on an empty menu, since the next lines index into the entries.
    ASSERT_FALSE(model.entries.empty());
    EXPECT_EQ(model.entries[0].title, c.statusLine);
    EXPECT_FALSE(model.entries[0].enabled);
    EXPECT_EQ(model.button.title, c.buttonTitle);
    EXPECT_EQ(model.button.dimmed, c.dimmed);
    EXPECT_EQ(model.button.warning, c.warning);
    // The image name is set just when the icon was loaded. Without it the button has to be
    // recognisable by its title alone.
    EXPECT_EQ(model.button.imageName, c.hasImage ? std::optional<std::string>("MenuBarIcon") : std::nullopt);
    // Without a permission entry the status line is followed by the first separator.
    EXPECT_TRUE(model.entries[1].separator);
}

// A connected controller on any route outranks the Bluetooth state: bluetoothOff with wifi set
// gives the connected line and no warning, while bluetoothOff alone gives the warning. Dimming
// belongs to waiting with an icon, so Waiting is dimmed and NoIconWaiting is not. The lambda at
// the end turns each row's name into the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusMenuSummary,
    ::testing::Values(SummaryCase{"BleControllerWhileWaiting", LinkState::waiting, true, false, false, true,
                                  "컨트롤러 연결됨", "", false, false},
                      SummaryCase{"LegacyController", LinkState::waiting, false, true, false, true,
                                  "컨트롤러 연결됨", "", false, false},
                      SummaryCase{"WifiControllerWithBluetoothOff", LinkState::bluetoothOff, false, false,
                                  true, true, "컨트롤러 연결됨", "", false, false},
                      SummaryCase{"BluetoothOff", LinkState::bluetoothOff, false, false, false, true,
                                  "블루투스가 꺼져 있습니다", " " + warn, false, true},
                      SummaryCase{"Unauthorized", LinkState::unauthorized, false, false, false, true,
                                  "블루투스 권한이 필요합니다", " " + warn, false, true},
                      SummaryCase{"Waiting", LinkState::waiting, false, false, false, true,
                                  "컨트롤러 기다리는 중…", "", true, false},
                      // No Bluetooth is no fault: no warning, the item waits for Wi-Fi.
                      SummaryCase{"NoBluetooth", LinkState::noBluetooth, false, false, false, true,
                                  "블루투스 없음 — 폰·워치는 와이파이로 연결됩니다", "", true, false},
                      SummaryCase{"WifiControllerWithoutBluetooth", LinkState::noBluetooth, false, false,
                                  true, true, "컨트롤러 연결됨", "", false, false},
                      SummaryCase{"ConnectedState", LinkState::connected, false, false, false, true,
                                  "컨트롤러 연결됨", "", false, false},
                      // Without the icon the symbol and the name stand in, and the dimming is left alone.
                      SummaryCase{"NoIconWaiting", LinkState::waiting, false, false, false, false,
                                  "컨트롤러 기다리는 중…", "\u25CB Orvo", false, false},
                      SummaryCase{"NoIconOff", LinkState::bluetoothOff, false, false, false, false,
                                  "블루투스가 꺼져 있습니다", warn + " Orvo", false, true},
                      SummaryCase{"NoIconConnected", LinkState::waiting, false, false, true, false,
                                  "컨트롤러 연결됨", "\u25CF Orvo", false, false}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A status text is set from the start while buds are off, to show that the switch decides and not
// the text.
TEST(StatusMenu, BudsEntriesOnlyWithBudsOn) {
    StatusMenu::MenuInputs in;
    in.accessibilityTrusted = true;
    in.budsStatus = "버즈 연결됨";
    // Flattens the menu to its titles, with "---" for separators, so that slices of it can be
    // compared as plain strings.
    auto titles = [](const MenuModel& m) {
        std::vector<std::string> t;
        for (const auto& e : m.entries) t.push_back(e.separator ? "---" : e.title);
        return t;
    };
    const std::vector<std::string> tail = {"---", "새 기기 연결…", "설정…", "Orvo 종료"};

    auto off = titles(StatusMenu::refreshMenu(in));
    auto budsAt = std::find(off.begin(), off.end(), "갤럭시 버즈로 가리키기");
    ASSERT_NE(budsAt, off.end());
    // Everything after the buds switch must equal the tail, which proves that no status, recenter
    // or guide entry slipped in between.
    EXPECT_EQ(std::vector<std::string>(budsAt + 1, off.end()), tail);

    in.budsEnabled = true;
    in.budsStatus = "";  // an empty status has no line of its own
    auto onQuiet = titles(StatusMenu::refreshMenu(in));
    budsAt = std::find(onQuiet.begin(), onQuiet.end(), "갤럭시 버즈로 가리키기");
    // The half-open range from +1 to +3 takes the two entries right after the switch. Recenter
    // comes first, so the empty status left no blank line.
    EXPECT_EQ(std::vector<std::string>(budsAt + 1, budsAt + 3),
              (std::vector<std::string>{"  가운데 다시 맞추기 (⌃⌥C · 케이스 탁)", "  버즈 사용법…"}));
    // Exactly two entries more than with buds off: recenter and guide.
    EXPECT_EQ(onQuiet.size(), off.size() + 2);
}

// Mirrored displays can share one frame, and the frame is what the overlay is matched by. The
// first match must win in both the menu and the status record, or two screens would be checked or
// the two places would disagree.
TEST(StatusMenu, TwoScreensWithEqualFramesCheckTheFirstAndNameItActive) {
    const ScreenRecord mirror = sim::SimScreens::external("Mirror", builtIn.frame);
    StatusMenu::MenuInputs in;
    in.screens = {builtIn, mirror};
    in.overlayFrame = builtIn.frame;
    const MenuModel model = StatusMenu::refreshMenu(in);
    std::vector<bool> checks;
    for (const auto& e : model.entries) {
        // Picks the screen entries by their action, so the test does not depend on where they
        // stand in the menu.
        if (e.action == "selectScreen:") checks.push_back(e.checked);
    }
    EXPECT_THAT(checks, ElementsAre(true, false));

    AppStatus status;
    StatusMenu::StatusInputs sin;
    sin.screens = in.screens;
    sin.overlayFrame = in.overlayFrame;
    StatusMenu::refreshStatus(status, sin);
    EXPECT_THAT(status.screenNames(), ElementsAre("Built-in Retina Display", "Mirror"));
    EXPECT_EQ(status.activeScreenName(), "Built-in Retina Display");

    // No screen matches, or none at all: nothing checked, the active screen cannot be told.
    sin.overlayFrame = Rect{5, 5, 100, 100};
    StatusMenu::refreshStatus(status, sin);
    EXPECT_EQ(status.activeScreenName(), "알 수 없음");
    sin.screens.clear();
    StatusMenu::refreshStatus(status, sin);
    EXPECT_THAT(status.screenNames(), IsEmpty());
    EXPECT_EQ(status.activeScreenName(), "알 수 없음");
}

// The tag is limited to 0..255 before it is looked up. Wrapping would turn -7 into 249, which is
// no mode, and 256 into 0, which is the laser.
TEST(StatusMenu, ModeTagsClampIntoAByteAndOnlyFourAreModes) {
    EXPECT_EQ(StatusMenu::modeForTag(0), PointerMode::laser);
    EXPECT_EQ(StatusMenu::modeForTag(3), PointerMode::mouse);
    EXPECT_EQ(StatusMenu::modeForTag(-7), PointerMode::laser);  // clamped to 0
    EXPECT_EQ(StatusMenu::modeForTag(4), std::nullopt);
    EXPECT_EQ(StatusMenu::modeForTag(256), std::nullopt);  // clamped to 255, not wrapped to 0
}

// A refused permission is changed in the privacy pane, so that state gets its own address. The
// other three states tested here share the general Bluetooth pane.
TEST(StatusMenu, BluetoothPaneDependsOnThePermission) {
    EXPECT_EQ(StatusMenu::bluetoothSettingsURL(LinkState::unauthorized),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth");
    for (LinkState s : {LinkState::bluetoothOff, LinkState::waiting, LinkState::connected}) {
        EXPECT_EQ(StatusMenu::bluetoothSettingsURL(s),
                  "x-apple.systempreferences:com.apple.BluetoothSettings");
    }
}

// Follows a choice along its whole path: the recording item finds the entry, hands it to the
// callback, and perform picks the matching operation from actions.
TEST(StatusMenu, ChosenEntriesReachTheirOperation) {
    sim::RecordingStatusItem item;
    std::vector<std::string> calls;
    StatusMenu::MenuActions actions;
    actions.selectScreen = [&](const std::string& name) { calls.push_back("screen " + name); };
    actions.selectMode = [&](int tag) { calls.push_back("mode " + std::to_string(tag)); };
    actions.openPairing = [&] { calls.push_back("pairing"); };
    actions.terminate = [&] { calls.push_back("quit"); };
    // The expectation runs inside the callback, so every entry triggered below must also be
    // recognised by perform.
    item.setOnAction([&](const MenuEntry& e) { EXPECT_TRUE(StatusMenu::perform(e, actions)); });

    StatusMenu::MenuInputs in;
    in.screens = {builtIn, projector};
    item.show(StatusMenu::refreshMenu(in));
    // Given no tag or title, this reaches the first screen entry, as the first recorded call
    // shows.
    EXPECT_TRUE(item.trigger("selectScreen:"));
    // Triggered by its indented title, yet the operation receives "Projector" without the indent.
    EXPECT_TRUE(item.triggerTitled("  Projector"));
    EXPECT_TRUE(item.trigger("selectMode:", 2));
    EXPECT_TRUE(item.trigger("openPairing"));
    EXPECT_TRUE(item.trigger("terminate:"));
    // Unset operations are skipped; entries without an action cannot be chosen.
    EXPECT_TRUE(item.trigger("openSettings"));
    EXPECT_FALSE(item.triggerTitled("가리키는 방식"));
    EXPECT_THAT(calls, ElementsAre("screen Built-in Retina Display", "screen Projector", "mode 2", "pairing",
                                   "quit"));

    // An action perform does not know returns false, which sets it apart from a known one whose
    // operation is unset.
    EXPECT_FALSE(StatusMenu::perform(entry("?", "somethingElse"), actions));
}

// ---------------------------------------------------------------------------------------------
// The status record

TEST(StatusRefresh, ControllerLinesListBluetoothSortedThenLegacyThenWifi) {
    // The Bluetooth names go in as Watch, Galaxy S24 and come out sorted. Legacy controllers have
    // no names here, just a count, so 2 gives a single line with the number in it, and 0 gives no
    // line at all.
    EXPECT_THAT(StatusMenu::controllerLines({"Watch", "Galaxy S24"}, 2, {"Pixel", "iPad"}),
                ElementsAre("Galaxy S24", "Watch", "컨트롤러 2대 (예전 연결 방식)", "Pixel (와이파이)",
                            "iPad (와이파이)"));
    EXPECT_THAT(StatusMenu::controllerLines({}, 0, {}), IsEmpty());
}

TEST(StatusRefresh, DerivesDevicesWithTheirCodesAndRoutes) {
    AppStatus status;
    StatusMenu::StatusInputs in;
    in.linkState = LinkState::waiting;
    in.wifiStatusText = "받는 중";
    in.approved = {{"0123456789abcdef", "Galaxy S24"}};
    // The routes are listed with Wi-Fi first but expected below as "블루투스 · 와이파이", so the joined
    // text does not depend on the order written here.
    in.candidates = {{"fedcba9876543210", "Pixel", {"와이파이", "블루투스"}},
                     {"bt-1a2b3c4d", "Watch", {"와이파이"}}};
    // True tells the caller to go on to the permissions; the preview test further down expects
    // false.
    EXPECT_TRUE(StatusMenu::refreshStatus(status, in));

    EXPECT_EQ(status.bluetoothText(), "켜짐");
    EXPECT_EQ(status.bluetooth(), LinkState::waiting);
    EXPECT_EQ(status.wifiText(), "받는 중");
    // The expected code comes from the same ControllerIdentity function, so this checks that each
    // device's own id is used, not what a code looks like.
    EXPECT_THAT(status.approvedDevices(),
                ElementsAre(KnownDevice{"0123456789abcdef", "Galaxy S24",
                                        ControllerIdentity::code("0123456789abcdef")}));
    EXPECT_THAT(
        status.newDevices(),
        ElementsAre(NewDevice{"fedcba9876543210", "Pixel", ControllerIdentity::code("fedcba9876543210"),
                              "블루투스 · 와이파이"},
                    NewDevice{"bt-1a2b3c4d", "Watch", ControllerIdentity::code("bt-1a2b3c4d"), "와이파이"}));
}

// Each assignment to AppStatus notifies its observers, so the number of notices shows which fields
// were written. Lists and the link state are compared first to keep an unchanged refresh from
// disturbing them.
TEST(StatusRefresh, AssignsListsAndTheLinkStateOnlyWhenTheyChange) {
    AppStatus status;
    int notices = 0;
    auto observation = status.observe([&] { ++notices; });
    StatusMenu::StatusInputs in;
    in.linkState = LinkState::unauthorized;
    in.seekerReadyNames = {"Watch"};
    in.approved = {{"0123456789abcdef", "Galaxy S24"}};
    in.candidates = {{"fedcba9876543210", "Pixel", {"블루투스"}}};
    in.screens = {builtIn};
    StatusMenu::refreshStatus(status, in);

    // Drops the notices of the first refresh, which filled the empty record.
    notices = 0;
    StatusMenu::refreshStatus(status, in);
    // Texts, screen names and the active screen every time; nothing else.
    EXPECT_EQ(notices, 4);

    notices = 0;
    in.linkState = LinkState::waiting;
    in.seekerReadyNames = {};
    StatusMenu::refreshStatus(status, in);
    // The four of every refresh, plus one for the link state and one for the controller list,
    // which has lost Watch. Approved devices and candidates are unchanged and add nothing.
    EXPECT_EQ(notices, 6);
}

TEST(StatusRefresh, WhatTheDesktopAsksAndWhatStandsInTheWayReachTheStatus) {
    sim::SimPermissions permissions;
    permissions.grant = InputGrant::sessionDialog;
    permissions.problem = "데스크톱이 원격 제어 세션을 닫았습니다. 다시 요청해 주세요";
    permissions.captureNote = "멈춘 화면 그림";
    sim::SimLoginItem loginItem;
    AppStatus status;
    StatusMenu::refreshPermissions(status, false, permissions, loginItem, nullptr);
    EXPECT_EQ(status.keyPermissionGrant(), InputGrant::sessionDialog);
    EXPECT_EQ(status.keyPermissionProblem(), permissions.problem);
    EXPECT_EQ(status.screenCaptureNote(), permissions.captureNote);

    // A grant clears the problem.
    permissions.setAccessibilityTrusted(true);
    // The test empties the text itself, so what is checked is that the empty string replaces the
    // old one in the status.
    permissions.problem.clear();
    // The grant changes in this call, which is when the menu callback would run, so passing
    // nullptr must be accepted.
    StatusMenu::refreshPermissions(status, false, permissions, loginItem, nullptr);
    EXPECT_TRUE(status.keyPermissionGranted());
    EXPECT_EQ(status.keyPermissionProblem(), "");
}

// Everything is granted, connected and filled in beforehand, so each empty or false value below
// must come from the preview flag and not from missing input.
TEST(StatusRefresh, PreviewFreshShowsAnUntouchedInstallation) {
    sim::SimPermissions permissions;
    permissions.setAccessibilityTrusted(true);
    permissions.setScreenCaptureAllowed(true);
    sim::SimLoginItem loginItem;
    loginItem.setEnabledBySystem(true);

    AppStatus status;
    StatusMenu::StatusInputs in;
    in.previewFresh = true;
    in.linkState = LinkState::connected;
    in.seekerReadyNames = {"Watch"};
    in.wifiStatusText = "받는 중";
    in.approved = {{"0123456789abcdef", "Galaxy S24"}};
    in.candidates = {{"fedcba9876543210", "Pixel", {"블루투스"}}};
    in.screens = {builtIn};
    in.overlayFrame = builtIn.frame;
    // False keeps the caller from going on to refreshPermissions, as StatusChain::refreshStatus
    // does with this result.
    EXPECT_FALSE(StatusMenu::refreshStatus(status, in));

    int menuRefreshes = 0;
    StatusMenu::refreshPermissions(status, true, permissions, loginItem, [&] { ++menuRefreshes; });

    EXPECT_EQ(status.bluetoothText(), "켜짐");  // still the real state
    EXPECT_EQ(status.bluetooth(), LinkState::unauthorized);
    EXPECT_THAT(status.controllers(), IsEmpty());
    EXPECT_THAT(status.approvedDevices(), IsEmpty());
    EXPECT_THAT(status.newDevices(), IsEmpty());
    EXPECT_EQ(status.wifiText(), "꺼짐");
    EXPECT_THAT(status.screenNames(), IsEmpty());
    // Empty in the preview, unlike the "알 수 없음" given when real screens do not match.
    EXPECT_EQ(status.activeScreenName(), "");
    EXPECT_FALSE(status.keyPermissionGranted());
    EXPECT_FALSE(status.screenPermissionGranted());
    EXPECT_FALSE(status.loginItemEnabled());
    // The real grant is true, but the preview must not report it as a change, or the menu would be
    // rebuilt.
    EXPECT_EQ(menuRefreshes, 0);
}

// The status item, the refreshes and the poll joined as the delegate joins them.
class StatusChain : public test::SimPlatformFixture {
protected:
    sim::RecordingStatusItem item;
    sim::SimLoginItem loginItem;
    AppStatus status;
    StatusMenu::MenuInputs menuInputs;
    StatusMenu::StatusInputs statusInputs;
    int permissionPolls = 0;
    // Declared last and therefore destroyed first, ahead of the item, status and inputs that its
    // callback reaches through this.
    Timer statusTimer;

    // The image is loaded before the menu is built, because refreshMenu asks the item whether it
    // has one. The poll starts once the first menu is shown.
    void buildStatusItem() {
        item.loadImage(StatusMenu::menuBarIconName);
        refreshMenu();
        statusTimer = sim.runLoop.every(StatusMenu::permissionPollInterval, [this] { refreshPermissions(); });
    }
    // Calls itself indirectly: refreshStatus leads to refreshPermissions, whose callback is this
    // method. The loop ends because the new grant is already stored in status when the callback
    // runs, so the second pass sees no change.
    void refreshMenu() {
        menuInputs.hasImage = item.hasImage();
        menuInputs.accessibilityTrusted = sim.permissions.accessibilityTrusted();
        item.show(StatusMenu::refreshMenu(menuInputs));
        refreshStatus();
    }
    void refreshStatus() {
        if (StatusMenu::refreshStatus(status, statusInputs)) refreshPermissions();
    }
    void refreshPermissions() {
        ++permissionPolls;
        // The callback is for a changed accessibility grant, the one permission that adds or
        // removes a menu entry.
        StatusMenu::refreshPermissions(status, statusInputs.previewFresh, sim.permissions, loginItem,
                                       [this] { refreshMenu(); });
    }
    bool showsPermissionEntry() const { return item.entryWithAction("openAccessibility").has_value(); }
};

TEST_F(StatusChain, PollAddsAndDropsThePermissionEntry) {
    buildStatusItem();
    EXPECT_TRUE(showsPermissionEntry());
    EXPECT_EQ(item.showCount(), 1);

    sim.permissions.setAccessibilityTrusted(true);
    // Just short of the two-second poll, so the menu still shows the old state; the next 0.1 s
    // reaches it.
    advance(1.9);
    EXPECT_TRUE(showsPermissionEntry());
    advance(0.1);
    EXPECT_FALSE(showsPermissionEntry());
    EXPECT_TRUE(status.keyPermissionGranted());
    // The change rebuilt the menu once; the second poll of the chain found nothing new.
    EXPECT_EQ(item.showCount(), 2);

    // Another poll with an unchanged grant must not show the menu again.
    advance(2);
    EXPECT_EQ(item.showCount(), 2);

    // Taking the permission away has to be noticed as well, so the entry comes back on the next
    // poll.
    sim.permissions.setAccessibilityTrusted(false);
    advance(2);
    EXPECT_TRUE(showsPermissionEntry());
    EXPECT_FALSE(status.keyPermissionGranted());
}

TEST_F(StatusChain, PollFollowsTheLoginItemAndScreenCaptureOnlyWhenTheyChange) {
    buildStatusItem();
    int notices = 0;
    // Observed after the item is built, so the assignments made while building are not counted.
    auto observation = status.observe([&] { ++notices; });

    advance(2);
    EXPECT_EQ(notices, 1);  // the accessibility grant is assigned on every poll

    notices = 0;
    loginItem.setEnabledBySystem(true);
    sim.permissions.setScreenCaptureAllowed(true);
    advance(2);
    EXPECT_TRUE(status.loginItemEnabled());
    EXPECT_TRUE(status.screenPermissionGranted());
    // One for the accessibility grant as on every poll, one for the login item and one for screen
    // capture.
    EXPECT_EQ(notices, 3);
    // Still the first menu: neither of these two settings has an entry in it, so a rebuild would
    // be wasted.
    EXPECT_EQ(item.showCount(), 1);
}

TEST_F(StatusChain, AMissingIconLeavesATextTitle) {
    // Must come before buildStatusItem, which is where the image is loaded.
    item.imageResources.clear();
    menuInputs.linkState = LinkState::waiting;
    buildStatusItem();
    EXPECT_FALSE(item.hasImage());
    // The accessibility permission is missing here too, but that shows up as a menu entry and does
    // not put the warning sign in the title.
    EXPECT_EQ(item.button().title, "\u25CB Orvo");
    EXPECT_EQ(item.button().imageName, std::nullopt);
}

}  // namespace
