/*
 * Turns input events into D-Bus calls on a remote desktop session the user has granted. Setup is a
 * chain: version, CreateSession, SelectDevices, SelectSources, Start, each step sent from the
 * previous step's answer, with Session::state telling how far it got. Once the state is ready,
 * post() translates a whole batch and puts it in a queue that leaves one call at a time. A
 * refusal, a D-Bus error or a Closed signal drops the session's handle and queue, and
 * requestAccess() runs the chain again.
 */
#include "platform/linux/desktop/PortalRemoteDesktop.h"

#include "platform/linux/desktop/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/linux/x11/ScreenPixels.h"
#include "platform/linux/x11/XTestEventPoster.h"

namespace orvo::desktop {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Device types (RemoteDesktop) and source types (ScreenCast).
constexpr uint keyboardDevice = 1;
constexpr uint pointerDevice = 2;
constexpr uint monitorSource = 1;
// Remember the grant until the user revokes it.
constexpr uint persistUntilRevoked = 2;
// Linux input event code of the left button.
constexpr int leftButton = 0x110;
// Pressed and released first: mutter drops the first key of a new session.
constexpr uint shiftKeysym = 0xffe1;

// The user's texts for what stands in the way.
constexpr std::string_view noPortalText =
    "데스크톱 포털(xdg-desktop-portal)의 원격 데스크톱 기능이 없어서 키 입력을 보낼 수 없습니다";
constexpr std::string_view askingText = "데스크톱이 Orvo에게 키보드와 마우스 제어를 허락할지 묻고 있습니다";
constexpr std::string_view refusedText =
    "키보드와 마우스 제어가 허락되지 않았습니다. 다시 요청하면 데스크톱이 다시 묻습니다";
constexpr std::string_view noKeyboardText =
    "화면 공유만 허락되고 키보드 제어는 허락되지 않았습니다. 다시 요청해서 원격 조작을 허용해 주세요";
constexpr std::string_view closedText = "데스크톱이 원격 제어 세션을 닫았습니다. 다시 요청해 주세요";
constexpr std::string_view failedText = "원격 데스크톱 세션을 시작하지 못했습니다: ";
constexpr std::string_view lostText = "원격 데스크톱이 키 입력을 받지 않았습니다: ";

// A pointer stream of the session: where its monitor lies in the desktop's layout.
struct Stream {
    // Sent back as the first argument of NotifyPointerMotionAbsolute to say which stream the
    // coordinates belong to.
    uint node = 0;
    // Stays 0 where the portal named no position or size; with a width or height of 0, onStream()
    // finds no point inside.
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads a D-Bus structure of two integers. A missing property or a value that is no D-Bus argument
// gives {0, 0}.
std::pair<int, int> intPair(const QVariant& value) {
    int a = 0, b = 0;
    if (value.canConvert<QDBusArgument>()) {
        const auto argument = value.value<QDBusArgument>();
        argument.beginStructure();
        argument >> a >> b;
        argument.endStructure();
    }
    return {a, b};
}

// Unpacks Start's "streams" result, an array of a node id with a property map; an absent or
// differently shaped value gives an empty list, which means no pointer moves.
std::vector<Stream> streamsOf(const QVariant& value) {
    std::vector<Stream> streams;
    if (!value.canConvert<QDBusArgument>()) return streams;
    const auto argument = value.value<QDBusArgument>();
    // Checked before reading, because the extraction below takes this exact layout for granted.
    if (argument.currentSignature() != QLatin1String("a(ua{sv})")) return streams;
    argument.beginArray();
    while (!argument.atEnd()) {
        Stream stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.node >> properties;
        argument.endStructure();
        std::tie(stream.x, stream.y) = intPair(properties.value("position"));
        std::tie(stream.width, stream.height) = intPair(properties.value("size"));
        streams.push_back(stream);
    }
    argument.endArray();
    return streams;
}

// Receives the portal's signals for the session.
class Listener : public QObject {
    Q_OBJECT
public:
    std::function<void(const QDBusMessage&)> onClosed;
public Q_SLOTS:
    void closed(const QDBusMessage& message) {
        if (onClosed) onClosed(message);
    }
};

}  // namespace

struct PortalRemoteDesktop::Session {
    // A request is under way in starting and asking, and post() sends in ready alone. The others
    // last until requestAccess().
    enum class State { starting, asking, ready, noPortal, refused, noKeyboard, closed, failed };

