#include "platform/linux/ui/TrayStatusItem.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QWidgetAction>
#include <optional>

#include "platform/linux/ui/QrCode.h"
#include "platform/linux/x11/X11Display.h"

namespace orvo::desktop {

namespace {

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Pixels per module of a QR code in the menu: an address's code is about 120 pixels across.
constexpr int qrModulePixels = 3;

// The sizes trays ask for; the status icon is drawn here, on an 18-unit grid, and scaled.
constexpr int iconSizes[] = {16, 18, 22, 24, 32, 36, 48, 64};
const QColor foreground(0xF4, 0xF4, 0xF4);
const QColor rim(0, 0, 0, 150);

QPixmap blank(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void paintDot(QPainter& p) {
    const QPointF centre(9, 9);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rim, 3.4));
    p.drawEllipse(centre, 6.6, 6.6);
    p.setPen(QPen(foreground, 1.8));
    p.drawEllipse(centre, 6.6, 6.6);
    p.setPen(QPen(rim, 1.0));
    p.setBrush(foreground);
    p.drawEllipse(centre, 3.4, 3.4);
}

void paintWarningBadge(QPainter& p) {
    QPainterPath triangle;
    triangle.moveTo(13, 8.6);
    triangle.lineTo(17.8, 17.4);
    triangle.lineTo(8.2, 17.4);
    triangle.closeSubpath();
    p.setPen(QPen(QColor(0, 0, 0, 200), 0.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xF5, 0xB4, 0x00));
    p.drawPath(triangle);
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(13, 11.6), QPointF(13, 14.4));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x20, 0x20, 0x20));
    p.drawEllipse(QPointF(13, 16.1), 0.75, 0.75);
}

QPixmap statusPixmap(int size, TrayStatusItem::IconLook look) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 18.0, size / 18.0);
    if (look == TrayStatusItem::IconLook::dimmed) p.setOpacity(0.4);
    paintDot(p);
    if (look == TrayStatusItem::IconLook::warning) paintWarningBadge(p);
    return pixmap;
}

QPixmap symbolPixmap(int size, const QString& symbol) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(std::max(8, size * 4 / 5));
    QPainterPath path;
    path.addText(0, 0, font, symbol);
    const QRectF bounds = path.boundingRect();
    path.translate(size / 2.0 - bounds.center().x(), size / 2.0 - bounds.center().y());
    p.setPen(QPen(rim, std::max(1.0, size / 14.0)));
    p.setBrush(foreground);
    p.drawPath(path);
    return pixmap;
}

// On a 128-unit grid, as resources/icons/orvo.svg.
QPixmap applicationPixmap(int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);
    p.setPen(Qt::NoPen);
    QLinearGradient slide(0, 8, 0, 120);
    slide.setColorAt(0, QColor(0x2C, 0x34, 0x40));
    slide.setColorAt(1, QColor(0x16, 0x1B, 0x22));
    p.setBrush(slide);
    p.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
    p.setBrush(QColor(0x5B, 0x66, 0x75));
    p.drawRoundedRect(QRectF(28, 34, 44, 6), 3, 3);
    p.setBrush(QColor(0x46, 0x50, 0x5D));
    p.drawRoundedRect(QRectF(28, 48, 30, 5), 2.5, 2.5);
    const QPointF centre(80, 78);
    QRadialGradient glow(centre, 34);
    QColor red(0xFF, 0x3B, 0x30);
    red.setAlphaF(0.85f);
    glow.setColorAt(0, red);
    red.setAlphaF(0.35f);
    glow.setColorAt(0.45, red);
    red.setAlphaF(0);
    glow.setColorAt(1, red);
    p.setBrush(glow);
    p.drawEllipse(centre, 34, 34);
    QRadialGradient core(centre, 11);
    core.setColorAt(0, Qt::white);
    core.setColorAt(0.35, QColor(0xFF, 0xD9, 0xD6));
    core.setColorAt(1, QColor(0xFF, 0x3B, 0x30));
    p.setBrush(core);
    p.drawEllipse(centre, 11, 11);
    return pixmap;
}

// Titles are shown as they are: '&' would otherwise mark a mnemonic and a tab start shortcut text.
QString menuTitle(const std::string& title) {
    QString text = qstr(title);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) c = u' ';
    }
    return text.replace(u'&', QStringLiteral("&&"));
}

// The same for a panel that draws the menu itself (dbusmenu): there '_' marks the mnemonic and "__"
// is a plain underscore, and Qt turns the first '&' into '_' on the way, so "&&" arrives as "_&", a
// plain '&' that is also the entry's mnemonic.
QString exportedMenuTitle(const std::string& title) {
    return menuTitle(title).replace(u'_', QStringLiteral("__"));
}

