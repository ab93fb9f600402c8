/*
 * Checks the Linux settings window against the view model behind it. The tests change settings or
 * status, let the event loop settle, and compare what the Qt widgets show with what SettingsView
 * says they should show. In the other direction they click buttons and move sliders, then read the
 * result from AppSettings or from the lists and counters that the action callbacks fill. Rows are
 * found by string ids and their controls by object names, so these names are part of what is
 * tested. Window placement, Korean and English wording, and screenshots of the tabs are covered
 * too.
 */
#include "platform/linux/ui/QtWindowFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/SettingsView.h"
#include "linux/support/WindowTestSupport.h"
#include "platform/linux/ui/FormPreviews.h"
#include "platform/linux/ui/FormWidget.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/SimBundleInfo.h"

namespace orvo::desktop {
namespace {

using namespace orvo::test;

// Holds one settings model, its storage and a SettingsView for each test. The callbacks only
// record that they were called and change neither status nor settings, so a test can tell a
// request from its effect.
class QtSettingsWindowTest : public test::OffscreenWindowTest {
protected:
    // The callbacks are filled in before the view is built from them, so the view has them whether
    // it keeps a copy or a reference.
    void SetUp() override {
        OffscreenWindowTest::SetUp();
        bundle.shortVersion = "1.4.2";
        bundle.localizations = {"ko"};
        actions.testPointer = [this] { ++calls["testPointer"]; };
        actions.requestKeyPermission = [this] { ++calls["requestKeyPermission"]; };
        actions.requestScreenPermission = [this] { ++calls["requestScreenPermission"]; };
        actions.setLoginItem = [this](bool on) { loginItem.push_back(on); };
        actions.approveDevice = [this](const std::string& id) { approved.push_back(id); };
        actions.forgetDevice = [this](const std::string& id) { forgotten.push_back(id); };
        actions.connectionTabShown = [this](bool shown) { connectionTab.push_back(shown); };
        actions.budsTurnedOn = [this] { ++calls["budsTurnedOn"]; };
        actions.showBudsGuide = [this] { ++calls["showBudsGuide"]; };
        view = std::make_unique<SettingsView>(settings, status, actions, bundle);
    }

    // The factory returns the general AppWindow, while the tests need the Qt window's tabs and
    // forms. The cast gives the concrete pointer, and release() hands over ownership, so that only
    // the returned unique_ptr deletes the window.
    std::unique_ptr<QtSettingsWindow> makeWindow() {
        QtWindowFactory factory(screens);
        std::unique_ptr<AppWindow> made = factory.makeSettingsWindow(*view);
        auto* window = dynamic_cast<QtSettingsWindow*>(made.get());
        EXPECT_NE(window, nullptr);
        made.release();
        return std::unique_ptr<QtSettingsWindow>(window);
    }

    // Qt signals no tab change when the index is already current. Settling is then still needed,
    // because it lets a setting changed just before the call reach the form.
    void chooseTab(QtSettingsWindow& window, int tab) {
        window.tabs()->setCurrentIndex(tab);
        settle();
    }

    // A busy status: warnings, candidates, approved devices, an update and a login failure.
    void fillStatus() {
        // L() looks the text up now and the status keeps the resulting string. A test that
        // switches language must therefore do so before calling fillStatus().
        status.setBluetoothText(L(bluetoothText(LinkState::connected)));
        status.setBluetooth(LinkState::connected);
        status.setControllers({"Galaxy S24", "Pixel Watch" + L(" (와이파이)")});
        // The device name is a user's own text and stays Korean in every language. The English
        // test skips texts containing it.
        status.setNewDevices(
            {{"a1b2c3d4e5f60718", "민지의 iPhone", "K7QX", routeText({"블루투스", "와이파이"})}});
        status.setApprovedDevices(
            {{"0011223344556677", "Galaxy S24", "B4TZ"}, {"8899aabbccddeeff", "Pixel Watch", "M2PR"}});
        status.setUpdateConfigured(true);
        status.setUpdate(UpdateState::available({"2.0.1", "https://orvo.example/download", std::nullopt}));
        status.setLoginItemError(L("바꾸지 못했습니다: ") + "the autostart folder is read-only");
        // No attached screen has this name, so the screen menu has to offer it as a saved but
        // missing choice.
        settings.setScreenName("Meeting Room TV");
        settings.setWifiEnabled(true);
        status.setWifiText(L("받는 중"));
        status.setBrowserPages({"https://192.168.0.7:47810/"});
        // A long text without spaces gives a label no ordinary place to wrap, which makes it a
        // demanding case for the clipping checks.
        status.setBrowserFingerprint(
            "3F:A2:9C:41:07:D8:5E:B6:12:CC:90:4D:7A:E3:58:21:"
            "6B:F0:33:A9:1E:84:C7:5D:02:B9:66:E1:4F:38:D5:7C");
    }

