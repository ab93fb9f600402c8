/*
 * Binds global hot keys through the desktop's GlobalShortcuts portal over D-Bus, with an optional
 * other HotKeys to take over when there is no such portal. Registrations are collected and sent
 * together on a later turn of the event loop: begin() checks that the interface is there,
 * createSession() opens a session and starts listening to its signals, and bindShortcuts() asks
 * for the keys. What the desktop reports bound goes through takeBound(), which sets the state, and
 * presses come back as Activated signals. The session handle ties it together: while it is empty,
 * signals are ignored.
 */
#include "platform/linux/desktop/PortalGlobalShortcuts.h"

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
#include <set>

#include "platform/linux/x11/XGrabHotKeys.h"

namespace orvo::desktop {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString globalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// Spoken on the session's own object path, the handle that CreateSession returns, not on
// portalPath.
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

}  // namespace

// One element of a(sa{sv}): a shortcut's id and its properties.
struct PortalShortcut {
    // In the form shortcutId() makes, "hotkey-" and the number.
    QString id;
    // Going out it holds description and preferred_trigger; coming back, trigger_description is
    // read from it.
    QVariantMap properties;
};

}  // namespace orvo::desktop

// The macro must stand at global scope and before the type's first use in a QVariant, which is why
// the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(orvo::desktop::PortalShortcut)

namespace orvo::desktop {

using Shortcut = PortalShortcut;

// Qt derives the D-Bus signature (sa{sv}) from what is written here, so the order of the fields is
// part of the protocol, and operator>> must read in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

void registerTypes() {
    // The static makes this run once per process. It must come before the first message that
    // carries these types, so the Session constructor calls it.
    static const bool registered = [] {
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        return true;
    }();
    (void)registered;
}

// The shortcuts of a result; empty for anything that is not a(sa{sv}).
QList<Shortcut> shortcutsOf(const QVariant& value) {
    QList<Shortcut> shortcuts;
    // A missing entry is an invalid QVariant and stops here, so callers may pass results.value()
    // unchecked.
    if (!value.canConvert<QDBusArgument>()) return shortcuts;
    const auto argument = value.value<QDBusArgument>();
    // Checked before reading, because the >> below assumes this exact layout.
    if (argument.currentSignature() != QLatin1String("a(sa{sv})")) return shortcuts;
    argument >> shortcuts;
    return shortcuts;
}

QString shortcutId(std::uint32_t id) {
    return QStringLiteral("hotkey-%1").arg(id);
}

std::optional<std::uint32_t> idOf(const QString& shortcut) {
    if (!shortcut.startsWith(QLatin1String("hotkey-"))) return std::nullopt;
    bool ok = false;
    const uint id = shortcut.mid(7).toUInt(&ok);
    // Turning the number back into text accepts just the spelling shortcutId() writes: "hotkey-7"
    // gives 7, while "hotkey-07" also parses as 7 but does not match and gives none.
    if (!ok || shortcutId(id) != shortcut) return std::nullopt;
    return std::uint32_t(id);
}

// Receives the portal's signals.
class Listener : public QObject {
    Q_OBJECT
public:
    // Plain functions behind the slots: QDBusConnection connects signals to a QObject's slots, and
    // Session is not one.
    std::function<void(const QDBusMessage&)> onClosed, onActivated, onShortcutsChanged;
public Q_SLOTS:
    void closed(const QDBusMessage& message) {
        if (onClosed) onClosed(message);
    }
    void activated(const QDBusMessage& message) {
        if (onActivated) onActivated(message);
    }
    void shortcutsChanged(const QDBusMessage& message) {
        if (onShortcutsChanged) onShortcutsChanged(message);
    }
};

}  // namespace

// Holds everything behind the public class. Its timers use `listener` as their context object, so
// a pending one is dropped when the Session is destroyed.
struct PortalGlobalShortcuts::Session {
    struct Registration {
        // Key code and modifiers are kept for the fallback, which takes them raw; the portal is
        // given the trigger text.
        std::uint16_t keyCode = 0;
        std::uint32_t modifiers = 0;
        std::string trigger;
        std::string description;
    };

    Session(PortalGlobalShortcuts& owner, QDBusConnection connection, HotKeys* fallbackKeys)
        : self(owner),
          bus(std::move(connection)),
          fallback(fallbackKeys),
          requests(bus, QStringLiteral("orvo_hotkeys")) {
        registerTypes();
        listener.onClosed = [this](const QDBusMessage& message) {
            // Closed names its session by the path it comes from, whereas the other two signals
            // carry the handle as their first argument.
            if (handle.isEmpty() || message.path() != handle) return;
            // The desktop has already closed the session, so there is nothing to send. The
            // registrations stay, and the next registerHotKey opens a new session with all of
            // them.
            forgetSession();
            change(State::closed);
        };
        listener.onActivated = [this](const QDBusMessage& message) { activated(message); };
        listener.onShortcutsChanged = [this](const QDBusMessage& message) {
            const QList<QVariant> arguments = message.arguments();
            if (handle.isEmpty() || arguments.size() < 2 || objectPathText(arguments.at(0)) != handle) return;
            takeBound(shortcutsOf(arguments.at(1)));
        };
    }
    // Tells the desktop to let go of the keys, then disconnects the signals while the listener
    // still exists.
    ~Session() { closeSession(); }

    PortalGlobalShortcuts& self;
    QDBusConnection bus;
    // Not owned, may be null, and must outlive this object.
    HotKeys* fallback;
    // Once true it stays true: from then on registrations and the handler go straight to the
    // fallback.
    bool fallbackServes = false;
    Listener listener;
    PortalRequest requests;  // the one request waited for
    State state = State::idle;
    std::string detail;
    std::map<std::uint32_t, Registration> registrations;
    std::map<std::uint32_t, std::string> descriptions;
    std::map<std::uint32_t, std::string> triggers;  // as the desktop describes them
    std::function<void(std::uint32_t)> handler;
    bool startPending = false;
    QString handle;

    static QString objectPathText(const QVariant& value) {
        // A handle can come as an object path or as a plain string, and both must compare equal to
        // `handle`.
        return value.userType() == qMetaTypeId<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path()
                                                                  : value.toString();
    }

    void change(State to, std::string why = {}) {
        state = to;
        detail = std::move(why);
        // Told on a later turn, so onChange never runs in the middle of a step here. It sees the
        // state of that later moment: starting followed at once by noPortal gives two calls that
        // both find noPortal.
        QTimer::singleShot(0, &listener, [this] {
            if (self.onChange) self.onChange();
        });
    }

    // A new session with every registration, on a later turn, so the registrations of one turn
    // go together.
    void startSoon() {
        // Five registrations in one turn lead to one begin(), and so to one question to the user.
        if (startPending) return;
        startPending = true;
        QTimer::singleShot(0, &listener, [this] {
            startPending = false;
            begin();
        });
    }

    QList<Shortcut> shortcuts() const {
        QList<Shortcut> list;
        for (const auto& [id, r] : registrations) {
            QVariantMap properties;
            properties.insert("description", QString::fromStdString(r.description));
            properties.insert("preferred_trigger", QString::fromStdString(r.trigger));
            list.push_back({shortcutId(id), properties});
        }
        return list;
    }

