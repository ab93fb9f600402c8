/*
 * Publishes GATT services and an advertisement as D-Bus objects and registers them with
 * bluetoothd, which then calls back into those objects. Adding a service or advertising records
 * the object first, sends the Register call and settles the record when the reply comes. Incoming
 * calls arrive through one virtual object covering the whole path tree and are answered from these
 * records, or by the delegate for reads of values not fixed in advance. The object tracker feeds
 * adapter power and device connections in, which decide the reported state and whether a
 * subscription counts. Records exist only while the state is poweredOn, and leaving it discards
 * them.
 */
#include "platform/linux/bluez/BlueZPeripheralManager.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <atomic>
#include <utility>

#include "platform/linux/bluez/BlueZBus.h"

namespace orvo::desktop {

using ManagedObjects = QMap<QDBusObjectPath, BlueZInterfaces>;

// Hands every message to our objects' paths to the manager.
class BlueZExportedObjects : public QDBusVirtualObject {
public:
    explicit BlueZExportedObjects(BlueZPeripheralManager& manager) : manager_(manager) {}
    // No XML is offered. What bluetoothd needs to know about a service it gets from
    // GetManagedObjects, and about an advertisement from its properties.
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        return manager_.handleMessage(message);
    }

private:
    BlueZPeripheralManager& manager_;
};

namespace {

const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");

// The size is passed explicitly, so zero bytes inside a value survive, and the result is a copy
// that no longer depends on the source. QtDBus sends a QByteArray as the D-Bus type ay, which GATT
// values need.
QByteArray bytesOf(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The offset comes from the options map of ReadValue and WriteValue. A missing offset, or one that
// is not a 16-bit unsigned number, counts as 0, so such a call is handled as one that starts at
// the beginning of the value.
std::size_t offsetOf(const QVariantMap& options) {
    auto found = options.constFind(QStringLiteral("offset"));
    if (found == options.constEnd() || found->userType() != QMetaType::UShort) return 0;
    return found->value<ushort>();
}

}  // namespace

BlueZPeripheralManager::BlueZPeripheralManager(QDBusConnection bus, RunLoop& runLoop)
    : bus_(std::move(bus)),
      runLoop_(runLoop),
      tracker_(new BlueZObjectTracker(bus_, this)),
      exported_(std::make_unique<BlueZExportedObjects>(*this)) {
    // Each manager in the process gets a root of its own: the first is /app/orvo/peripheral0, the
    // next /app/orvo/peripheral1. Two managers on the same connection therefore never claim the
    // same object paths.
    static std::atomic<int> instances{0};
    root_ = QStringLiteral("/app/orvo/peripheral%1").arg(instances++);
    // QtDBus can marshal the nested maps of a GetManagedObjects reply only after their types are
    // registered. The inner map is registered before the outer one that contains it.
    qDBusRegisterMetaType<BlueZInterfaces>();
    qDBusRegisterMetaType<ManagedObjects>();
    tracker_->onReset = [this] { updateState(); };
    // An adapter that appears can change which one is chosen, and a device may already be
    // connected when its object appears. Both are recomputed from the tracker's tree as a whole,
    // so the path of the object that changed is not needed.
    tracker_->onInterfaceAdded = [this](const QString&, const QString& interface) {
        if (interface == bluez::adapterInterface) updateState();
        if (interface == bluez::deviceInterface) updateSubscriptions();
    };
    // A removed device drops out of connectedDevices(), so a subscription that rested on it alone
    // ends here even if its Connected property never turned false.
    tracker_->onInterfaceRemoved = [this](const QString&, const QString& interface) {
        if (interface == bluez::adapterInterface) updateState();
        if (interface == bluez::deviceInterface) updateSubscriptions();
    };
    // A property can be announced with its new value or merely as invalidated, and either counts
    // as a change. Other properties are left out because neither the state nor the subscriptions
    // depend on them.
    tracker_->onPropertiesChanged = [this](const QString&, const QString& interface,
                                           const QStringList& changed, const QStringList& invalidated) {
        if (interface == bluez::adapterInterface &&
            (changed.contains(QStringLiteral("Powered")) || invalidated.contains(QStringLiteral("Powered"))))
            updateState();
        if (interface == bluez::deviceInterface && (changed.contains(QStringLiteral("Connected")) ||
                                                    invalidated.contains(QStringLiteral("Connected"))))
            updateSubscriptions();
    };
}

// Records can exist only in poweredOn, so in other states there is nothing to take back. The
// object tree is unregistered here, while exported_ still exists, because the bus holds a plain
// pointer to it.
BlueZPeripheralManager::~BlueZPeripheralManager() {
    if (state_ == BluetoothState::poweredOn) dropAll(/*unregister=*/true);
    if (exportedRegistered_) bus_.unregisterObject(root_, QDBusConnection::UnregisterTree);
}

// Defers a delegate callback to a later turn of the run loop, so a caller never gets its answer
// inside its own call. The delegate is looked up when the step runs: one set in the meantime
// receives the callback, and after setDelegate(nullptr) it is dropped. The guard ties the step to
// this object's lifetime.
void BlueZPeripheralManager::later(std::function<void(BluetoothPeripheralManagerDelegate&)> fn) {
    runLoop_.post(lifetime_.guard([this, fn = std::move(fn)] {
        if (delegate_) fn(*delegate_);
    }));
}

// Setting the first delegate is what puts the objects on the bus and starts the tracker. Passing
// null only silences the callbacks: services and advertisement stay registered, and reads that
// need the delegate are then answered with an error.
void BlueZPeripheralManager::setDelegate(BluetoothPeripheralManagerDelegate* delegate) {
    delegate_ = delegate;
    if (!delegate_) return;
    // SubPath makes this one registration cover every path below the root, so services and
    // advertisements can come and go without registering each object. If it fails, the flag stays
    // false and the next setDelegate tries again.
    if (!exportedRegistered_)
        exportedRegistered_ = bus_.registerVirtualObject(root_, exported_.get(), QDBusConnection::SubPath);
    tracker_->start();
    // While the tree is still being read there is no state worth reporting. The flag makes
    // updateState() report once the state is known, even if it then equals the previous one.
    // Otherwise the new delegate is told the current state on a later turn.
    if (tracker_->status() == BlueZObjectTracker::Status::loading) {
        stateReportDue_ = true;
        return;
    }
    later([this](auto& d) { d.peripheralManagerDidUpdateState(*this); });
}

// Brings the adapter choice, the records and the reported state in line with the tracker's tree.
// The order matters: dropAll() needs the old adapter path to address its Unregister calls, and the
// delegate comes last so that it can already add services from inside the callback.
void BlueZPeripheralManager::updateState() {
    const BlueZAdapterChoice choice = chooseAdapter(*tracker_, adapterPath_);
    const bool adapterChanged = choice.path != adapterPath_;
    // With hci0 switched off the path stays the same, so the registrations are withdrawn from it.
    // If hci0 disappears and hci1 takes over, the path differs, and the records are dropped
    // without a call to the old adapter.
    if ((state_ == BluetoothState::poweredOn && choice.state != BluetoothState::poweredOn) ||
        adapterChanged) {
        // Still there (switched off): take our registrations back; gone: they went with it.
        dropAll(/*unregister=*/!adapterChanged && !adapterPath_.isEmpty());
    }
    adapterPath_ = choice.path;
    const bool changed = choice.state != state_;
    state_ = choice.state;
    // An unknown state is never reported, and returning before the flag is cleared keeps a due
    // report due until a known state arrives.
    if (!delegate_ || state_ == BluetoothState::unknown || !(changed || stateReportDue_)) return;
    stateReportDue_ = false;
    delegate_->peripheralManagerDidUpdateState(*this);
}

// Discards services, advertisement and open reads. The delegate is not told: subscriptions that
// were reported as on end here without an unsubscribe callback. Replies to the Unregister calls
// are ignored, since the records are gone whatever bluetoothd answers.
void BlueZPeripheralManager::dropAll(bool unregister) {
    if (unregister && !adapterPath_.isEmpty()) {
        for (const Application& application : applications_) {
            // A service whose RegisterApplication has not been answered is skipped. The reply
            // handler in add() no longer finds its record then, and withdraws it at that point.
            if (!application.registered) continue;
            auto call =
                QDBusMessage::createMethodCall(bluez::service, adapterPath_, bluez::gattManagerInterface,
                                               QStringLiteral("UnregisterApplication"));
            call << QVariant::fromValue(QDBusObjectPath(application.path));
            callAsync(bus_, call, this, [](const QDBusMessage&) {});
        }
        if (advertisement_) {
            auto call = QDBusMessage::createMethodCall(bluez::service, adapterPath_,
                                                       bluez::advertisingManagerInterface,
                                                       QStringLiteral("UnregisterAdvertisement"));
            call << QVariant::fromValue(QDBusObjectPath(advertisement_->path));
            callAsync(bus_, call, this, [](const QDBusMessage&) {});
        }
    }
    applications_.clear();
    advertisement_.reset();
    // The callers of these reads still wait for a reply, and respond() could not reach them once
    // the map is cleared. They get an error now instead of running into a timeout.
    for (auto& [id, read] : pendingReads_) {
        answer(read, read.createErrorReply(QStringLiteral("org.bluez.Error.Failed"),
                                           QStringLiteral("Service removed")));
    }
    pendingReads_.clear();
}

void BlueZPeripheralManager::removeAllServices() {
    // dropAll() would withdraw the advertisement as well, so it is moved out of the way first and
    // put back afterwards. Advertising thus goes on without interruption while the services go.
    std::optional<Advertisement> advertisement = std::exchange(advertisement_, std::nullopt);
    dropAll(/*unregister=*/state_ == BluetoothState::poweredOn);
    advertisement_ = std::move(advertisement);
}

// Each service becomes an application of its own, so it can be registered, fail or be withdrawn
// independently of the others. The delegate hears the outcome through peripheralManagerDidAdd, on
// a later turn when the power is off and otherwise when bluetoothd replies.
void BlueZPeripheralManager::add(const PeripheralService& service) {
    if (state_ != BluetoothState::poweredOn) {
        later([this, service](auto& d) {
            d.peripheralManagerDidAdd(*this, service, BluetoothError{"Bluetooth is not powered on."});
        });
        return;
    }
    Application application;
    // The counter is shared with advertisements and is not reset, so a removed object's path is
    // not used again and a late reply cannot be mistaken for one about a newer object. With the
    // counter at 3, the second characteristic lives at <root>/app3/service0/char1.
    application.path = root_ + QStringLiteral("/app%1").arg(nextObject_++);
    application.servicePath = application.path + QStringLiteral("/service0");
    application.service = service;
    int index = 0;
    for (const PeripheralCharacteristic& characteristic : service.characteristics) {
        Characteristic made;
        made.path = application.servicePath + QStringLiteral("/char%1").arg(index++);
        made.definition = characteristic;
        application.characteristics.push_back(std::move(made));
    }
    const QString path = application.path;
    // The record has to be in place before the call goes out: bluetoothd reads the objects through
    // GetManagedObjects before it answers RegisterApplication, and handleMessage() looks them up
    // in this list.
    applications_.push_back(std::move(application));

    auto call = QDBusMessage::createMethodCall(bluez::service, adapterPath_, bluez::gattManagerInterface,
                                               QStringLiteral("RegisterApplication"));
    call << QVariant::fromValue(QDBusObjectPath(path)) << QVariantMap();
    // The record is searched again by path, because the list may have changed since the call and a
    // pointer or index could be stale. The adapter path is captured too, so that an undo goes to
    // the adapter that was asked, even if another has been chosen since.
    callAsync(bus_, call, this, [this, path, service, adapter = adapterPath_](const QDBusMessage& reply) {
        auto found = std::find_if(applications_.begin(), applications_.end(),
                                  [&](const Application& a) { return a.path == path; });
        std::optional<BluetoothError> error;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = bluetoothError(reply);
            if (found != applications_.end()) applications_.erase(found);
        } else if (found != applications_.end()) {
            found->registered = true;
        } else {
            // Removed while bluetoothd was reading it: take it back.
            auto undo = QDBusMessage::createMethodCall(bluez::service, adapter, bluez::gattManagerInterface,
                                                       QStringLiteral("UnregisterApplication"));
            undo << QVariant::fromValue(QDBusObjectPath(path));
            callAsync(bus_, undo, this, [](const QDBusMessage&) {});
        }
        if (delegate_) delegate_->peripheralManagerDidAdd(*this, service, error);
    });
}