    // Members are built in this order and destroyed in reverse. The store must come before the
    // settings constructed on it, and the view comes last so that it goes before the settings,
    // bundle and actions it was built from.
    sim::MemoryDefaultsStore defaults;
    AppSettings settings{defaults};
    sim::SimBundleInfo bundle;
    SettingsActions actions;
    std::vector<bool> loginItem;
    std::vector<std::string> forgotten;
    std::vector<bool> connectionTab;
    std::unique_ptr<SettingsView> view;
};

TEST_F(QtSettingsWindowTest, EveryTabInEveryPointerModeShowsTheViewModelAtItsSize) {
    auto window = makeWindow();
    window->show();
    settle();
    EXPECT_EQ(window->widget()->windowTitle(), "Orvo 설정");
    ASSERT_EQ(window->tabs()->count(), 4);
    for (const auto& item : SettingsView::tabItems())
        EXPECT_EQ(window->tabs()->tabText(item.tag).toStdString(), item.title);

    // The quiet pass has to come first: fillStatus() also changes settings, and nothing here
    // undoes it.
    for (bool busy : {false, true}) {
        if (busy) fillStatus();
        for (PointerMode mode : PointerModes::allCases) {
            settings.setPointerMode(mode);
            for (int tab = 0; tab < 4; ++tab) {
                SCOPED_TRACE("mode " + std::to_string(int(mode)) + " tab " + std::to_string(tab) +
                             (busy ? " busy" : " quiet"));
                chooseTab(*window, tab);
                EXPECT_EQ(window->tabs()->currentIndex(), tab);
                EXPECT_EQ(view->selectedTab(), tab);
                // The width is fixed at 500, while the height comes from the view for its selected
                // tab. The comparison only means something once the view has followed the tab
                // change, which the line before checks.
                EXPECT_EQ(window->widget()->size(), QSize(500, int(view->windowHeight())));
                expectFormShows(window->form(tab), view->tab(tab));
                expectNothingClipped(window->widget(), "tab " + std::to_string(tab));
                // Only the quiet status must fit as a whole. The busy one adds rows for devices,
                // the update and the login failure, and is held only to the clipping check.
                if (!busy) expectFits(window->widget(), "tab " + std::to_string(tab));
            }
        }
    }
}

// Each warning box adds 52 to the pointer tab's base height of 690: two give 794, and granting one
// permission brings it down to 742.
TEST_F(QtSettingsWindowTest, WarningBoxesGrowThePointerTabAndFollowTheStatusLive) {
    auto window = makeWindow();
    window->show();
    chooseTab(*window, SettingsView::pointerTab);
    status.setKeyPermissionGranted(true);
    status.setScreenPermissionGranted(true);
    settle();
    EXPECT_EQ(window->widget()->height(), 690);
    // rowWidget() returns null for a row the form does not currently have, which is how the tests
    // check that a row is absent.
    EXPECT_EQ(window->form(0)->rowWidget("keyWarning"), nullptr);

    settings.setPointerMode(PointerMode::magnify);
    status.setKeyPermissionGranted(false);
    status.setScreenPermissionGranted(false);
    settle();
    EXPECT_EQ(window->widget()->height(), 690 + 104);
    ASSERT_NE(window->form(0)->rowWidget("keyWarning"), nullptr);
    ASSERT_NE(window->form(0)->rowWidget("screenWarning"), nullptr);
    expectFormShows(window->form(0), view->tab(0));
    save(window->widget(), "ko-settings-pointer-magnify-warnings");

    // Clicking only asks for the permission. The box stays until the status reports the permission
    // as granted, as the last part of this test shows.
    window->form(0)->rowWidget("screenWarning")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["requestScreenPermission"], 1);
    window->form(0)->rowWidget("keyWarning")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["requestKeyPermission"], 1);

    status.setScreenPermissionGranted(true);
    settle();
    EXPECT_EQ(window->widget()->height(), 690 + 52);
    EXPECT_EQ(window->form(0)->rowWidget("screenWarning"), nullptr);
}

TEST_F(QtSettingsWindowTest, ControlsWriteTheSettingsAtOnceAndKeepTheirWidgets) {
    auto window = makeWindow();
    window->show();
    chooseTab(*window, SettingsView::pointerTab);
    FormWidget* form = window->form(0);

    // The sensitivity slider is mirrored: its right end is the most sensitive, 20 degrees.
    auto* sensitivity = form->rowWidget("sensitivity")->findChild<QSlider*>();
    // The pointer is kept to compare after the rebuild. A form that replaced its sliders would
    // take the knob away from a user in the middle of a drag.
    ASSERT_NE(sensitivity, nullptr);
    sensitivity->setValue(sensitivity->maximum());
    EXPECT_EQ(settings.degreesAcrossWidth(), 20);
    settle();
    EXPECT_EQ(form->rowWidget("sensitivity")->findChild<QSlider*>(), sensitivity) << "slider recreated";
    EXPECT_EQ(form->rowWidget("sensitivityCaption")->findChild<QLabel*>()->text(),
              "화면 왼쪽 끝에서 오른쪽 끝까지: 손을 약 20° 돌릴 때");
    sensitivity->setValue(sensitivity->minimum());
    EXPECT_EQ(settings.degreesAcrossWidth(), 80);
    auto* jitter = form->rowWidget("jitter")->findChild<QSlider*>();
    jitter->setValue(jitter->maximum());
    EXPECT_EQ(settings.smoothing(), 0.15);

    // A knob held by the user is not moved by a rebuild.
    auto* size = form->rowWidget("dotSize")->findChild<QSlider*>();
    // Marks the slider as held, as during a drag. Its own move to the maximum still writes 24 to
    // the settings, but the 5 set from outside must not pull the knob away.
    size->setSliderDown(true);
    size->setValue(size->maximum());
    EXPECT_EQ(settings.dotRadius(), 24);
    settings.setDotRadius(5);
    settle();
    EXPECT_EQ(size->value(), size->maximum());
    // Once the knob is released, the next rebuild may move it again, and a radius of 5 puts it at
    // the lower end of its range.
    size->setSliderDown(false);
    settings.setDotRadius(5);
    settle();
    EXPECT_EQ(size->value(), size->minimum());

    // Segmented pickers.
    form->rowWidget("color")->findChild<QPushButton*>("segment:blue")->click();
    EXPECT_EQ(settings.laserColor(), LaserColor::blue);
    settle();
    // The radius 5 is left over from the slider steps above, so this expectation depends on their
    // order.
    EXPECT_EQ(form->findChild<DotPreviewWidget*>()->preview(), (DotPreview{LaserColor::blue, 5}));
    EXPECT_FALSE(form->findChild<DotPreviewWidget*>()->dotImage().isNull());
    form->rowWidget("mode")->findChild<QPushButton*>("segment:1")->click();
    EXPECT_EQ(settings.pointerMode(), PointerMode::spotlight);
    settle();
    EXPECT_EQ(form->rowWidget("dotPreview"), nullptr);
    ASSERT_NE(form->rowWidget("spotlightPreview"), nullptr);
    EXPECT_TRUE(form->rowWidget("mode")->findChild<QPushButton*>("segment:1")->isChecked());

    // Reset: enabled while anything differs, and back to the defaults.
    auto* reset = form->rowWidget("testAndReset")->findChild<QPushButton*>("trailing");
    // Colour, sensitivity, smoothing and mode were all changed above, so there is something to
    // reset.
    EXPECT_TRUE(reset->isEnabled());
    reset->click();
    EXPECT_TRUE(settings.isPointerDefault());
    settle();
    EXPECT_FALSE(form->rowWidget("testAndReset")->findChild<QPushButton*>("trailing")->isEnabled());
    form->rowWidget("testAndReset")->findChild<QPushButton*>("leading")->click();
    EXPECT_EQ(calls["testPointer"], 1);

    // Presentation: the screen menu keeps a saved screen that is not attached.
    settings.setScreenName("Meeting Room TV");
    chooseTab(*window, SettingsView::presentationTab);
    auto* screensMenu = window->form(1)->rowWidget("screenPicker")->findChild<QComboBox*>();
    ASSERT_NE(screensMenu, nullptr);
    EXPECT_EQ(screensMenu->currentText(), "Meeting Room TV (연결 안 됨)");
    // Raises the signal Qt sends when a user picks an entry, without changing the menu's current
    // index. Entry 1 is the attached projector, and its plain name is what gets stored.
    screensMenu->activated(1);
    EXPECT_EQ(settings.screenName(), "EPSON Projector");
    auto* keys = window->form(1)->rowWidget("slideKeys")->findChild<QComboBox*>();
    keys->activated(1);
    EXPECT_EQ(settings.slideKeys(), SlideKeyStyle::arrows);

    // Connection: toggles and device buttons.
    status.setNewDevices({{"a1", "민지의 iPhone", "K7QX", "블루투스"}});
    status.setApprovedDevices({{"b2", "Galaxy S24", "B4TZ"}});
    chooseTab(*window, SettingsView::connectionTab);
    FormWidget* connection = window->form(2);
    // A click toggles the box, so the true expected next also relies on Wi-Fi being off by
    // default.
    connection->rowWidget("wifiEnabled")->findChild<QCheckBox*>()->click();
    EXPECT_TRUE(settings.wifiEnabled());
    connection->rowWidget("budsEnabled")->findChild<QCheckBox*>()->click();
    EXPECT_TRUE(settings.budsEnabled());
    EXPECT_EQ(calls["budsTurnedOn"], 1);
    // Device rows carry the device id in their own id, so the callback must receive "a1" from the
    // row "candidate:a1".
    connection->rowWidget("candidate:a1")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(approved, std::vector<std::string>{"a1"});
    connection->rowWidget("device:b2")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(forgotten, std::vector<std::string>{"b2"});
    settle();
    EXPECT_NE(connection->rowWidget("wifiState"), nullptr);

    // General: the login switch asks the delegate and shows what the status says.
    chooseTab(*window, SettingsView::generalTab);
    auto* login = window->form(3)->rowWidget("loginItem")->findChild<QCheckBox*>();
    login->click();
    EXPECT_EQ(loginItem, std::vector<bool>{true});
    settle();
    // The click checked the box, but the callback merely recorded the request and the status never
    // changed. The rebuild therefore unchecks it again.
    EXPECT_FALSE(window->form(3)->rowWidget("loginItem")->findChild<QCheckBox*>()->isChecked());
}

