#include "platform/linux/ui/TrayStatusItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <filesystem>
#include <optional>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/ui/QrCode.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

MenuEntry item(std::string title, std::string action = {}) {
    MenuEntry entry;
    entry.title = std::move(title);
    entry.action = std::move(action);
    entry.enabled = !entry.action.empty();
    return entry;
}

MenuModel sampleModel() {
    MenuModel model;
    model.button.imageName = "MenuBarIcon";
    model.button.dimmed = true;
    model.button.toolTip = "컨트롤러 기다리는 중…";
    MenuEntry screen = item("  B&O \tProjector", "selectScreen:");
    screen.representedObject = "B&O \tProjector";
    screen.checked = true;
    MenuEntry mouse = item("  마우스", "selectMode:");
    mouse.tag = 3;
    MenuEntry settings = item("설정…", "openSettings");
    settings.keyEquivalent = ",";
    MenuEntry quit = item("Orvo 종료", "terminate:");
    quit.keyEquivalent = "q";
    model.entries = {item("컨트롤러 기다리는 중…"),
                     MenuEntry::separatorItem(),
                     screen,
                     mouse,
                     MenuEntry::separatorItem(),
                     settings,
                     quit};
    return model;
}

// A menu entry's text as the menu draws it: "&&" is a plain '&', a lone '&' marks the next letter as
// the mnemonic and is not drawn, and a tab starts the shortcut text.
std::string shownText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\t') break;
        if (text[i] == u'&' && ++i == text.size()) break;
        shown += text[i];
    }
    return shown.toStdString();
}

bool click(QPoint at) {
    return QProcess::execute(
               "xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}) == 0;
}

class TrayStatusItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }
    void SetUp() override {
        ASSERT_TRUE(test::XClient().connected())
            << "no X display: run the tests through scripts/with-display.sh";
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a tray runs already";
    }

    // The icon is embedded in the tray and painted: its centre shows the dot's light core.
    static bool iconShown(const TrayStatusItem& item) {
        if (!item.trayIcon()) return false;
        QRect g = item.trayIcon()->geometry();
        if (g.isEmpty() || g.x() < 0 || g.y() < 0) return false;
        std::uint32_t centre = test::XClient().pixel(g.center().x(), g.center().y());
        return test::redOf(centre) > 0xD0 && test::greenOf(centre) > 0xD0 && test::blueOf(centre) > 0xD0;
    }
};