// There is one advertisement at a time, and a new one replaces the old. Unlike services, the old
// one is withdrawn even if its registration is still unanswered; should that registration succeed
// later, the reply handler sees that it is not current and withdraws it again.
void BlueZPeripheralManager::startAdvertising(const PeripheralAdvertisement& advertisement) {
    if (state_ != BluetoothState::poweredOn) {
        later([this](auto& d) {
            d.peripheralManagerDidStartAdvertising(*this, BluetoothError{"Bluetooth is not powered on."});
        });
        return;
    }
    if (advertisement_) {
        auto call =
            QDBusMessage::createMethodCall(bluez::service, adapterPath_, bluez::advertisingManagerInterface,
                                           QStringLiteral("UnregisterAdvertisement"));
        call << QVariant::fromValue(QDBusObjectPath(advertisement_->path));
        callAsync(bus_, call, this, [](const QDBusMessage&) {});
    }
    const QString path = root_ + QStringLiteral("/advertisement%1").arg(nextObject_++);
    advertisement_ = Advertisement{path, advertisement};
    auto call =
        QDBusMessage::createMethodCall(bluez::service, adapterPath_, bluez::advertisingManagerInterface,
                                       QStringLiteral("RegisterAdvertisement"));
    call << QVariant::fromValue(QDBusObjectPath(path)) << QVariantMap();
    callAsync(bus_, call, this, [this, path, adapter = adapterPath_](const QDBusMessage& reply) {
        // Comparing paths tells this call's advertisement from a later one. If A was replaced by B
        // before A's reply came, a failure of A must not clear B, and a success of A has to be
        // undone. The delegate gets one callback per reply.
        const bool current = advertisement_ && advertisement_->path == path;
        std::optional<BluetoothError> error;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = bluetoothError(reply);
            if (current) advertisement_.reset();
        } else if (!current) {
            auto undo =
                QDBusMessage::createMethodCall(bluez::service, adapter, bluez::advertisingManagerInterface,
                                               QStringLiteral("UnregisterAdvertisement"));
            undo << QVariant::fromValue(QDBusObjectPath(path));
            callAsync(bus_, undo, this, [](const QDBusMessage&) {});
        }
        if (delegate_) delegate_->peripheralManagerDidStartAdvertising(*this, error);
    });
}

