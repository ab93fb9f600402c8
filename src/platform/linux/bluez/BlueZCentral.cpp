/*
 * Acts as a Bluetooth LE central on top of the object tracker: tree changes and D-Bus replies
 * drive it, and delegates hear the results. A scan turns heard devices into peripheral handles, a
 * handle serves one connection, and services and characteristics are read from the tree once they
 * are resolved. Generation numbers and weak handles keep late replies and deferred work from
 * acting on a connection or scan that has ended. Discovery is brought into line with what is
 * wanted, one call at a time. Losing power, the adapter or the permission to use it drops the scan
 * and every connection together.
 */
#include "platform/linux/bluez/BlueZCentral.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSettings>

#include <algorithm>
#include <utility>

#include "platform/linux/bluez/BlueZBus.h"

namespace orvo::desktop {

namespace {

// A connection attempt is left to the link to give up; this only keeps the call from hanging for
// ever when bluetoothd never answers.
constexpr int connectTimeoutMs = 120000;

// Gives the UUIDs handed out one spelling, whatever case the bus used.
std::string upper(const QString& uuid) {
    return uuid.toUpper().toStdString();
}

// An empty list is no filter and lets every UUID through; otherwise one match is enough.
bool listed(const std::vector<std::string>& uuids, const QString& uuid) {
    const std::string text = uuid.toStdString();
    return uuids.empty() || std::any_of(uuids.begin(), uuids.end(),
                                        [&](const auto& each) { return sameBluetoothUUID(each, text); });
}

// Device properties that change when an advertisement was heard.
bool heardChange(const QStringList& changed) {
    // The tree has no event for a heard advertisement, so a change of one of these properties is
    // taken as the sign of one. A change of, say, Paired is not.
    static const QStringList advertised = {"RSSI",        "UUIDs", "ManufacturerData",
                                           "ServiceData", "Name",  "TxPower"};
    return std::any_of(changed.begin(), changed.end(),
                       [](const QString& name) { return advertised.contains(name); });
}

}  // namespace

// Characteristics outside the requested UUIDs are held but hidden. A later, wider discovery then
// reveals the same object and does not create a second one for the same path.
std::vector<std::shared_ptr<BluetoothCharacteristic>> BlueZService::characteristics() const {
    std::vector<std::shared_ptr<BluetoothCharacteristic>> found;
    for (const auto& characteristic : characteristics_) {
        if (characteristic->discovered_) found.push_back(characteristic);
    }
    return found;
}

// MARK: - Peripheral

BlueZPeripheral::BlueZPeripheral(BlueZCentral& central, QString devicePath, std::string identifier)
    : central_(&central), devicePath_(std::move(devicePath)), identifier_(std::move(identifier)) {}

// Like the characteristics, services that no discovery asked for stay hidden. The result is a
// fresh vector, so a caller can walk it while services_ changes.
std::vector<std::shared_ptr<BluetoothService>> BlueZPeripheral::services() const {
    std::vector<std::shared_ptr<BluetoothService>> found;
    for (const auto& service : services_) {
        if (service->discovered_) found.push_back(service);
    }
    return found;
}

// Each condition can fail alone: the central may be gone, the link may not be up, or a newer
// handle may have taken the path. central_ is tested first because the last check goes through it.
bool BlueZPeripheral::live() const {
    return central_ && connection_ == Connection::connected && central_->handleOf(devicePath_).get() == this;
}

// The raised generation silences replies and posted work of the ended connection, which captured
// the old number. Clearing services_ makes own() turn away service and characteristic handles that
// a caller still holds.
void BlueZPeripheral::endConnection() {
    connection_ = Connection::none;
    resolvedSinceConnect_ = false;
    ++generation_;
    services_.clear();
    waitingDiscoveries_.clear();
}

// Looks the handle up by identity and not by path, since a path may be used again after a
// reconnect and the old object must not pass for the new one. The cast turns null and objects of
// another backend into nullptr.
std::shared_ptr<BlueZCharacteristic> BlueZPeripheral::own(
    const std::shared_ptr<BluetoothCharacteristic>& handle) const {
    auto mine = std::dynamic_pointer_cast<BlueZCharacteristic>(handle);
    if (!mine) return nullptr;
    for (const auto& service : services_) {
        const auto& list = service->characteristics_;
        if (std::find(list.begin(), list.end(), mine) != list.end()) return mine;
    }
    return nullptr;  // of an earlier connection, or of another peripheral
}

std::shared_ptr<BlueZService> BlueZPeripheral::own(const std::shared_ptr<BluetoothService>& handle) const {
    auto mine = std::dynamic_pointer_cast<BlueZService>(handle);
    if (!mine || std::find(services_.begin(), services_.end(), mine) == services_.end()) return nullptr;
    return mine;
}

// The request is queued first and answered by resolveServices(), from here if the GATT services
// are known to be there, else from propertiesChanged() once ServicesResolved turns true. On a
// peripheral that is not live it is dropped without a callback.
void BlueZPeripheral::discoverServices(const std::vector<std::string>& serviceUUIDs) {
    if (!live()) return;
    const QVariantMap* device = central_->tracker_->find(devicePath_, bluez::deviceInterface);
    waitingDiscoveries_.push_back(serviceUUIDs);
    if (!device || !boolProperty(*device, QStringLiteral("ServicesResolved")).value_or(false)) return;
    // On a device connected before us (its classic link), ServicesResolved may be that link's SDP
    // records: the GATT services are there once resolved again after our connection, or once their
    // objects are.
    bool gatt = madeLink_ || resolvedSinceConnect_;
    // The closing slash keeps a path that merely begins alike from counting: "/x/dev_1/" is no
    // prefix of "/x/dev_12/service".
    const QString prefix = devicePath_ + "/";
    for (const auto& [path, interfaces] : central_->tracker_->objects()) {
        if (gatt) break;
        gatt = path.startsWith(prefix) && interfaces.contains(bluez::gattServiceInterface);
    }
    if (gatt) central_->resolveServices(shared_from_this());
}

// The characteristics come from the tree, without a bus call. The work is posted all the same, so
// the delegate is not called from inside this method.
void BlueZPeripheral::discoverCharacteristics(const std::vector<std::string>& characteristicUUIDs,
                                              const std::shared_ptr<BluetoothService>& handle) {
    auto service = own(handle);
    if (!live() || !service) return;
    central_->post([self = weak_from_this(), generation = generation_, service, characteristicUUIDs] {
        auto me = self.lock();
        if (!me || !me->live() || me->generation_ != generation) return;
        // The whole tree is walked, and a characteristic belongs to the service when its Service
        // property names the service's path. One whose UUID is missing or not a string is skipped.
        for (const auto& [path, interfaces] : me->central_->tracker_->objects()) {
            const auto found = interfaces.constFind(bluez::gattCharacteristicInterface);
            if (found == interfaces.constEnd()) continue;
            const auto uuid = stringProperty(*found, QStringLiteral("UUID"));
            if (!uuid || objectPathProperty(*found, QStringLiteral("Service")) != service->path_) continue;
            // A characteristic known from an earlier discovery is reused, so its handle, last
            // value, queued writes and notification state carry on.
            auto& list = service->characteristics_;
            auto existing =
                std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->path_ == path; });
            auto characteristic =
                existing != list.end()
                    ? *existing
                    : list.emplace_back(std::make_shared<BlueZCharacteristic>(path, upper(*uuid)));
            // The mark is set and not cleared, so discoveries add up: asking for one UUID and then
            // for another leaves both visible.
            if (listed(characteristicUUIDs, *uuid)) characteristic->discovered_ = true;
        }
        if (me->delegate_) me->delegate_->didDiscoverCharacteristicsFor(me, service, std::nullopt);
    });
}

