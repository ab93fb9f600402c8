#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/NotificationBus.h"

class QObject;

namespace orvo::desktop {

// Notifications as D-Bus signals on the session bus. A name "a.b.c.member" is the signal `member`
// of the interface "a.b.c", sent from the object path "/a/b/c"; so
// "app.orvo.receiver.calibrateBuds" is posted by
//   dbus-send --session --type=signal /app/orvo/receiver app.orvo.receiver.calibrateBuds
// Observers hear the signal whatever object path and sender it comes from, and ignore any
// arguments. Without a session bus nothing is ever heard and posting does nothing.
class DBusNotificationBus : public NotificationBus {
public:
    DBusNotificationBus();
    ~DBusNotificationBus() override;
    DBusNotificationBus(const DBusNotificationBus&) = delete;
    DBusNotificationBus& operator=(const DBusNotificationBus&) = delete;

    // A token is returned even when the name cannot be a signal or there is no bus; its handler
    // is then never called.
    Token observe(std::string name, std::function<void()> handler) override;
    void removeObserver(Token token) override;

    // Sends the signal for a name; false when the name cannot be a signal or the bus refused it.
    bool post(std::string_view name);

    // Whether the session bus is reachable.
    bool connected() const;

    // The signal a name stands for: interface "a.b.c", member "member", path "/a/b/c". None for a
    // name D-Bus cannot carry (no dot, empty or non-identifier parts).
    struct Signal {
        std::string path;
        std::string interface;
        std::string member;
        bool operator==(const Signal&) const = default;
    };
    static std::optional<Signal> signalForName(std::string_view name);

private:
    struct Observer {
        std::optional<Signal> signal;  // none when nothing was connected
        std::unique_ptr<QObject> receiver;
    };
    void disconnect(Observer& observer);

    std::map<Token, Observer> observers_;
    Token next_ = 1;
};

}  // namespace orvo::desktop