// The platform's command modifier is Ctrl here; a capital letter adds Shift, as it does on a Mac.
std::optional<QKeySequence> shortcutFor(const std::string& keyEquivalent) {
    const QString key = qstr(keyEquivalent);
    if (key.isEmpty()) return std::nullopt;
    const char32_t c = key.toUcs4().value(0);
    Qt::KeyboardModifiers modifiers = Qt::ControlModifier;
    const QString upper = QString::fromUcs4(&c, 1).toUpper();
    if (upper == QString::fromUcs4(&c, 1) && upper != QString::fromUcs4(&c, 1).toLower()) {
        modifiers |= Qt::ShiftModifier;
    }
    const char32_t keyCode = upper.toUcs4().value(0);
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(keyCode)));
}

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// Whether a StatusNotifierItem panel runs: a watcher on the session bus that has a host, which is
// what Qt asks for before it exports a tray icon over D-Bus.
bool statusNotifierHostRunning() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // A watcher that hangs must not hold up the program for long.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage &&
           reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

}  // namespace

struct TrayStatusItem::State {
    explicit State(double grace) : graceSeconds(grace) {}

    double graceSeconds;
    QObject context;
    // The menu the program shows itself (on a click, and as the legacy tray's context menu), and
    // its copy for a StatusNotifierItem panel, which Qt exports over D-Bus where the desktop has one.
    QMenu menu;
    QMenu exportedMenu;
    bool menuExported = false;
    // Made once a tray of either kind runs: Qt settles for good on the kind (D-Bus or X11) the first
    // time it is asked, and a panel may start after this program at login.
    std::optional<QSystemTrayIcon> tray;
    QIcon icon;
    QString toolTip;
    QTimer trayWatch;
    QElapsedTimer sinceFirstShow;
    bool imageLoaded = false;
    bool trayWasAvailable = false;
    bool toldNoTray = false;
    bool reportedUnseen = false;
    MenuModel model;
    QString iconKey;
    QString notice;
    std::function<void(const MenuEntry&)> onAction;
    std::function<void()> onUnseen;

    void fillMenu(QMenu& target, QString (*title)(const std::string&)) {
        target.clear();
        for (const MenuEntry& entry : model.entries) {
            if (entry.separator) {
                target.addSeparator();
                continue;
            }
            QAction* action = target.addAction(title(entry.title));
            action->setEnabled(entry.enabled);
            action->setCheckable(entry.checked);
            action->setChecked(entry.checked);
            if (auto shortcut = shortcutFor(entry.keyEquivalent)) {
                action->setShortcut(*shortcut);
                action->setShortcutVisibleInContextMenu(true);
            }
            QObject::connect(action, &QAction::triggered, &context, [this, entry] { choose(entry); });
            if (!entry.qrCode.empty()) addQrCode(target, entry);
        }
    }

    // The program's own menu shows the code big enough for a phone's camera under its entry; a
    // panel's copy can carry only an icon, which it draws too small to scan, so it has the address.
    void addQrCode(QMenu& target, const MenuEntry& entry) {
        if (&target != &menu) return;
        const QImage code = qrCodeImage(entry.qrCode, qrModulePixels);
        if (code.isNull()) return;
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("qrCode"));
        label->setPixmap(QPixmap::fromImage(code));
        label->setContentsMargins(24, 2, 8, 6);
        auto* action = new QWidgetAction(&target);
        action->setDefaultWidget(label);
        target.addAction(action);
        QObject::connect(action, &QAction::triggered, &context, [this, entry] { choose(entry); });
    }

    void choose(const MenuEntry& entry) {
        // After the menu has closed and its signal returned: the action usually rebuilds the menu.
        QMetaObject::invokeMethod(
            &context,
            [this, entry] {
                if (auto callback = onAction) callback(entry);
            },
            Qt::QueuedConnection);
    }

    // A tray has no title: the tool tip carries it, then the status line and the notice.
    void updateToolTip() {
        const StatusButton& button = model.button;
        QString tip =
            imageLoaded ? QStringLiteral("Orvo") + qstr(button.title) : qstr(button.title).trimmed();
        if (!button.toolTip.empty()) tip += u'\n' + qstr(button.toolTip);
        if (!notice.isEmpty()) tip += u'\n' + notice;
        toolTip = tip;
        if (tray) tray->setToolTip(tip);
    }

    void createTray() {
        tray.emplace();
        // Qt gives the tray's menu a platform menu when it exports it to a StatusNotifierItem panel.
        tray->setContextMenu(&exportedMenu);
        menuExported = exportedMenu.platformMenu() != nullptr;
        if (menuExported) {
            fillMenu(exportedMenu, exportedMenuTitle);
        } else {
            tray->setContextMenu(&menu);
        }
        // A tray passes the right button to the context menu itself; the other clicks open it too,
        // as a click on a menu-bar item does.
        QObject::connect(&*tray, &QSystemTrayIcon::activated, &context,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason != QSystemTrayIcon::Context && !menu.isVisible()) {
                                 menu.popup(QCursor::pos());
                             }
                         });
        tray->setIcon(icon);
        tray->setToolTip(toolTip);
        tray->show();
    }

    // Asked directly rather than through Qt, which would settle on one kind of tray; once the icon
    // exists, the kind Qt chose.
    bool trayRunning() const {
        if (tray && menuExported) return statusNotifierHostRunning();
        if (tray) return systemTrayRunning(qtX11Display());
        return systemTrayRunning(qtX11Display()) || statusNotifierHostRunning();
    }

    void checkTray() {
        if (trayRunning()) {
            if (!tray) {
                createTray();
            } else if (!trayWasAvailable && !menuExported) {
                // An X11 tray that came back after the icon was set up gets the icon again (Qt
                // registers the D-Bus item again with a new watcher itself).
                tray->hide();
                tray->show();
            }
            trayWasAvailable = true;
            return;
        }
        trayWasAvailable = false;
        if (!toldNoTray) {
            qWarning("%s", noTrayMessage);
            toldNoTray = true;
        }
        if (graceSeconds < 0 || reportedUnseen || double(sinceFirstShow.elapsed()) < graceSeconds * 1000)
            return;
        reportedUnseen = true;
        // On a turn of its own: the check may run inside show(), while the application builds its menu.
        QMetaObject::invokeMethod(
            &context,
            [this] {
                if (auto callback = onUnseen) callback();
            },
            Qt::QueuedConnection);
    }
};

