/*
 * Folds the portal's two-part exchange, a method call and a later Response signal, into one
 * callback. start() works out the signal's path, listens on it and makes the call; response() or a
 * failed call then ends the wait. waitingPath_ says which request counts, so late news of a
 * replaced one is dropped, while readVersion() stays outside all this.
 */
#include "platform/linux/desktop/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace orvo::desktop {

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

}  // namespace

PortalRequest::PortalRequest(QDBusConnection bus, QString tokenPrefix)
    : bus_(std::move(bus)), prefix_(std::move(tokenPrefix)) {}

PortalRequest::~PortalRequest() {
    cancel();
}

void PortalRequest::start(const QString& interface, const QString& method, QList<QVariant> arguments,
                          QVariantMap options, Answer answer, Failure failure) {
    const QString token = prefix_ + QString::number(++tokens_);
    options.insert("handle_token", token);
    // The unique name ":1.42" becomes "1_42", so the third request with prefix "orvo" is heard at
    // ".../request/1_42/orvo3".
    const QString sender = bus_.baseService().mid(1).replace('.', '_');
    // Must precede the next two assignments: it disconnects by the old path and clears answer_.
    cancel();
    waitingPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    answer_ = std::move(answer);
    bus_.connect(service, waitingPath_, requestInterface, "Response", this, SLOT(response(QDBusMessage)));
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    arguments.append(options);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    // A successful reply is ignored, as the result comes by signal. The captured path tells a late
    // error of a replaced request from one that matters.
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, waiting = waitingPath_, failure = std::move(failure)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            if (!finished->isError() || waiting != waitingPath_) return;
            // Done first, because the failure handler may start the next request here.
            cancel();
            if (failure) failure(finished->error());
        });
}

void PortalRequest::readVersion(const QString& interface, std::function<void(uint)> done, Failure failure) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << interface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [done = std::move(done), failure = std::move(failure)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *finished;
            if (reply.isError()) {
                if (failure) failure(reply.error());
                return;
            }
            // A version that is not a number arrives as 0.
            if (done) done(reply.value().variant().toUInt());
        });
}

// Stops listening on this side; the portal is not told, so its dialog may stay open.
void PortalRequest::cancel() {
    if (waitingPath_.isEmpty()) return;
    bus_.disconnect(service, waitingPath_, requestInterface, "Response", this, SLOT(response(QDBusMessage)));
    waitingPath_.clear();
    answer_ = nullptr;
}

void PortalRequest::response(const QDBusMessage& message) {
    if (message.path() != waitingPath_ || message.arguments().size() < 2) return;
    // Moved out before the call, since the answer usually starts another request, which would
    // overwrite answer_ while it runs.
    auto answer = std::move(answer_);
    cancel();
    const uint code = message.arguments().at(0).toUInt();
    const auto results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    if (answer) answer(code, results);
}

}  // namespace orvo::desktop