    Session(PortalRemoteDesktop& owner, QDBusConnection connection, DefaultsStore* store)
        : self(owner), bus(std::move(connection)), defaults(store), requests(bus, QStringLiteral("orvo")) {
        listener.onClosed = [this](const QDBusMessage& message) {
            // A Closed signal for an earlier session has another path and must not end the present
            // one.
            if (!handle.isEmpty() && message.path() == handle) {
                // The session is already gone on the desktop's side, so it is forgotten here
                // without calling Close.
                forgetSession();
                change(State::closed);
            }
        };
    }
    ~Session() { closeSession(); }

    PortalRemoteDesktop& self;
    QDBusConnection bus;
    DefaultsStore* defaults;
    // Context and parent of the call watchers made here and context of the timer in change(), so
    // their callbacks end with it.
    Listener listener;
    PortalRequest requests;  // the one request waited for
    State state = State::starting;
    std::string detail;  // the error behind `failed`
    // 0 until the portal has answered; createSession() starts after that, so selectDevices() can
    // rely on it.
    uint version = 0;
    QString handle;  // the session's object path
    std::vector<Stream> streams;
    std::optional<Point> lastPointer;
    std::deque<QDBusMessage> notifications;  // waiting for the one in flight
    bool notifying = false;

    // Sets the state at once but reports it later, so onChange sees the state of that later turn.
    // When begin() goes from starting to noPortal in one call, onChange runs twice and finds
    // noPortal both times.
    void change(State to, std::string why = {}) {
        state = to;
        detail = std::move(why);
        // The owner hears of it on a later turn, never from inside its own call.
        QTimer::singleShot(0, &listener, [this] {
            if (self.onChange) self.onChange();
        });
    }

    QDBusMessage call(const QString& interface, const QString& method) const {
        return QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    }