// The reply handler holds the characteristic strongly, so it lives until the answer, but the
// peripheral weakly: whether that still exists and has the same connection decides if the answer
// counts.
void BlueZPeripheral::readValue(const std::shared_ptr<BluetoothCharacteristic>& handle) {
    auto characteristic = own(handle);
    if (!live() || !characteristic) return;
    auto call =
        QDBusMessage::createMethodCall(bluez::service, characteristic->path_,
                                       bluez::gattCharacteristicInterface, QStringLiteral("ReadValue"));
    // ReadValue takes a map of options; an empty one asks for the value from its start.
    call << QVariantMap();
    callAsync(central_->bus_, call, central_,
              [self = weak_from_this(), generation = generation_, characteristic](const QDBusMessage& reply) {
                  auto me = self.lock();
                  if (!me || !me->live() || me->generation_ != generation) return;
                  std::optional<BluetoothError> error;
                  Bytes value;
                  // On an error value_ keeps what was last read or notified, and the delegate gets
                  // an empty value together with the error.
                  if (reply.type() != QDBusMessage::ReplyMessage) {
                      error = bluetoothError(reply);
                  } else if (reply.signature() != QLatin1String("ay")) {
                      error = BluetoothError{"The answer to a read was not a byte array."};
                  } else {
                      const QByteArray bytes = reply.arguments().constFirst().toByteArray();
                      value.assign(bytes.begin(), bytes.end());
                      characteristic->value_ = value;
                  }
                  if (me->delegate_) me->delegate_->didUpdateValueFor(me, characteristic, value, error);
              });
}

// notifying_ follows the answer and not the request, because propertiesChanged() passes values on
// only while it is set. After a failed call it stays as it was and the delegate gets the error.
void BlueZPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& handle) {
    auto characteristic = own(handle);
    if (!live() || !characteristic) return;
    auto call = QDBusMessage::createMethodCall(
        bluez::service, characteristic->path_, bluez::gattCharacteristicInterface,
        enabled ? QStringLiteral("StartNotify") : QStringLiteral("StopNotify"));
    callAsync(central_->bus_, call, central_,
              [self = weak_from_this(), generation = generation_, characteristic,
               enabled](const QDBusMessage& reply) {
                  auto me = self.lock();
                  if (!me || !me->live() || me->generation_ != generation) return;
                  std::optional<BluetoothError> error;
                  if (reply.type() != QDBusMessage::ReplyMessage) {
                      error = bluetoothError(reply);
                  } else {
                      characteristic->notifying_ = enabled;
                  }
                  if (me->delegate_) me->delegate_->didUpdateNotificationStateFor(me, characteristic, error);
              });
}

// The bytes are copied because `data` is just a view and the write may wait in the queue long
// after this call has returned.
void BlueZPeripheral::writeValue(ByteView data, const std::shared_ptr<BluetoothCharacteristic>& handle,
                                 BluetoothWriteType type) {
    auto characteristic = own(handle);
    if (!live() || !characteristic) return;
    // bluetoothd refuses any write to a characteristic (a command too) with InProgress while a
    // write request to it waits for its response; so writes wait here, in order, for that answer.
    characteristic->writes_.push_back(
        {Bytes(data.begin(), data.end()), type == BluetoothWriteType::withResponse});
    sendWrites(characteristic);
}

// Sends from the front of the queue until a write with response goes out; that sets writing_ and
// holds back the rest. With a command, a request and a command queued, the first two leave at once
// and the third follows the request's answer.
void BlueZPeripheral::sendWrites(const std::shared_ptr<BlueZCharacteristic>& characteristic) {
    while (!characteristic->writing_ && !characteristic->writes_.empty() && live()) {
        auto [data, withResponse] = std::move(characteristic->writes_.front());
        characteristic->writes_.pop_front();
        auto call =
            QDBusMessage::createMethodCall(bluez::service, characteristic->path_,
                                           bluez::gattCharacteristicInterface, QStringLiteral("WriteValue"));
        call << QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()))
             << QVariantMap{{QStringLiteral("type"),
                             withResponse ? QStringLiteral("request") : QStringLiteral("command")}};
        if (withResponse) characteristic->writing_ = true;
        callAsync(central_->bus_, call, central_,
                  [self = weak_from_this(), generation = generation_, characteristic,
                   withResponse](const QDBusMessage& reply) {
                      auto me = self.lock();
                      // A write without response reports nothing, not even a failure. A stale
                      // answer leaves writing_ set, which does not matter: the characteristic
                      // belongs to an ended connection, and own() rejects new writes to it.
                      if (!withResponse || !me || !me->live() || me->generation_ != generation) return;
                      // Cleared before the delegate is told, so a write made inside its callback
                      // starts the queue again at once, behind those already waiting.
                      characteristic->writing_ = false;
                      std::optional<BluetoothError> error;
                      if (reply.type() != QDBusMessage::ReplyMessage) error = bluetoothError(reply);
                      if (me->delegate_) me->delegate_->didWriteValueFor(me, characteristic, error);
                      // The delegate may have ended the connection in its callback; the loop
                      // condition checks live() before anything more is sent.
                      me->sendWrites(characteristic);
                  });
    }
}

