#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <string>

#include "platform/UserNotifications.h"

class QObject;

namespace orvo::desktop {

// Notifications through the desktop's notification service, org.freedesktop.Notifications on the
// session bus (GNOME Shell, Plasma, dunst, mako, ...): Notify with the application's name and icon
// and its desktop entry as a hint, so the desktop files the message under the installed program.
// Asynchronous: the answer arrives on the thread that made this object. Without a session bus or
// a service on it, every notification is answered not shown; answers still on their way when this
// object goes are dropped.
class DBusUserNotifications : public UserNotifications {
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    explicit DBusUserNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    ~DBusUserNotifications() override;
    DBusUserNotifications(const DBusUserNotifications&) = delete;
    DBusUserNotifications& operator=(const DBusUserNotifications&) = delete;

    void notify(const std::string& summary, const std::string& body,
                std::function<void(bool shown)> onDone) override;

private:
    QDBusConnection bus_;
    // Parent of the calls under way, so their answers end with this object.
    std::unique_ptr<QObject> calls_;
};

}  // namespace orvo::desktop