TrayStatusItem::TrayStatusItem(double noTrayGraceSeconds)
    : state_(std::make_unique<State>(noTrayGraceSeconds)) {
    State* s = state_.get();
    s->trayWatch.setInterval(1000);
    QObject::connect(&s->trayWatch, &QTimer::timeout, &s->context, [s] { s->checkTray(); });
}

TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::loadImage(std::string_view resourceName) {
    state_->imageLoaded = resourceName == iconResourceName;
    return state_->imageLoaded;
}

bool TrayStatusItem::hasImage() const {
    return state_->imageLoaded;
}

void TrayStatusItem::setOnAction(std::function<void(const MenuEntry&)> callback) {
    state_->onAction = std::move(callback);
}

void TrayStatusItem::setOnUnseen(std::function<void()> callback) {
    state_->onUnseen = std::move(callback);
}

void TrayStatusItem::setNotice(std::string_view notice) {
    state_->notice = qstr(notice);
    state_->updateToolTip();
}

void TrayStatusItem::show(const MenuModel& model) {
    State& s = *state_;
    s.model = model;
    const StatusButton& button = model.button;

    // The icon, replaced only when its look changes, so the tray does not flicker.
    QString key;
    if (s.imageLoaded) {
        IconLook look = button.warning  ? IconLook::warning
                        : button.dimmed ? IconLook::dimmed
                                        : IconLook::normal;
        key = QStringLiteral("image:%1").arg(int(look));
        if (key != s.iconKey) s.icon = statusIcon(look);
    } else {
        key = QStringLiteral("symbol:") + qstr(button.title);
        if (key != s.iconKey) s.icon = symbolIcon(button.title);
    }
    if (key != s.iconKey && s.tray) s.tray->setIcon(s.icon);
    s.iconKey = key;

    s.updateToolTip();

    s.fillMenu(s.menu, menuTitle);
    if (s.menuExported) s.fillMenu(s.exportedMenu, exportedMenuTitle);

    if (!s.trayWatch.isActive()) {
        s.sinceFirstShow.start();
        s.trayWatch.start();
        s.checkTray();
    }
}

QIcon TrayStatusItem::statusIcon(IconLook look) {
    QIcon icon;
    for (int size : iconSizes) icon.addPixmap(statusPixmap(size, look));
    return icon;
}

QIcon TrayStatusItem::symbolIcon(std::string_view text) {
    QString title = qstr(text).trimmed();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, title);
    qsizetype end = graphemes.toNextBoundary();
    QString symbol = end > 0 ? title.left(end) : QStringLiteral("O");
    QIcon icon;
    for (int size : iconSizes) icon.addPixmap(symbolPixmap(size, symbol));
    return icon;
}

QIcon TrayStatusItem::applicationIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(applicationPixmap(size));
    return icon;
}

QSystemTrayIcon* TrayStatusItem::trayIcon() const {
    return state_->tray ? &*state_->tray : nullptr;
}

QMenu* TrayStatusItem::menu() const {
    return &state_->menu;
}

bool TrayStatusItem::trayAvailable() const {
    return state_->trayRunning();
}

}  // namespace orvo::desktop