// MARK: - Central

BlueZCentral::BlueZCentral(QDBusConnection bus, RunLoop& runLoop, double temporaryTimeout)
    : bus_(std::move(bus)),
      runLoop_(runLoop),
      tracker_(new BlueZObjectTracker(bus_, this)),
      temporaryTimeout_(temporaryTimeout) {
    // The callbacks are in place before the tracker runs: it is started by setDelegate(), so no
    // event comes before there is someone to report to.
    tracker_->onReset = [this] { treeReset(); };
    tracker_->onInterfaceAdded = [this](const QString& path, const QString& interface) {
        interfaceAdded(path, interface);
    };
    tracker_->onInterfaceRemoved = [this](const QString& path, const QString& interface) {
        interfaceRemoved(path, interface);
    };
    tracker_->onPropertiesChanged = [this](const QString& path, const QString& interface,
                                           const QStringList& changed, const QStringList& invalidated) {
        propertiesChanged(path, interface, changed, invalidated);
    };
}

BlueZCentral::~BlueZCentral() {
    // Handles may outlive the central; they go quiet.
    for (const auto& weak : issued_) {
        // issued_ is walked and not handles_, because a caller may still hold handles that were
        // taken out of the map, and they point to this central too.
        if (auto peripheral = weak.lock()) peripheral->central_ = nullptr;
    }
    // Sent without awaiting an answer, as nothing is left to receive it. It goes out while a start
    // or stop is pending as well, since only `off` means that bluetoothd was asked for nothing.
    if (discovery_ != Discovery::off && !adapterPath_.isEmpty()) {
        bus_.send(QDBusMessage::createMethodCall(bluez::service, adapterPath_, bluez::adapterInterface,
                                                 QStringLiteral("StopDiscovery")));
    }
}

double BlueZCentral::configuredTemporaryTimeout() {
    // main.conf's [General] section is QSettings' top level.
    const QSettings config(QStringLiteral("/etc/bluetooth/main.conf"), QSettings::IniFormat);
    // A missing file, a missing key or text that is no number leaves `ok` false and gives 30
    // seconds. Zero is kept, and updateBursts() then does without pauses.
    bool ok = false;
    const double seconds = config.value(QStringLiteral("TemporaryTimeout")).toDouble(&ok);
    return ok && seconds >= 0 ? seconds : 30.0;
}

// Puts work on a later turn of the run loop, which keeps answers to a request from running inside
// the caller's own call.
void BlueZCentral::post(std::function<void()> fn) {
    runLoop_.post(lifetime_.guard(std::move(fn)));
}

// The first delegate starts the tracker. If the tree is no longer loading, the state is posted so
// that a new delegate learns it without waiting for a change.
void BlueZCentral::setDelegate(BluetoothCentralDelegate* delegate) {
    delegate_ = delegate;
    if (!delegate_) return;
    tracker_->start();
    const auto status = tracker_->status();
    if (status == BlueZObjectTracker::Status::loading) {
        stateReportDue_ = true;  // reported once the tree is read
        return;
    }
    post([this, delegate] {
        // The delegate may have been replaced or removed before this turn, so the captured pointer
        // is compared and not just used.
        if (delegate_ == delegate) delegate->centralManagerDidUpdateState(*this);
    });
}

// A new or emptied tree means another daemon or none, so an earlier refusal is forgotten and
// access is tried afresh.
void BlueZCentral::treeReset() {
    unauthorized_ = false;
    updateState();
}

// Works out the state from the tracker and a remembered refusal. The order matters: path,
// connections and state_ are settled before the delegate is told, because it may call straight
// back into this object.
void BlueZCentral::updateState() {
    const BlueZAdapterChoice choice = chooseAdapter(*tracker_, adapterPath_);
    BluetoothState next = choice.state;
    // A refusal replaces only a state that promises an adapter; unknown and unsupported stay as
    // they are.
    if (unauthorized_ && (next == BluetoothState::poweredOn || next == BluetoothState::poweredOff))
        next = BluetoothState::unauthorized;
    const bool adapterChanged = choice.path != adapterPath_;
    adapterPath_ = choice.path;
    // Another adapter ends everything even if both are powered, since the device paths held belong
    // to the old one.
    if ((state_ == BluetoothState::poweredOn && next != BluetoothState::poweredOn) || adapterChanged)
        dropAll();
    const bool changed = next != state_;
    state_ = next;
    // Unknown is not reported, as it stands for the time before the tree is read. A due report
    // goes out even if the state has not changed, so a delegate set during loading gets its
    // answer.
    if (!delegate_ || state_ == BluetoothState::unknown || !(changed || stateReportDue_)) return;
    stateReportDue_ = false;
    delegate_->centralManagerDidUpdateState(*this);
}

void BlueZCentral::dropAll() {
    // Every connection is gone: no disconnect callbacks, as the interface promises.
    for (const auto& [path, peripheral] : handles_) peripheral->endConnection();
    // Cleared after the loop, not inside it: endConnection() touches just the peripheral, so the
    // map stays still while it is walked. classicBearer_ is left alone, because it describes the
    // devices and not their links.
    handles_.clear();
    scanning_ = false;
    reported_.clear();
    // bluetoothd's discovery went with the adapter's power; answers still due are stale.
    ++discoveryGeneration_;
    discovery_ = Discovery::off;
    filterSent_.clear();
    retry_.invalidate();
    disconnecting_.clear();
    updateBursts();
}

