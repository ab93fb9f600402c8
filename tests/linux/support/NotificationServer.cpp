/*
 * Answers the desktop notification protocol on a bus connection of its own and keeps what it was
 * sent, so a test can read it back. The constructor connects, registers a virtual object and then
 * claims the service name. From there Qt hands incoming calls to handleMessage, which checks them,
 * records an accepted Notify and sends the reply itself. The record, the last id and the refusing
 * flag live in that object, and the accessors reach them without a lock, so use them on the thread
 * whose event loop serves the calls.
 */
#include "linux/support/NotificationServer.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QUuid>

namespace orvo::test {

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

// A virtual object gets the raw message, so the argument signature can be checked by hand instead
// of Qt matching the call to a slot.
struct NotificationServer::Object : QDBusVirtualObject {
    std::vector<Notification> notifications;
    // Raised before use, so the first id is 1 and 0 keeps its protocol meaning of "replaces
    // nothing".
    std::uint32_t lastID = 0;
    bool refusing = false;

    // handleMessage compares against signature strings of its own, so a changed signature has to
    // be edited in both places.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
            "direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
            "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/></method>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // False tells Qt that the message was not handled here; the paths below send an answer and
        // return true.
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        auto reply = [&](const QDBusMessage& answer) {
            connection.send(answer);
            return true;
        };
        auto refuse = [&](const char* error, const QString& text) {
            return reply(message.createErrorReply(QString::fromLatin1(error), text));
        };
        // D-Bus lets a caller leave the interface out; such a call is matched by its member alone.
        if (message.interface() != serviceName && !message.interface().isEmpty())
            return refuse("org.freedesktop.DBus.Error.UnknownInterface", message.interface());
        const QString member = message.member();
        if (member == QLatin1String("Notify")) {
            // Once the signature matches, there are eight arguments of known types, so a[0] to
            // a[7] need no bounds checks.
            if (message.signature() != QLatin1String("susssasa{sv}i"))
                return refuse("org.freedesktop.DBus.Error.InvalidArgs", message.signature());
            // Placed before the recording, so a refused notification uses up no id and does not
            // show in notifications().
            if (refusing) return refuse("org.freedesktop.DBus.Error.Failed", QStringLiteral("refusing"));
            const QVariantList a = message.arguments();
            Notification n;
            n.appName = a[0].toString();
            n.replacesID = a[1].toUInt();
            n.appIcon = a[2].toString();
            n.summary = a[3].toString();
            n.body = a[4].toString();
            n.actions = a[5].toStringList();
            // Qt delivers a{sv} as an undecoded QDBusArgument, which qdbus_cast unpacks; the
            // simpler types convert directly.
            n.hints = qdbus_cast<QVariantMap>(a[6]);
            n.expireTimeout = a[7].toInt();
            bool known = false;
            for (const Notification& earlier : notifications) known = known || earlier.id == n.replacesID;
            // Two calls with replaces_id 0 get ids 1 and 2; then replaces_id 1 keeps 1, while an
            // unknown 9 gets 3.
            n.id = n.replacesID != 0 && known ? n.replacesID : ++lastID;
            // A replacement is appended too, so the list is a history of calls and one id can
            // occur several times.
            notifications.push_back(n);
            return reply(message.createReply(QVariant::fromValue(n.id)));
        }
        if (member == QLatin1String("CloseNotification")) {
            // Closing is only acknowledged: the record stays as it is and no signal is sent.
            if (message.signature() != QLatin1String("u"))
                return refuse("org.freedesktop.DBus.Error.InvalidArgs", message.signature());
            return reply(message.createReply());
        }
        if (member == QLatin1String("GetCapabilities"))
            return reply(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
        if (member == QLatin1String("GetServerInformation")) {
            return reply(
                message.createReply(QVariantList{QStringLiteral("stand-in"), QStringLiteral("orvo tests"),
                                                 QStringLiteral("1.0"), QStringLiteral("1.2")}));
        }
        return refuse("org.freedesktop.DBus.Error.UnknownMethod", member);
    }
};

// Qt shares connections by name within a process; the random suffix gives each server its own.
NotificationServer::NotificationServer(const QString& address)
    : object_(std::make_unique<Object>()),
      connection_(QDBusConnection::connectToBus(
          address, QStringLiteral("notification-server-") + QUuid::createUuid().toString(QUuid::Id128))) {
    // The object goes up before the name is claimed, so a client that waits for the name finds
    // something to call. The chain stops at the first step that fails.
    running_ = connection_.isConnected() && connection_.registerVirtualObject(objectPath, object_.get()) &&
               connection_.registerService(serviceName);
}

// Takes the object off the connection while it still exists; object_ is freed only after this
// body.
NotificationServer::~NotificationServer() {
    if (connection_.isConnected()) {
        connection_.unregisterService(serviceName);
        connection_.unregisterObject(objectPath);
    }
    QDBusConnection::disconnectFromBus(connection_.name());
}

bool NotificationServer::running() const {
    return running_;
}

// This is the live list: a further Notify may reallocate it, so copy an entry before running the
// event loop again.
const std::vector<NotificationServer::Notification>& NotificationServer::notifications() const {
    return object_->notifications;
}

void NotificationServer::setRefusing(bool refusing) {
    object_->refusing = refusing;
}

}  // namespace orvo::test