// Answers a read that was handed to the delegate. The value is sent exactly as given, so for a
// request with an offset the delegate supplies the bytes from that offset on; a success without a
// value sends an empty array.
void BlueZPeripheralManager::respond(const PeripheralRequest& request, PeripheralRequestResult result) {
    auto found = pendingReads_.find(request.id);
    if (found == pendingReads_.end()) return;  // a write (answered already), or answered before
    // The message is copied before the erase destroys the stored one. Removing the entry first
    // also means that a second respond() for the same request finds nothing and sends no second
    // reply.
    const QDBusMessage read = found->second;
    pendingReads_.erase(found);
    switch (result) {
        case PeripheralRequestResult::success:
            answer(read, read.createReply(QVariant(bytesOf(request.value.value_or(Bytes())))));
            return;
        case PeripheralRequestResult::invalidOffset:
            answer(read, read.createErrorReply(QStringLiteral("org.bluez.Error.InvalidOffset"),
                                               QStringLiteral("Invalid offset")));
            return;
        case PeripheralRequestResult::requestNotSupported:
            answer(read, read.createErrorReply(QStringLiteral("org.bluez.Error.NotSupported"),
                                               QStringLiteral("Not supported")));
            return;
    }
}

// Devices of other adapters are left out, since they cannot be using services registered on this
// one. A missing Connected property counts as not connected. Before an adapter is chosen the path
// is empty.
std::set<QString> BlueZPeripheralManager::connectedDevices() const {
    std::set<QString> connected;
    for (const auto& [path, interfaces] : tracker_->objects()) {
        const auto device = interfaces.constFind(bluez::deviceInterface);
        if (device == interfaces.constEnd()) continue;
        if (objectPathProperty(*device, QStringLiteral("Adapter")) != adapterPath_) continue;
        if (boolProperty(*device, QStringLiteral("Connected")).value_or(false)) connected.insert(path);
    }
    return connected;
}

