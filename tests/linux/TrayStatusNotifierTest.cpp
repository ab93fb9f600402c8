// The tray on a desktop whose panel offers StatusNotifierItem instead of the legacy X11 tray: Qt
// exports the icon, tool tip and menu over D-Bus to the watcher on the session bus. This program
// starts its own session bus (before the application, which connects to it) and watcher
// (support/status_notifier_watcher.py), and plays the panel. Qt settles on the kind of tray once per
// process, so the test of a panel that starts late means most when it runs first (CTest runs every
// test in a process of its own).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <filesystem>
#include <memory>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/ui/TrayStatusItem.h"

namespace orvo::desktop {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

QString watcherScript() {
    std::filesystem::path here(__FILE__);
    // A relative __FILE__ is relative to the build folder, the test's parent folder (the
    // application does not exist yet to say where that is).
    if (here.is_relative())
        here = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / here;
    return QString::fromStdString(
        (here.parent_path() / "support" / "status_notifier_watcher.py").lexically_normal().string());
}

void stop(std::unique_ptr<QProcess>& process) {
    if (!process) return;
    process->kill();
    process->waitForFinished(3000);
    process.reset();
}

// One image of an icon as the item sends it: ARGB32 in network byte order.
struct IconImage {
    int width = 0, height = 0;
    QByteArray argb;
};

std::vector<IconImage> iconImages(const QDBusArgument& argument) {
    std::vector<IconImage> images;
    argument.beginArray();
    while (!argument.atEnd()) {
        IconImage image;
        argument.beginStructure();
        argument >> image.width >> image.height >> image.argb;
        argument.endStructure();
        images.push_back(image);
    }
    argument.endArray();
    return images;
}

QByteArray networkArgb(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QByteArray bytes;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb pixel = argb.pixel(x, y);
            for (int shift : {24, 16, 8, 0}) bytes.append(char((pixel >> shift) & 0xFF));
        }
    }
    return bytes;
}

// Whether the item's images show `icon`: every image the same size as one of the icon's pixmaps.
bool showsIcon(const std::vector<IconImage>& images, const QIcon& icon) {
    if (images.empty()) return false;
    for (const IconImage& image : images) {
        if (networkArgb(icon.pixmap(image.width, image.height).toImage()) != image.argb) return false;
    }
    return true;
}

struct MenuNode {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;
};

