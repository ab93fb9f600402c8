/*
 * Builds the onboarding window offscreen, changes the shared status underneath it and checks that
 * the form follows. Status changes go in, settle() lets the window catch up, and the shown form is
 * compared with sections rebuilt from the same OnboardingView. In the other direction, clicks on
 * the form's buttons run actions that the fixture counts or records. Further tests cover the
 * Return key with closing, and the look of the guide in Korean and English.
 */
#include "platform/linux/ui/QtWindowFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>

#include "OrvoReceiver/OnboardingView.h"
#include "linux/support/WindowTestSupport.h"
#include "platform/linux/ui/FormPreviews.h"
#include "platform/linux/ui/FormWidget.h"

namespace orvo::desktop {
namespace {

using namespace orvo::test;

class QtOnboardingWindowTest : public test::OffscreenWindowTest {
protected:
    void SetUp() override {
        // The base class sets up what the lines below and the tests use, so it goes first.
        OffscreenWindowTest::SetUp();
        guideActions.openBluetoothSettings = [this] { ++calls["openBluetoothSettings"]; };
        guideActions.requestKeyPermission = [this] { ++calls["requestKeyPermission"]; };
        guideActions.approveDevice = [this](const std::string& id) { approved.push_back(id); };
        guideActions.testPointer = [this] { ++calls["testPointer"]; };
        guideActions.finish = [this] {
            ++calls["finish"];
            // Closes only if a test has filled in guideWindow; elsewhere finishing is merely
            // counted.
            if (guideWindow) guideWindow->close();
        };
        // Built after the actions are filled in, so the view receives the complete set.
        guide = std::make_unique<OnboardingView>(status, guideActions);
    }

    // Makes the window through the factory, as an AppWindow, and returns it as the concrete type
    // so tests can reach its form and finish button. The factory is local and is gone by the time
    // the window is used.
    std::unique_ptr<QtOnboardingWindow> makeGuide() {
        QtWindowFactory factory(screens);
        std::unique_ptr<AppWindow> made = factory.makeOnboardingWindow(*guide);
        auto* window = dynamic_cast<QtOnboardingWindow*>(made.get());
        EXPECT_NE(window, nullptr);
        // Ownership moves from one unique_ptr to the other. Without the release both would delete
        // the window.
        made.release();
        return std::unique_ptr<QtOnboardingWindow>(window);
    }

    // The sections the form ought to show at this moment. They are rebuilt from the view on each
    // call, so the expectation moves with the status and has to be fetched again after every
    // change.
    std::vector<FormSection> stepSections() const {
        std::vector<FormSection> sections;
        for (OnboardingStep& step : guide->steps())
            sections.push_back(
                {"step" + std::to_string(step.number), step.header(), step.rows, std::nullopt});
        return sections;
    }

    OnboardingActions guideActions;
    std::unique_ptr<OnboardingView> guide;
    // Not an owner: the test's own unique_ptr holds the window.
    AppWindow* guideWindow = nullptr;
};

TEST_F(QtOnboardingWindowTest, StepsTickThemselvesOffAsTheStatusChanges) {
    status.setBluetooth(LinkState::unauthorized);
    auto window = makeGuide();
    window->show();
    settle();
    QWidget* widget = window->widget();
    EXPECT_EQ(widget->windowTitle(), "Orvo 시작하기");
    EXPECT_EQ(widget->size(), QSize(540, 700));
    EXPECT_EQ(widget->findChild<QLabel*>("title")->text(), "Orvo 시작하기");
    EXPECT_EQ(widget->findChild<QLabel*>("subtitle")->text().toStdString(), OnboardingView::subtitle());
    EXPECT_EQ(widget->findChild<QLabel*>("footer")->text().toStdString(),
              "돋보기를 쓰려면 권한이 하나 더 필요합니다. 설정 → 포인터 → 돋보기에서 켤 수 있습니다.");
    expectFormShows(window->form(), stepSections());
    expectNothingClipped(widget, "guide");
    expectFits(widget, "guide");
    // No device has been found yet, so the searching row has to be present.
    ASSERT_NE(window->form()->rowWidget("searching"), nullptr);
    // Reads the four ticks from the widgets on screen, not from the view, so it fails if the view
    // knows of a change that the form did not draw.
    auto marks = [&] {
        std::vector<bool> done;
        for (int n = 1; n <= 4; ++n) {
            auto* mark =
                window->form()->sectionWidget("step" + std::to_string(n))->findChild<SymbolWidget*>();
            done.push_back(mark->symbol() == SymbolWidget::Symbol::checkmark);
        }
        return done;
    };
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false, false}));
    save(widget, "ko-guide-start");

    window->form()->rowWidget("bluetoothSettings")->findChild<QPushButton*>("leading")->click();
    EXPECT_EQ(calls["openBluetoothSettings"], 1);
    status.setBluetooth(LinkState::waiting);
    status.setKeyPermissionGranted(true);
    status.setNewDevices({{"a1", "민지의 iPhone", "K7QX", "블루투스"}});
    settle();
    // Bluetooth that is merely waiting completes its step; no connection is needed. The new device
    // does not tick the third step, as it has not been approved.
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, false, false}));
    expectFormShows(window->form(), stepSections());
    // The row's name carries the device's id after the colon, and the approval must come back with
    // that id alone.
    window->form()->rowWidget("candidate:a1")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(approved, std::vector<std::string>{"a1"});
    save(widget, "ko-guide-candidate");

    status.setNewDevices({});
    status.setControllers({"민지의 iPhone"});
    status.setTestSawPointer(true);
    status.setTestSawSlideKey(true);
    settle();
    // A controller ticks the third step, and the pointer and slide key, both seen, tick the
    // fourth.
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, true}));
    // Help for connecting disappears once a controller is there.
    EXPECT_EQ(window->form()->rowWidget("connectHelp"), nullptr);
    expectFormShows(window->form(), stepSections());
    save(widget, "ko-guide-done");
    window->form()->rowWidget("testDemo")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["testPointer"], 1);
}