// Credits the central named in a read or write to each characteristic of the service that has
// notifications on, because StartNotify names no central. The set ignores duplicates, and calls
// without a device option change nothing. No report is made here; updateSubscriptions() uses the
// set when it next runs.
void BlueZPeripheralManager::noteCentral(Application& application, const QVariantMap& options) {
    const auto device = objectPathProperty(options, QStringLiteral("device"));
    if (!device) return;
    for (Characteristic& characteristic : application.characteristics) {
        if (characteristic.subscribed) characteristic.subscribers.insert(*device);
    }
}

// Compares what each subscription is worth now with what the delegate was last told, and reports
// the differences. Suppose A and B are credited: when A disconnects nothing is reported, when B
// follows an unsubscribe is, and when A returns a subscribe is, without a new StartNotify. For
// that reason disconnected centrals stay in the set.
void BlueZPeripheralManager::updateSubscriptions() {
    const auto connected = connectedDevices();
    std::vector<std::pair<std::string, bool>> changes;
    for (Application& application : applications_) {
        for (Characteristic& characteristic : application.characteristics) {
            // With no central known (none was connected in the tree), it counts while subscribed.
            const bool live =
                characteristic.subscribed &&
                (characteristic.subscribers.empty() ||
                 std::any_of(characteristic.subscribers.begin(), characteristic.subscribers.end(),
                             [&](const QString& path) { return connected.contains(path); }));
            if (live == characteristic.reported) continue;
            characteristic.reported = live;
            changes.emplace_back(characteristic.definition.uuid, live);
        }
    }
    // After the bookkeeping: the delegate may remove the services meanwhile.
    for (const auto& [uuid, live] : changes) {
        // Checked in every round, because a callback may clear the delegate. The central is passed
        // as an empty string since a subscription is not tied to one known device.
        if (!delegate_) return;
        if (live) {
            delegate_->peripheralManagerDidSubscribeTo(*this, std::string(), uuid);
        } else {
            delegate_->peripheralManagerDidUnsubscribeFrom(*this, std::string(), uuid);
        }
    }
}

void BlueZPeripheralManager::answer(const QDBusMessage& call, const QDBusMessage& reply) {
    // bluetoothd sends WriteValue for write commands, StartNotify, StopNotify and Release without
    // expecting a reply; the system bus would reject one and log it.
    if (call.isReplyRequired()) bus_.send(reply);
}

void BlueZPeripheralManager::setDesiredConnectionLatency(PeripheralConnectionLatency, const std::string&) {
    // BlueZ offers clients no way to ask for a connection interval.
}

// MARK: - Exported objects

BlueZPeripheralManager::Characteristic* BlueZPeripheralManager::characteristicAt(const QString& path,
                                                                                 Application** application) {
    for (Application& each : applications_) {
        for (Characteristic& characteristic : each.characteristics) {
            if (characteristic.path != path) continue;
            if (application) *application = &each;
            return &characteristic;
        }
    }
    return nullptr;
}

