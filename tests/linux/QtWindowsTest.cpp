/*
 * Draws the settings and onboarding windows offscreen and compares them with the view models
 * behind them, then checks the catalog lookup and the English texts. The fixtures hold in-memory
 * settings, a status object and actions that record their calls. A test changes settings or
 * status, or clicks a control, calls settle() so that pending rebuilds and deletions run, and
 * reads the widgets back. Helpers compare a whole form with its model, look for cut-off text and
 * save screenshots as artifacts. The language is shared by the whole process, so a test that
 * switches to English switches back at its end.
 */
#include "platform/linux/ui/QtWindowFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>

#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/SettingsView.h"
#include "OrvoReceiver/StatusMenu.h"
#include "platform/linux/ui/FormPreviews.h"
#include "platform/linux/ui/FormWidget.h"
#include "platform/linux/desktop/LocaleSetup.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

// Offscreen: the windows are drawn into memory, with or without an X display.
QApplication& app() {
    // Made on the first call and kept for the whole run. It is never deleted, so no Qt teardown
    // runs among the static destructors at exit.
    static QApplication* instance = [] {
        // Must be set before the constructor below, which is where Qt loads its platform plugin.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they must live as long as it does;
        // hence the statics.
        static int argc = 1;
        static char name[] = "QtWindowsTest";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

void settle() {
    // Handling one event can post another, such as a rebuild that leads to a layout and a
    // deletion, so the queue is worked through three times.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // processEvents() does not carry out deleteLater() when called outside a running event
        // loop. Without this line replaced widgets would linger and findChildren() would still
        // return them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

fs::path executable() {
    return fs::read_symlink("/proc/self/exe");
}

fs::path artifacts() {
    fs::path dir = test::artifactsFolder() / "windows";
    fs::create_directories(dir);
    return dir;
}

// Korean (the source texts) or English, from the catalogs the build compiled.
void useLanguage(const char* language) {
    if (language) {
        setenv("LANGUAGE", language, 1);
    } else {
        // Without LANGUAGE, and with the C.UTF-8 locale set below, gettext returns the source
        // texts, which are Korean. Unsetting it also drops a value inherited from the shell that
        // runs the tests.
        unsetenv("LANGUAGE");
    }
    // gettext ignores LANGUAGE in the "C" locale. It also keeps what it looked up until the locale
    // changes, so the locale changes twice.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_ALL, "C.UTF-8");
    if (auto folder = findLocaleFolder(executable())) bindLocalization(folder->string());
}

bool hasHangul(const QString& text) {
    for (QChar c : text) {
        // The range of composed Hangul syllables in Unicode. A single letter such as ㄱ (U+3131)
        // lies outside it and is not counted.
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) return true;
    }
    return false;
}

class MemoryDefaults : public DefaultsStore {
public:
    std::optional<DefaultsValue> object(std::string_view key) const override {
        // The map's keys are std::string and its comparator does not take a string_view, so the
        // key is copied for the lookup. A missing key gives nullopt, not a default value.
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, DefaultsValue value) override {
        values[std::string(key)] = std::move(value);
    }
    void remove(std::string_view key) override { values.erase(std::string(key)); }
    std::map<std::string, DefaultsValue> values;
};

class FixedBundle : public BundleInfo {
public:
    std::optional<std::string> version() const override { return "1.4.2"; }
    std::optional<std::string> updateFeed() const override { return std::nullopt; }
    std::vector<std::string> preferredLocalizations() const override { return languages; }
    std::vector<std::string> languages = {"ko"};
};

// A main screen with a projector directly to its right: the projector's x of 1440 is the main
// screen's width. The placement test computes its expected frames from these numbers.
class TwoScreens : public Screens {
public:
    TwoScreens() {
        main.name = "Built-in Display";
        main.frame = {0, 0, 1440, 900};
        // The top 25 points are left out, 25 + 875 = 900, so centring in the visible frame differs
        // from centring in the full one.
        main.visibleFrame = {0, 25, 1440, 875};
        main.isMain = true;
        main.isBuiltIn = true;
        projector.name = "EPSON Projector";
        projector.frame = {1440, 0, 1920, 1080};
        projector.visibleFrame = {1440, 0, 1920, 1080};
    }
    std::vector<ScreenRecord> screens() const override { return {main, projector}; }
    std::optional<ScreenRecord> mainScreen() const override { return main; }
    std::optional<Rect> displayBoundsContaining(Point) const override { return std::nullopt; }
    Rect mainDisplayBounds() const override { return main.frame; }
    void setOnParametersChange(std::function<void()>) override {}
    ScreenRecord main, projector;
};

// Every text a widget shows: labels, buttons, menu items.
QStringList shownTexts(QWidget* root) {
    QStringList texts;
    // isVisibleTo() asks whether a widget would be seen if root were shown, so the result does not
    // depend on whether the window itself is on screen.
    auto visible = [&](QWidget* w) { return w->isVisibleTo(root) || w == root; };
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (visible(label) && !label->text().isEmpty()) texts << label->text();
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (visible(button) && !button->text().isEmpty()) texts << button->text();
    }
    for (QComboBox* menu : root->findChildren<QComboBox*>()) {
        if (!visible(menu)) continue;
        // Every option of a menu is listed, not just the current one, because the model names them
        // all and each needs a translation.
        for (int i = 0; i < menu->count(); ++i) texts << menu->itemText(i);
    }
    for (QTabBar* bar : root->findChildren<QTabBar*>()) {
        // Tab titles are taken from the bar itself, since they are not labels or buttons that the
        // loops above could find.
        for (int i = 0; i < bar->count(); ++i) texts << bar->tabText(i);
    }
    return texts;
}

// The texts a row of the model asks to show.
std::vector<std::string> modelTexts(const FormRowContent& content) {
    std::vector<std::string> texts;
    // Empty texts are left out here as in shownTexts(), which lists no empty label or button;
    // otherwise an empty model text would be searched for in vain.
    auto add = [&](const std::string& t) {
        if (!t.empty()) texts.push_back(t);
    };
    // A row type without a branch adds no texts and causes no compile error. A new type with texts
    // needs a branch here, or expectFormShows() will check its presence but not its words.
    std::visit(
        [&](const auto& row) {
            using T = std::decay_t<decltype(row)>;
            if constexpr (std::is_same_v<T, WarningBoxRow>) {
                add(row.title), add(row.message), add(row.button.title);
            } else if constexpr (std::is_same_v<T, SliderRow>) {
                add(row.title), add(row.lowerText), add(row.upperText);
            } else if constexpr (std::is_same_v<T, PickerRow>) {
                add(row.title);
                for (const auto& option : row.options) add(option.text);
            } else if constexpr (std::is_same_v<T, ToggleRow>) {
                add(row.title);
            } else if constexpr (std::is_same_v<T, ValueRow>) {
                add(row.label), add(row.detail), add(row.value);
                if (row.button) add(row.button->title);
            } else if constexpr (std::is_same_v<T, TextRow> || std::is_same_v<T, SpinnerRow>) {
                add(row.text);
            } else if constexpr (std::is_same_v<T, ButtonRow>) {
                add(row.text);
                if (row.leading) add(row.leading->title);
                if (row.trailing) add(row.trailing->title);
            }
        },
        content);
    return texts;
}

// Every section and row of the model is on screen with its texts, and nothing else is.
void expectFormShows(FormWidget* form, const std::vector<FormSection>& sections) {
    std::size_t rows = 0;
    for (const FormSection& section : sections) {
        // Widgets carry the model's ids as their object names; this is what ties a section or row
        // to its widget.
        QWidget* sectionWidget = form->findChild<QWidget*>(QString::fromStdString(section.id));
        // A fatal assertion leaves only this helper. The calling test goes on with its next line.
        ASSERT_NE(sectionWidget, nullptr) << section.id;
        EXPECT_TRUE(sectionWidget->isVisibleTo(form)) << section.id;
        const QStringList sectionTexts = shownTexts(sectionWidget);
        if (section.header) {
            EXPECT_TRUE(sectionTexts.contains(QString::fromStdString(*section.header))) << *section.header;
        }
        if (section.footer) {
            EXPECT_TRUE(sectionTexts.contains(QString::fromStdString(*section.footer))) << *section.footer;
        }
        for (const FormRow& row : section.rows) {
            ++rows;
            QWidget* widget = form->findChild<QWidget*>(QString::fromStdString(row.id));
            ASSERT_NE(widget, nullptr) << row.id;
            // The form's own table and the widget tree must agree. If an old widget with the same
            // name were still in the tree, the two lookups could give different widgets.
            EXPECT_EQ(widget, form->rowWidget(row.id)) << row.id;
            EXPECT_TRUE(widget->isVisibleTo(form)) << row.id;
            EXPECT_TRUE(sectionWidget->isAncestorOf(widget)) << row.id << " outside " << section.id;
            const QStringList texts = shownTexts(widget);
            // Checks one direction: the model's texts must be on screen, while the widget may show
            // more, such as a text drawn by a control.
            for (const std::string& text : modelTexts(row.content)) {
                EXPECT_TRUE(texts.contains(QString::fromStdString(text)))
                    << row.id << ": \"" << text << "\" not among " << texts.join(" | ").toStdString();
            }
        }
    }
    // No row of an earlier model lingers.
    std::size_t shownRows = 0;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        // Sections and inner controls such as "button" have object names too, so a widget counts
        // only if the form returns that same widget as the row of that name.
        if (!w->objectName().isEmpty() && form->rowWidget(w->objectName().toStdString()) == w) ++shownRows;
    }
    EXPECT_EQ(shownRows, rows);
}

