#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvo::test {

// A desktop's notification service as freedesktop.org's notifications protocol describes it, on a
// connection of its own to the bus at `address`: org.freedesktop.Notifications at
// /org/freedesktop/Notifications with Notify(app_name s, replaces_id u, app_icon s, summary s,
// body s, actions as, hints a{sv}, expire_timeout i) → id u (never 0; a known replaces_id is kept),
// CloseNotification(u), GetCapabilities() → as, GetServerInformation() → (ssss). Other argument
// types are refused with InvalidArgs, other methods with UnknownMethod. It answers on the event
// loop of the thread that made it, and records every notification it took.
class NotificationServer {
public:
    struct Notification {
        QString appName;
        std::uint32_t replacesID = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        std::int32_t expireTimeout = 0;
        std::uint32_t id = 0;
    };

    explicit NotificationServer(const QString& address);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Whether it owns the service name.
    bool running() const;
    const std::vector<Notification>& notifications() const;
    // While set, Notify is answered with org.freedesktop.DBus.Error.Failed, as a service that
    // cannot show anything now.
    void setRefusing(bool refusing);

private:
    struct Object;
    std::unique_ptr<Object> object_;
    QDBusConnection connection_;
    bool running_ = false;
};

}  // namespace orvo::test