// Gives the delegate the identifier made from the device's Bluetooth address. If the tracker has
// no address for the device, its object path serves instead, and without a device option the
// result is empty.
std::string BlueZPeripheralManager::centralOf(const QVariantMap& options) const {
    const auto device = objectPathProperty(options, QStringLiteral("device"));
    if (!device) return {};
    const QVariantMap* properties = tracker_->find(*device, bluez::deviceInterface);
    const auto address = properties ? stringProperty(*properties, QStringLiteral("Address")) : std::nullopt;
    return address ? peripheralIdentifier(*address) : device->toStdString();
}

QVariantMap BlueZPeripheralManager::serviceProperties(const Application& application) const {
    return {{QStringLiteral("UUID"), QString::fromStdString(application.service.uuid).toLower()},
            {QStringLiteral("Primary"), application.service.primary}};
}

// These properties are given both in GetManagedObjects and through the Properties interface, so
// the two cannot disagree. The flags tell bluetoothd which operations to offer to centrals, and
// answerCharacteristic() checks the same properties again on each call.
QVariantMap BlueZPeripheralManager::characteristicProperties(const Application& application,
                                                             const Characteristic& characteristic) const {
    QStringList flags;
    const auto& properties = characteristic.definition.properties;
    if (properties.read) flags << QStringLiteral("read");
    if (properties.writeWithoutResponse) flags << QStringLiteral("write-without-response");
    if (properties.notify) flags << QStringLiteral("notify");
    QVariantMap result{
        {QStringLiteral("UUID"), QString::fromStdString(characteristic.definition.uuid).toLower()},
        {QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(application.servicePath))},
        {QStringLiteral("Flags"), flags},
        {QStringLiteral("Notifying"), characteristic.subscribed}};
    // A fixed value is published here and also answered directly in ReadValue. Without one the
    // property is absent, and each read goes to the delegate.
    if (characteristic.definition.value)
        result.insert(QStringLiteral("Value"), bytesOf(*characteristic.definition.value));
    return result;
}

QVariantMap BlueZPeripheralManager::advertisementProperties(const Advertisement& advertisement) const {
    QStringList uuids;
    for (const auto& uuid : advertisement.definition.serviceUUIDs)
        uuids << QString::fromStdString(uuid).toLower();
    // bluetoothd sets the LE General Discoverable flag only for "Discoverable": true (the adapter
    // itself is not discoverable by default); scanners doing GAP general discovery, as Android
    // does, list nothing without it.
    QVariantMap result{{QStringLiteral("Type"), QStringLiteral("peripheral")},
                       {QStringLiteral("ServiceUUIDs"), uuids},
                       {QStringLiteral("Discoverable"), true}};
    if (advertisement.definition.localName)
        result.insert(QStringLiteral("LocalName"),
                      QString::fromStdString(*advertisement.definition.localName));
    return result;
}

// Routes a call by its interface. Returning true means the call is dealt with here, even when its
// reply is sent later, as with reads that wait for the delegate; false leaves messages that are
// not method calls to QtDBus.
bool BlueZPeripheralManager::handleMessage(const QDBusMessage& message) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString& interface = message.interface();
    if (interface == bluez::propertiesInterface) return answerProperties(message);
    if (interface == bluez::gattCharacteristicInterface) return answerCharacteristic(message);
    if (interface == bluez::objectManagerInterface &&
        message.member() == QLatin1String("GetManagedObjects")) {
        for (const Application& application : applications_) {
            // Only the application's own path acts as an object manager. The reply lists the
            // service and its characteristics but not the application object itself. An unmatched
            // path falls through to the UnknownObject error below.
            if (application.path != message.path()) continue;
            ManagedObjects objects;
            objects.insert(QDBusObjectPath(application.servicePath),
                           {{bluez::gattServiceInterface, serviceProperties(application)}});
            for (const Characteristic& characteristic : application.characteristics) {
                objects.insert(QDBusObjectPath(characteristic.path),
                               {{bluez::gattCharacteristicInterface,
                                 characteristicProperties(application, characteristic)}});
            }
            answer(message, message.createReply(QVariant::fromValue(objects)));
            return true;
        }
    }
    if (interface == bluez::advertisementInterface && message.member() == QLatin1String("Release") &&
        advertisement_ && advertisement_->path == message.path()) {
        // bluetoothd dropped the advertisement by itself (its adapter went).
        advertisement_.reset();
        answer(message, message.createReply());
        return true;
    }
    answer(message, message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                             QStringLiteral("No such object or method here")));
    return true;
}