// The form fits its window without scrolling (long lists of devices may scroll).
void expectFits(QWidget* window, const std::string& what) {
    settle();
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
        // Skips the forms of tabs that are not in front; they may not have been laid out yet.
        if (!scroll->isVisibleTo(window)) continue;
        QWidget* content = scroll->widget();
        // Wrapped labels make the height depend on the width, so the need is measured at the width
        // the viewport really has.
        const int need = content->heightForWidth(scroll->viewport()->width());
        EXPECT_LE(need, scroll->viewport()->height())
            << what << ": the form needs " << need << " points but has " << scroll->viewport()->height();
    }
}

// Text is cut off when a label needs more room than it was given, or when the form is wider than
// its window (it never scrolls sideways).
void expectNothingClipped(QWidget* window, const std::string& what) {
    settle();
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
        if (!scroll->isVisibleTo(window)) continue;
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
            << what << ": the form is cut at the side";
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
        // A wrapping label takes the width it gets and grows downwards, so its need is the height
        // at that width. Other labels need their full size hint.
        const QSize need = label->wordWrap() ? QSize(label->width(), label->heightForWidth(label->width()))
                                             : label->sizeHint();
        // One point of rounding is allowed: a label 100 wide passes with a need of 101 and fails
        // with 102. For a wrapping label the need is set to 0, so only its height is checked
        // below.
        EXPECT_GE(label->width() + 1, label->wordWrap() ? 0 : need.width())
            << what << ": \"" << label->text().toStdString() << "\" is cut at the side";
        EXPECT_GE(label->height() + 1, need.height())
            << what << ": \"" << label->text().toStdString() << "\" is cut at the bottom";
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) continue;
        // Only the width is checked, with the same one-point allowance.
        EXPECT_GE(button->width() + 1, button->sizeHint().width())
            << what << ": button \"" << button->text().toStdString() << "\" is cut";
    }
}

class QtWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app();
        // Gives the tests their Korean start, whatever language the environment of the run asks
        // for.
        useLanguage(nullptr);
    }

    void SetUp() override {
        actions.testPointer = [this] { ++calls["testPointer"]; };
        actions.requestKeyPermission = [this] { ++calls["requestKeyPermission"]; };
        actions.requestScreenPermission = [this] { ++calls["requestScreenPermission"]; };
        // Records the wish and leaves the status as it is, so a test can see that the switch
        // follows the status and not the click.
        actions.setLoginItem = [this](bool on) { loginItem.push_back(on); };
        actions.approveDevice = [this](const std::string& id) { approved.push_back(id); };
        actions.forgetDevice = [this](const std::string& id) { forgotten.push_back(id); };
        actions.connectionTabShown = [this](bool shown) { connectionTab.push_back(shown); };
        actions.budsTurnedOn = [this] { ++calls["budsTurnedOn"]; };
        actions.showBudsGuide = [this] { ++calls["showBudsGuide"]; };
        status.setScreenNames({"Built-in Display", "EPSON Projector"});
        status.setActiveScreenName("Built-in Display");
        status.setBluetoothText(L(bluetoothText(LinkState::waiting)));
        status.setBluetooth(LinkState::waiting);
        status.setWifiText(L("꺼짐"));
        status.setUpdateConfigured(true);
        view = std::make_unique<SettingsView>(settings, status, actions, bundle);
    }
    // displayName is static and would otherwise place the windows of later tests.
    void TearDown() override { WindowPlacement::displayName.reset(); }

    std::unique_ptr<QtSettingsWindow> makeWindow() {
        QtWindowFactory factory(screens);
        std::unique_ptr<AppWindow> made = factory.makeSettingsWindow(*view);
        auto* window = dynamic_cast<QtSettingsWindow*>(made.get());
        EXPECT_NE(window, nullptr);
        // Ownership moves from the AppWindow pointer to one of the concrete type. Without
        // release() both unique_ptrs would delete the same window.
        made.release();
        return std::unique_ptr<QtSettingsWindow>(window);
    }

    void chooseTab(QtSettingsWindow& window, int tab) {
        window.tabs()->setCurrentIndex(tab);
        settle();
    }

    void save(QWidget* window, const std::string& name) {
        // Pending changes are applied first, so that the picture shows the current model and not
        // the one before.
        settle();
        const fs::path file = artifacts() / (name + ".png");
        EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
    }

    // A busy status: warnings, candidates, approved devices, an update and a login failure.
    void fillStatus() {
        // L() looks a text up when it is called, so the status keeps the language of that moment.
        // After a change of language this function has to run again.
        status.setBluetoothText(L(bluetoothText(LinkState::connected)));
        status.setBluetooth(LinkState::connected);
        status.setControllers({"Galaxy S24", "Pixel Watch" + L(" (와이파이)")});
        status.setNewDevices(
            {{"a1b2c3d4e5f60718", "민지의 iPhone", "K7QX", routeText({"블루투스", "와이파이"})}});
        status.setApprovedDevices(
            {{"0011223344556677", "Galaxy S24", "B4TZ"}, {"8899aabbccddeeff", "Pixel Watch", "M2PR"}});
        status.setUpdateConfigured(true);
        status.setUpdate(UpdateState::available({"2.0.1", "https://orvo.example/download", std::nullopt}));
        status.setLoginItemError(L("바꾸지 못했습니다: ") + "the autostart folder is read-only");
        // TwoScreens has no screen of this name, so the picker also has to show a saved screen
        // that is not attached.
        settings.setScreenName("Meeting Room TV");
        settings.setWifiEnabled(true);
        status.setWifiText(L("받는 중"));
    }

    // The order of the members matters: settings is built on defaults, and view, built on
    // settings, status, actions and bundle, comes last and so is destroyed first. Windows are
    // locals of the tests and go before all of these.
    MemoryDefaults defaults;
    AppSettings settings{defaults};
    AppStatus status;
    FixedBundle bundle;
    TwoScreens screens;
    SettingsActions actions;
    std::map<std::string, int> calls;
    std::vector<bool> loginItem;
    std::vector<std::string> approved, forgotten;
    std::vector<bool> connectionTab;
    std::unique_ptr<SettingsView> view;
};