    // Calls `method`; `onError` when the call itself fails.
    void send(QDBusMessage message, std::function<void(const QDBusError&)> onError) {
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), &listener);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &listener,
                         [onError = std::move(onError)](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             if (finished->isError() && onError) onError(finished->error());
                         });
    }

    // A portal request: its Response goes to `step`, a failed call to `onError` (by default the
    // session fails). The answer's path is known before the call (from our name and the token), so
    // the signal cannot come before we listen.
    void request(const QString& interface, const QString& method, QList<QVariant> arguments,
                 QVariantMap options, std::function<void(uint, const QVariantMap&)> step,
                 std::function<void(const QDBusError&)> onError = nullptr) {
        if (!onError) onError = [this](const QDBusError& error) { fail(error); };
        requests.start(interface, method, std::move(arguments), std::move(options), std::move(step),
                       std::move(onError));
    }

    void fail(const QDBusError& error) {
        forgetSession();
        // These three errors mean that nothing on the bus offers the interface, which asking again
        // will not cure by itself; other errors keep their name and message for problem().
        if (error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::UnknownInterface ||
            error.type() == QDBusError::UnknownObject) {
            change(State::noPortal, error.message().toStdString());
        } else {
            change(State::failed, (error.name() + ": " + error.message()).toStdString());
        }
    }

    // Starts the chain from a clean slate. It forgets an earlier handle without closing that
    // session, so a caller that may have one open calls closeSession() first.
    void begin() {
        forgetSession();
        streams.clear();
        lastPointer.reset();
        change(State::starting);
        if (!bus.isConnected()) {
            change(State::noPortal, "no session bus");
            return;
        }
        // The version comes first because selectDevices() decides by it whether the grant can be
        // remembered.
        requests.readVersion(
            remoteDesktop,
            [this](uint portalVersion) {
                version = portalVersion;
                createSession();
            },
            [this](const QDBusError& error) { fail(error); });
    }

    void createSession() {
        QVariantMap options;
        // start() will number this request issued() + 1 as well, so both tokens carry the same
        // number: "orvo_session1" goes with "orvo1". After a full chain of four requests the next
        // session is "orvo_session5", so names do not repeat within one object.
        options.insert("session_handle_token", QStringLiteral("orvo_session%1").arg(requests.issued() + 1));
        request(remoteDesktop, "CreateSession", {}, options, [this](uint code, const QVariantMap& results) {
            const QVariant value = results.value("session_handle");
            // Accepts the handle as an object path or as a plain string; any other type ends up as
            // whatever text it converts to, and an empty one counts as a failure below.
            handle = value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>()
                         ? value.value<QDBusObjectPath>().path()
                         : value.toString();
            if (code != 0 || handle.isEmpty()) {
                // Cleared so that a later closeSession() does not call Close on a session that was
                // not created.
                handle.clear();
                change(State::failed, "CreateSession answered " + std::to_string(code));
                return;
            }
            // Connected before the next step, so that a session closed during the dialog is
            // noticed too. forgetSession() has to disconnect with the same arguments.
            bus.connect(portalService, handle, sessionInterface, "Closed", &listener,
                        SLOT(closed(QDBusMessage)));
            selectDevices();
        });
    }

    void selectDevices() {
        QVariantMap options;
        // A bit mask: 1 | 2 asks for both devices as 3. The user may still grant fewer, which
        // start() checks.
        options.insert("types", keyboardDevice | pointerDevice);
        if (version >= 2) {
            options.insert("persist_mode", persistUntilRevoked);
            if (defaults) {
                if (auto stored = defaults->object(restoreTokenKey)) {
                    // The store can hold other types under a key, so a value that is not a string,
                    // or is empty, is passed over and the desktop simply asks.
                    if (const auto* token = std::get_if<std::string>(&stored->storage);
                        token && !token->empty())
                        options.insert("restore_token", QString::fromStdString(*token));
                }
            }
        }
        request(remoteDesktop, "SelectDevices", {QVariant::fromValue(QDBusObjectPath(handle))}, options,
                [this](uint code, const QVariantMap&) {
                    if (code != 0) {
                        answered(code);
                        return;
                    }
                    selectSources();
                });
    }

    // A monitor for absolute pointer moves; without one (a portal without ScreenCast fails the
    // call itself), keys still go.
    void selectSources() {
        QVariantMap options;
        options.insert("types", monitorSource);
        options.insert("multiple", false);
        // The answer's code is ignored on purpose and an error leads to start() too: losing the
        // monitor costs the pointer moves, while the keys need no stream.
        request(
            screenCast, "SelectSources", {QVariant::fromValue(QDBusObjectPath(handle))}, options,
            [this](uint, const QVariantMap&) { start(); }, [this](const QDBusError&) { start(); });
    }

    void start() {
        // Set before the call, since Start is answered only after the user has decided; until then
        // requestAccess() does nothing and problem() says that the desktop is asking.
        change(State::asking);
        request(remoteDesktop, "Start", {QVariant::fromValue(QDBusObjectPath(handle)), QString()}, {},
                [this](uint code, const QVariantMap& results) {
                    if (code != 0) {
                        answered(code);
                        return;
                    }
                    // The mask of what was really granted. A missing entry reads as 0 and ends in
                    // noKeyboard below.
                    const uint devices = results.value("devices").toUInt();
                    streams = streamsOf(results.value("streams"));
                    if (defaults && results.contains("restore_token")) {
                        // A new token replaces the stored one, so the next start presents the
                        // latest.
                        defaults->set(restoreTokenKey,
                                      results.value("restore_token").toString().toStdString());
                    }
                    // Keys are the one thing this cannot do without. The session is closed rather
                    // than kept, or the screen share would go on for nothing.
                    if (!(devices & keyboardDevice)) {
                        closeSession();
                        change(State::noKeyboard);
                        return;
                    }
                    // Without the pointer grant a stream is of no use. Clearing the list makes
                    // post() refuse mouse events up front and hasPointerStream() answer false.
                    if (!(devices & pointerDevice)) streams.clear();
                    // Queued before the state becomes ready. post() refuses events until then, so
                    // this harmless pair is ahead of the first real key.
                    notifyKey(shiftKeysym, true);
                    notifyKey(shiftKeysym, false);
                    change(State::ready);
                });
    }

    // 1: the user cancelled; anything else: the desktop ended the request.
    void answered(uint code) {
        // The session exists even though a step in it was turned down, so it is closed before the
        // outcome is recorded.
        closeSession();
        if (code == 1) {
            change(State::refused);
        } else {
            change(State::failed, "the portal answered " + std::to_string(code));
        }
    }

    // Ends the session when a queued call is answered with an error. Once the state has left
    // ready, a late error changes nothing, so the first reason stays.
    void deliveryFailed(const QDBusError& error) {
        if (state != State::ready) return;
        closeSession();
        // problem() recognises a lost session by this prefix and then shows the detail as it is.
        change(State::failed, std::string(lostText) + error.message().toStdString());
    }

    // One at a time: the portal hands each call on to the desktop asynchronously, so calls in
    // flight together can overtake each other (a key's release before its press, seen on mutter
    // 43, leaves the key down). The next goes once the previous is answered.
    void notify(const QString& method, QList<QVariant> arguments) {
        // Completes the arguments in the order the portal's Notify methods share: session,
        // options, then the method's own. The two prepends therefore run backwards. Pressing Shift
        // becomes (handle, {}, 65505, 1).
        QDBusMessage message = call(remoteDesktop, method);
        arguments.prepend(QVariantMap());
        arguments.prepend(QVariant::fromValue(QDBusObjectPath(handle)));
        message.setArguments(arguments);
        notifications.push_back(std::move(message));
        // With a call in flight, its finished handler picks this one up; sending here as well
        // would break the one-at-a-time order.
        if (!notifying) sendNextNotification();
    }
    // Sends the oldest waiting call and is called again by that call's answer, until the queue is
    // empty and notifying falls back to false for the next notify() to start afresh.
    void sendNextNotification() {
        if (notifications.empty()) {
            notifying = false;
            return;
        }
        notifying = true;
        QDBusMessage next = std::move(notifications.front());
        notifications.pop_front();
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(next), &listener);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &listener,
                         [this](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             // In the ready state this empties the queue by way of closeSession(),
                             // so the call below finds nothing more to send and just clears
                             // notifying.
                             if (finished->isError()) deliveryFailed(finished->error());
                             sendNextNotification();
                         });
    }
    void notifyKey(uint keysym, bool press) {
        notify("NotifyKeyboardKeysym", {int(keysym), uint(press ? 1 : 0)});
    }

    // Drops what belongs to the session on this side: waiting calls, the pending request, the
    // Closed subscription and the handle. notifying is left alone, because a call still in flight
    // ends in sendNextNotification(), which resets it.
    void forgetSession() {
        notifications.clear();
        requests.cancel();
        if (!handle.isEmpty()) {
            // Needs the handle, so it comes before the clear.
            bus.disconnect(portalService, handle, sessionInterface, "Closed", &listener,
                           SLOT(closed(QDBusMessage)));
            handle.clear();
        }
    }

    // Ends the session on the desktop too, where there is one, and forgets it in either case;
    // calling it without a session is fine.
    void closeSession() {
        if (!handle.isEmpty() && bus.isConnected()) {
            // Not waited for: the session goes whatever the answer.
            bus.call(QDBusMessage::createMethodCall(portalService, handle, sessionInterface, "Close"),
                     QDBus::NoBlock);
        }
        forgetSession();
    }

    // Where a point lies on the stream, in the stream's own coordinates.
    std::optional<std::pair<double, double>> onStream(Point point) const {
        // No stream means no place for the pointer, and post() then refuses the batch.
        if (streams.empty()) return std::nullopt;
        const Point pixels = pointToPixels(point);
        // SelectSources asked for a single source, so the first stream is the one used.
        const Stream& s = streams.front();
        // For a monitor at x 1920 that is 1280 wide, pixel 2000 becomes 80 on the stream, while
        // pixel 3200 becomes 1280 and is already outside.
        const double x = pixels.x - s.x, y = pixels.y - s.y;
        // The isfinite tests are needed: comparisons with NaN are false, so the range checks alone
        // would let it through.
        if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= s.width || y >= s.height)
            return std::nullopt;
        return std::pair{x, y};
    }
};

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, DefaultsStore* defaults)
    : session_(std::make_unique<Session>(*this, std::move(bus), defaults)) {
    // change() reports on a later turn, so an onChange set right after construction still hears of
    // the first states.
    session_->begin();
}

