#include "platform/linux/desktop/DBusUserNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <utility>

namespace orvo::desktop {

namespace {

// How long the service may take: it may first have to be started by the bus.
constexpr int answerMilliseconds = 25000;
// Urgency hint "normal" (0 low, 1 normal, 2 critical).
constexpr uchar normalUrgency = 1;

}  // namespace

DBusUserNotifications::DBusUserNotifications(QDBusConnection bus)
    : bus_(std::move(bus)), calls_(std::make_unique<QObject>()) {}

DBusUserNotifications::~DBusUserNotifications() = default;

void DBusUserNotifications::notify(const std::string& summary, const std::string& body,
                                   std::function<void(bool shown)> onDone) {
    if (!bus_.isConnected()) {
        // Answered later, as a call would be.
        if (onDone) QTimer::singleShot(0, calls_.get(), [onDone = std::move(onDone)] { onDone(false); });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("orvo"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(normalUrgency));
    // app_name, replaces_id (0: a new one), app_icon, summary, body, actions, hints, expire_timeout
    // (-1: as the desktop usually does).
    call << QStringLiteral("Orvo") << uint(0) << QStringLiteral("orvo") << QString::fromStdString(summary)
         << QString::fromStdString(body) << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, answerMilliseconds), calls_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, calls_.get(),
                     [onDone = std::move(onDone)](QDBusPendingCallWatcher* finished) {
                         const QDBusPendingReply<uint> reply = *finished;
                         finished->deleteLater();
                         if (onDone) onDone(reply.isValid());
                     });
}

}  // namespace orvo::desktop