// Turns a policy refusal of a discovery call into the unauthorized state, which also drops the
// scan and the connections. The early return keeps a second refusal from being handled again; a
// tree reset or a change of Powered lifts the mark.
void BlueZCentral::refused(const QDBusMessage& reply) {
    if (!isRefusal(reply) || unauthorized_) return;
    unauthorized_ = true;
    updateState();
}

// A new call replaces a running scan: filter, options and reported_ start afresh, so devices
// already reported can come again, and the raised generation withdraws reports still posted for
// the old scan. Unless the state is poweredOn the call is ignored and not remembered.
void BlueZCentral::scanForPeripherals(const std::vector<std::string>& serviceUUIDs,
                                      BluetoothScanOptions options) {
    if (state_ != BluetoothState::poweredOn) return;
    scanning_ = true;
    ++scanGeneration_;
    scanServices_.clear();
    // Lower case here and in offer(), so that the comparison there does not depend on case.
    for (const auto& uuid : serviceUUIDs) scanServices_.push_back(QString::fromStdString(uuid).toLower());
    allowDuplicates_ = options.allowDuplicates;
    reported_.clear();
    // A temporary device may be connected already, in which case this scan has to begin as a
    // burst.
    updateBursts();
    scheduleSync();

    // Device objects bluetoothd kept from earlier are discoveries of this scan too, if heard now.
    std::vector<QString> known;
    for (const auto& [path, interfaces] : tracker_->objects()) {
        if (interfaces.contains(bluez::deviceInterface)) known.push_back(path);
    }
    for (const QString& path : known) {
        // The RSSI property is the sign that a device is being heard; one that bluetoothd merely
        // remembers has none and is not offered.
        const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
        offer(path, device && device->contains(QStringLiteral("RSSI")));
    }
}

// The raised generation withdraws reports that are posted but not delivered, so no discovery
// reaches the delegate after this. Handles already reported stay usable for connect().
void BlueZCentral::stopScan() {
    if (!scanning_) return;
    scanning_ = false;
    ++scanGeneration_;
    updateBursts();
    scheduleSync();
}

// A start or filter change still waiting for its answer counts as discovering, a stop under way
// does not.
bool BlueZCentral::isDiscovering() const {
    return discovery_ == Discovery::on || discovery_ == Discovery::starting;
}

// The goal that syncDiscovery() works towards. A burst pause makes it false without ending the
// scan, so the filter and reported_ are still there for the next burst.
bool BlueZCentral::wantsDiscovery() const {
    return scanning_ && !burstPaused_ && state_ == BluetoothState::poweredOn && !adapterPath_.isEmpty();
}

// Merges the changes of one turn: stopScan() followed at once by a scan with the same filter sends
// nothing, because discovery is on and wanted again when the sync runs. The flag is cleared before
// the work so that a later change is posted again.
void BlueZCentral::scheduleSync() {
    if (syncDue_) return;
    syncDue_ = true;
    post([this] {
        syncDue_ = false;
        syncDiscovery();
    });
}

void BlueZCentral::syncDiscovery() {
    // bluetoothd answers StopDiscovery only after the controller has stopped, and refuses this
    // client's StartDiscovery with InProgress until then (after which discovery is off): so one
    // call at a time, the next decided when it is answered.
    if (discovery_ == Discovery::starting || discovery_ == Discovery::stopping) return;
    // Both are copied for the replies: dropAll() raises the generation, and adapterPath_ may name
    // another adapter by the time an answer comes.
    const std::uint64_t generation = discoveryGeneration_;
    const QString adapter = adapterPath_;
    if (!wantsDiscovery()) {
        if (discovery_ != Discovery::on) return;
        // Set before the call is sent, so a scan started meanwhile waits for discoveryAnswered()
        // and does not send a start too early.
        discovery_ = Discovery::stopping;
        auto stop = QDBusMessage::createMethodCall(bluez::service, adapter, bluez::adapterInterface,
                                                   QStringLiteral("StopDiscovery"));
        // An error ("No discovery started": bluetoothd dropped it) leaves it off too.
        callAsync(bus_, stop, this,
                  [this, generation](const QDBusMessage&) { discoveryAnswered(generation, Discovery::off); });
        return;
    }
    QStringList uuids;
    for (const QString& uuid : scanServices_) uuids.push_back(uuid);
    const QVariantMap filter{{QStringLiteral("UUIDs"), uuids},
                             {QStringLiteral("Transport"), QStringLiteral("le")},
                             {QStringLiteral("DuplicateData"), allowDuplicates_}};
    // Discovery runs with the right filter, so there is nothing to send. This is also where the
    // chain of answers and new syncs comes to rest.
    if (discovery_ == Discovery::on && filter == filterSent_) return;
    // Remembers whether discovery was off. If it was already on, the new filter is enough and
    // StartDiscovery is left out; both cases wait in `starting`, so no second call goes out
    // meanwhile.
    const bool start = discovery_ == Discovery::off;
    discovery_ = Discovery::starting;
    filterSent_ = filter;
    auto call = QDBusMessage::createMethodCall(bluez::service, adapter, bluez::adapterInterface,
                                               QStringLiteral("SetDiscoveryFilter"));
    call << filter;
    callAsync(bus_, call, this, [this, generation, adapter, start](const QDBusMessage& reply) {
        if (generation != discoveryGeneration_) return;
        if (reply.type() == QDBusMessage::ErrorMessage && isRefusal(reply)) {
            // Goes back to the state before the call. filterSent_ is cleared because the filter
            // was not accepted, and a later sync must not take it as set.
            discovery_ = start ? Discovery::off : Discovery::on;
            filterSent_.clear();
            refused(reply);
            return;
        }
        // Other errors (an older bluetoothd without a filter): discovery still finds the devices,
        // and offer() picks the ones with the service.
        if (!start) {
            discoveryAnswered(generation, Discovery::on);
            return;
        }
        auto begin = QDBusMessage::createMethodCall(bluez::service, adapter, bluez::adapterInterface,
                                                    QStringLiteral("StartDiscovery"));
        callAsync(bus_, begin, this, [this, generation](const QDBusMessage& answer) {
            if (generation != discoveryGeneration_) return;
            if (answer.type() != QDBusMessage::ErrorMessage) {
                discoveryAnswered(generation, Discovery::on);
                return;
            }
            // Off with no filter remembered, so the retry goes through both calls again. It runs
            // syncDiscovery(), which asks first whether discovery is still wanted, so a scan
            // stopped in the meantime is not started again.
            discovery_ = Discovery::off;
            filterSent_.clear();
            if (isRefusal(answer)) {
                refused(answer);
                return;
            }
            // Not left off for good: InProgress (a stop still finishing) or a passing failure is
            // tried again shortly.
            retry_ =
                runLoop_.after(answer.errorName() == QLatin1String("org.bluez.Error.InProgress") ? 0.1 : 1.0,
                               [this] { syncDiscovery(); });
        });
    });
}