PortalRemoteDesktop::~PortalRemoteDesktop() = default;

// Works in two passes: translate everything into calls, then queue them. True means queued; a
// delivery that fails later shows in ready() and problem().
bool PortalRemoteDesktop::post(std::span<const InputEvent> events) {
    Session& s = *session_;
    if (s.state != Session::State::ready) return false;
    // Every event is checked before any is sent, so a key or button is never left down.
    struct Call {
        QString method;
        QList<QVariant> arguments;
    };
    std::vector<Call> calls;
    // A copy, so that a batch given up halfway leaves the last known position as it was.
    std::optional<Point> pointer = s.lastPointer;
    for (const InputEvent& event : events) {
        if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
            const auto at = s.onStream(mouse->location);
            if (!at) return false;
            // The motion goes ahead of any button, for presses and releases too, so that a click
            // lands at the event's own location.
            calls.push_back({"NotifyPointerMotionAbsolute", {s.streams.front().node, at->first, at->second}});
            if (mouse->kind != MouseEventKind::moved)
                calls.push_back(
                    {"NotifyPointerButton", {leftButton, uint(mouse->kind == MouseEventKind::leftDown)}});
            pointer = mouse->location;
            continue;
        }
        // An event without a keysym gives none here, and the batch is dropped while nothing has
        // been queued.
        const auto stroke = XTestEventPoster::keysymStroke(event);
        if (!stroke) return false;
        calls.push_back({"NotifyKeyboardKeysym", {int(stroke->keysym), uint(stroke->press ? 1 : 0)}});
    }
    for (Call& c : calls) s.notify(c.method, std::move(c.arguments));
    // Recorded when queued, before the desktop has confirmed the move.
    s.lastPointer = pointer;
    // Looks at releases alone, so a press and release in one batch count once. A key code of 0
    // counts only together with a letter.
    const bool slideKey = std::any_of(events.begin(), events.end(), [](const InputEvent& event) {
        const auto* key = std::get_if<KeyboardEvent>(&event);
        return key && !key->keyDown && (key->letter || key->keyCode != 0);
    });
    if (slideKey && onSlideKeySent) onSlideKeySent();
    return true;
}

