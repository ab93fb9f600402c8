#include "platform/linux/desktop/DBusReceiverInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

#include <utility>

namespace orvo::desktop {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Where the launchedAgain calls of later starts arrive. The reply goes out as soon as the call is
// taken; the receiver acts on it on a later turn, so a window or an alert it opens never keeps the
// caller waiting. Only the user's own programs are answered (the bus says who called), and only
// so many calls wait at a time.
class LaunchedAgainAdaptor : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.orvo.receiver")
public:
    std::function<void(const std::vector<std::string>&)> handler;
    std::vector<std::vector<std::string>> waiting;

    void deliverWaiting() {
        while (handler && !waiting.empty()) {
            std::vector<std::string> arguments = std::move(waiting.front());
            waiting.erase(waiting.begin());
            // The handler may replace itself: it runs from a copy.
            auto call = handler;
            call(arguments);
        }
    }

public Q_SLOTS:
    void launchedAgain(const QStringList& arguments) {
        if (calledFromElsewhere()) {
            sendErrorReply(QDBusError::AccessDenied,
                           QStringLiteral("only the user's own programs may call this"));
            return;
        }
        if (waiting.size() >= DBusReceiverInstance::maxWaitingCalls) {
            sendErrorReply(QDBusError::LimitsExceeded, QStringLiteral("too many starts are waiting"));
            return;
        }
        std::vector<std::string> list;
        list.reserve(std::size_t(arguments.size()));
        for (const QString& argument : arguments) list.push_back(argument.toStdString());
        waiting.push_back(std::move(list));
        QTimer::singleShot(0, this, [this] { deliverWaiting(); });
    }

private:
    // A caller whose user the bus cannot name counts as another user's.
    bool calledFromElsewhere() {
        if (!calledFromDBus()) return false;
        const QDBusConnectionInterface* bus = connection().interface();
        if (bus == nullptr) return true;
        const QDBusReply<uint> uid = bus->serviceUid(message().service());
        return !uid.isValid() || uid.value() != ::getuid();
    }
};

}  // namespace

struct DBusReceiverInstance::Receiver {
    LaunchedAgainAdaptor adaptor;
    bool registered = false;
};

DBusReceiverInstance::DBusReceiverInstance() : receiver_(std::make_unique<Receiver>()) {}

DBusReceiverInstance::~DBusReceiverInstance() {
    release();
}

DBusReceiverInstance::Start DBusReceiverInstance::start(const std::vector<std::string>& arguments) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return Start::noBus;
    if (!receiver_->registered) {
        receiver_->registered =
            bus.registerObject(qs(objectPath), &receiver_->adaptor, QDBusConnection::ExportAllSlots);
        // Without the object no later start could reach this receiver: it runs on its own.
        if (!receiver_->registered) return Start::noBus;
    }
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);

    // The owner may be quitting between our two requests: then the name is free again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto claimed =
            bus.interface()->registerService(qs(busName), QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (!claimed.isValid()) return Start::noBus;
        if (claimed.value() == QDBusConnectionInterface::ServiceRegistered) {
            owned_ = true;
            return Start::first;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(qs(busName), qs(objectPath), qs(interfaceName), qs(methodName));
        call << list;
        const QDBusMessage reply = bus.call(call, QDBus::Block, answerTimeoutMilliseconds);
        if (reply.type() == QDBusMessage::ReplyMessage) return Start::handedOver;
    }
    return Start::unanswered;
}

void DBusReceiverInstance::setOnLaunchedAgain(std::function<void(const std::vector<std::string>&)> handler) {
    receiver_->adaptor.handler = std::move(handler);
    if (receiver_->adaptor.handler && !receiver_->adaptor.waiting.empty())
        QTimer::singleShot(0, &receiver_->adaptor,
                           [adaptor = &receiver_->adaptor] { adaptor->deliverWaiting(); });
}

void DBusReceiverInstance::release() {
    receiver_->adaptor.handler = nullptr;
    receiver_->adaptor.waiting.clear();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (receiver_->registered) {
        bus.unregisterObject(qs(objectPath));
        receiver_->registered = false;
    }
    if (owned_) {
        if (bus.isConnected() && bus.interface()) bus.interface()->unregisterService(qs(busName));
        owned_ = false;
    }
}

}  // namespace orvo::desktop

#include "DBusReceiverInstance.moc"