// Changes made while a call was pending were put off, so its answer ends with another look: a
// stopScan() during `starting` does nothing at first and is carried out from here.
void BlueZCentral::discoveryAnswered(std::uint64_t generation, Discovery next) {
    if (generation != discoveryGeneration_) return;
    discovery_ = next;
    syncDiscovery();
}

bool BlueZCentral::holdsTemporaryDevice() const {
    for (const auto& [path, peripheral] : handles_) {
        // Connecting counts like connected, so the bursts are in place before the link is up. A
        // handle that was only discovered needs no protection.
        if (peripheral->connection_ == BlueZPeripheral::Connection::none) continue;
        const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
        if (!device) continue;
        const auto address = stringProperty(*device, QStringLiteral("Address"));
        if (stringProperty(*device, QStringLiteral("AddressType")) != QStringLiteral("random") || !address ||
            boolProperty(*device, QStringLiteral("Bonded")).value_or(false) ||
            boolProperty(*device, QStringLiteral("Paired")).value_or(false))
            continue;
        // A private address (the two top bits not 11): bluetoothd keeps the device temporary.
        bool ok = false;
        // The first two hex digits are the address's top byte. 5A is 0101 1010 with top bits 01, a
        // private address, and gives true; C4 is 1100 0100 with top bits 11 and is passed over.
        // Text that is not hex leaves `ok` false.
        const uint top = address->left(2).toUInt(&ok, 16);
        if (ok && (top & 0xc0u) != 0xc0u) return true;
    }
    return false;
}

void BlueZCentral::updateBursts() {
    // bluetoothd 5.66 removes a temporary device (an unbonded phone's private address) that was not
    // heard for TemporaryTimeout when that runs out during a discovery, and disconnects it even if
    // it is connected. A connected phone often stops advertising, so while such a device is
    // connected the scan runs in bursts shorter than the timeout, with pauses longer than it: a
    // timer started by the last advertisement heard in a burst runs out in the pause that follows.
    // New controllers are still found, in the bursts.
    if (!scanning_ || temporaryTimeout_ <= 0 || !holdsTemporaryDevice()) {
        // When the need ends during a pause, the scan resumes at once and does not wait for the
        // pause to run out.
        burst_.invalidate();
        if (burstPaused_) {
            burstPaused_ = false;
            scheduleSync();
        }
        return;
    }
    // A cycle that is running is left alone. Starting it over at each new connection could stretch
    // a burst beyond the timeout. With a timeout of 30 seconds a burst lasts 12 and the pause
    // after it 36.
    if (burst_.isValid()) return;
    // The scan running now is the first burst: it ends before the timer of a device connected
    // just now can run out.
    burst_ = runLoop_.after(0.4 * temporaryTimeout_, [this] {
        burstPaused_ = true;
        scheduleSync();
        burst_ = runLoop_.after(1.2 * temporaryTimeout_, [this] {
            burstPaused_ = false;
            // Invalidated so that updateBursts() does not take this finished timer for a running
            // cycle. It then begins the next burst, or none if the scan or the device has gone.
            burst_.invalidate();
            scheduleSync();
            updateBursts();
        });
    });
}

// The filters run now and the report follows on a later turn. A device must have been heard,
// belong to the adapter in use and have both an address and a UUID list, even when the scan asks
// for no particular service.
void BlueZCentral::offer(const QString& path, bool heard) {
    if (!scanning_ || state_ != BluetoothState::poweredOn || !heard) return;
    const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
    if (!device || objectPathProperty(*device, QStringLiteral("Adapter")) != adapterPath_) return;
    const auto uuids = stringListProperty(*device, QStringLiteral("UUIDs"));
    if (!uuids || !stringProperty(*device, QStringLiteral("Address"))) return;
    // One matching UUID is enough. The check is needed beside the daemon's own filter, because
    // bluetoothd may also show devices that another program's discovery is looking for.
    const bool advertises =
        scanServices_.empty() || std::any_of(uuids->begin(), uuids->end(), [&](const QString& uuid) {
            return std::find(scanServices_.begin(), scanServices_.end(), uuid.toLower()) !=
                   scanServices_.end();
        });
    if (!advertises) return;
    // Its Connect would go over BR/EDR again: only while its classic link is up does it go over LE.
    if (classicBearer_.contains(path) && !boolProperty(*device, QStringLiteral("Connected")).value_or(false))
        return;
    // insert() tests and records in one step. It stands after the other filters, so a device
    // turned away by them can still be reported when it passes later in the same scan.
    if (!allowDuplicates_ && !reported_.insert(path).second) return;
    post([this, path, generation = scanGeneration_] {
        // The scan, the power, the delegate and the device itself can all have changed since the
        // report was posted, so each is checked again.
        if (!scanning_ || generation != scanGeneration_ || state_ != BluetoothState::poweredOn || !delegate_)
            return;
        const QVariantMap* current = tracker_->find(path, bluez::deviceInterface);
        const auto address = current ? stringProperty(*current, QStringLiteral("Address")) : std::nullopt;
        if (!address) return;
        auto handle = handleOf(path);
        // A handle lasts for one connection; a device reported again after it gets a new one.
        if (!handle || handle->connection_ == BlueZPeripheral::Connection::none) {
            // Replacing the handle in the map makes own() reject the old one. With duplicates
            // allowed this happens at each report of a device without a link, so just its newest
            // handle can be connected.
            if (handle) handle->endConnection();
            handle = std::make_shared<BlueZPeripheral>(*this, path, peripheralIdentifier(*address));
            handles_[path] = handle;
            // Entries of handles nobody holds any more go whenever one is added, so the list does
            // not grow with the length of a scan.
            std::erase_if(issued_, [](const auto& weak) { return weak.expired(); });
            issued_.push_back(handle);
        }
        const auto name = stringProperty(*current, QStringLiteral("Name"));
        // A report without a name clears the one held, while a property change without a name
        // leaves it.
        handle->name_ = name ? std::optional<std::string>(name->toStdString()) : std::nullopt;
        delegate_->didDiscover(handle);
    });
}