TEST_F(QtOnboardingWindowTest, ReturnPressesTheDefaultButtonWhichFinishesAndCloses) {
    auto window = makeGuide();
    // Set before Return is pressed, or the finish action would be counted without closing
    // anything.
    guideWindow = window.get();
    int closes = 0;
    window->onWillClose = [&] { ++closes; };
    window->show();
    settle();
    EXPECT_TRUE(window->finishButton()->isDefault());
    EXPECT_EQ(window->finishButton()->text(), "완료");
    // Return is bound to the button for the whole window, wherever the focus is.
    QShortcut* returnKey = nullptr;
    for (QShortcut* shortcut : window->widget()->findChildren<QShortcut*>()) {
        if (shortcut->key() == QKeySequence(Qt::Key_Return)) returnKey = shortcut;
    }
    ASSERT_NE(returnKey, nullptr);
    EXPECT_EQ(returnKey->context(), Qt::WindowShortcut);
    // Emits the shortcut's signal directly, so the result does not hang on which offscreen window
    // is active or focused.
    Q_EMIT returnKey->activated();
    settle();
    EXPECT_EQ(calls["finish"], 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    // Closing hides the window but leaves the object usable, so it can be shown again.
    window->show();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(QtOnboardingWindowTest, ScreenshotsOfTheGuide) {
    // Korean through its catalog, as the program shows it without a language.
    for (const char* language : {"ko", "en"}) {
        useLanguage(language);
        const std::string prefix = language;
        // The whole status is set afresh on each pass, because the Korean pass leaves it in the
        // finished state.
        status.setBluetooth(LinkState::bluetoothOff);
        status.setKeyPermissionGranted(false);
        status.setControllers({});
        status.setNewDevices({{"a1", "Galaxy S24", "K7QX", routeText({"블루투스", "와이파이"})}});
        status.setTestSawPointer(false);
        // Made anew after the language is chosen, so its texts are created in that language.
        auto window = makeGuide();
        window->show();
        settle();
        if (prefix == "en") {
            EXPECT_EQ(window->widget()->windowTitle(), "Getting Started with Orvo");
            // The device name is in Latin letters and the routes go through routeText, so any
            // Hangul left is a text that was not translated.
            for (const QString& text : shownTexts(window->widget()))
                EXPECT_FALSE(hasHangul(text)) << text.toStdString();
        }
        expectNothingClipped(window->widget(), prefix + " guide");
        expectFits(window->widget(), prefix + " guide");
        save(window->widget(), prefix + "-guide");
        status.setBluetooth(LinkState::connected);
        status.setKeyPermissionGranted(true);
        status.setNewDevices({});
        status.setControllers({"Galaxy S24"});
        status.setTestSawPointer(true);
        settle();
        // The ready state has other rows and texts than the first, so it is checked for clipping
        // separately.
        expectNothingClipped(window->widget(), prefix + " guide ready");
        save(window->widget(), prefix + "-guide-ready");
    }
    // The loop ends with English chosen; this gives the choice up, as the other tests here compare
    // Korean texts.
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop
