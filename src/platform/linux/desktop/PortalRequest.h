#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace orvo::desktop {

// The one xdg-desktop-portal request a portal client waits for at a time: the call goes out with a
// handle token, and the Request object's Response signal is listened to on the path that token
// gives before the call is made (the path follows from our bus name and the token), so the answer
// cannot come first. Starting another request, or cancelling, stops waiting for the earlier one.
// Everything is asynchronous, on the thread of the event loop; nothing runs once this is gone.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");

    using Answer = std::function<void(uint code, const QVariantMap& results)>;
    using Failure = std::function<void(const QDBusError& error)>;

    // Tokens are `tokenPrefix` and a number, unique for this object.
    PortalRequest(QDBusConnection bus, QString tokenPrefix);
    ~PortalRequest() override;

    // Calls `interface`.`method` with `arguments` and `options` (plus the handle token) last. The
    // Response's code and results go to `answer`; a call the portal refuses goes to `failure`.
    void start(const QString& interface, const QString& method, QList<QVariant> arguments,
               QVariantMap options, Answer answer, Failure failure);
    void cancel();
    // Reads `interface`'s version property; `done` gets it, `failure` a portal that is not there.
    // Independent of the request waited for.
    void readVersion(const QString& interface, std::function<void(uint version)> done, Failure failure);
    // How many tokens were handed out, for session tokens numbered beside them.
    int issued() const { return tokens_; }

private Q_SLOTS:
    void response(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    QString prefix_;
    int tokens_ = 0;
    QString waitingPath_;
    Answer answer_;
};

}  // namespace orvo::desktop