std::shared_ptr<BlueZPeripheral> BlueZCentral::handleOf(const QString& devicePath) const {
    auto found = handles_.find(devicePath);
    return found == handles_.end() ? nullptr : found->second;
}

// GATT objects lie below their device's path, so the owner is found by prefix. Peripherals still
// connecting are left out: until Connect is answered, GATT changes may belong to a link that is
// not ours.
std::shared_ptr<BlueZPeripheral> BlueZCentral::connectedOwnerOf(const QString& gattPath) const {
    for (const auto& [path, peripheral] : handles_) {
        if (peripheral->connection_ == BlueZPeripheral::Connection::connected &&
            gattPath.startsWith(path + "/"))
            return peripheral;
    }
    return nullptr;
}

// Accepts just the handle the map holds for its path. Null, retired or replaced handles and those
// of another central give nullptr, and the calling method then does nothing.
std::shared_ptr<BlueZPeripheral> BlueZCentral::own(const std::shared_ptr<BluetoothPeripheral>& handle) const {
    auto mine = std::dynamic_pointer_cast<BlueZPeripheral>(handle);
    if (!mine || mine->central_ != this || handleOf(mine->devicePath_) != mine) return nullptr;
    return mine;
}

void BlueZCentral::connect(const std::shared_ptr<BluetoothPeripheral>& handle) {
    auto peripheral = own(handle);
    if (!peripheral || state_ != BluetoothState::poweredOn) return;
    // A repeated connect() on a handle that is connecting or connected is ignored, without a
    // second callback.
    if (peripheral->connection_ != BlueZPeripheral::Connection::none) return;
    peripheral->connection_ = BlueZPeripheral::Connection::connecting;
    ++peripheral->generation_;
    const QVariantMap* device = tracker_->find(peripheral->devicePath_, bluez::deviceInterface);
    // A device already connected (its classic audio link, say) is someone else's link: it is never
    // ours to disconnect.
    peripheral->madeLink_ = !(device && boolProperty(*device, QStringLiteral("Connected")).value_or(false));
    // connection_ is set by now, so a temporary device is counted here and the scan goes over to
    // bursts before the link is up.
    updateBursts();
    // While our Disconnect is under way bluetoothd answers a Connect at once and drops the link
    // when the Disconnect takes effect (2 s later): the Connect is sent once the link is down.
    if (disconnecting_.contains(peripheral->devicePath_)) return;
    sendConnect(peripheral);
}

// Sent at once by connect(), or by disconnectDone() when an earlier link had to fall first. The
// answer counts only for the current handle, in the same attempt and still connecting; this is how
// a cancelled attempt ends without a callback.
void BlueZCentral::sendConnect(const std::shared_ptr<BlueZPeripheral>& peripheral) {
    const std::uint64_t generation = peripheral->generation_;
    auto call = QDBusMessage::createMethodCall(bluez::service, peripheral->devicePath_,
                                               bluez::deviceInterface, QStringLiteral("Connect"));
    callAsync(
        bus_, call, this,
        [this, weak = std::weak_ptr(peripheral), generation](const QDBusMessage& reply) {
            auto me = weak.lock();
            if (!me || handleOf(me->devicePath_) != me || me->generation_ != generation ||
                me->connection_ != BlueZPeripheral::Connection::connecting) {
                return;
            }
            // AlreadyConnected means that the link asked for exists, so it is taken as success.
            if (reply.type() != QDBusMessage::ReplyMessage &&
                reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
                // Retired before the delegate is told, so the handle has already ended in the
                // callback. Another attempt needs the new handle of a later discovery.
                retire(me);
                if (delegate_) delegate_->didFailToConnect(me, bluetoothError(reply));
                return;
            }
            me->connection_ = BlueZPeripheral::Connection::connected;
            if (delegate_) delegate_->didConnect(me);
        },
        connectTimeoutMs);
}

// Reached by the answer to Disconnect and by Connected turning false, whichever comes first. The
// erase gives 0 the second time, so a waiting Connect is not sent twice.
void BlueZCentral::disconnectDone(const QString& devicePath) {
    if (disconnecting_.erase(devicePath) == 0) return;
    auto waiting = handleOf(devicePath);
    if (waiting && waiting->connection_ == BlueZPeripheral::Connection::connecting) {
        // connect() may have seen the falling link still up and taken it for someone else's. The
        // link made now is ours, so a later cancel has to end it.
        waiting->madeLink_ = true;
        sendConnect(waiting);
    }
}

