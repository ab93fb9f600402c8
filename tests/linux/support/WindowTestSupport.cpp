/*
 * Lets tests build and check the program's Qt windows without a display. The fixture creates the
 * one shared application, picks the language and fills simulated screens and a status; a test then
 * builds a window from them and passes it to the checks. expectFormShows compares the widgets with
 * the model's sections and rows, while the two layout checks measure widgets against the space
 * they have. Those two and save let pending events run first; expectFormShows does not, so a test
 * calls settle itself if the form still has updates queued.
 */
#include "linux/support/WindowTestSupport.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <variant>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QTabBar>

#include "OrvoReceiver/LinkState.h"
#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/linux/desktop/LocaleSetup.h"
#include "platform/linux/ui/FormWidget.h"
#include "support/Artifacts.h"

namespace orvo::test {

using desktop::FormWidget;

// Created on the first call and never deleted, so no Qt teardown runs among the static destructors
// at exit.
QApplication& offscreenApp() {
    static QApplication* instance = [] {
        // Has to come before the constructor, which is where Qt picks its platform plugin.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "orvo-windows-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

void settle() {
    // Handling events can post new ones, such as a layout pass after a deletion, so a few rounds
    // are run.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // processEvents leaves deleteLater requests waiting when no event loop runs, so they are
        // delivered explicitly; otherwise replaced widgets would still be found by findChildren.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Null removes LANGUAGE. The choice holds for the whole process and SetUp does not undo it, so a
// test that switches language affects the tests after it.
void useLanguage(const char* language) {
    if (language) {
        setenv("LANGUAGE", language, 1);
    } else {
        unsetenv("LANGUAGE");
    }
    // gettext ignores LANGUAGE in the "C" locale. It also keeps what it looked up until the locale
    // changes, so the locale changes twice.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_ALL, "C.UTF-8");
    if (auto folder = desktop::findLocaleFolder(std::filesystem::read_symlink("/proc/self/exe")))
        bindLocalization(folder->string());
}

// The range is Unicode's block of composed syllables: 한 (U+D55C) counts, a lone letter such as ㄱ
// (U+3131) does not.
bool hasHangul(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) return true;
    }
    return false;
}

// Texts come grouped by widget kind, not in screen order, so callers should test for membership. A
// combo box gives all its items, not just the current one.
QStringList shownTexts(QWidget* root) {
    QStringList texts;
    // isVisibleTo asks whether the widget would show if root did, so this works for a window never
    // shown.
    auto visible = [&](QWidget* w) { return w->isVisibleTo(root) || w == root; };
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (visible(label) && !label->text().isEmpty()) texts << label->text();
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (visible(button) && !button->text().isEmpty()) texts << button->text();
    }
    for (QComboBox* menu : root->findChildren<QComboBox*>()) {
        if (!visible(menu)) continue;
        for (int i = 0; i < menu->count(); ++i) texts << menu->itemText(i);
    }
    for (QTabBar* bar : root->findChildren<QTabBar*>()) {
        for (int i = 0; i < bar->count(); ++i) texts << bar->tabText(i);
    }
    return texts;
}

namespace {

// The texts a row of the model asks to show.
std::vector<std::string> modelTexts(const FormRowContent& content) {
    std::vector<std::string> texts;
    auto add = [&](const std::string& t) {
        // Empty texts are dropped because shownTexts leaves out empty labels and buttons as well.
        if (!t.empty()) texts.push_back(t);
    };
    std::visit(
        [&](const auto& row) {
            using T = std::decay_t<decltype(row)>;
            // Only the branch for the row's own type is compiled. A row type without a branch adds
            // no texts, so its row is checked for presence and visibility alone.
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
            } else if constexpr (std::is_same_v<T, TextRow> || std::is_same_v<T, SpinnerRow> ||
                                 std::is_same_v<T, QrCodeRow>) {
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

}  // namespace

void expectFormShows(FormWidget* form, const std::vector<FormSection>& sections) {
    std::size_t rows = 0;
    for (const FormSection& section : sections) {
        QWidget* sectionWidget = form->findChild<QWidget*>(QString::fromStdString(section.id));
        // ASSERT leaves this function at the first missing widget, so later sections and rows then
        // go unchecked.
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
            // findChild goes by object name and rowWidget by the form's own record; a difference
            // means two widgets carry the same id.
            EXPECT_EQ(widget, form->rowWidget(row.id)) << row.id;
            EXPECT_TRUE(widget->isVisibleTo(form)) << row.id;
            EXPECT_TRUE(sectionWidget->isAncestorOf(widget)) << row.id << " outside " << section.id;
            const QStringList texts = shownTexts(widget);
            for (const std::string& text : modelTexts(row.content)) {
                EXPECT_TRUE(texts.contains(QString::fromStdString(text)))
                    << row.id << ": \"" << text << "\" not among " << texts.join(" | ").toStdString();
            }
        }
    }
    // No row of an earlier model lingers.
    std::size_t shownRows = 0;
    // Only a widget that rowWidget returns for its own name counts as a row. With five rows in the
    // model and one old row still registered, the count is six and the check fails.
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (!w->objectName().isEmpty() && form->rowWidget(w->objectName().toStdString()) == w) ++shownRows;
    }
    EXPECT_EQ(shownRows, rows);
}

void expectFits(QWidget* window, const std::string& what) {
    settle();
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
        if (!scroll->isVisibleTo(window)) continue;
        QWidget* content = scroll->widget();
        // Height is measured at the width the viewport really gives, as wrapped text grows taller
        // when narrower. Needing 620 in a viewport 600 high fails.
        const int need = content->heightForWidth(scroll->viewport()->width());
        EXPECT_LE(need, scroll->viewport()->height())
            << what << ": the form needs " << need << " points but has " << scroll->viewport()->height();
    }
}

void expectNothingClipped(QWidget* window, const std::string& what) {
    settle();
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
        if (!scroll->isVisibleTo(window)) continue;
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
            << what << ": the form is cut at the side";
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
        // A wrapping label is judged by the height its text takes at its present width, a
        // single-line one by its size hint.
        const QSize need = label->wordWrap() ? QSize(label->width(), label->heightForWidth(label->width()))
                                             : label->sizeHint();
        // One pixel of shortfall is tolerated: needing 100, a width of 99 passes and 98 fails.
        // Wrapping labels need no particular width here.
        EXPECT_GE(label->width() + 1, label->wordWrap() ? 0 : need.width())
            << what << ": \"" << label->text().toStdString() << "\" is cut at the side";
        EXPECT_GE(label->height() + 1, need.height())
            << what << ": \"" << label->text().toStdString() << "\" is cut at the bottom";
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) continue;
        EXPECT_GE(button->width() + 1, button->sizeHint().width())
            << what << ": button \"" << button->text().toStdString() << "\" is cut";
    }
}