// Finds the object by path and builds its properties afresh, so Notifying shows the present
// subscription. Services, characteristics and the advertisement have properties; an application's
// own path does not and gets UnknownObject.
bool BlueZPeripheralManager::answerProperties(const QDBusMessage& message) {
    QVariantMap properties;
    QString owner;  // the interface the object has
    bool known = false;
    for (const Application& application : applications_) {
        if (application.servicePath == message.path()) {
            properties = serviceProperties(application);
            owner = bluez::gattServiceInterface;
            known = true;
        }
        for (const Characteristic& characteristic : application.characteristics) {
            if (characteristic.path != message.path()) continue;
            properties = characteristicProperties(application, characteristic);
            owner = bluez::gattCharacteristicInterface;
            known = true;
        }
    }
    if (advertisement_ && advertisement_->path == message.path()) {
        properties = advertisementProperties(*advertisement_);
        owner = bluez::advertisementInterface;
        known = true;
    }
    if (!known) {
        answer(message, message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                                 QStringLiteral("No such object")));
        return true;
    }
    const QVariantList arguments = message.arguments();
    // The signature is checked before the arguments are touched, so at(0) and at(1) exist. GetAll
    // for an interface the object lacks gives an empty map, while Get for a wrong interface or an
    // absent property gives InvalidArgs.
    if (message.member() == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
        answer(message,
               message.createReply(arguments.at(0).toString() == owner ? properties : QVariantMap()));
    } else if (message.member() == QLatin1String("Get") && message.signature() == QLatin1String("ss") &&
               arguments.at(0).toString() == owner && properties.contains(arguments.at(1).toString())) {
        answer(message, message.createReply(
                            QVariant::fromValue(QDBusVariant(properties.value(arguments.at(1).toString())))));
    } else if (message.member() == QLatin1String("Set")) {
        answer(message,
               message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                                        QStringLiteral("Read-only")));
    } else {
        answer(message, message.createErrorReply(invalidArgs, QStringLiteral("No such property")));
    }
    return true;
}