MenuNode menuNode(const QDBusArgument& argument) {
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.push_back(menuNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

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
    MenuEntry screen = item("  B&O_1 \tProjector", "selectScreen:");
    screen.checked = true;
    MenuEntry settings = item("설정…", "openSettings");
    settings.keyEquivalent = ",";
    MenuEntry quit = item("Orvo 종료", "terminate:");
    quit.keyEquivalent = "q";
    model.entries = {item("컨트롤러 기다리는 중…"), MenuEntry::separatorItem(), screen, settings, quit};
    return model;
}

class TrayStatusNotifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = std::make_unique<QProcess>();
        bus_->start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!bus_->waitForReadyRead(10000)) return;
        busAddress_ = bus_->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress_);
        test::guiApp();
    }
    static void TearDownTestSuite() {
        stop(watcher_);
        stop(bus_);
    }

    // Starts the watcher (again); says why it did not start, or nothing.
    static std::string startWatcher() {
        stop(watcher_);
        watcher_ = std::make_unique<QProcess>();
        watcher_->start("/usr/bin/python3", {watcherScript()});
        if (watcher_->waitForReadyRead(15000) && watcher_->readLine().startsWith("ready")) return {};
        return "the watcher did not start (scripts/install-deps.sh installs python3-dbus and python3-gi): " +
               watcher_->readAllStandardError().toStdString();
    }

    void SetUp() override {
        ASSERT_FALSE(busAddress_.isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(test::XClient().connected())
            << "no X display: run the tests through scripts/with-display.sh";
        host_ = QDBusConnection::connectToBus(QString::fromUtf8(busAddress_), "tray-test-host");
        ASSERT_TRUE(host_.isConnected());
    }
    void TearDown() override {
        stop(watcher_);
        QDBusConnection::disconnectFromBus("tray-test-host");
    }

    // The item lives in this process, so every call is asynchronous and the event loop turns
    // while it waits for the answer.
    QDBusMessage call(const QDBusMessage& message) {
        QDBusPendingCall pending = host_.asyncCall(message, 5000);
        test::waitUntil([&] { return pending.isFinished(); }, 10);
        return pending.reply();
    }

    QStringList registeredItems() {
        QDBusMessage reply = call(QDBusMessage::createMethodCall(watcherService, "/StatusNotifierWatcher",
                                                                 "org.freedesktop.DBus.Properties", "Get")
                                  << watcherService << "RegisteredStatusNotifierItems");
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().value(0).value<QDBusVariant>().variant().toStringList();
    }

    // "service/path" of the one registered item.
    bool waitForItem() {
        return test::waitUntil(
            [&] {
                const QStringList items = registeredItems();
                if (items.size() != 1) return false;
                const qsizetype slash = items.front().indexOf(u'/');
                itemService_ = items.front().left(slash);
                itemPath_ = items.front().mid(slash);
                return true;
            },
            10);
    }

    QVariantMap itemProperties() {
        QDBusMessage reply = call(QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                                 "org.freedesktop.DBus.Properties", "GetAll")
                                  << itemInterface);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }

    static QString toolTipTitle(const QVariantMap& properties) {
        const QDBusArgument argument = properties.value("ToolTip").value<QDBusArgument>();
        QString iconName, title, text;
        argument.beginStructure();
        argument >> iconName;
        iconImages(argument);
        argument >> title >> text;
        argument.endStructure();
        return title;
    }

    MenuNode menuLayout(const QString& menuPath) {
        QDBusMessage reply =
            call(QDBusMessage::createMethodCall(itemService_, menuPath, menuInterface, "GetLayout")
                 << 0 << -1 << QStringList());
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.arguments().size() < 2) return {};
        return menuNode(reply.arguments()[1].value<QDBusArgument>());
    }

    static inline std::unique_ptr<QProcess> bus_;
    static inline std::unique_ptr<QProcess> watcher_;
    static inline QByteArray busAddress_;
    QDBusConnection host_{QString()};
    QString itemService_, itemPath_;
};

TEST_F(TrayStatusNotifierTest, TheIconJoinsAPanelThatStartsAfterTheProgram) {
    TrayStatusItem tray(-1);
    ASSERT_TRUE(tray.loadImage("MenuBarIcon"));
    tray.show(sampleModel());
    test::pumpEvents(1.2);
    EXPECT_FALSE(tray.trayAvailable());

    ASSERT_EQ(startWatcher(), "");
    ASSERT_TRUE(waitForItem()) << "the item did not register with the panel that started later";
    EXPECT_TRUE(tray.trayAvailable());
    EXPECT_EQ(toolTipTitle(itemProperties()).toStdString(), "Orvo\n컨트롤러 기다리는 중…");
    EXPECT_EQ(menuLayout("/MenuBar").children.size(), 5u);
}