// Empty until the first mouse event of the session has been accepted; begin() empties it again.
std::optional<Point> PortalRemoteDesktop::cursorLocation() const {
    return session_->lastPointer;
}

bool PortalRemoteDesktop::ready() const {
    return session_->state == Session::State::ready;
}

// Starts over from any settled state, ready included: a working session is closed and asked for
// anew.
void PortalRemoteDesktop::requestAccess() {
    Session& s = *session_;
    // A request already on its way shows its dialog; a second one would only stack another.
    if (s.state == Session::State::starting || s.state == Session::State::asking) return;
    // Must come before begin(), which would lose the handle without telling the desktop.
    s.closeSession();
    s.begin();
}

std::string PortalRemoteDesktop::problem() const {
    const Session& s = *session_;
    switch (s.state) {
        case Session::State::ready: return {};
        case Session::State::starting:
        case Session::State::asking: return std::string(askingText);
        case Session::State::noPortal: return std::string(noPortalText);
        case Session::State::refused: return std::string(refusedText);
        case Session::State::noKeyboard: return std::string(noKeyboardText);
        case Session::State::closed: return std::string(closedText);
        case Session::State::failed:
            // A detail that starts with lostText is a full sentence already; any other is a bare
            // error, such as "CreateSession answered 2", and gets failedText in front.
            return s.detail.rfind(lostText, 0) == 0 ? s.detail : std::string(failedText) + s.detail;
    }
    return {};
}

bool PortalRemoteDesktop::hasPointerStream() const {
    return !session_->streams.empty();
}

}  // namespace orvo::desktop

#include "PortalRemoteDesktop.moc"