TEST_F(QtWindowsTest, EveryTabInEveryPointerModeShowsTheViewModelAtItsSize) {
    auto window = makeWindow();
    window->show();
    settle();
    EXPECT_EQ(window->widget()->windowTitle(), "Orvo 설정");
    ASSERT_EQ(window->tabs()->count(), 4);
    // An item's tag is the index of its tab, which is also how the tests address tabs.
    for (const auto& item : SettingsView::tabItems())
        EXPECT_EQ(window->tabs()->tabText(item.tag).toStdString(), item.title);

    // Quiet has to come first, because fillStatus() is not undone and the second round builds on
    // it.
    for (bool busy : {false, true}) {
        if (busy) fillStatus();
        // The mode is varied on all tabs, not just the pointer tab, so a rebuild that disturbs
        // another tab would show as well.
        for (PointerMode mode : PointerModes::allCases) {
            settings.setPointerMode(mode);
            for (int tab = 0; tab < 4; ++tab) {
                SCOPED_TRACE("mode " + std::to_string(int(mode)) + " tab " + std::to_string(tab) +
                             (busy ? " busy" : " quiet"));
                chooseTab(*window, tab);
                EXPECT_EQ(window->tabs()->currentIndex(), tab);
                EXPECT_EQ(view->selectedTab(), tab);
                // The width is fixed and the height comes from the view for the selected tab, so
                // the window must have been resized by the time settle() returns.
                EXPECT_EQ(window->widget()->size(), QSize(500, int(view->windowHeight())));
                expectFormShows(window->form(tab), view->tab(tab));
                expectNothingClipped(window->widget(), "tab " + std::to_string(tab));
                // Left out when busy, since the lists of devices and candidates may then make the
                // form scroll.
                if (!busy) expectFits(window->widget(), "tab " + std::to_string(tab));
            }
        }
    }
}

TEST_F(QtWindowsTest, WarningBoxesGrowThePointerTabAndFollowTheStatusLive) {
    auto window = makeWindow();
    window->show();
    chooseTab(*window, SettingsView::pointerTab);
    // With both permissions granted no warning box is due, which gives the plain height of 690
    // that the later sums start from.
    status.setKeyPermissionGranted(true);
    status.setScreenPermissionGranted(true);
    settle();
    EXPECT_EQ(window->widget()->height(), 690);
    EXPECT_EQ(window->form(0)->rowWidget("keyWarning"), nullptr);

    settings.setPointerMode(PointerMode::magnify);
    status.setKeyPermissionGranted(false);
    status.setScreenPermissionGranted(false);
    settle();
    // A box adds 52 points: two of them give 690 + 104 = 794, and after one permission is granted
    // 690 + 52 = 742 remains.
    EXPECT_EQ(window->widget()->height(), 690 + 104);
    ASSERT_NE(window->form(0)->rowWidget("keyWarning"), nullptr);
    ASSERT_NE(window->form(0)->rowWidget("screenWarning"), nullptr);
    expectFormShows(window->form(0), view->tab(0));
    save(window->widget(), "ko-settings-pointer-magnify-warnings");

    // The action only counts the click. The box stays until the status itself changes, as it does
    // further down.
    window->form(0)->rowWidget("screenWarning")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["requestScreenPermission"], 1);
    window->form(0)->rowWidget("keyWarning")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["requestKeyPermission"], 1);

    status.setScreenPermissionGranted(true);
    settle();
    EXPECT_EQ(window->widget()->height(), 690 + 52);
    EXPECT_EQ(window->form(0)->rowWidget("screenWarning"), nullptr);
}

