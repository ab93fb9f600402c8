/*
 * Exercises the settings window without drawing it: its height, its tabs, the rows each tab offers
 * and what the controls do. A test changes AppSettings, AppStatus or the bundle, asks the view for
 * a fresh list of sections, looks a row up by id and either compares its fields or runs its
 * closure. A closure's effect then shows in the settings, which live in an in-memory store, or in
 * the list of recorded action calls. Section lists are snapshots, so they must be built again
 * after a change before their texts or enabled flags are compared. The remaining tests cover who
 * may connect while which window is open, the login item and log file operations, and placing a
 * window on a named screen.
 */
#include "OrvoReceiver/SettingsView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "OrvoCore/DeviceRegistry.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/RecordingWorkspace.h"
#include "platform/sim/SimBundleInfo.h"
#include "platform/sim/SimLoginItem.h"
#include "platform/sim/SimScreens.h"
#include "support/ScopedLocale.h"

using namespace orvo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The ids keep the order of the list, so an ElementsAre on the result checks the order of the
// sections as well as their presence.
std::vector<std::string> sectionIds(const std::vector<FormSection>& sections) {
    std::vector<std::string> ids;
    for (const auto& s : sections) ids.push_back(s.id);
    return ids;
}

std::vector<std::string> rowIds(const FormSection& section) {
    std::vector<std::string> ids;
    for (const auto& r : section.rows) ids.push_back(r.id);
    return ids;
}

// Member order matters here, because members are built from top to bottom: settings needs
// defaults, and view needs settings, status, bundle and the recorder. GoogleTest makes a new
// fixture object for each test, so neither stored settings nor recorded calls carry over from one
// test to the next.
class SettingsViewFixture : public ::testing::Test {
protected:
    sim::MemoryDefaultsStore defaults;
    sim::SimBundleInfo bundle;
    AppSettings settings{defaults};
    // The tests rely on a fresh status having neither the key nor the screen permission: warnings
    // are expected without any setup, and a test that does not want them grants the permissions
    // first.
    AppStatus status;
    // One entry for each action run, in the order they ran. Tests compare the whole list, so an
    // unexpected extra call fails them just as a missing one does.
    std::vector<std::string> calls;
    // The view has to work on these very objects and not on copies, since the tests change
    // settings, status and bundle after it is built and expect the next call to show the change.
    SettingsView view{settings, status, recordingActions(), bundle};

    // Runs while view is being initialised, but only stores closures that hold this. Actions with
    // an argument put it in the entry, for example "setLoginItem on" or "approve " followed by the
    // device id, so the tests can check what was passed as well as that the call came.
    SettingsActions recordingActions() {
        SettingsActions a;
        a.testPointer = [this] { calls.push_back("testPointer"); };
        a.requestKeyPermission = [this] { calls.push_back("requestKeyPermission"); };
        a.setLoginItem = [this](bool on) {
            calls.push_back(std::string("setLoginItem ") + (on ? "on" : "off"));
        };
        a.revealLog = [this] { calls.push_back("revealLog"); };
        a.approveDevice = [this](const std::string& id) { calls.push_back("approve " + id); };
        a.forgetDevice = [this](const std::string& id) { calls.push_back("forget " + id); };
        a.connectionTabShown = [this](bool shown) {
            calls.push_back(std::string("tab ") + (shown ? "on" : "off"));
        };
        a.requestScreenPermission = [this] { calls.push_back("requestScreenPermission"); };
        a.openBluetoothSettings = [this] { calls.push_back("openBluetoothSettings"); };
        a.showOnboarding = [this] { calls.push_back("showOnboarding"); };
        a.checkForUpdate = [this] { calls.push_back("checkForUpdate"); };
        a.openUpdatePage = [this] { calls.push_back("openUpdatePage"); };
        a.budsTurnedOn = [this] { calls.push_back("budsTurnedOn"); };
        a.showBudsGuide = [this] { calls.push_back("showBudsGuide"); };
        return a;
    }

    // A copy: the sections are usually a temporary.
    template <typename T>
    static T rowOf(const std::vector<FormSection>& sections, std::string_view id) {
        // A missing row or one of another kind throws, because ASSERT macros work only in
        // functions returning void. GoogleTest reports the exception as a failure of the running
        // test and goes on with the next one.
        const FormRow* row = findRow(sections, id);
        if (row == nullptr) throw std::runtime_error("no row " + std::string(id));
        const T* content = row->as<T>();
        if (content == nullptr) throw std::runtime_error("row of another kind: " + std::string(id));
        return *content;
    }
};

// ---------------------------------------------------------------------------------------------
// Window size

TEST(SettingsWindowSize, AddsLanguageExtrasAndWarningBoxes) {
    struct Case {
        int tab;
        const char* language;
        bool keyWarning, screenWarning;
        double height;
    };
    // The expected height is a base for the tab plus an extra for the language plus 52 for each
    // warning box. The pointer tab in French with both boxes is 690 + 44 + 2 * 52 = 838, and in
    // Japanese with one box it is 690 + 0 + 52 = 742. The language extra depends on the tab too:
    // French adds 44 on tab 0, 40 on tab 1 and nothing on tab 2.
    const Case cases[] = {
        {0, "", false, false, 690},   {1, "", false, false, 432},     {2, "", false, false, 680},
        {3, "", false, false, 404},   {0, "", true, true, 690 + 104}, {0, "fr", true, true, 690 + 44 + 104},
        {1, "fr", false, false, 472}, {2, "fr", false, false, 680},   {0, "es", false, false, 734},
        {1, "pt", false, false, 444}, {0, "ja", true, false, 742},    {1, "ja", false, false, 444},
        {1, "", true, true, 432},  // the warning boxes live on the pointer tab only
        {7, "", false, false, 404},   {-1, "", true, false, 742},  // clamped into 0...3
        {0, "de", false, false, 690},
    };
    for (const Case& c : cases) {
        // Comparing doubles exactly is fine here, as the heights are whole numbers and those are
        // represented without rounding.
        EXPECT_EQ(settingsWindowHeight(c.tab, c.language, c.keyWarning, c.screenWarning), c.height)
            << "tab " << c.tab << " language '" << c.language << "'";
    }
}

// Only the first entry counts, so "ko" in second place is ignored, and the region after the dash
// is cut off. A list without entries must give an empty string and not read a first element.
TEST(SettingsWindowSize, LanguageIsTheFirstPreferredLocalizationUpToItsDash) {
    EXPECT_EQ(windowLanguage({"fr-CA", "ko"}), "fr");
    EXPECT_EQ(windowLanguage({"ko"}), "ko");
    EXPECT_EQ(windowLanguage({}), "");
}

TEST_F(SettingsViewFixture, WindowHeightWithBothWarningsAndInFrench) {
    // The magnifier is the one mode that needs the screen permission, so choosing it brings up the
    // second box next to the key warning: 690 + 2 * 52 = 794.
    settings.setPointerMode(PointerMode::magnify);
    EXPECT_TRUE(view.showsScreenWarning());
    EXPECT_EQ(view.windowHeight(), 690 + 104);

    bundle.localizations = {"fr-FR"};
    EXPECT_EQ(view.windowHeight(), 690 + 44 + 104);
    view.setSelectedTab(SettingsView::presentationTab);
    // Both permissions are still missing at this point, yet only the French extra is added,
    // because the boxes take up room on the pointer tab alone.
    EXPECT_EQ(view.windowHeight(), 432 + 40);

    view.setSelectedTab(SettingsView::pointerTab);
    // Granting both permissions takes away the 104 for the boxes and leaves the 44 for French, so
    // the two parts are shown to be independent.
    status.setKeyPermissionGranted(true);
    status.setScreenPermissionGranted(true);
    EXPECT_FALSE(view.showsScreenWarning());
    EXPECT_EQ(view.windowHeight(), 690 + 44);
}

TEST_F(SettingsViewFixture, ScreenWarningOnlyForTheMagnifierWithoutPermission) {
    // Going through allCases also covers a mode added there later: it is expected to need no
    // screen permission until this test says otherwise.
    for (PointerMode mode : PointerModes::allCases) {
        EXPECT_EQ(showsScreenWarning(mode, false), mode == PointerMode::magnify);
        EXPECT_FALSE(showsScreenWarning(mode, true));
    }
}

// ---------------------------------------------------------------------------------------------
// Tabs and the acceptance of new controllers

TEST_F(SettingsViewFixture, TabsAreNumberedAndKeptInTheDefaults) {
    // The numbers are what gets stored in the defaults, so giving a tab another number would make
    // a saved choice open a different tab.
    EXPECT_THAT(SettingsView::tabItems(),
                ElementsAre(SettingsView::TabItem{0, "포인터"}, SettingsView::TabItem{1, "발표"},
                            SettingsView::TabItem{2, "연결"}, SettingsView::TabItem{3, "일반"}));
    EXPECT_EQ(view.selectedTab(), 0);
    view.setSelectedTab(3);
    EXPECT_EQ(defaults.object("settings.selectedTab"), DefaultsValue(3));
    // A later window reopens on the same tab.
    SettingsView again(settings, status, {}, bundle);
    EXPECT_EQ(again.selectedTab(), 3);
    // A foreign value reads as the first tab.
    defaults.set("settings.selectedTab", "connection");
    // The string went into the store behind the view's back, with tab 3 chosen before. A copy kept
    // by the view since setSelectedTab would still answer 3 here.
    EXPECT_EQ(view.selectedTab(), 0);
}

// The delegate's side of acceptance, as it joins the view's reports and the window events.
class Acceptance : public SettingsViewFixture {
protected:
    // Built on the same store as the settings, as both keep their values in one set of defaults.
    DeviceRegistry registry{defaults};
    bool settingsVisible = false;
    // Remembers the view's last report and is left alone when the window closes. That is why it
    // has to be combined with settingsVisible before it means anything.
    bool connectionTabSelected = false;
    bool onboardingVisible = false;
    std::unique_ptr<SettingsView> window;

    // Works the answer out anew from the three flags, so whoever changes one of them must call
    // this afterwards or the registry keeps its old state.
    void update() {
        registry.setAccepting(
            acceptsNewControllers(onboardingVisible, settingsVisible, connectionTabSelected));
    }
    // The window is made on the first call and kept, so a later call shows the same view with the
    // same tab. settingsVisible has to be set before appeared(), since the view may report its tab
    // from there and the callback's update() would otherwise still see a hidden window.
    void openSettings() {
        if (!window) {
            SettingsActions a;
            a.connectionTabShown = [this](bool shown) {
                connectionTabSelected = shown;
                update();
            };
            window = std::make_unique<SettingsView>(settings, status, a, bundle);
        }
        settingsVisible = true;
        // Needed in addition to the callback: appeared() reports nothing when the tab is the one
        // already reported, so on reopening, this call alone turns accepting back on.
        update();
        window->appeared();
    }
    // The tab is stored before the window opens, so a new window starts on the connection tab.
    // Setting the flag by hand lets the first update() in openSettings() accept at once, before
    // the view has reported anything.
    void openPairing() {
        SettingsView::storeSelectedTab(defaults, SettingsView::connectionTab);
        connectionTabSelected = true;
        openSettings();
    }
    void closeSettings() {
        settingsVisible = false;
        update();
    }
    void setGuideVisible(bool visible) {
        onboardingVisible = visible;
        update();
    }
};

TEST_F(Acceptance, FollowsTheConnectionTabWhileTheWindowIsVisible) {
    // The arguments are guide visible, settings visible and connection tab selected. The guide is
    // enough by itself, while the other two count only together.
    EXPECT_TRUE(acceptsNewControllers(true, false, false));
    EXPECT_FALSE(acceptsNewControllers(false, true, false));
    EXPECT_FALSE(acceptsNewControllers(false, false, true));
    EXPECT_TRUE(acceptsNewControllers(false, true, true));

    openSettings();  // on the pointer tab
    EXPECT_FALSE(registry.accepting());
    window->setSelectedTab(SettingsView::connectionTab);
    EXPECT_TRUE(registry.accepting());
    window->setSelectedTab(SettingsView::generalTab);
    EXPECT_FALSE(registry.accepting());

    // The window is already open on the general tab here, so this checks that the pairing entry
    // moves an existing window and not just a new one.
    openPairing();
    EXPECT_EQ(window->selectedTab(), SettingsView::connectionTab);
    EXPECT_TRUE(registry.accepting());
    closeSettings();
    EXPECT_FALSE(registry.accepting());
    // Reopened through "설정…": still on the connection tab, so accepting again.
    openSettings();
    EXPECT_TRUE(registry.accepting());
}

TEST_F(Acceptance, TheGuideKeepsAcceptingWhateverTheSettingsWindowDoes) {
    openPairing();
    setGuideVisible(true);
    window->setSelectedTab(SettingsView::pointerTab);
    EXPECT_TRUE(registry.accepting());
    closeSettings();
    EXPECT_TRUE(registry.accepting());
    // By now the window is closed and its last report was the pointer tab, so the guide was the
    // only reason left to accept and hiding it ends that.
    setGuideVisible(false);
    EXPECT_FALSE(registry.accepting());
}

TEST_F(SettingsViewFixture, ReportsTheConnectionTabOnFirstShowAndOnEveryChange) {
    SettingsView::storeSelectedTab(defaults, 2);
    view.appeared();
    view.appeared();  // nothing changed since
    view.setSelectedTab(2);
    view.setSelectedTab(1);
    SettingsView::storeSelectedTab(defaults, 2);  // the pairing entry writes behind the view's back
    // A write straight to the store sends no report, so whoever makes one has to tell the view,
    // which then compares the stored tab with its last report.
    view.selectedTabMayHaveChanged();
    // The first appearance gives the first "tab on". The second appearance and choosing tab 2
    // again give nothing, tab 1 gives "tab off", and the outside write gives the last "tab on"
    // once the view is told of it.
    EXPECT_THAT(calls, ElementsAre("tab on", "tab off", "tab on"));
}

// ---------------------------------------------------------------------------------------------
// Pointer tab

TEST_F(SettingsViewFixture, PointerTabShowsTheRowsOfTheChosenMode) {
    status.setKeyPermissionGranted(true);
    struct Case {
        PointerMode mode;
        std::vector<std::string> look;
    };
    // Each list is in display order, with the mode picker first and its caption last, and only
    // what lies between depends on the mode. The magnifier has a permission row here because the
    // look section shows one whether or not the permission is granted.
    const Case cases[] = {
        {PointerMode::laser, {"mode", "color", "dotSize", "dotPreview", "modeCaption"}},
        {PointerMode::spotlight,
         {"mode", "spotlightRadius", "spotlightDim", "spotlightPreview", "spotlightCaption", "modeCaption"}},
        {PointerMode::magnify,
         {"mode", "magnifyRadius", "magnifyZoom", "screenPermission", "magnifyCaption", "modeCaption"}},
        {PointerMode::mouse, {"mode", "mouseCaption", "modeCaption"}},
    };
    for (const Case& c : cases) {
        settings.setPointerMode(c.mode);
        const auto sections = view.pointerSections();
        const FormSection* look = findSection(sections, "look");
        // Stops the test here, as the next lines follow the pointer.
        ASSERT_NE(look, nullptr);
        EXPECT_EQ(rowIds(*look), c.look) << label(c.mode);
        EXPECT_EQ(look->header, "모양");
    }
}

TEST_F(SettingsViewFixture, PointerTabWarnsAboutMissingPermissions) {
    settings.setPointerMode(PointerMode::magnify);
    auto sections = view.pointerSections();
    EXPECT_THAT(sectionIds(sections), ElementsAre("warnings", "movement", "look", "test"));
    EXPECT_THAT(rowIds(sections[0]), ElementsAre("keyWarning", "screenWarning"));
    // rowOf returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the scope. The row therefore stays usable after sections is assigned again further down.
    const auto& key = rowOf<WarningBoxRow>(sections, "keyWarning");
    EXPECT_EQ(key.title, "슬라이드를 넘길 수 없습니다");
    EXPECT_EQ(key.button.title, "허용하기…");
    key.button.press();
    const auto& screen = rowOf<WarningBoxRow>(sections, "screenWarning");
    EXPECT_EQ(screen.title, "돋보기를 쓸 수 없습니다");
    EXPECT_EQ(screen.message,
              "화면 기록 권한이 꺼져 있어서 돋보기가 나오지 않습니다. 허용을 켠 뒤 Orvo를 다시 실행하세요.");
    screen.button.press();
    const auto& permission = rowOf<ValueRow>(sections, "screenPermission");
    EXPECT_EQ(permission.labelTone, Tone::red);
    ASSERT_TRUE(permission.button);
    EXPECT_THAT(calls, ElementsAre("requestKeyPermission", "requestScreenPermission"));

    status.setKeyPermissionGranted(true);
    status.setScreenPermissionGranted(true);
    // The earlier list still holds the warnings. Only a new one reflects the two grants, and its
    // first section is now "movement", because an empty warnings section is left out altogether.
    sections = view.pointerSections();
    EXPECT_THAT(sectionIds(sections), ElementsAre("movement", "look", "test"));
    const auto& granted = rowOf<ValueRow>(sections, "screenPermission");
    EXPECT_EQ(granted.labelTone, Tone::primary);
    EXPECT_EQ(granted.value, "허용됨");
    EXPECT_FALSE(granted.button);

    // Where the picture is a still one, the window says so below the permission.
    status.setScreenCaptureNote("멈춘 화면 그림");
    sections = view.pointerSections();
    EXPECT_EQ(rowOf<TextRow>(sections, "magnifyNote").text, "멈춘 화면 그림");
}

// Where the desktop's share dialog grants the picture (GNOME, KDE), the window says so and its
// button opens the dialog again, granted or not (to pick another window).
TEST_F(SettingsViewFixture, WhereTheDesktopAsksForAWindowTheMagnifierSaysSo) {
    settings.setPointerMode(PointerMode::magnify);
    status.setKeyPermissionGranted(true);
    status.setScreenPermissionGrant(CaptureGrant::windowChoice);
    auto sections = view.pointerSections();
    const auto& screen = rowOf<WarningBoxRow>(sections, "screenWarning");
    EXPECT_EQ(screen.message, "돋보기에 보여 줄 창을 고르지 않아서 돋보기가 나오지 않습니다.");
    EXPECT_EQ(screen.button.title, "창 고르기…");
    const auto& missing = rowOf<ValueRow>(sections, "screenPermission");
    EXPECT_EQ(missing.label, "돋보기에 보여 줄 창");
    EXPECT_EQ(missing.labelTone, Tone::red);
    // Only the phrase that must appear in the caption is pinned, so the text around it can change
    // without breaking the test.
    EXPECT_NE(rowOf<TextRow>(sections, "screenChoiceCaption").text.find("이 선택 기억하기"),
              std::string::npos);

    status.setScreenPermissionGranted(true);
    sections = view.pointerSections();
    EXPECT_THAT(sectionIds(sections), ElementsAre("movement", "look", "test"));
    const auto& granted = rowOf<ValueRow>(sections, "screenPermission");
    EXPECT_EQ(granted.labelTone, Tone::primary);
    // Differs from the permission in the test before, whose button goes away once granted. Here it
    // must stay, and it runs the same request action as before the grant.
    ASSERT_TRUE(granted.button);
    EXPECT_EQ(granted.button->title, "창 고르기…");
    granted.button->press();
    EXPECT_THAT(calls, ElementsAre("requestScreenPermission"));
}

TEST_F(SettingsViewFixture, SensitivityAndJitterSlidersAreMirrored) {
    auto sections = view.pointerSections();
    const auto& sensitivity = rowOf<SliderRow>(sections, "sensitivity");
    EXPECT_EQ(sensitivity.lower, 20);
    EXPECT_EQ(sensitivity.upper, 80);
    // The setting counts degrees of hand movement, where fewer means more sensitive, so the slider
    // shows lower + upper - degrees: 20 + 80 - 40 = 60. Moving uses the same sum the other way, so
    // 80 stores 20 degrees and 20 stores 80.
    EXPECT_EQ(sensitivity.position, 60);  // 40 degrees, mirrored
    EXPECT_EQ(sensitivity.lowerText, "둔하게");
    EXPECT_EQ(sensitivity.upperText, "민감하게");

    sensitivity.move(80);  // right end: most sensitive
    EXPECT_EQ(settings.degreesAcrossWidth(), 20);
    EXPECT_EQ(rowOf<TextRow>(view.pointerSections(), "sensitivityCaption").text,
              "화면 왼쪽 끝에서 오른쪽 끝까지: 손을 약 20° 돌릴 때");
    sensitivity.move(20);  // left end
    EXPECT_EQ(settings.degreesAcrossWidth(), 80);
    settings.setDegreesAcrossWidth(32.5);  // halves round away from zero
    EXPECT_EQ(rowOf<TextRow>(view.pointerSections(), "sensitivityCaption").text,
              "화면 왼쪽 끝에서 오른쪽 끝까지: 손을 약 33° 돌릴 때");

    // This row comes from the list built before the moves above. Its closures still write to the
    // live settings, but its position is that of the old snapshot, which is why the last check of
    // this test builds the sections again.
    const auto& jitter = rowOf<SliderRow>(sections, "jitter");
    jitter.move(0.15);
    EXPECT_EQ(settings.smoothing(), 1.0);
    jitter.move(1.0);
    // Compared exactly, although plain arithmetic on doubles misses it: 0.15 + 1.0 - 1.0 comes out
    // slightly below 0.15. The end of the slider has to store the limit itself.
    EXPECT_EQ(settings.smoothing(), 0.15);
    EXPECT_EQ(rowOf<SliderRow>(view.pointerSections(), "jitter").position, 1.0);
}

TEST_F(SettingsViewFixture, ResetIsDisabledAtTheDefaultsAndRestoresAllNine) {
    // One change for each of the nine pointer settings, each to a value other than its default. A
    // new setting that the reset should cover needs an entry here and a higher write count below.
    const std::vector<std::function<void()>> changes = {
        [&] { settings.setDegreesAcrossWidth(60); },
        [&] { settings.setSmoothing(0.5); },
        [&] { settings.setDotRadius(12); },
        [&] { settings.setLaserColor(LaserColor::blue); },
        [&] { settings.setPointerMode(PointerMode::mouse); },
        [&] { settings.setSpotlightRadius(200); },
        [&] { settings.setSpotlightDim(0.5); },
        [&] { settings.setMagnifyRadius(100); },
        [&] { settings.setMagnifyZoom(3); },
    };
    // Builds the sections on each call, since the enabled flag is fixed when a row is made. It
    // returns the button by value, because a reference into the temporary row would dangle.
    auto resetButton = [&] { return *rowOf<ButtonRow>(view.pointerSections(), "testAndReset").trailing; };
    EXPECT_EQ(resetButton().title, "기본값으로");
    EXPECT_FALSE(resetButton().enabled);

    // Each change is made with the other eight at their defaults, so it must enable the button by
    // itself. If the reset missed a setting, the button would still be enabled after the press and
    // the message would tell which change it was.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        EXPECT_TRUE(resetButton().enabled) << "change " << i;
        resetButton().press();
        EXPECT_FALSE(resetButton().enabled) << "change " << i;
    }

    // Every value is written back to the defaults, even those that were already at their default.
    const int before = defaults.writeCount();
    view.resetPointerSettings();
    // Nine writes, one for each setting, although nothing differs from the defaults at this point.
    // A reset that skipped unchanged values would add none.
    EXPECT_EQ(defaults.writeCount(), before + 9);
    EXPECT_TRUE(settings.isPointerDefault());

    const FormButton test = *rowOf<ButtonRow>(view.pointerSections(), "testAndReset").leading;
    EXPECT_EQ(test.title, "화면에서 시험해 보기");
    test.press();
    EXPECT_THAT(calls, ElementsAre("testPointer"));
    // The pointer from findSection leads into a temporary list, which lives until the end of this
    // statement. Keeping the pointer for a later line would leave it dangling.
    EXPECT_EQ(findSection(view.pointerSections(), "test")->footer,
              "시험하면 레이저를 띄울 화면에서 3초 동안 움직여 보입니다.");
}

TEST_F(SettingsViewFixture, PickersStoreTheChosenModeAndColour) {
    auto sections = view.pointerSections();
    const auto& modes = rowOf<PickerRow>(sections, "mode");
    EXPECT_TRUE(modes.segmented);
    // The first part of an option is the id that select() takes and selection returns, the second
    // is the text shown. Modes use their number as id and colours their name.
    EXPECT_THAT(modes.options, ElementsAre(PickerOption{"0", "레이저 점"}, PickerOption{"1", "스포트라이트"},
                                           PickerOption{"2", "돋보기"}, PickerOption{"3", "마우스"}));
    EXPECT_EQ(modes.selection, "0");
    const auto& colors = rowOf<PickerRow>(sections, "color");
    EXPECT_THAT(colors.options, ElementsAre(PickerOption{"red", "빨강"}, PickerOption{"green", "초록"},
                                            PickerOption{"blue", "파랑"}, PickerOption{"magenta", "자홍"}));
    // The colour row belongs to the laser mode and would be missing from a list built after the
    // mode changes. The copies taken before go on working, as their closures act on the settings
    // and not on the list.
    colors.select("magenta");
    modes.select("2");
    EXPECT_EQ(settings.laserColor(), LaserColor::magenta);
    EXPECT_EQ(settings.pointerMode(), PointerMode::magnify);
    EXPECT_EQ(rowOf<TextRow>(view.pointerSections(), "magnifyCaption").text,
              "가리키는 곳을 둥근 돋보기로 2.0배 키워 보여 줍니다. 화면 그림은 이 맥 안에서 돋보기에만 쓰고 "
              "저장하지 않습니다.");
}

TEST_F(SettingsViewFixture, TheZoomCaptionKeepsItsFullStopInACommaLocale) {
    test::ScopedLocale german;
    // Without a locale that writes a decimal comma the caption would have its full stop anyway and
    // the test would prove nothing, so it is skipped and not passed.
    if (!german.active()) GTEST_SKIP() << test::ScopedLocale::commaLocale << " is not generated here";
    settings.setPointerMode(PointerMode::magnify);
    settings.setMagnifyZoom(2.5);
    EXPECT_THAT(rowOf<TextRow>(view.pointerSections(), "magnifyCaption").text,
                ::testing::StartsWith("가리키는 곳을 둥근 돋보기로 2.5배 키워"));
}

// ---------------------------------------------------------------------------------------------
// Presentation, connection and general tabs

TEST_F(SettingsViewFixture, ScreenPickerKeepsASavedScreenThatIsNotAttached) {
    status.setScreenNames({"Built-in Retina Display", "Projector"});
    status.setActiveScreenName("Built-in Retina Display");
    settings.setScreenName("DELL U2720Q");
    auto sections = view.presentationSections();
    const auto& picker = rowOf<PickerRow>(sections, "screenPicker");
    EXPECT_FALSE(picker.segmented);
    // Attached screens come first in their own order, then the saved one that is not attached.
    // Only its visible text gets the suffix, while its id stays the bare name, so the selection
    // still matches what is stored.
    EXPECT_THAT(picker.options,
                ElementsAre(PickerOption{"Built-in Retina Display", "Built-in Retina Display"},
                            PickerOption{"Projector", "Projector"},
                            PickerOption{"DELL U2720Q", "DELL U2720Q (연결 안 됨)"}));
    EXPECT_EQ(picker.selection, "DELL U2720Q");
    EXPECT_EQ(rowOf<ValueRow>(sections, "activeScreen").value, "Built-in Retina Display");

    picker.select("Projector");
    EXPECT_EQ(settings.screenName(), "Projector");
    // The third option existed only because it was the saved choice. With an attached screen
    // saved, the two attached ones are left.
    EXPECT_EQ(rowOf<PickerRow>(view.presentationSections(), "screenPicker").options.size(), 2u);
}

TEST_F(SettingsViewFixture, PresentationTabExplainsTheKeyPermissionUntilGranted) {
    auto sections = view.presentationSections();
    EXPECT_NE(findRow(sections, "keyPermissionCaption"), nullptr);
    rowOf<ValueRow>(sections, "keyPermission").button->press();
    EXPECT_THAT(calls, ElementsAre("requestKeyPermission"));
    const auto& keys = rowOf<PickerRow>(sections, "slideKeys");
    keys.select("arrows");
    EXPECT_EQ(settings.slideKeys(), SlideKeyStyle::arrows);

    status.setKeyPermissionGranted(true);
    sections = view.presentationSections();
    EXPECT_EQ(findRow(sections, "keyPermissionCaption"), nullptr);
    EXPECT_EQ(rowOf<ValueRow>(sections, "keyPermission").value, "허용됨");
}

// Each desktop asks something else: a switch in its settings, a dialog at every start, or nothing.
TEST_F(SettingsViewFixture, TheKeyPermissionIsWordedForWhatTheDesktopAsks) {
    struct Case {
        InputGrant grant;
        const char* button;  // empty: no button
        const char* captionStart;
    };
    for (const Case& c :
         {Case{InputGrant::settingsSwitch, "허용하기…", "시스템 설정 → "},
          Case{InputGrant::sessionDialog, "다시 요청하기…", "Orvo를 시작할 때마다 데스크톱이"},
          Case{InputGrant::none, "", ""}}) {
        SCOPED_TRACE(int(c.grant));
        // Each round ends with the permission granted and, where there is a button, a recorded
        // call, so both are put back before the next kind of grant is tried.
        calls.clear();
        status.setKeyPermissionGranted(false);
        status.setKeyPermissionGrant(c.grant);
        status.setKeyPermissionProblem("키보드와 마우스 제어가 허락되지 않았습니다");
        auto sections = view.presentationSections();
        const ValueRow permission = rowOf<ValueRow>(sections, "keyPermission");
        // An empty string in the table means that the button, or further down the caption, must
        // not exist. Looking at the first character is enough to tell.
        if (*c.button) {
            ASSERT_TRUE(permission.button);
            EXPECT_EQ(permission.button->title, c.button);
            permission.button->press();
            EXPECT_THAT(calls, ElementsAre("requestKeyPermission"));
            // The warning on the pointer tab has to use the same wording as the row on the
            // presentation tab, so one grant is not described in two ways.
            EXPECT_EQ(rowOf<WarningBoxRow>(view.pointerSections(), "keyWarning").button.title, c.button);
        } else {
            EXPECT_FALSE(permission.button);
            EXPECT_EQ(permission.value, "사용할 수 없음");
        }
        const FormRow* caption = findRow(sections, "keyPermissionCaption");
        if (*c.captionStart) {
            ASSERT_NE(caption, nullptr);
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means that the text starts with captionStart.
            EXPECT_EQ(caption->as<TextRow>()->text.rfind(c.captionStart, 0), 0u)
                << caption->as<TextRow>()->text;
        } else {
            EXPECT_EQ(caption, nullptr);
        }
        EXPECT_EQ(rowOf<TextRow>(sections, "keyPermissionProblem").text,
                  "키보드와 마우스 제어가 허락되지 않았습니다");

        // Granted: no problem shown; the dialog's question is still explained, as it comes again.
        status.setKeyPermissionGranted(true);
        sections = view.presentationSections();
        // The problem text is still set in the status at this point. It must be hidden because of
        // the grant, not because someone cleared it.
        EXPECT_EQ(findRow(sections, "keyPermissionProblem"), nullptr);
        EXPECT_EQ(findRow(sections, "keyPermissionCaption") != nullptr, c.grant == InputGrant::sessionDialog);
    }
}

TEST_F(SettingsViewFixture, ConnectionTabListsControllersAndDevices) {
    status.setBluetooth(LinkState::unauthorized);
    auto sections = view.connectionSections();
    EXPECT_THAT(sectionIds(sections), ElementsAre("now", "newDevices", "approvedDevices", "wifi", "buds"));
    // Without authorisation the section offers a way to the Bluetooth settings, and with no
    // controller connected it has a placeholder row in place of the controller rows.
    EXPECT_THAT(rowIds(sections[0]), ElementsAre("bluetooth", "bluetoothSettings", "noController"));
    EXPECT_EQ(rowOf<ValueRow>(sections, "noController").value, "없음");
    EXPECT_EQ(rowOf<SpinnerRow>(sections, "searching").text, "새 기기를 찾는 중…");
    EXPECT_EQ(rowOf<TextRow>(sections, "noApprovedDevice").text, "아직 없습니다");
    EXPECT_THAT(rowIds(sections[3]), ElementsAre("wifiEnabled", "wifiCaption"));

    status.setBluetooth(LinkState::waiting);
    status.setControllers({"Galaxy S24", "Pixel (와이파이)"});
    // The fields are the full id, the name, the short number and the ways the device was seen. The
    // row shows only the short number, as in "번호 3210", but its id and its button use the full
    // one, which is what the approve call must receive.
    status.setNewDevices({{"fedcba9876543210", "Pixel", "3210", "블루투스 · 와이파이"}});
    status.setApprovedDevices({{"0123456789abcdef", "Galaxy S24", "CDEF"}});
    settings.setWifiEnabled(true);
    status.setWifiText("받는 중");
    sections = view.connectionSections();
    EXPECT_THAT(rowIds(sections[0]),
                ElementsAre("bluetooth", "controller:Galaxy S24", "controller:Pixel (와이파이)"));
    const auto& candidate = rowOf<ValueRow>(sections, "candidate:fedcba9876543210");
    EXPECT_EQ(candidate.label, "Pixel");
    EXPECT_EQ(candidate.detail, "번호 3210 · 블루투스 · 와이파이");
    EXPECT_EQ(candidate.button->title, "허용");
    candidate.button->press();
    const auto& known = rowOf<ValueRow>(sections, "device:0123456789abcdef");
    EXPECT_EQ(known.detail, "번호 CDEF");
    // An approved device gets its own id prefix and a button that withdraws the approval, so the
    // same device could not be mistaken for a candidate when looked up by row id.
    EXPECT_EQ(known.button->title, "허용 취소");
    known.button->press();
    EXPECT_EQ(rowOf<ValueRow>(sections, "wifiState").value, "받는 중");
    EXPECT_THAT(calls, ElementsAre("approve fedcba9876543210", "forget 0123456789abcdef"));

    // The browser page, once served: a code per address, then how to trust it.
    status.setBrowserPages({"https://10.0.0.2:47810/", "https://192.168.0.7:47810/"});
    status.setBrowserFingerprint("AB:CD");
    sections = view.connectionSections();
    // One code row for each address, in the order given, placed between the Wi-Fi state and the
    // caption. The address is part of the row id, so several pages stay distinct, and the general
    // Wi-Fi caption remains last.
    EXPECT_THAT(rowIds(sections[3]),
                ElementsAre("wifiEnabled", "wifiState", "browserPage:https://10.0.0.2:47810/",
                            "browserPage:https://192.168.0.7:47810/", "browserCaption", "browserFingerprint",
                            "wifiCaption"));
    EXPECT_EQ(rowOf<QrCodeRow>(sections, "browserPage:https://192.168.0.7:47810/").text,
              "https://192.168.0.7:47810/");
    EXPECT_EQ(rowOf<ValueRow>(sections, "browserFingerprint").detail, "AB:CD");
}

TEST_F(SettingsViewFixture, BudsSwitchCallsBackOnlyWhenTurnedOn) {
    auto sections = view.connectionSections();
    const auto& toggle = rowOf<ToggleRow>(sections, "budsEnabled");
    // Both positions of the switch are stored in the settings, but only turning it on runs the
    // action. That is why the list at the end has a single "budsTurnedOn" for two toggles.
    toggle.toggle(true);
    EXPECT_TRUE(settings.budsEnabled());
    toggle.toggle(false);
    EXPECT_FALSE(settings.budsEnabled());
    rowOf<ButtonRow>(sections, "budsHelp").trailing->press();
    EXPECT_THAT(calls, ElementsAre("budsTurnedOn", "showBudsGuide"));
}

TEST_F(SettingsViewFixture, UpdateRowFollowsTheCheckersState) {
    // The whole section is missing until updates are configured, so without that the state of the
    // checker is not shown at all.
    EXPECT_EQ(findSection(view.generalSections(), "updates"), nullptr);
    status.setUpdateConfigured(true);
    struct Case {
        UpdateState state;
        std::string text;
        std::string button;
        bool enabled;
        std::string call;
    };
    // The button exists in each state. It is disabled only while a check is running, and once a
    // version is available it leads to the download page and no longer starts a check.
    const Case cases[] = {
        {UpdateState::idle(), "", "지금 확인", true, "checkForUpdate"},
        {UpdateState::checking(), "확인 중…", "지금 확인", false, ""},
        {UpdateState::upToDate(), "최신 버전입니다", "지금 확인", true, "checkForUpdate"},
        {UpdateState::failed(), "확인하지 못했습니다", "지금 확인", true, "checkForUpdate"},
        {UpdateState::available({"2.1", "https://orvo.app/download", std::nullopt}), "2.1 버전이 나왔습니다",
         "받으러 가기", true, "openUpdatePage"},
    };
    for (const Case& c : cases) {
        calls.clear();
        status.setUpdate(c.state);
        const ValueRow row = rowOf<ValueRow>(view.generalSections(), "updateState");
        EXPECT_EQ(row.label, "새 버전");
        EXPECT_EQ(row.value, c.text);
        EXPECT_EQ(row.button->title, c.button);
        EXPECT_EQ(row.button->enabled, c.enabled);
        // The running check has no call to expect, so its button is only looked at and not
        // pressed.
        if (c.enabled) {
            row.button->press();
            EXPECT_THAT(calls, ElementsAre(c.call));
        }
    }
}

TEST_F(SettingsViewFixture, GeneralTabShowsTheLoginErrorAndTheVersion) {
    auto sections = view.generalSections();
    EXPECT_THAT(sectionIds(sections), ElementsAre("login", "diagnostics", "about"));
    EXPECT_EQ(rowOf<ValueRow>(sections, "version").value, "1.0");
    // The switch hands the wish to the action and nothing more. The recorder does not touch the
    // status, so the login state has to come back from whoever handles the action.
    rowOf<ToggleRow>(sections, "loginItem").toggle(true);
    rowOf<ValueRow>(sections, "log").button->press();
    rowOf<ValueRow>(sections, "guide").button->press();
    EXPECT_THAT(calls, ElementsAre("setLoginItem on", "revealLog", "showOnboarding"));

    status.setLoginItemError("바꾸지 못했습니다: denied");
    // The version text is looked up when the sections are built, so a bundle without a version
    // shows the development wording from the next list on.
    bundle.shortVersion.reset();
    sections = view.generalSections();
    EXPECT_EQ(rowOf<TextRow>(sections, "loginItemError").text, "바꾸지 못했습니다: denied");
    EXPECT_EQ(rowOf<ValueRow>(sections, "version").value, "개발 빌드");
}

// ---------------------------------------------------------------------------------------------
// Delegate operations

TEST(SettingsDelegate, LoginItemFailureShowsTheReasonAndTheRealState) {
    AppStatus status;
    sim::SimLoginItem loginItem;
    setLoginItem(status, loginItem, true);
    EXPECT_TRUE(status.loginItemEnabled());
    EXPECT_EQ(status.loginItemError(), std::nullopt);

    loginItem.failure = "Operation not permitted";
    setLoginItem(status, loginItem, false);
    // Turning the item off was refused, so it is in fact still on. The status must show that state
    // and not the one asked for, or the switch would disagree with the system.
    EXPECT_TRUE(status.loginItemEnabled());
    EXPECT_EQ(status.loginItemError(), "바꾸지 못했습니다: Operation not permitted");

    loginItem.failure.reset();
    setLoginItem(status, loginItem, false);
    EXPECT_FALSE(status.loginItemEnabled());
    EXPECT_EQ(status.loginItemError(), std::nullopt);
    // The refused request is in the list too, which shows that it reached the login item. The
    // third entry is the repeated attempt, whose success also cleared the old error.
    EXPECT_THAT(loginItem.requests(), ElementsAre(true, false, false));
}

TEST(SettingsDelegate, RevealLogCreatesAMissingFileAndFolderWithoutTouchingAnExistingOne) {
    // The process id keeps test runs that happen at the same time out of each other's folder, and
    // the removal below clears what an earlier run with the same id may have left.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("orvo-reveal-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto log = dir / "Orvo.log";
    sim::RecordingWorkspace workspace;

    revealLog(log, workspace);
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(log), 0u);

    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is revealed. The line is 12 characters of time, a space, four letters and
    // a line break, 18 bytes in all. Opening the file again with truncation would make that 0.
    std::ofstream(log) << "12:00:00.000 line\n";
    revealLog(log, workspace);
    EXPECT_EQ(std::filesystem::file_size(log), 18u);

    // A missing folder, as on a fresh home, is created with the file.
    revealLog(dir / "state" / "orvo" / "Orvo.log", workspace);
    EXPECT_TRUE(std::filesystem::exists(dir / "state" / "orvo" / "Orvo.log"));

    // A folder that cannot be made (a file is in its way): the reveal is still attempted.
    revealLog(log / "Orvo.log", workspace);
    // Four reveals in call order, the last for a path that could not be created. Creating the file
    // is a help for the reveal and its failure must neither throw nor hold the reveal back.
    EXPECT_THAT(workspace.revealedFiles(),
                ElementsAre(log, log, dir / "state" / "orvo" / "Orvo.log", log / "Orvo.log"));
    std::filesystem::remove_all(dir);
}

TEST(WindowPlacementTest, CentresOnTheFirstScreenWhoseNameMatches) {
    const std::vector<ScreenRecord> screens = {
        sim::SimScreens::builtIn(),
        sim::SimScreens::external("DELL U2720Q", {1440, 0, 2560, 1440}),
        sim::SimScreens::external("Dell Projector", {4000, 0, 1920, 1080}),
    };
    // Half of this size is 250 by 350, the numbers taken off the middle of the target screen
    // below. The size itself must come through unchanged.
    const Rect centred{470, 100, 500, 700};
    Rect dell = screens[1].visibleFrame;
    // "dell" matches both external screens when upper and lower case are ignored, so this also
    // checks that the first in the list wins. The middle is that of the visible frame, not of the
    // full screen.
    EXPECT_EQ(WindowPlacement::place(centred, screens, std::string("dell")),
              (Rect{dell.x + dell.width / 2 - 250, dell.y + dell.height / 2 - 350, 500, 700}));
    // A name that matches no screen, or no name at all, must return the given rectangle as it is.
    EXPECT_EQ(WindowPlacement::place(centred, screens, std::string("nowhere")), centred);
    EXPECT_EQ(WindowPlacement::place(centred, screens, std::nullopt), centred);

    // The call without a name falls back on this static value. It is shared by the whole process,
    // so it has to be reset at the end or later tests would have their windows moved as well.
    WindowPlacement::displayName = "PROJECTOR";
    const Rect projector = screens[2].visibleFrame;
    EXPECT_EQ(WindowPlacement::place(centred, screens).x, projector.x + projector.width / 2 - 250);
    WindowPlacement::displayName.reset();
}

}  // namespace