TEST_F(TrayStatusItemTest, TheMenuShowsTheModelAndAClickOnAnEntryReachesTheCallback) {
    test::TrayProcess tray;
    ASSERT_TRUE(tray.running()) << "trayer did not start";
    ASSERT_TRUE(test::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    TrayStatusItem item(-1);
    EXPECT_FALSE(item.loadImage("SomethingElse"));
    EXPECT_FALSE(item.hasImage());
    ASSERT_TRUE(item.loadImage("MenuBarIcon"));
    EXPECT_TRUE(item.hasImage());
    std::vector<MenuEntry> chosen;
    item.setOnAction([&](const MenuEntry& entry) {
        chosen.push_back(entry);
        // As the application does: every action rebuilds the menu.
        item.show(sampleModel());
    });
    item.show(sampleModel());
    ASSERT_TRUE(test::waitUntil([&] { return iconShown(item); }, 10)) << "the icon did not show in the tray";
    EXPECT_EQ(item.trayIcon()->toolTip().toStdString(), "Orvo\n컨트롤러 기다리는 중…");
    // A notice stays under the status line across menu rebuilds, until cleared.
    item.setNotice("합성 관리자 없음");
    item.show(sampleModel());
    EXPECT_EQ(item.trayIcon()->toolTip().toStdString(), "Orvo\n컨트롤러 기다리는 중…\n합성 관리자 없음");
    item.setNotice("");
    EXPECT_EQ(item.trayIcon()->toolTip().toStdString(), "Orvo\n컨트롤러 기다리는 중…");

    // Entries in order: titles exactly as given, check marks, disabled entries, separators,
    // key equivalents as Ctrl shortcuts shown beside them.
    const QList<QAction*> actions = item.menu()->actions();
    ASSERT_EQ(actions.size(), 7);
    struct Expected {
        const char* title;  // null: separator
        bool enabled, checked;
        const char* shortcut;
    };
    const Expected expected[] = {
        {"컨트롤러 기다리는 중…", false, false, ""},
        {nullptr, false, false, ""},
        {"  B&O  Projector", true, true, ""},
        {"  마우스", true, false, ""},
        {nullptr, false, false, ""},
        {"설정…", true, false, "Ctrl+,"},
        {"Orvo 종료", true, false, "Ctrl+Q"},
    };
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const Expected& e = expected[i];
        const QAction* action = actions[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(action->isSeparator(), e.title == nullptr);
        if (!e.title) continue;
        // Shown text: a lone '&' would have become a mnemonic and a tab the start of shortcut text.
        EXPECT_EQ(shownText(action->text()), e.title);
        EXPECT_EQ(action->isEnabled(), e.enabled);
        EXPECT_EQ(action->isChecked(), e.checked);
        EXPECT_EQ(action->shortcut().toString().toStdString(), e.shortcut);
        if (*e.shortcut) {
            EXPECT_TRUE(action->isShortcutVisibleInContextMenu());
        }
    }

    // A click on the icon opens the menu; a click on an entry chooses it, once the menu has closed.
    ASSERT_TRUE(click(item.trayIcon()->geometry().center()));
    ASSERT_TRUE(test::waitUntil([&] { return item.menu()->isVisible(); })) << "the menu did not open";
    test::pumpEvents(0.2);
    // An artifact: the icon in the tray and its menu.
    test::XClient().saveScreen(test::artifactsFolder() / "tray-menu.png");
    QAction* mouse = item.menu()->actions()[3];
    ASSERT_TRUE(click(item.menu()->mapToGlobal(item.menu()->actionGeometry(mouse).center())));
    ASSERT_TRUE(test::waitUntil([&] { return !chosen.empty(); })) << "no action arrived";
    EXPECT_EQ(chosen.front(), sampleModel().entries[3]);
    EXPECT_FALSE(item.menu()->isVisible());

    // Triggered directly (as a shortcut does): the right entry, a disabled one never.
    chosen.clear();
    item.menu()->actions()[2]->trigger();
    item.menu()->actions()[0]->trigger();
    test::pumpEvents(0.1);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen.front().representedObject, "B&O \tProjector");
}

TEST_F(TrayStatusItemTest, ABrowserPageEntryShowsItsAddressAsAQrCodeThatAPhoneCanScan) {
    test::TrayProcess tray;
    ASSERT_TRUE(tray.running()) << "trayer did not start";
    ASSERT_TRUE(test::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    const std::string page = "https://192.0.2.7:47810/";
    MenuModel model = sampleModel();
    MenuEntry browser = item("  브라우저: " + page, "openPairing");
    browser.qrCode = page;
    model.entries.insert(model.entries.begin() + 5, browser);
    TrayStatusItem item(-1);
    std::vector<MenuEntry> chosen;
    item.setOnAction([&](const MenuEntry& entry) { chosen.push_back(entry); });
    item.show(model);
    ASSERT_TRUE(test::waitUntil([&] { return iconShown(item); }, 10)) << "the icon did not show in the tray";

    // The address as text, then its code under it, module for module the code of the address.
    const QList<QAction*> actions = item.menu()->actions();
    ASSERT_EQ(actions.size(), 9);
    EXPECT_EQ(shownText(actions[5]->text()), "  브라우저: " + page);
    auto* code = qobject_cast<QWidgetAction*>(actions[6]);
    ASSERT_NE(code, nullptr);
    auto* label = qobject_cast<QLabel*>(code->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pixmap().toImage().convertToFormat(QImage::Format_RGB32),
              qrCodeImage(page, 3).convertToFormat(QImage::Format_RGB32));

    // On screen, big enough for a phone's camera (an artifact), and a click on it opens pairing.
    ASSERT_TRUE(click(item.trayIcon()->geometry().center()));
    ASSERT_TRUE(test::waitUntil([&] { return item.menu()->isVisible(); })) << "the menu did not open";
    test::pumpEvents(0.2);
    test::XClient().saveScreen(test::artifactsFolder() / "tray-menu-qr.png");
    const QRect shown = item.menu()->actionGeometry(code);
    EXPECT_GE(shown.height(), 100);
    ASSERT_TRUE(click(item.menu()->mapToGlobal(shown.center())));
    ASSERT_TRUE(test::waitUntil([&] { return !chosen.empty(); })) << "no action arrived";
    EXPECT_EQ(chosen.front().action, "openPairing");
}

TEST_F(TrayStatusItemTest, TheButtonsLookFollowsTheModelAndItsTitleGoesIntoTheToolTip) {
    test::TrayProcess tray;
    ASSERT_TRUE(tray.running());
    ASSERT_TRUE(test::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    TrayStatusItem item(-1);
    ASSERT_TRUE(item.loadImage("MenuBarIcon"));

    auto shownIcon = [&] { return item.trayIcon()->icon().pixmap(18).toImage(); };
    auto iconOf = [](TrayStatusItem::IconLook look) {
        return TrayStatusItem::statusIcon(look).pixmap(18).toImage();
    };
    MenuModel model = sampleModel();
    item.show(model);
    EXPECT_EQ(shownIcon(), iconOf(TrayStatusItem::IconLook::dimmed));

    model.button = {" \u26A0\uFE0E", "MenuBarIcon", false, true, "블루투스가 꺼져 있습니다"};
    item.show(model);
    EXPECT_EQ(shownIcon(), iconOf(TrayStatusItem::IconLook::warning));
    EXPECT_EQ(item.trayIcon()->toolTip().toStdString(), "Orvo \u26A0\uFE0E\n블루투스가 꺼져 있습니다");

    model.button = {"", "MenuBarIcon", false, false, "컨트롤러 연결됨"};
    item.show(model);
    EXPECT_EQ(shownIcon(), iconOf(TrayStatusItem::IconLook::normal));
    EXPECT_NE(iconOf(TrayStatusItem::IconLook::normal), iconOf(TrayStatusItem::IconLook::dimmed));
    EXPECT_NE(iconOf(TrayStatusItem::IconLook::normal), iconOf(TrayStatusItem::IconLook::warning));

    // Without the image the icon shows the title's symbol, and the tool tip the title itself.
    TrayStatusItem bare(-1);
    model.button = {"● Orvo", std::nullopt, false, false, "컨트롤러 연결됨"};
    bare.show(model);
    EXPECT_FALSE(bare.trayIcon()->icon().isNull());
    EXPECT_EQ(bare.trayIcon()->icon().pixmap(18).toImage(),
              TrayStatusItem::symbolIcon("●").pixmap(18).toImage());
    EXPECT_EQ(bare.trayIcon()->toolTip().toStdString(), "● Orvo\n컨트롤러 연결됨");
    EXPECT_TRUE(test::waitUntil([&] { return !bare.trayIcon()->geometry().isEmpty(); }));
}

TEST_F(TrayStatusItemTest, WithoutATrayTheItemIsReportedUnseenOnceAndTheIconAppearsWhenATrayStarts) {
    TrayStatusItem item(0.3);
    item.loadImage("MenuBarIcon");
    std::vector<std::string> chosen;
    int unseen = 0;
    item.setOnAction([&](const MenuEntry& entry) { chosen.push_back(entry.action); });
    item.setOnUnseen([&] { ++unseen; });
    item.show(sampleModel());
    EXPECT_EQ(unseen, 0) << "reported at once, before the grace";
    ASSERT_TRUE(test::waitUntil([&] { return unseen > 0; }, 5));
    test::pumpEvents(1.5);
    EXPECT_EQ(unseen, 1);
    EXPECT_EQ(chosen, std::vector<std::string>{}) << "the item chooses no entry by itself";

    test::TrayProcess tray;
    ASSERT_TRUE(tray.running());
    EXPECT_TRUE(test::waitUntil([&] { return iconShown(item); }, 10)) << "the icon did not join the tray";
    EXPECT_EQ(unseen, 1);
}

}  // namespace
}  // namespace orvo::desktop