TEST_F(QtWindowsTest, ControlsWriteTheSettingsAtOnceAndKeepTheirWidgets) {
    auto window = makeWindow();
    window->show();
    chooseTab(*window, SettingsView::pointerTab);
    FormWidget* form = window->form(0);

    // The sensitivity slider is mirrored: its right end is the most sensitive, 20 degrees.
    auto* sensitivity = form->rowWidget("sensitivity")->findChild<QSlider*>();
    ASSERT_NE(sensitivity, nullptr);
    sensitivity->setValue(sensitivity->maximum());
    // Read before settle(): the slider must write the setting directly, not with the next turn of
    // the event loop.
    EXPECT_EQ(settings.degreesAcrossWidth(), 20);
    settle();
    // A rebuild must update the slider in place. If it made a new one, a knob would be lost from
    // under the mouse on the first change of a drag.
    EXPECT_EQ(form->rowWidget("sensitivity")->findChild<QSlider*>(), sensitivity) << "slider recreated";
    EXPECT_EQ(form->rowWidget("sensitivityCaption")->findChild<QLabel*>()->text(),
              "화면 왼쪽 끝에서 오른쪽 끝까지: 손을 약 20° 돌릴 때");
    sensitivity->setValue(sensitivity->minimum());
    EXPECT_EQ(settings.degreesAcrossWidth(), 80);
    auto* jitter = form->rowWidget("jitter")->findChild<QSlider*>();
    jitter->setValue(jitter->maximum());
    // An exact comparison of doubles, so the slider's right end has to map to precisely 0.15,
    // without a remainder from the step arithmetic.
    EXPECT_EQ(settings.smoothing(), 0.15);

    // A knob held by the user is not moved by a rebuild.
    auto* size = form->rowWidget("dotSize")->findChild<QSlider*>();
    // Stands for a mouse button held on the knob. While it is down, the 5 set from outside reaches
    // the setting but must not move the knob away from its maximum of 24.
    size->setSliderDown(true);
    size->setValue(size->maximum());
    EXPECT_EQ(settings.dotRadius(), 24);
    settings.setDotRadius(5);
    settle();
    EXPECT_EQ(size->value(), size->maximum());
    size->setSliderDown(false);
    // With the knob released the setting is stored once more, and after settle() the knob must
    // stand at 5, its left end.
    settings.setDotRadius(5);
    settle();
    EXPECT_EQ(size->value(), size->minimum());

    // Segmented pickers.
    form->rowWidget("color")->findChild<QPushButton*>("segment:blue")->click();
    EXPECT_EQ(settings.laserColor(), LaserColor::blue);
    settle();
    // The radius is the 5 stored just above; the preview has to take both values from the
    // settings.
    EXPECT_EQ(form->findChild<DotPreviewWidget*>()->preview(), (DotPreview{LaserColor::blue, 5}));
    EXPECT_FALSE(form->findChild<DotPreviewWidget*>()->dotImage().isNull());
    form->rowWidget("mode")->findChild<QPushButton*>("segment:1")->click();
    EXPECT_EQ(settings.pointerMode(), PointerMode::spotlight);
    settle();
    // The preview rows belong to modes: the dot's row must be gone when the spotlight's appears.
    EXPECT_EQ(form->rowWidget("dotPreview"), nullptr);
    ASSERT_NE(form->rowWidget("spotlightPreview"), nullptr);
    EXPECT_TRUE(form->rowWidget("mode")->findChild<QPushButton*>("segment:1")->isChecked());

    // Reset: enabled while anything differs, and back to the defaults.
    auto* reset = form->rowWidget("testAndReset")->findChild<QPushButton*>("trailing");
    EXPECT_TRUE(reset->isEnabled());
    reset->click();
    EXPECT_TRUE(settings.isPointerDefault());
    settle();
    // Looked up again because the mode change and the reset rebuild the form, and the row may have
    // a new button by now.
    EXPECT_FALSE(form->rowWidget("testAndReset")->findChild<QPushButton*>("trailing")->isEnabled());
    form->rowWidget("testAndReset")->findChild<QPushButton*>("leading")->click();
    EXPECT_EQ(calls["testPointer"], 1);

    // Presentation: the screen menu keeps a saved screen that is not attached.
    settings.setScreenName("Meeting Room TV");
    chooseTab(*window, SettingsView::presentationTab);
    auto* screensMenu = window->form(1)->rowWidget("screenPicker")->findChild<QComboBox*>();
    ASSERT_NE(screensMenu, nullptr);
    EXPECT_EQ(screensMenu->currentText(), "Meeting Room TV (연결 안 됨)");
    // Emits the signal that Qt sends for a user's choice; setCurrentIndex() would not send it.
    // Entry 1 is the projector.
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
    connection->rowWidget("wifiEnabled")->findChild<QCheckBox*>()->click();
    EXPECT_TRUE(settings.wifiEnabled());
    connection->rowWidget("budsEnabled")->findChild<QCheckBox*>()->click();
    EXPECT_TRUE(settings.budsEnabled());
    // Turning the switch on does two things: it stores the setting and calls the action once.
    EXPECT_EQ(calls["budsTurnedOn"], 1);
    connection->rowWidget("candidate:a1")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(approved, std::vector<std::string>{"a1"});
    connection->rowWidget("device:b2")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(forgotten, std::vector<std::string>{"b2"});
    settle();
    // This row is expected once Wi-Fi has been turned on above and the form has been rebuilt.
    EXPECT_NE(connection->rowWidget("wifiState"), nullptr);

    // General: the login switch asks the delegate and shows what the status says.
    chooseTab(*window, SettingsView::generalTab);
    auto* login = window->form(3)->rowWidget("loginItem")->findChild<QCheckBox*>();
    login->click();
    EXPECT_EQ(loginItem, std::vector<bool>{true});
    settle();
    // The click ticked the box, but the status never confirmed it, so the rebuild must set it back
    // to off.
    EXPECT_FALSE(window->form(3)->rowWidget("loginItem")->findChild<QCheckBox*>()->isChecked());
}