    void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                 std::function<void(uint, const QVariantMap&)> step) {
        requests.start(globalShortcuts, method, std::move(arguments), std::move(options), std::move(step),
                       [this](const QDBusError& error) { fail(error); });
    }

    void fail(const QDBusError& error) {
        // The session is dropped first, whichever kind of error it was, so that no late signal is
        // taken for it.
        forgetSession();
        // No portal at all, or one without this interface (the property's Get answers InvalidArgs).
        if (error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::UnknownInterface ||
            error.type() == QDBusError::UnknownObject || error.type() == QDBusError::UnknownMethod ||
            error.type() == QDBusError::InvalidArgs) {
            useFallback();
            change(State::noPortal, error.message().toStdString());
        } else {
            // The portal exists but did not manage it. The fallback is not used here, as it is
            // kept for desktops without the portal.
            change(State::failed, (error.name() + ": " + error.message()).toStdString());
        }
    }

    void useFallback() {
        if (!fallback || fallbackServes) return;
        fallbackServes = true;
        // Hands over what was gathered so far; later changes are passed on by setOnPressed and
        // registerHotKey.
        fallback->setOnPressed(handler);
        for (const auto& [id, r] : registrations) fallback->registerHotKey(id, r.keyCode, r.modifiers);
    }

    void begin() {
        // The keys are bound for a whole session at a time, so a change in the registrations means
        // closing the old session and sending the full set anew.
        closeSession();
        triggers.clear();
        if (registrations.empty()) return;
        change(State::starting);
        if (!bus.isConnected()) {
            useFallback();
            change(State::noPortal, "no session bus");
            return;
        }
        // Reading the version is a cheap test that the interface exists; the number itself is not
        // used. A missing portal shows up here, before any session is made.
        requests.readVersion(
            globalShortcuts, [this](uint) { createSession(); },
            [this](const QDBusError& error) { fail(error); });
    }

    void createSession() {
        QVariantMap options;
        options.insert("session_handle_token", QString::fromLatin1(sessionToken));
        options.insert("shortcuts", QVariant::fromValue(shortcuts()));
        request("CreateSession", {}, options, [this](uint code, const QVariantMap& results) {
            handle = objectPathText(results.value("session_handle"));
            // In the portal's answers 0 is success and 1 means the user cancelled, hence declined;
            // other codes count as failed. A 0 without a handle is also failed.
            if (code != 0 || handle.isEmpty()) {
                handle.clear();
                change(code == 1 ? State::declined : State::failed,
                       "CreateSession answered " + std::to_string(code));
                return;
            }
            // Connected before the keys are bound, so an early Activated or ShortcutsChanged is
            // not lost. forgetSession() undoes exactly these three.
            bus.connect(portalService, handle, sessionInterface, "Closed", &listener,
                        SLOT(closed(QDBusMessage)));
            bus.connect(portalService, portalPath, globalShortcuts, "Activated", &listener,
                        SLOT(activated(QDBusMessage)));
            bus.connect(portalService, portalPath, globalShortcuts, "ShortcutsChanged", &listener,
                        SLOT(shortcutsChanged(QDBusMessage)));
            const QList<Shortcut> already = shortcutsOf(results.value("shortcuts"));
            // Some desktops may answer with the shortcuts already bound. Asking again is needed
            // only if one of ours is missing.
            if (!already.isEmpty() && holdsAll(already)) {
                takeBound(already);
                return;
            }
            bindShortcuts();
        });
    }

    bool holdsAll(const QList<Shortcut>& list) const {
        std::set<std::uint32_t> ids;
        for (const Shortcut& s : list) {
            if (auto id = idOf(s.id)) ids.insert(*id);
        }
        for (const auto& [id, r] : registrations) {
            (void)r;
            // Extra ids in the list do no harm; one absent registration is enough for false.
            if (!ids.count(id)) return false;
        }
        return true;
    }

    void bindShortcuts() {
        request("BindShortcuts",
                {QVariant::fromValue(QDBusObjectPath(handle)), QVariant::fromValue(shortcuts()), QString()},
                {}, [this](uint code, const QVariantMap& results) {
                    if (code != 0) {
                        // The session was made but holds no keys, so it is closed and not just
                        // forgotten.
                        closeSession();
                        if (code == 1) {
                            change(State::declined);
                        } else {
                            change(State::failed, "the portal answered " + std::to_string(code));
                        }
                        return;
                    }
                    takeBound(shortcutsOf(results.value("shortcuts")));
                });
    }

    // The shortcuts the desktop reports bound: the whole set, as the Response and
    // ShortcutsChanged list them.
    void takeBound(const QList<Shortcut>& bound) {
        triggers.clear();
        for (const Shortcut& s : bound) {
            const auto id = idOf(s.id);
            // Ids of another form, or not registered here, are left out, so they cannot make the
            // count below look complete.
            if (!id || !registrations.count(*id)) continue;
            triggers[*id] = s.properties.value("trigger_description").toString().toStdString();
        }
        // Compared by count: of three registrations, none reported is declined, two is partly,
        // three is bound. A shortcut without a trigger_description still counts, with an empty
        // text.
        if (triggers.empty()) {
            change(State::declined);
        } else if (triggers.size() < registrations.size()) {
            change(State::partly);
        } else {
            change(State::bound);
        }
    }

    void activated(const QDBusMessage& message) {
        const QList<QVariant> arguments = message.arguments();
        if (handle.isEmpty() || arguments.size() < 2 || objectPathText(arguments.at(0)) != handle) return;
        const auto id = idOf(arguments.at(1).toString());
        // The handler is called directly, in the turn in which the signal arrives.
        if (!id || !registrations.count(*id) || !handler) return;
        handler(*id);
    }

    void forgetSession() {
        // Comes before the handle is tested, because a CreateSession still under way has no handle
        // yet but must not answer later.
        requests.cancel();
        if (handle.isEmpty()) return;
        bus.disconnect(portalService, handle, sessionInterface, "Closed", &listener,
                       SLOT(closed(QDBusMessage)));
        bus.disconnect(portalService, portalPath, globalShortcuts, "Activated", &listener,
                       SLOT(activated(QDBusMessage)));
        bus.disconnect(portalService, portalPath, globalShortcuts, "ShortcutsChanged", &listener,
                       SLOT(shortcutsChanged(QDBusMessage)));
        handle.clear();
    }

    void closeSession() {
        if (!handle.isEmpty() && bus.isConnected()) {
            // Does not wait for a reply, so a slow portal cannot hold up the destructor or a new
            // start.
            bus.call(QDBusMessage::createMethodCall(portalService, handle, sessionInterface, "Close"),
                     QDBus::NoBlock);
        }
        forgetSession();
    }
};

// Opens no session yet; the first registerHotKey sets that going.
PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, HotKeys* fallback)
    : session_(std::make_unique<Session>(*this, std::move(bus), fallback)) {}

PortalGlobalShortcuts::~PortalGlobalShortcuts() = default;

// True means the key was accepted for asking, not that it is bound, which shows later in state()
// and triggers(). False comes at once for a key or modifier without a trigger name. Registering an
// id again replaces its entry.
bool PortalGlobalShortcuts::registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) {
    Session& s = *session_;
    const auto trigger = preferredTrigger(keyCode, modifiers);
    if (!trigger) return false;
    const auto description = s.descriptions.find(id);
    s.registrations[id] = {keyCode, modifiers, *trigger,
                           description != s.descriptions.end() ? description->second : "Hot key " + *trigger};
    if (s.fallbackServes) return s.fallback->registerHotKey(id, keyCode, modifiers);
    // No portal and no fallback: the entry is kept, but this call starts no new attempt.
    if (s.state == State::noPortal) return false;
    s.startSoon();
    return true;
}

void PortalGlobalShortcuts::setOnPressed(std::function<void(std::uint32_t id)> handler) {
    // A copy stays here even when a fallback serves, as useFallback() may need it later.
    session_->handler = handler;
    if (session_->fallbackServes) session_->fallback->setOnPressed(std::move(handler));
}

void PortalGlobalShortcuts::setDescription(std::uint32_t id, const std::string& text) {
    // Read when the id is registered, so it must be set before registerHotKey; otherwise the text
    // stays "Hot key " with the trigger.
    session_->descriptions[id] = text;
}

PortalGlobalShortcuts::State PortalGlobalShortcuts::state() const {
    return session_->state;
}

// Not empty while the request is still under way either, so a text alone does not mean failure;
// state() tells the two apart.
std::string PortalGlobalShortcuts::problem() const {
    const Session& s = *session_;
    const std::string fallbackText =
        s.fallbackServes ? "; X11 key grabs instead, while an X11 window has focus" : "";
    switch (s.state) {
        case State::idle:
        case State::bound: return {};
        case State::starting: return "asking the desktop to bind the shortcuts";
        case State::partly: return "the desktop bound only some of the shortcuts";
        case State::declined: return "the desktop bound none of the shortcuts (declined)";
        case State::closed: return "the desktop closed the shortcuts session";
        case State::noPortal:
            return "no GlobalShortcuts portal on the session bus (" + s.detail + ")" + fallbackText;
        case State::failed: return "the GlobalShortcuts portal failed: " + s.detail;
    }
    return {};
}

std::map<std::uint32_t, std::string> PortalGlobalShortcuts::triggers() const {
    return session_->triggers;
}

std::optional<std::string> PortalGlobalShortcuts::preferredTrigger(std::uint16_t keyCode,
                                                                   std::uint32_t modifiers) {
    const auto keysym = XGrabHotKeys::keysymForKeyCode(keyCode);
    constexpr std::uint32_t known = controlKey | optionKey | shiftKey | commandKey;
    // An unknown modifier bit refuses the key. Dropping the bit would ask for a different shortcut
    // than the caller meant.
    if (!keysym || (modifiers & ~known) != 0) return std::nullopt;
    std::string trigger;
    // The order is fixed whatever the caller combined: shiftKey | controlKey always gives
    // "CTRL+SHIFT+" before the key.
    if (modifiers & controlKey) trigger += "CTRL+";
    if (modifiers & optionKey) trigger += "ALT+";
    if (modifiers & shiftKey) trigger += "SHIFT+";
    if (modifiers & commandKey) trigger += "LOGO+";
    // Letters and digits: the keysym's name is the character itself.
    trigger += char(*keysym);
    return trigger;
}

}  // namespace orvo::desktop

#include "PortalGlobalShortcuts.moc"
