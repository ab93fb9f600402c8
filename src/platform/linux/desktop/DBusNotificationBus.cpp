#include "platform/linux/desktop/DBusNotificationBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <utility>

namespace orvo::desktop {

namespace {

// Receives one observed signal on the thread that made it (the run loop's).
class SignalReceiver : public QObject {
    Q_OBJECT
public:
    explicit SignalReceiver(std::function<void()> handler) : handler_(std::move(handler)) {}

    // Deliveries already queued for a removed observer come to nothing.
    void stop() { handler_ = nullptr; }

public Q_SLOTS:
    void received() {
        // The handler may remove this very observer: it runs from a copy.
        if (auto handler = handler_) handler();
    }

private:
    std::function<void()> handler_;
};

bool isIdentifier(std::string_view part) {
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// D-Bus names are at most 255 characters.
constexpr std::size_t maximumNameLength = 255;

}  // namespace

DBusNotificationBus::DBusNotificationBus() = default;

DBusNotificationBus::~DBusNotificationBus() {
    for (auto& [token, observer] : observers_) disconnect(observer);
}

void DBusNotificationBus::disconnect(Observer& observer) {
    if (!observer.signal) return;
    QDBusConnection::sessionBus().disconnect(
        QString(), QString(), QString::fromStdString(observer.signal->interface),
        QString::fromStdString(observer.signal->member), observer.receiver.get(), SLOT(received()));
    observer.signal.reset();
}

std::optional<DBusNotificationBus::Signal> DBusNotificationBus::signalForName(std::string_view name) {
    if (name.size() > maximumNameLength) return std::nullopt;
    const std::size_t lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos) return std::nullopt;
    Signal signal;
    signal.interface = std::string(name.substr(0, lastDot));
    signal.member = std::string(name.substr(lastDot + 1));
    if (!isIdentifier(signal.member)) return std::nullopt;
    // An interface has at least two parts.
    std::string_view rest = signal.interface;
    if (rest.find('.') == std::string_view::npos) return std::nullopt;
    while (true) {
        const std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        if (!isIdentifier(part)) return std::nullopt;
        signal.path += "/";
        signal.path += part;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return signal;
}

bool DBusNotificationBus::connected() const {
    return QDBusConnection::sessionBus().isConnected();
}

NotificationBus::Token DBusNotificationBus::observe(std::string name, std::function<void()> handler) {
    const Token token = next_++;
    Observer observer{std::nullopt, std::make_unique<SignalReceiver>(std::move(handler))};
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (auto signal = signalForName(name); signal && bus.isConnected()) {
        // Any sender, any object path.
        if (bus.connect(QString(), QString(), QString::fromStdString(signal->interface),
                        QString::fromStdString(signal->member), observer.receiver.get(), SLOT(received()))) {
            observer.signal = std::move(signal);
        }
    }
    observers_.emplace(token, std::move(observer));
    return token;
}

void DBusNotificationBus::removeObserver(Token token) {
    auto it = observers_.find(token);
    if (it == observers_.end()) return;
    disconnect(it->second);
    // The receiver may be running this very call (a handler removing its own observer): it goes
    // once control is back in the loop, and hears nothing more until then.
    auto* receiver = static_cast<SignalReceiver*>(it->second.receiver.release());
    receiver->stop();
    receiver->deleteLater();
    observers_.erase(it);
}

bool DBusNotificationBus::post(std::string_view name) {
    auto signal = signalForName(name);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!signal || !bus.isConnected()) return false;
    return bus.send(QDBusMessage::createSignal(QString::fromStdString(signal->path),
                                               QString::fromStdString(signal->interface),
                                               QString::fromStdString(signal->member)));
}

}  // namespace orvo::desktop

#include "DBusNotificationBus.moc"