TEST_F(TrayStatusNotifierTest, TheItemRegistersWithItsIconToolTipAndMenuAndFollowsTheModel) {
    ASSERT_EQ(startWatcher(), "");
    TrayStatusItem tray(-1);
    ASSERT_TRUE(tray.loadImage("MenuBarIcon"));
    std::vector<MenuEntry> chosen;
    tray.setOnAction([&](const MenuEntry& entry) {
        chosen.push_back(entry);
        tray.show(sampleModel());
    });
    tray.show(sampleModel());
    ASSERT_TRUE(waitForItem()) << "the item did not register with the watcher";

    QVariantMap properties = itemProperties();
    EXPECT_EQ(properties.value("Status").toString(), "Active");
    EXPECT_EQ(toolTipTitle(properties).toStdString(), "Orvo\n컨트롤러 기다리는 중…");
    EXPECT_TRUE(showsIcon(iconImages(properties.value("IconPixmap").value<QDBusArgument>()),
                          TrayStatusItem::statusIcon(TrayStatusItem::IconLook::dimmed)));
    const QString menuPath = properties.value("Menu").value<QDBusObjectPath>().path();
    ASSERT_EQ(menuPath, "/MenuBar");

    // The menu as the panel draws it: labels as given in dbusmenu's syntax ("__" a plain '_', the
    // '&' plain after its mnemonic mark), separators, disabled entries, the check mark, shortcuts.
    MenuNode root = menuLayout(menuPath);
    ASSERT_EQ(root.children.size(), 5u);
    struct Expected {
        const char* label;  // null: separator
        bool enabled;
        int toggleState;  // -1: no check mark
        QList<QStringList> shortcut;
    };
    const Expected expected[] = {
        {"컨트롤러 기다리는 중…", false, -1, {}},    {nullptr, true, -1, {}},
        {"  B_&O__1  Projector", true, 1, {}},       {"설정…", true, -1, {{"Control", ","}}},
        {"Orvo 종료", true, -1, {{"Control", "Q"}}},
    };
    for (std::size_t i = 0; i < root.children.size(); ++i) {
        SCOPED_TRACE(i);
        const Expected& e = expected[i];
        const QVariantMap& p = root.children[i].properties;
        ASSERT_EQ(p.value("type").toString() == "separator", e.label == nullptr);
        if (!e.label) continue;
        EXPECT_EQ(p.value("label").toString().toStdString(), e.label);
        EXPECT_EQ(p.value("enabled", true).toBool(), e.enabled);
        EXPECT_EQ(p.value("toggle-state", -1).toInt(), e.toggleState);
        EXPECT_EQ(qdbus_cast<QList<QStringList>>(p.value("shortcut")), e.shortcut);
    }

    // The menu the program opens itself keeps the widget's syntax.
    EXPECT_EQ(tray.menu()->actions().value(2)->text().toStdString(), "  B&&O_1  Projector");

    // A click in the panel's menu chooses the entry, once the event has been handled; the action
    // rebuilds the menu, and the panel's next layout is the new one.
    QDBusMessage clicked = QDBusMessage::createMethodCall(itemService_, menuPath, menuInterface, "Event");
    clicked << root.children[3].id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    EXPECT_EQ(call(clicked).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(test::waitUntil([&] { return !chosen.empty(); }, 5)) << "the click did not arrive";
    EXPECT_EQ(chosen.front(), sampleModel().entries[3]);
    EXPECT_EQ(menuLayout(menuPath).children.size(), 5u);

    // The panel reads the new look and tool tip after a change.
    MenuModel warning = sampleModel();
    warning.button = {" \u26A0\uFE0E", "MenuBarIcon", false, true, "블루투스가 꺼져 있습니다"};
    tray.show(warning);
    tray.setNotice("합성 관리자 없음");
    properties = itemProperties();
    EXPECT_TRUE(showsIcon(iconImages(properties.value("IconPixmap").value<QDBusArgument>()),
                          TrayStatusItem::statusIcon(TrayStatusItem::IconLook::warning)));
    EXPECT_EQ(toolTipTitle(properties).toStdString(),
              "Orvo \u26A0\uFE0E\n블루투스가 꺼져 있습니다\n합성 관리자 없음");

    // A click on the icon itself opens the menu too.
    QDBusMessage activate =
        QDBusMessage::createMethodCall(itemService_, itemPath_, itemInterface, "Activate");
    activate << 100 << 10;
    EXPECT_EQ(call(activate).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(test::waitUntil([&] { return tray.menu()->isVisible(); }, 5)) << "the menu did not open";
    tray.menu()->hide();
}

TEST_F(TrayStatusNotifierTest, TheItemRegistersAgainWhenThePanelRestartsAndLeavesWithTheProgram) {
    ASSERT_EQ(startWatcher(), "");
    {
        TrayStatusItem tray(-1);
        tray.loadImage("MenuBarIcon");
        tray.show(sampleModel());
        ASSERT_TRUE(waitForItem());

        ASSERT_EQ(startWatcher(), "");
        EXPECT_TRUE(waitForItem()) << "the item did not register with the new watcher";
    }
    EXPECT_TRUE(test::waitUntil([&] { return registeredItems().isEmpty(); }, 10))
        << "the item stayed registered after it was gone";
}

}  // namespace
}  // namespace orvo::desktop