void BlueZCentral::cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& handle) {
    auto peripheral = own(handle);
    if (!peripheral || peripheral->connection_ == BlueZPeripheral::Connection::none) return;
    // Read before retire(), which resets the connection; it decides at the end whether a callback
    // is due.
    const bool wasConnected = peripheral->connection_ == BlueZPeripheral::Connection::connected;
    const bool ours = peripheral->madeLink_;
    const QString path = peripheral->devicePath_;
    retire(peripheral);
    // Device1.Disconnect ends every link of the device, the classic one too: only a link we made
    // is ended. It also aborts a Connect that has not been answered; that attempt ends without a
    // callback.
    if (ours) {
        // Noted before the call is sent, so a connect() to the same device waits for
        // disconnectDone().
        disconnecting_.insert(path);
        auto call = QDBusMessage::createMethodCall(bluez::service, path, bluez::deviceInterface,
                                                   QStringLiteral("Disconnect"));
        // bluetoothd answers once the link is down.
        callAsync(bus_, call, this, [this, path](const QDBusMessage&) { disconnectDone(path); });
    }
    if (!wasConnected) return;
    // The handle has left the map and is held weakly, so a caller that lets go of it gets no
    // callback. Neither does one whose adapter has lost its power by then.
    post([this, weak = std::weak_ptr(peripheral)] {
        auto me = weak.lock();
        if (me && delegate_ && state_ == BluetoothState::poweredOn)
            delegate_->didDisconnectPeripheral(me, std::nullopt);
    });
}

// Takes a handle out of use for good. The entry goes only if it is still this handle, so a newer
// one at the same path stays. Callers must pass a shared_ptr of their own, not the one inside
// handles_, which is erased here. The last temporary device may have gone with it, hence the look
// at the bursts.
void BlueZCentral::retire(const std::shared_ptr<BlueZPeripheral>& peripheral) {
    if (handleOf(peripheral->devicePath_) == peripheral) handles_.erase(peripheral->devicePath_);
    peripheral->endConnection();
    updateBursts();
}

// For a link that ended without our asking. The services are gone before the delegate hears of it,
// so it cannot start requests on them from its callback.
void BlueZCentral::disconnected(const std::shared_ptr<BlueZPeripheral>& peripheral) {
    retire(peripheral);
    if (delegate_) delegate_->didDisconnectPeripheral(peripheral, std::nullopt);
}

void BlueZCentral::vanished(const std::shared_ptr<BlueZPeripheral>& peripheral) {
    // Kept before retire() clears it, because it selects the callback: a connected device
    // disconnects, a connecting one fails to connect, and one that was merely discovered goes
    // without a word.
    const auto connection = peripheral->connection_;
    retire(peripheral);
    if (!delegate_) return;
    if (connection == BlueZPeripheral::Connection::connected) {
        delegate_->didDisconnectPeripheral(peripheral, std::nullopt);
    } else if (connection == BlueZPeripheral::Connection::connecting) {
        delegate_->didFailToConnect(peripheral, BluetoothError{"The device is gone."});
    }
}

void BlueZCentral::noteBearer(const BlueZPeripheral& peripheral) {
    // bluetoothd 5.66's Connect picks BR/EDR for a device bonded over BR/EDR only (a watch or buds
    // paired for audio): the link we made then has its services resolved from SDP and no GATT
    // objects at all. Such a device is connected again only while its classic link is up, when
    // Connect goes over LE.
    if (!peripheral.madeLink_) return;
    const QVariantMap* device = tracker_->find(peripheral.devicePath_, bluez::deviceInterface);
    if (!device || stringProperty(*device, QStringLiteral("AddressType")) != QStringLiteral("public") ||
        !boolProperty(*device, QStringLiteral("Bonded")).value_or(false))
        return;
    const QString prefix = peripheral.devicePath_ + "/";
    for (const auto& [path, interfaces] : tracker_->objects()) {
        // One GATT service under the device shows that the link serves GATT, so the device is not
        // marked.
        if (path.startsWith(prefix) && interfaces.contains(bluez::gattServiceInterface)) return;
    }
    // offer() reads this mark and holds the device back while it is not connected. It lasts until
    // the device object is removed.
    classicBearer_.insert(peripheral.devicePath_);
}

// Answers all waiting discoveries together from the tree. It may be posted twice for one
// connection: the first run takes the requests, and the second finds none and returns.
void BlueZCentral::resolveServices(const std::shared_ptr<BlueZPeripheral>& peripheral) {
    post([weak = std::weak_ptr(peripheral), generation = peripheral->generation_] {
        auto me = weak.lock();
        if (!me || !me->live() || me->generation_ != generation || me->waitingDiscoveries_.empty()) return;
        // Taken out in one step, so a discovery that a delegate asks for in its callback joins a
        // new list and is answered on its own.
        auto requests = std::exchange(me->waitingDiscoveries_, {});
        me->central_->noteBearer(*me);
        for (const auto& [path, interfaces] : me->central_->tracker_->objects()) {
            const auto found = interfaces.constFind(bluez::gattServiceInterface);
            if (found == interfaces.constEnd()) continue;
            const auto uuid = stringProperty(*found, QStringLiteral("UUID"));
            if (!uuid || objectPathProperty(*found, QStringLiteral("Device")) != me->devicePath_) continue;
            auto& list = me->services_;
            auto existing =
                std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->path_ == path; });
            auto service = existing != list.end()
                               ? *existing
                               : list.emplace_back(std::make_shared<BlueZService>(path, upper(*uuid)));
            // A service becomes visible if one of the requests asks for it, so the first callback
            // already shows the services of all of them.
            for (const auto& uuids : requests) {
                if (listed(uuids, *uuid)) service->discovered_ = true;
            }
        }
        // Each discoverServices() call is owed one answer. The link is checked before each,
        // because the delegate may have ended the connection in the callback before.
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (!me->live() || me->generation_ != generation) return;
            if (me->delegate_) me->delegate_->didDiscoverServices(me, std::nullopt);
        }
    });
}

// MARK: - The tree

void BlueZCentral::interfaceAdded(const QString& path, const QString& interface) {
    // New GATT objects need no step here, since discoveries read them from the tree when they are
    // asked for.
    if (interface == bluez::adapterInterface) {
        updateState();
    } else if (interface == bluez::deviceInterface) {
        const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
        offer(path, device && device->contains(QStringLiteral("RSSI")));
    }
}

void BlueZCentral::interfaceRemoved(const QString& path, const QString& interface) {
    if (interface == bluez::adapterInterface) {
        updateState();
    } else if (interface == bluez::deviceInterface) {
        // The path may later stand for a new device object, so the notes on the old one go:
        // reported_ would hide it from the running scan, and disconnecting_ would hold back its
        // Connect.
        reported_.erase(path);
        classicBearer_.erase(path);
        disconnecting_.erase(path);
        if (auto peripheral = handleOf(path)) vanished(peripheral);
    } else if (interface == bluez::gattServiceInterface) {
        // The tree has already lost the service; services_ still has the object, which is needed
        // to tell the delegate which one went.
        auto peripheral = connectedOwnerOf(path);
        if (!peripheral) return;
        // bluetoothd also takes the services down when a connection ends; only a service that goes
        // while its device stays connected and resolved is a change of the peripheral's layout.
        post([this, weak = std::weak_ptr(peripheral), generation = peripheral->generation_, path] {
            auto me = weak.lock();
            if (!me || !me->live() || me->generation_ != generation) return;
            const QVariantMap* device = tracker_->find(me->devicePath_, bluez::deviceInterface);
            if (!device || !boolProperty(*device, QStringLiteral("Connected")).value_or(false) ||
                !boolProperty(*device, QStringLiteral("ServicesResolved")).value_or(false))
                return;
            auto& list = me->services_;
            auto found =
                std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->path_ == path; });
            if (found == list.end()) return;
            std::vector<std::shared_ptr<BluetoothService>> invalidated;
            // A service that was not shown to the delegate is removed without a callback. The
            // erase comes before the callback, so services() no longer lists it there.
            if ((*found)->discovered_) invalidated.push_back(*found);
            list.erase(found);
            if (!invalidated.empty() && me->delegate_) me->delegate_->didModifyServices(me, invalidated);
        });
    }
}

void BlueZCentral::propertiesChanged(const QString& path, const QString& interface,
                                     const QStringList& changed, const QStringList& invalidated) {
    if (interface == bluez::adapterInterface) {
        // An invalidated Powered is gone from the tree and reads as off until it is sent again. A
        // change of power also lifts an earlier refusal, so access is tried anew.
        if (changed.contains(QStringLiteral("Powered")) || invalidated.contains(QStringLiteral("Powered"))) {
            unauthorized_ = false;
            updateState();
        }
        return;
    }
    if (interface == bluez::deviceInterface) {
        const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
        if (!device) return;
        const bool connectedChanged = changed.contains(QStringLiteral("Connected")) ||
                                      invalidated.contains(QStringLiteral("Connected"));
        const bool connectedNow = boolProperty(*device, QStringLiteral("Connected")).value_or(false);
        // A connect() waiting for the old link to fall is sent from here. Its handle is still
        // connecting, so the check for a lost connection below leaves it alone.
        if (connectedChanged && !connectedNow) disconnectDone(path);
        if (auto peripheral = handleOf(path)) {
            if (changed.contains(QStringLiteral("Name"))) {
                const auto name = stringProperty(*device, QStringLiteral("Name"));
                if (name) peripheral->name_ = name->toStdString();
            }
            const bool connected = boolProperty(*device, QStringLiteral("Connected")).value_or(false);
            if (peripheral->connection_ == BlueZPeripheral::Connection::connected &&
                (changed.contains(QStringLiteral("Connected")) ||
                 invalidated.contains(QStringLiteral("Connected"))) &&
                !connected) {
                // The handle is retired by this call, so the steps below must not run on it.
                disconnected(peripheral);
                return;
            }
            if (changed.contains(QStringLiteral("ServicesResolved")) &&
                boolProperty(*device, QStringLiteral("ServicesResolved")).value_or(false)) {
                // Only after our Connect was answered: before, it may still be the classic link's.
                if (peripheral->connection_ == BlueZPeripheral::Connection::connected)
                    peripheral->resolvedSinceConnect_ = true;
                // While the peripheral is still connecting no request can be waiting, because
                // discoverServices() needs a live one. Its first request after the connection
                // looks at the tree itself.
                if (peripheral->live()) resolveServices(peripheral);
            }
        }
        // A device whose classic link just came up can now be connected over LE.
        if (heardChange(changed) || (connectedChanged && connectedNow && classicBearer_.contains(path)))
            offer(path, device->contains(QStringLiteral("RSSI")));
        return;
    }
    if (interface == bluez::gattCharacteristicInterface) {
        auto peripheral = connectedOwnerOf(path);
        if (!peripheral) return;
        std::shared_ptr<BlueZCharacteristic> characteristic;
        // Just the characteristics already shown to the delegate are of interest; a change of
        // another one is read from the tree by a later discovery or read.
        for (const auto& service : peripheral->services_) {
            for (const auto& each : service->characteristics_) {
                if (each->path_ == path && each->discovered_) characteristic = each;
            }
        }
        if (!characteristic) return;
        // The tracker reports a change only for an interface it holds, so this lookup does not
        // give null.
        const QVariantMap* properties = tracker_->find(path, bluez::gattCharacteristicInterface);
        // Only the turn to off is taken over, as notifications can end without our StopNotify. The
        // turn to on waits for the answer to StartNotify, so no notified value comes before the
        // delegate knows that they are on.
        if (changed.contains(QStringLiteral("Notifying")) &&
            !boolProperty(*properties, QStringLiteral("Notifying")).value_or(false)) {
            characteristic->notifying_ = false;
        }
        // Value changes are notifications only while notifications are on; after a read, the
        // read's own answer carries the value.
        if (!changed.contains(QStringLiteral("Value")) || !characteristic->notifying_) return;
        const auto value = bytesProperty(*properties, QStringLiteral("Value"));
        // A value that is missing or no byte array is dropped, while an empty array is a value
        // like any other and is passed on.
        if (!value) return;
        Bytes bytes(value->begin(), value->end());
        characteristic->value_ = bytes;
        if (peripheral->delegate_)
            peripheral->delegate_->didUpdateValueFor(peripheral, characteristic, bytes, std::nullopt);
    }
}

}  // namespace orvo::desktop