// Serves the GATT calls on one characteristic. In each branch everything that needs the record is
// done before the delegate is called, because the pointers into the list are invalid once the
// delegate adds or removes services.
bool BlueZPeripheralManager::answerCharacteristic(const QDBusMessage& message) {
    Application* application = nullptr;
    Characteristic* characteristic = characteristicAt(message.path(), &application);
    if (!characteristic) {
        answer(message, message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                                 QStringLiteral("No such characteristic")));
        return true;
    }
    // Copies: the delegate may remove the services while it handles the request.
    const PeripheralCharacteristic definition = characteristic->definition;
    const QString& member = message.member();

    if (member == QLatin1String("ReadValue")) {
        if (message.signature() != QLatin1String("a{sv}")) {
            answer(message,
                   message.createErrorReply(invalidArgs, QStringLiteral("Expected the options a{sv}")));
            return true;
        }
        if (!definition.properties.read || !definition.permissions.readable) {
            answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.NotPermitted"),
                                                     QStringLiteral("Read not permitted")));
            return true;
        }
        const auto options = qdbus_cast<QVariantMap>(message.arguments().at(0));
        noteCentral(*application, options);
        const std::size_t offset = offsetOf(options);
        if (definition.value) {
            // An offset equal to the size is allowed and gives an empty array, which is how a read
            // in parts finds the end. For a 5-byte value, offset 2 returns 3 bytes, offset 5
            // returns none and offset 6 is an error. The check also keeps the iterator below
            // within the value.
            if (offset > definition.value->size()) {
                answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.InvalidOffset"),
                                                         QStringLiteral("Invalid offset")));
                return true;
            }
            answer(message, message.createReply(QVariant(
                                bytesOf(Bytes(definition.value->begin() + static_cast<std::ptrdiff_t>(offset),
                                              definition.value->end())))));
            return true;
        }
        if (!delegate_) {
            answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.Failed"),
                                                     QStringLiteral("Not answering")));
            return true;
        }
        PeripheralRequest request{.id = nextRequest_++,
                                  .central = centralOf(options),
                                  .characteristic = definition.uuid,
                                  .offset = offset,
                                  .value = std::nullopt};
        // The call is stored before the delegate runs, since the delegate may call respond() from
        // inside the callback. The D-Bus reply stays open until respond() or dropAll() sends it.
        pendingReads_.emplace(request.id, message);
        delegate_->peripheralManagerDidReceiveRead(*this, request);
        return true;
    }

    if (member == QLatin1String("WriteValue")) {
        if (message.signature() != QLatin1String("aya{sv}")) {
            answer(message, message.createErrorReply(
                                invalidArgs, QStringLiteral("Expected a value ay and options a{sv}")));
            return true;
        }
        if (!definition.properties.writeWithoutResponse || !definition.permissions.writeable) {
            answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.NotPermitted"),
                                                     QStringLiteral("Write not permitted")));
            return true;
        }
        const QByteArray value = message.arguments().at(0).toByteArray();
        const auto options = qdbus_cast<QVariantMap>(message.arguments().at(1));
        noteCentral(*application, options);
        // A write request needs its answer; a write command comes without expecting one.
        answer(message, message.createReply());
        // The write has been acknowledged by now, so the delegate cannot refuse it, and without a
        // delegate the value is dropped. The request takes a number from the same counter as reads
        // but is not stored, which makes a respond() for it do nothing.
        if (!delegate_) return true;
        PeripheralRequest request{.id = nextRequest_++,
                                  .central = centralOf(options),
                                  .characteristic = definition.uuid,
                                  .offset = offsetOf(options),
                                  .value = Bytes(value.begin(), value.end())};
        delegate_->peripheralManagerDidReceiveWrite(*this, {request});
        return true;
    }

    if (member == QLatin1String("StartNotify") || member == QLatin1String("StopNotify")) {
        if (!definition.properties.notify) {
            answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.NotSupported"),
                                                     QStringLiteral("Not supported")));
            return true;
        }
        // bluetoothd calls StartNotify for every central that turns notifications on and StopNotify
        // once none has them on, naming no central either time. A bonded central keeps its
        // subscription when it disconnects, so no StopNotify comes then: the subscription is
        // credited to the centrals connected when it came (and those that use the service), and
        // counts only while one of them is connected.
        const bool subscribe = member == QLatin1String("StartNotify");
        characteristic->subscribed = subscribe;
        if (subscribe) {
            const auto connected = connectedDevices();
            // Centrals are added to those already credited, because StartNotify can come again for
            // a further central. If none is connected in the tree the set may stay empty, and
            // updateSubscriptions() then counts the subscription as live.
            characteristic->subscribers.insert(connected.begin(), connected.end());
        } else {
            characteristic->subscribers.clear();
        }
        answer(message, message.createReply());
        // Runs after the reply, since it may call the delegate, which can remove this very
        // service. A repeated StartNotify on a live subscription changes nothing here and so
        // causes no second callback.
        updateSubscriptions();
        return true;
    }

    answer(message, message.createErrorReply(QStringLiteral("org.bluez.Error.NotSupported"),
                                             QStringLiteral("Not supported")));
    return true;
}

}  // namespace orvo::desktop