void OffscreenWindowTest::SetUpTestSuite() {
    // The application comes first because its constructor sets the locale from the environment,
    // which would override the one useLanguage picks.
    offscreenApp();
    useLanguage(nullptr);
}

void OffscreenWindowTest::SetUp() {
    screens.setScreens({sim::SimScreens::builtIn("Built-in Display"),
                        sim::SimScreens::external("EPSON Projector", {1440, 0, 1920, 1080})});
    // These names repeat those of the simulated screens above, so change both together.
    status.setScreenNames({"Built-in Display", "EPSON Projector"});
    status.setActiveScreenName("Built-in Display");
    // Text and state are stored separately; both are given the same LinkState so that they agree.
    status.setBluetoothText(L(bluetoothText(LinkState::waiting)));
    status.setBluetooth(LinkState::waiting);
    status.setWifiText(L("꺼짐"));
    status.setUpdateConfigured(true);
}

void OffscreenWindowTest::TearDown() {
    // This is static and outlives the fixture, so one test's display would otherwise carry over
    // into the next.
    WindowPlacement::displayName.reset();
}

// Saving again under the same name replaces the picture, and a failed write fails the test without
// ending it.
void OffscreenWindowTest::save(QWidget* window, const std::string& name) {
    settle();
    const std::filesystem::path folder = artifactsFolder() / "windows";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
}

}  // namespace orvo::test