TEST_F(QtWindowsTest, TabsAreStoredReportedAndFollowThePairingEntry) {
    auto window = makeWindow();
    EXPECT_FALSE(window->isVisible());
    window->show();
    settle();
    // Showing reports the tab in front once, even though no tab was changed. It is false here
    // because the empty store does not open on the connection tab.
    EXPECT_EQ(connectionTab, std::vector<bool>{false});
    chooseTab(*window, SettingsView::connectionTab);
    EXPECT_EQ(connectionTab, (std::vector<bool>{false, true}));
    EXPECT_EQ(view->selectedTab(), 2);
    chooseTab(*window, SettingsView::generalTab);
    EXPECT_EQ(connectionTab, (std::vector<bool>{false, true, false}));

    // Closing only hides, and says so first.
    int closes = 0;
    // Runs before the window is hidden, so the handler can still see it on screen.
    window->onWillClose = [&] {
        ++closes;
        EXPECT_TRUE(window->isVisible());
    };
    QWidget* widget = window->widget();
    // Closes the widget itself, as the title bar does, and has to take the same path as
    // window->close().
    widget->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    window->close();
    // Closing a hidden window is not a second close, so the handler must not run again.
    EXPECT_EQ(closes, 1);

    // The pairing entry stores the connection tab, then shows the same window on it.
    SettingsView::storeSelectedTab(defaults, SettingsView::connectionTab);
    window->show();
    settle();
    // Hiding kept the widget, and show() must read the stored tab again instead of building a new
    // window.
    EXPECT_EQ(window->widget(), widget);
    EXPECT_EQ(window->tabs()->currentIndex(), 2);
    EXPECT_EQ(connectionTab.back(), true);
    EXPECT_EQ(widget->height(), 680);
    window->close();
    EXPECT_EQ(closes, 2);
}

TEST_F(QtWindowsTest, WindowsAreCentredOrPutOnTheNamedScreen) {
    auto centred = WindowPlacement::initialFrame(screens, 500, 690);
    // Centred in the visible frame: x = (1440 - 500) / 2 = 470 and y = 25 + (875 - 690) / 2 =
    // 117.5.
    EXPECT_EQ(centred, (Rect{470, 117.5, 500, 690}));
    // Part of a screen's name is enough, and case does not matter: this finds "EPSON Projector".
    WindowPlacement::displayName = "epson";
    // On the projector x = 1440 + (1920 - 500) / 2 = 2150 and y = (1080 - 690) / 2 = 195.
    EXPECT_EQ(WindowPlacement::initialFrame(screens, 500, 690), (Rect{1440 + 710, 195, 500, 690}));
    // Rules out the key warning, which would add 52 points to the height; the y of 195 holds for a
    // height of 690.
    status.setKeyPermissionGranted(true);
    auto window = makeWindow();
    EXPECT_EQ(window->widget()->pos(), QPoint(2150, 195));
    WindowPlacement::displayName = "nowhere";
    // A name that matches no screen falls back to the centre of the main screen.
    EXPECT_EQ(WindowPlacement::initialFrame(screens, 500, 690), centred);
}