TEST_F(QtSettingsWindowTest, TabsAreStoredReportedAndFollowThePairingEntry) {
    auto window = makeWindow();
    EXPECT_FALSE(window->isVisible());
    window->show();
    settle();
    // The first showing reports once, with false, because the window opens on another tab.
    EXPECT_EQ(connectionTab, std::vector<bool>{false});
    chooseTab(*window, SettingsView::connectionTab);
    EXPECT_EQ(connectionTab, (std::vector<bool>{false, true}));
    EXPECT_EQ(view->selectedTab(), 2);
    chooseTab(*window, SettingsView::generalTab);
    EXPECT_EQ(connectionTab, (std::vector<bool>{false, true, false}));

    // Closing only hides, and says so first.
    int closes = 0;
    // The handler must run while the window is still visible. Closing through the widget, as a
    // window manager does, has to take this path too.
    window->onWillClose = [&] {
        ++closes;
        EXPECT_TRUE(window->isVisible());
    };
    QWidget* widget = window->widget();
    widget->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    // The window is already hidden, so closing it again must not announce a second close.
    window->close();
    EXPECT_EQ(closes, 1);

    // The pairing entry stores the connection tab, then shows the same window on it.
    SettingsView::storeSelectedTab(defaults, SettingsView::connectionTab);
    // The tab was written to the store behind the window's back, so show() has to pick up the
    // stored tab rather than keep the one it last displayed.
    window->show();
    settle();
    EXPECT_EQ(window->widget(), widget);
    EXPECT_EQ(window->tabs()->currentIndex(), 2);
    EXPECT_EQ(connectionTab.back(), true);
    EXPECT_EQ(widget->height(), 680);
    window->close();
    EXPECT_EQ(closes, 2);
}

// Centring is plain arithmetic: 470 is (1440 - 500) / 2 on the main screen. On the second screen,
// which starts at x 1440, 710 is (1920 - 500) / 2 and 195 is (1080 - 690) / 2.
TEST_F(QtSettingsWindowTest, WindowsAreCentredOrPutOnTheNamedScreen) {
    auto centred = WindowPlacement::initialFrame(screens, 500, 690);
    EXPECT_EQ(centred, (Rect{470, 117.5, 500, 690}));
    // Part of the name in any letter case is enough: "epson" finds "EPSON Projector". The name is
    // static, so it applies to every window placed after this line.
    WindowPlacement::displayName = "epson";
    EXPECT_EQ(WindowPlacement::initialFrame(screens, 500, 690), (Rect{1440 + 710, 195, 500, 690}));
    // Without the key warning the pointer tab keeps its height of 690, on which the expected y of
    // 195 depends.
    status.setKeyPermissionGranted(true);
    auto window = makeWindow();
    EXPECT_EQ(window->widget()->pos(), QPoint(2150, 195));
    // A name that matches no screen falls back to the centred frame.
    WindowPlacement::displayName = "nowhere";
    EXPECT_EQ(WindowPlacement::initialFrame(screens, 500, 690), centred);
}

TEST_F(QtSettingsWindowTest, ScreenshotsOfEveryTab) {
    fillStatus();
    status.setKeyPermissionGranted(false);
    // Korean through its catalog, as the program shows it without a language.
    for (const char* language : {"ko", "en"}) {
        // The language must be set before the status is filled and the window made, since both
        // look up texts as they go.
        useLanguage(language);
        const std::string prefix = language;
        // The view's texts are looked up when the model is built; the status texts come from the
        // delegate, which would look them up in the same language.
        fillStatus();
        auto window = makeWindow();
        window->show();
        for (PointerMode mode : PointerModes::allCases) {
            settings.setPointerMode(mode);
            chooseTab(*window, SettingsView::pointerTab);
            expectNothingClipped(window->widget(), prefix + " pointer");
            save(window->widget(), prefix + "-settings-pointer-" + std::to_string(int(mode)));
        }
        for (int tab = 1; tab < 4; ++tab) {
            chooseTab(*window, tab);
            expectNothingClipped(window->widget(), prefix + " tab " + std::to_string(tab));
            save(window->widget(), prefix + "-settings-tab" + std::to_string(tab));
        }
        // Without candidates the connection tab looks for new devices.
        status.setNewDevices({});
        status.setApprovedDevices({});
        status.setControllers({});
        chooseTab(*window, SettingsView::connectionTab);
        save(window->widget(), prefix + "-settings-tab2-searching");
    }
    useLanguage(nullptr);
}

// The Korean catalog, which a start without a language uses too, words every text that names the
// Mac or its settings for this computer.
TEST_F(QtSettingsWindowTest, KoreanTextsNameThisComputerAndNothingOfTheMac) {
    useLanguage("ko");
    fillStatus();
    // Both permissions are refused so that the warnings, which name system settings, are among the
    // texts searched.
    status.setKeyPermissionGranted(false);
    status.setScreenPermissionGranted(false);
    auto window = makeWindow();
    window->show();
    QStringList seen;
    for (PointerMode mode : PointerModes::allCases) {
        settings.setPointerMode(mode);
        for (int tab = 0; tab < 4; ++tab) {
            chooseTab(*window, tab);
            for (const QString& text : shownTexts(window->widget())) {
                for (const char* word : {"맥", "Mac", "시스템 설정", "손쉬운 사용", "화면 기록", "메뉴 막대"})
                    EXPECT_FALSE(text.contains(QString::fromUtf8(word)))
                        << "tab " << tab << ": " << text.toStdString();
                // Texts are gathered over all modes and tabs, because each wording looked for
                // below needs to appear in only one of them.
                seen << text;
            }
        }
    }
    // The search for forbidden words would also pass on a window without any text. Finding these
    // wordings shows that the catalog's own texts were really on display.
    for (const char* wording :
         {"이 컴퓨터 안에만 저장됩니다.", "Orvo가 키를 누를 수 있도록 허용해야 슬라이드가 넘어갑니다.",
          "화면 캡처 권한", "시스템 트레이의 Orvo 메뉴"}) {
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const QString& text) {
            return text.contains(QString::fromUtf8(wording));
        })) << wording;
    }
    // Clears the language choice, so that it does not carry over into tests that run later in the
    // same process.
    useLanguage(nullptr);
}

TEST_F(QtSettingsWindowTest, EnglishReplacesEveryKoreanText) {
    useLanguage("en");
    fillStatus();
    status.setKeyPermissionGranted(false);
    auto window = makeWindow();
    window->show();
    EXPECT_EQ(window->widget()->windowTitle(), "Orvo Settings");
    EXPECT_EQ(window->tabs()->tabText(0), "Pointer");
    // Every mode is visited because the pointer tab swaps rows with it, and a text left in Korean
    // could sit in a row that only one mode shows.
    for (PointerMode mode : PointerModes::allCases) {
        settings.setPointerMode(mode);
        for (int tab = 0; tab < 4; ++tab) {
            chooseTab(*window, tab);
            for (const QString& text : shownTexts(window->widget())) {
                // Names of people's devices and screens are theirs.
                if (text.contains("민지")) continue;
                EXPECT_FALSE(hasHangul(text)) << "tab " << tab << ": " << text.toStdString();
            }
        }
    }
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop
