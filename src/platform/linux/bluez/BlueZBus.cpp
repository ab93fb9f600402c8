/*
 * Keeps a live copy of bluetoothd's object tree over asynchronous D-Bus calls and reads its
 * loosely typed properties as checked values. The tracker learns who owns the service name,
 * subscribes to that owner's signals and then reads the whole tree; after that, signals edit the
 * copy and callbacks report each edit once it is made. A generation counter, raised by starting,
 * loading and resetting, lets a late reply find out that it is stale. Signals are ignored until
 * the tree is ready. The adapter choice at the end reduces tracker status and adapter power to one
 * Bluetooth state.
 */
#include "platform/linux/bluez/BlueZBus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QUuid>

#include <utility>

namespace orvo::desktop {

namespace {

// Reads a{sa{sv}}: the interfaces of one object. The caller has checked the signature.
BlueZInterfaces readInterfaces(const QDBusArgument& argument) {
    // The argument is a cursor, so each begin needs its matching end: load() calls this in the
    // middle of an outer map entry and reads on from where this stops.
    BlueZInterfaces interfaces;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        QVariantMap properties;
        argument.beginMapEntry();
        argument >> name >> properties;
        argument.endMapEntry();
        interfaces.insert(name, properties);
    }
    argument.endMap();
    return interfaces;
}

// The stored type must match exactly, without QVariant's conversions: a string "true" where a
// boolean is due gives nullopt, not true. `type` has to be the meta type id of T, or value<T>()
// would convert or return a default.
template <typename T>
std::optional<T> typed(const QVariantMap& properties, const QString& name, int type) {
    auto found = properties.constFind(name);
    if (found == properties.constEnd() || found->userType() != type) return std::nullopt;
    return found->value<T>();
}

// Random but fixed: the namespace of peripheral identifiers made from Bluetooth addresses.
const QUuid addressNamespace(QStringLiteral("{3f0c7d52-8a61-4e0b-9d2e-6b1f4c8a7e15}"));

}  // namespace

std::optional<bool> boolProperty(const QVariantMap& properties, const QString& name) {
    return typed<bool>(properties, name, QMetaType::Bool);
}

std::optional<QString> stringProperty(const QVariantMap& properties, const QString& name) {
    return typed<QString>(properties, name, QMetaType::QString);
}

// QtDBus registers the path type at run time, so its id comes from qMetaTypeId and not from a
// QMetaType constant. A plain string that looks like a path reads as absent.
std::optional<QString> objectPathProperty(const QVariantMap& properties, const QString& name) {
    auto path = typed<QDBusObjectPath>(properties, name, qMetaTypeId<QDBusObjectPath>());
    if (!path) return std::nullopt;
    return path->path();
}

std::optional<QStringList> stringListProperty(const QVariantMap& properties, const QString& name) {
    return typed<QStringList>(properties, name, QMetaType::QStringList);
}

// QtDBus delivers the D-Bus type "ay" as a QByteArray, so an array of anything else reads as
// absent.
std::optional<QByteArray> bytesProperty(const QVariantMap& properties, const QString& name) {
    return typed<QByteArray>(properties, name, QMetaType::QByteArray);
}

// A reply without an error name is worded "no answer", and without a message text the name stands
// alone, so the result is not empty in either case.
BluetoothError bluetoothError(const QDBusMessage& reply) {
    const QString name = reply.errorName().isEmpty() ? QStringLiteral("no answer") : reply.errorName();
    if (reply.errorMessage().isEmpty()) return BluetoothError{name.toStdString()};
    return BluetoothError{(reply.errorMessage() + " (" + name + ")").toStdString()};
}

// A normal reply has an empty error name and gives false, so callers may pass any reply without
// checking its type first.
bool isRefusal(const QDBusMessage& reply) {
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
           reply.errorName() == QLatin1String("org.bluez.Error.NotPermitted");
}

// The address is upper-cased before hashing, so "aa:bb" and "AA:BB" spellings give one identifier.
// Changing the namespace or this step would give every device a new identifier, and one stored
// earlier would no longer match.
std::string peripheralIdentifier(const QString& address) {
    return QUuid::createUuidV5(addressNamespace, address.toUpper().toUtf8())
        .toString(QUuid::WithoutBraces)
        .toUpper()
        .toStdString();
}

// The watcher is a child of `context` and the connection is bound to it too, so both go when the
// context goes. That is why callers may capture `this` in `done` when they pass themselves as the
// context.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage& reply)> done, int timeoutMs) {
    QDBusMessage message = call;
    // A bluetoothd that is not running is not started for us: its arrival is watched for instead.
    message.setAutoStartService(false);
    // A call that is not answered within timeoutMs finishes with an error reply, so `done` runs in
    // that case as well.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
        // Deleted later, because this runs inside the watcher's own signal and the next line still
        // reads its reply.
        watcher->deleteLater();
        done(watcher->reply());
    });
}

// MARK: - Object tracker

BlueZObjectTracker::BlueZObjectTracker(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

BlueZObjectTracker::~BlueZObjectTracker() = default;

void BlueZObjectTracker::start() {
    if (status_ != Status::idle) return;
    status_ = Status::loading;
    if (!bus_.isConnected()) {
        // No system bus: no bluetoothd either. Said on a later turn, as every answer is.
        QMetaObject::invokeMethod(
            this, [this] { reset(Status::absent); }, Qt::QueuedConnection);
        return;
    }
    // The name is watched before its owner is asked for, so a change between the two is not
    // missed. If one arrives first, attach() or reset() raises the generation and the answer to
    // the question below is dropped.
    watcher_ = new QDBusServiceWatcher(bluez::service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &BlueZObjectTracker::ownerChanged);
    // Who owns the name now; a bluetoothd that is not running is not started for us.
    const std::uint64_t generation = ++generation_;
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << bluez::service;
    callAsync(bus_, call, this, [this, generation](const QDBusMessage& reply) {
        if (generation != generation_) return;  // an owner change came first
        // An error usually means that the name has no owner. The watcher stays connected, so a
        // bluetoothd that appears later is still picked up.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            reset(isRefusal(reply) ? Status::refused : Status::absent);
            return;
        }
        attach(reply.arguments().constFirst().toString());
    });
}

void BlueZObjectTracker::attach(const QString& owner) {
    // The name can pass straight from one owner to the next; dropping the old matches first keeps
    // the subscriptions to one owner.
    detach();
    owner_ = owner;
    // Signals of any object path of bluetoothd, matched on the owner's unique name: QtDBus filters
    // signals matched on the well-known name against an owner it learns on a later turn, and drops
    // those that come right after bluetoothd takes the name (an adapter it adds at once). The tree
    // is asked for after the matches, so nothing falls between the two. The slots check the
    // signatures.
    bus_.connect(owner_, QStringLiteral("/"), bluez::objectManagerInterface,
                 QStringLiteral("InterfacesAdded"), this, SLOT(interfacesAdded(QDBusMessage)));
    bus_.connect(owner_, QStringLiteral("/"), bluez::objectManagerInterface,
                 QStringLiteral("InterfacesRemoved"), this, SLOT(interfacesRemoved(QDBusMessage)));
    // The empty path matches every object, since adapters, devices and GATT objects all change
    // properties, while the object manager's signals come from "/".
    bus_.connect(owner_, QString(), bluez::propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                 SLOT(propertiesChanged(QDBusMessage)));
    load();
}

// The arguments have to mirror those in attach(), because a match is found again by them. owner_
// is one of them and is therefore cleared last.
void BlueZObjectTracker::detach() {
    if (owner_.isEmpty()) return;
    bus_.disconnect(owner_, QStringLiteral("/"), bluez::objectManagerInterface,
                    QStringLiteral("InterfacesAdded"), this, SLOT(interfacesAdded(QDBusMessage)));
    bus_.disconnect(owner_, QStringLiteral("/"), bluez::objectManagerInterface,
                    QStringLiteral("InterfacesRemoved"), this, SLOT(interfacesRemoved(QDBusMessage)));
    bus_.disconnect(owner_, QString(), bluez::propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(propertiesChanged(QDBusMessage)));
    owner_.clear();
}

// The pointer leads into objects_ and holds only until the tree changes, so look it up again after
// returning to the event loop.
const QVariantMap* BlueZObjectTracker::find(const QString& path, const QString& interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto found = object->second.constFind(interface);
    return found == object->second.constEnd() ? nullptr : &*found;
}

// Until the answer comes objects_ keeps its old content, so readers have to check for the ready
// status before relying on it.
void BlueZObjectTracker::load() {
    status_ = Status::loading;
    const std::uint64_t generation = ++generation_;
    // Asked of the owner the signals come from, so that reply and signals are one stream.
    auto call = QDBusMessage::createMethodCall(owner_, QStringLiteral("/"), bluez::objectManagerInterface,
                                               QStringLiteral("GetManagedObjects"));
    callAsync(bus_, call, this, [this, generation](const QDBusMessage& reply) {
        if (generation != generation_) return;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            reset(isRefusal(reply) ? Status::refused : Status::absent);
            return;
        }
        // The shape is checked before unpacking starts, because the loop below assumes it at each
        // step.
        if (reply.signature() != QLatin1String("a{oa{sa{sv}}}") || reply.arguments().size() != 1) {
            reset(Status::absent);
            return;
        }
        // The new tree is built aside and moved in whole, so objects that vanished since the last
        // load do not linger. The status is set before onReset, whose handler reads both.
        std::map<QString, BlueZInterfaces> objects;
        const auto argument = reply.arguments().constFirst().value<QDBusArgument>();
        argument.beginMap();
        while (!argument.atEnd()) {
            QDBusObjectPath path;
            argument.beginMapEntry();
            argument >> path;
            objects[path.path()] = readInterfaces(argument);
            argument.endMapEntry();
        }
        argument.endMap();
        objects_ = std::move(objects);
        status_ = Status::ready;
        if (onReset) onReset();
    });
}

// Raising the generation cancels an owner or tree reply still due, which would otherwise bring
// back the tree of a daemon that has left.
void BlueZObjectTracker::reset(Status status) {
    ++generation_;
    objects_.clear();
    status_ = status;
    if (onReset) onReset();
}

void BlueZObjectTracker::ownerChanged(const QString&, const QString&, const QString& newOwner) {
    if (newOwner.isEmpty()) {
        detach();
        reset(Status::absent);
    } else {
        // A direct hand-over causes no reset in between; listeners hear of it when the new tree
        // has been read or the load has failed.
        attach(newOwner);
    }
}

void BlueZObjectTracker::interfacesAdded(const QDBusMessage& message) {
    // Signals sent before the tree's reply are part of it already.
    if (status_ != Status::ready || message.signature() != QLatin1String("oa{sa{sv}}")) return;
    const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
    const BlueZInterfaces added = readInterfaces(message.arguments().at(1).value<QDBusArgument>());
    // An unknown path gets a new entry here, and an interface sent again replaces the properties
    // held for it.
    BlueZInterfaces& object = objects_[path];
    for (auto it = added.constBegin(); it != added.constEnd(); ++it) object.insert(it.key(), it.value());
    // The whole signal is stored before the first callback, so a handler for one interface can
    // already find the others.
    for (const QString& interface : added.keys()) {
        if (onInterfaceAdded) onInterfaceAdded(path, interface);
    }
}

void BlueZObjectTracker::interfacesRemoved(const QDBusMessage& message) {
    if (status_ != Status::ready || message.signature() != QLatin1String("oas")) return;
    const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
    const QStringList interfaces = message.arguments().at(1).toStringList();
    auto object = objects_.find(path);
    if (object == objects_.end()) return;
    // Interfaces the tree did not hold are left out, so no removal is reported twice.
    QStringList removed;
    for (const QString& interface : interfaces) {
        if (object->second.remove(interface) > 0) removed.push_back(interface);
    }
    // The iterator is dead after this erase; the callbacks below work from `removed` alone.
    if (object->second.isEmpty()) objects_.erase(object);
    for (const QString& interface : removed) {
        if (onInterfaceRemoved) onInterfaceRemoved(path, interface);
    }
}

void BlueZObjectTracker::propertiesChanged(const QDBusMessage& message) {
    if (status_ != Status::ready || message.signature() != QLatin1String("sa{sv}as")) return;
    const QString interface = message.arguments().at(0).toString();
    // The map arrives as a QDBusArgument inside the variant, which qdbus_cast unpacks and a plain
    // toMap() would not.
    const auto changed = qdbus_cast<QVariantMap>(message.arguments().at(1));
    const QStringList invalidated = message.arguments().at(2).toStringList();
    // Only objects the tree holds: a change for an unknown path or interface is nobody's.
    auto object = objects_.find(message.path());
    if (object == objects_.end()) return;
    auto properties = object->second.find(interface);
    if (properties == object->second.end()) return;
    for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
        properties->insert(it.key(), it.value());
    // An invalidated property comes without its new value, so it is dropped and reads as absent
    // until it is sent again.
    for (const QString& name : invalidated) properties->remove(name);
    if (onPropertiesChanged) onPropertiesChanged(message.path(), interface, changed.keys(), invalidated);
}

// MARK: - Adapter

BlueZAdapterChoice chooseAdapter(const BlueZObjectTracker& tracker, const QString& current) {
    // Without a ready tree the path comes back empty whatever `current` was, so a caller comparing
    // paths sees its adapter as gone.
    switch (tracker.status()) {
        case BlueZObjectTracker::Status::idle:
        case BlueZObjectTracker::Status::loading: return {QString(), BluetoothState::unknown};
        case BlueZObjectTracker::Status::absent: return {QString(), BluetoothState::unsupported};
        case BlueZObjectTracker::Status::refused: return {QString(), BluetoothState::unauthorized};
        case BlueZObjectTracker::Status::ready: break;
    }
    QString path;
    // Keeping the adapter in use protects its connections: with hci1 in use, plugging in hci0
    // changes nothing.
    if (!current.isEmpty() && tracker.find(current, bluez::adapterInterface)) {
        path = current;
    } else {
        // The map is ordered by path; hci10 sorting before hci2 does not matter for "the first".
        for (const auto& [objectPath, interfaces] : tracker.objects()) {
            if (interfaces.contains(bluez::adapterInterface)) {
                path = objectPath;
                break;
            }
        }
    }
    if (path.isEmpty()) return {QString(), BluetoothState::unsupported};
    // Both ways of choosing the path have seen this interface in the tree, so the pointer is not
    // null.
    const QVariantMap* adapter = tracker.find(path, bluez::adapterInterface);
    // A Powered property that is missing or not a boolean counts as off.
    const bool powered = boolProperty(*adapter, QStringLiteral("Powered")).value_or(false);
    return {path, powered ? BluetoothState::poweredOn : BluetoothState::poweredOff};
}

}  // namespace orvo::desktop