TEST_F(QtWindowsTest, ScreenshotsOfEveryTab) {
    fillStatus();
    status.setKeyPermissionGranted(false);
    // A null pointer stands for Korean. The cast is needed because the braces must hold a single
    // type, and nullptr beside "en" would not give one.
    for (const char* language : {static_cast<const char*>(nullptr), "en"}) {
        useLanguage(language);
        const std::string prefix = language ? language : "ko";
        // The view's texts are looked up when the model is built; the status texts come from the
        // delegate, which would look them up in the same language.
        fillStatus();
        // Made anew for each language, so that the title, tab names and other texts set at
        // construction are looked up in it.
        auto window = makeWindow();
        window->show();
        for (PointerMode mode : PointerModes::allCases) {
            settings.setPointerMode(mode);
            chooseTab(*window, SettingsView::pointerTab);
            expectNothingClipped(window->widget(), prefix + " pointer");
            save(window->widget(), prefix + "-settings-pointer-" + std::to_string(int(mode)));
        }
        // Starts at 1 because the pointer tab has been drawn above, once for each mode.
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

TEST_F(QtWindowsTest, EnglishReplacesEveryKoreanText) {
    // Has to come before fillStatus(), or the status would still hold Korean texts when the window
    // shows them.
    useLanguage("en");
    fillStatus();
    // Asks for the key warning as well, so that its title, message and button are among the texts
    // checked.
    status.setKeyPermissionGranted(false);
    auto window = makeWindow();
    window->show();
    EXPECT_EQ(window->widget()->windowTitle(), "Orvo Settings");
    EXPECT_EQ(window->tabs()->tabText(0), "Pointer");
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

// ---------------------------------------------------------------------------------------------

class QtOnboardingTest : public QtWindowsTest {
protected:
    void SetUp() override {
        // Must run first: it fills the status that the guide is built from below. The actions here
        // write to the base fixture's calls and approved, so both kinds of test read the same
        // records.
        QtWindowsTest::SetUp();
        guideActions.openBluetoothSettings = [this] { ++calls["openBluetoothSettings"]; };
        guideActions.requestKeyPermission = [this] { ++calls["requestKeyPermission"]; };
        guideActions.approveDevice = [this](const std::string& id) { approved.push_back(id); };
        guideActions.testPointer = [this] { ++calls["testPointer"]; };
        guideActions.finish = [this] {
            ++calls["finish"];
            // Closes the window from inside its own button's action, as the real finish step
            // would. It is null unless a test has set it.
            if (guideWindow) guideWindow->close();
        };
        guide = std::make_unique<OnboardingView>(status, guideActions);
    }

    std::unique_ptr<QtOnboardingWindow> makeGuide() {
        QtWindowFactory factory(screens);
        std::unique_ptr<AppWindow> made = factory.makeOnboardingWindow(*guide);
        auto* window = dynamic_cast<QtOnboardingWindow*>(made.get());
        EXPECT_NE(window, nullptr);
        made.release();
        return std::unique_ptr<QtOnboardingWindow>(window);
    }

    std::vector<FormSection> stepSections() const {
        std::vector<FormSection> sections;
        // Built from the view on each call, so it has to be called again after a change of status.
        // The ids "step1" to "step4" must equal the names of the form's sections.
        for (OnboardingStep& step : guide->steps())
            sections.push_back(
                {"step" + std::to_string(step.number), step.header(), step.rows, std::nullopt});
        return sections;
    }

    OnboardingActions guideActions;
    std::unique_ptr<OnboardingView> guide;
    // Not owned. It points to a window that is a local of the test and is used only while that
    // window exists.
    AppWindow* guideWindow = nullptr;
};

TEST_F(QtOnboardingTest, StepsTickThemselvesOffAsTheStatusChanges) {
    // Without Bluetooth permission the first step stays open and offers its settings button, which
    // is clicked below.
    status.setBluetooth(LinkState::unauthorized);
    auto window = makeGuide();
    window->show();
    settle();
    QWidget* widget = window->widget();
    EXPECT_EQ(widget->windowTitle(), "Orvo 시작하기");
    EXPECT_EQ(widget->size(), QSize(540, 700));
    EXPECT_EQ(widget->findChild<QLabel*>("title")->text(), "Orvo 시작하기");
    EXPECT_EQ(widget->findChild<QLabel*>("subtitle")->text().toStdString(), OnboardingView::subtitle());
    EXPECT_EQ(widget->findChild<QLabel*>("footer")->text().toStdString(), OnboardingView::footerText());
    expectFormShows(window->form(), stepSections());
    expectNothingClipped(widget, "guide");
    expectFits(widget, "guide");
    ASSERT_NE(window->form()->rowWidget("searching"), nullptr);
    // Reads the four steps from the screen: true where the step's symbol is a checkmark. It looks
    // the symbols up on each call, so it holds after a rebuild.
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
    // Waiting is enough to tick the first step, since Bluetooth then works although no phone is
    // connected. The key permission ticks the second, and a mere candidate leaves the third open.
    status.setBluetooth(LinkState::waiting);
    status.setKeyPermissionGranted(true);
    status.setNewDevices({{"a1", "민지의 iPhone", "K7QX", "블루투스"}});
    settle();
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, false, false}));
    expectFormShows(window->form(), stepSections());
    window->form()->rowWidget("candidate:a1")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(approved, std::vector<std::string>{"a1"});
    save(widget, "ko-guide-candidate");

    // The candidate has become a connected controller, and the test has seen both the pointer and
    // a slide key; together these tick the last two steps.
    status.setNewDevices({});
    status.setControllers({"민지의 iPhone"});
    status.setTestSawPointer(true);
    status.setTestSawSlideKey(true);
    settle();
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, true}));
    // Help with connecting has no place once a controller is connected.
    EXPECT_EQ(window->form()->rowWidget("connectHelp"), nullptr);
    expectFormShows(window->form(), stepSections());
    save(widget, "ko-guide-done");
    window->form()->rowWidget("testDemo")->findChild<QPushButton*>("button")->click();
    EXPECT_EQ(calls["testPointer"], 1);
}

TEST_F(QtOnboardingTest, ReturnPressesTheDefaultButtonWhichFinishesAndCloses) {
    auto window = makeGuide();
    // Lets the finish action close this window; without it the click would be counted and the
    // window would stay open.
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
    // Emitting the signal stands for pressing Return and does not depend on the offscreen window
    // having the keyboard focus.
    Q_EMIT returnKey->activated();
    settle();
    EXPECT_EQ(calls["finish"], 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    // Finishing hides the guide and does not destroy it, so the same object can be shown again.
    window->show();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(QtOnboardingTest, ScreenshotsOfTheGuide) {
    for (const char* language : {static_cast<const char*>(nullptr), "en"}) {
        useLanguage(language);
        const std::string prefix = language ? language : "ko";
        // Puts back what the previous language's round left behind: connected, permission granted,
        // a controller and a pointer seen.
        status.setBluetooth(LinkState::bluetoothOff);
        status.setKeyPermissionGranted(false);
        status.setControllers({});
        // routeText() is called inside the loop so that the route is worded in the current
        // language.
        status.setNewDevices({{"a1", "Galaxy S24", "K7QX", routeText({"블루투스", "와이파이"})}});
        status.setTestSawPointer(false);
        auto window = makeGuide();
        window->show();
        settle();
        if (language) {
            EXPECT_EQ(window->widget()->windowTitle(), "Getting Started with Orvo");
            // No text is exempt here, unlike in the settings test, because the only device has a
            // Latin name.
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
        expectNothingClipped(window->widget(), prefix + " guide ready");
        save(window->widget(), prefix + "-guide-ready");
    }
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop

namespace orvo::desktop {
namespace {

TEST(LocaleSetup, CatalogsAreFoundBesideAnInstallAndInTheBuildTree) {
    // The process id keeps test programs that run at the same time apart, and remove_all() clears
    // what an earlier run with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("orvo-locale-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto catalog = [&](const fs::path& folder) {
        fs::create_directories(folder / "en" / "LC_MESSAGES");
        // The content is not a real catalog, so the lookup may go by the file's presence but must
        // not need to read it.
        std::ofstream(folder / "en" / "LC_MESSAGES" / "orvo.mo") << "x";
    };
    catalog(root / "usr" / "share" / "locale");
    catalog(root / "build" / "locale");
    // A folder of the right shape is not enough: without orvo.mo in it the lookup has to return
    // nothing.
    fs::create_directories(root / "other" / "locale" / "en" / "LC_MESSAGES");  // no catalog of ours

    // The executables named here do not exist; the search works from the path alone. From usr/bin
    // it must reach the neighbouring usr/share/locale.
    EXPECT_EQ(findLocaleFolder(root / "usr" / "bin" / "orvo"), root / "usr" / "share" / "locale");
    // In the build tree the depth varies: the folder lies beside src for build/src/app and beside
    // tests for build/tests, so more than one parent has to be tried.
    EXPECT_EQ(findLocaleFolder(root / "build" / "src" / "app" / "orvo"), root / "build" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "build" / "tests" / "QtWindowsTest"), root / "build" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "other" / "bin" / "orvo"), std::nullopt);
    // The checks above are EXPECTs, which do not end the test, so the folder is removed even if
    // one of them fails.
    fs::remove_all(root);

    // This test program finds the catalogs the build compiled.
    auto built = findLocaleFolder(executable());
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(fs::exists(*built / "en" / "LC_MESSAGES" / "orvo.mo"));
}

}  // namespace
}  // namespace orvo::desktop

namespace orvo::desktop {
namespace {

// The tray menu and the status texts the windows show, in English: nothing Korean is left but
// the names of people's devices.
TEST(EnglishTexts, MenuAndStatusAreTranslated) {
    useLanguage("en");
    auto expectEnglish = [](const std::string& text, const std::string& where) {
        EXPECT_FALSE(hasHangul(QString::fromStdString(text))) << where << ": " << text;
    };
    ScreenRecord builtIn{"Built-in Display", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 1, true, true};
    ScreenRecord projector{
        "EPSON Projector", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, 2, false, false};
    for (LinkState state :
         {LinkState::bluetoothOff, LinkState::unauthorized, LinkState::waiting, LinkState::connected}) {
        // Four link states, each quiet and busy, give eight menus and eight statuses, so texts
        // that depend on a combination are looked up too.
        for (bool busy : {false, true}) {
            StatusMenu::MenuInputs menu;
            menu.linkState = state;
            menu.seekerConnected = busy;
            menu.update = busy ? UpdateState::available({"2.0.1", "https://orvo.example/get", std::nullopt})
                               : UpdateState::idle();
            // The reverse of busy, so the busy menu has to word a missing permission and an
            // available update together.
            menu.accessibilityTrusted = !busy;
            menu.screens = {builtIn, projector};
            menu.overlayFrame = builtIn.frame;
            menu.pointerMode = busy ? PointerMode::mouse : PointerMode::laser;
            menu.budsEnabled = busy;
            MenuModel model = StatusMenu::refreshMenu(menu);
            expectEnglish(model.button.title, "button");
            expectEnglish(model.button.toolTip, "tool tip");
            for (const MenuEntry& entry : model.entries) expectEnglish(entry.title, "menu");
            // Having no Hangul would also be true of an empty or missing entry, so one translated
            // title is asked for by name.
            EXPECT_TRUE(std::any_of(model.entries.begin(), model.entries.end(),
                                    [](const MenuEntry& entry) { return entry.title == "Settings…"; }));

            // A fresh object in each round, so that a text left from the previous state cannot
            // pass for a new one.
            AppStatus status;
            StatusMenu::StatusInputs inputs;
            inputs.linkState = state;
            inputs.seekerReadyNames = {"Galaxy S24"};
            // Zero and two subscribers, because the controller lines may be worded differently
            // when there are some.
            inputs.legacySubscribers = busy ? 2 : 0;
            inputs.wifiConnectedNames = {"Pixel Watch"};
            inputs.approved = {{"0011223344556677", "Galaxy S24"}};
            // This id is not among the approved ones, so the device is listed as new, and both
            // routes are given so that the text joining them is checked as well.
            inputs.candidates = {
                {"8899aabbccddeeff",
                 "Pixel Watch",
                 {std::string(DeviceRegistry::bluetoothRoute), std::string(DeviceRegistry::wifiRoute)}}};
            inputs.screens = {builtIn, projector};
            StatusMenu::refreshStatus(status, inputs);
            expectEnglish(status.bluetoothText(), "Bluetooth");
            for (const auto& line : status.controllers()) expectEnglish(line, "controller line");
            for (const auto& device : status.newDevices()) expectEnglish(device.route, "route");
            expectEnglish(status.activeScreenName(), "active screen");
        }
    }
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop
