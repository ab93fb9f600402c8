/*
 * Simulates the central side of a Bluetooth stack in memory, with peripherals whose behaviour a
 * test scripts. A request is first recorded, then checked, and if it is accepted its answer is
 * posted to the run loop. When that answer runs it checks again that its scan or connection is
 * still the current one, using generation counters kept by the central and by each peripheral.
 * Events the test causes, such as notifications, disconnects and state changes, skip the queue and
 * reach the delegate at once. Services are built when a connection is established and stay hidden
 * until discovered, so a client connects, discovers services, discovers characteristics, and only
 * then reads, writes or subscribes.
 */
#include "platform/sim/FakeBluetoothCentral.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "OrvoCore/InputPacket.h"

namespace orvo::sim {

namespace {

// An empty list is no filter and matches every UUID. Otherwise the comparison goes through
// sameBluetoothUUID, not string equality.
bool listed(const std::vector<std::string>& uuids, std::string_view uuid) {
    return uuids.empty() || std::any_of(uuids.begin(), uuids.end(),
                                        [&](const auto& each) { return sameBluetoothUUID(each, uuid); });
}

// The handle is recorded as a plain pointer: it tells apart two handles with the same identifier,
// but does not keep the peripheral alive. Without a handle the identifier stays empty, as for scan
// calls.
CentralCall callOf(CentralCall::Kind kind, const BluetoothPeripheral* handle = nullptr) {
    CentralCall call;
    call.kind = kind;
    if (handle) {
        call.peripheral = handle->identifier();
        call.handle = handle;
    }
    return call;
}

}  // namespace

// Input and state carry no stored value, so a read of either succeeds with empty bytes. The
// identity characteristic is left out altogether when no record is given, which a client sees as a
// discovery without it and not as a failed read.
FakeGattService controllerGattService(std::optional<Bytes> identityRecord, bool withState) {
    FakeGattService service{std::string(OrvoUUID::controllerService), {}};
    service.characteristics.push_back({std::string(OrvoUUID::controllerInput), std::nullopt});
    if (withState) service.characteristics.push_back({std::string(OrvoUUID::controllerState), std::nullopt});
    if (identityRecord) {
        service.characteristics.push_back(
            {std::string(OrvoUUID::controllerIdentity), std::move(identityRecord)});
    }
    return service;
}

// MARK: - Service

std::vector<std::shared_ptr<BluetoothCharacteristic>> FakeBluetoothService::characteristics() const {
    std::vector<std::shared_ptr<BluetoothCharacteristic>> found;
    for (const auto& characteristic : all_) {
        // Characteristics the client has not discovered yet exist in all_ but must not show here,
        // or a client that skips discovery would still appear to work.
        if (characteristic->discovered_) found.push_back(characteristic);
    }
    return found;
}

// MARK: - Peripheral

FakeBluetoothPeripheral::FakeBluetoothPeripheral(FakeBluetoothCentral& central, std::string identifier,
                                                 std::optional<std::string> name,
                                                 std::vector<FakeGattService> initialLayout)
    : layout(std::move(initialLayout)),
      central_(&central),
      identifier_(std::move(identifier)),
      name_(std::move(name)) {}

std::vector<std::shared_ptr<BluetoothService>> FakeBluetoothPeripheral::services() const {
    std::vector<std::shared_ptr<BluetoothService>> found;
    for (const auto& service : services_) {
        if (service->discovered_) found.push_back(service);
    }
    return found;
}

// Discovery only ever sets flags, so results add up within a connection: discovering A and then B
// leaves both visible. The delegate is called even when nothing matched. The filter is captured by
// value because the answer runs after the caller's vector may be gone.
void FakeBluetoothPeripheral::discoverServices(const std::vector<std::string>& serviceUUIDs) {
    if (!central_) return;
    auto call = callOf(CentralCall::Kind::discoverServices, this);
    call.uuids = serviceUUIDs;
    central_->record(std::move(call));
    answer([serviceUUIDs](FakeBluetoothPeripheral& self) {
        for (auto& service : self.services_) {
            if (listed(serviceUUIDs, service->uuid_)) service->discovered_ = true;
        }
        if (self.delegate_) self.delegate_->didDiscoverServices(self.shared_from_this(), std::nullopt);
    });
}

void FakeBluetoothPeripheral::discoverCharacteristics(const std::vector<std::string>& characteristicUUIDs,
                                                      const std::shared_ptr<BluetoothService>& service) {
    if (!central_) return;
    auto call = callOf(CentralCall::Kind::discoverCharacteristics, this);
    call.uuids = characteristicUUIDs;
    central_->record(std::move(call));
    auto mine = std::dynamic_pointer_cast<FakeBluetoothService>(service);
    // A service from before a reconnect or a layout change is no longer in services_, even if its
    // UUID is the same. Such a request stays in the record but gets no answer.
    if (!mine || std::find(services_.begin(), services_.end(), mine) == services_.end()) return;
    answer([characteristicUUIDs, mine](FakeBluetoothPeripheral& self) {
        for (auto& characteristic : mine->all_) {
            if (listed(characteristicUUIDs, characteristic->uuid_)) characteristic->discovered_ = true;
        }
        if (self.delegate_)
            self.delegate_->didDiscoverCharacteristicsFor(self.shared_from_this(), mine, std::nullopt);
    });
}

void FakeBluetoothPeripheral::readValue(const std::shared_ptr<BluetoothCharacteristic>& handle) {
    if (!central_) return;
    auto call = callOf(CentralCall::Kind::readValue, this);
    call.characteristic = handle ? handle->uuid() : std::string();
    central_->record(std::move(call));
    auto characteristic = own(handle);
    if (!characteristic) return;
    answer([characteristic](FakeBluetoothPeripheral& self) {
        // A failing read leaves the characteristic's previous value in place and hands the
        // delegate an empty view with the error.
        if (self.readError) {
            if (self.delegate_) {
                self.delegate_->didUpdateValueFor(self.shared_from_this(), characteristic, ByteView(),
                                                  self.readError);
            }
            return;
        }
        // The value is looked up when the answer runs, not when the read was requested, so a test
        // can change layout between the two. The lookup is by UUID over the whole layout, and the
        // first match wins if a UUID occurs twice.
        const auto* stored = self.layoutCharacteristic(characteristic->uuid_);
        characteristic->value_ = stored ? stored->value : std::nullopt;
        if (self.delegate_) {
            // The delegate gets a view of this local copy, so the bytes stay valid even if the
            // callback causes value_ to be replaced.
            Bytes value = characteristic->value_.value_or(Bytes());
            self.delegate_->didUpdateValueFor(self.shared_from_this(), characteristic, value, std::nullopt);
        }
    });
}

void FakeBluetoothPeripheral::setNotifyValue(bool enabled,
                                             const std::shared_ptr<BluetoothCharacteristic>& handle) {
    if (!central_) return;
    auto call = callOf(CentralCall::Kind::setNotifyValue, this);
    call.characteristic = handle ? handle->uuid() : std::string();
    call.enabled = enabled;
    central_->record(std::move(call));
    auto characteristic = own(handle);
    if (!characteristic) return;
    answer([characteristic, enabled](FakeBluetoothPeripheral& self) {
        std::optional<BluetoothError> error = self.subscribeError;
        // Both an error and a refusal leave the flag as it was. That holds for switching off too:
        // with refusesSubscription set, notifications that are on stay on although the answer
        // carries no error.
        if (!error && !self.refusesSubscription) characteristic->notifying_ = enabled;
        if (self.delegate_)
            self.delegate_->didUpdateNotificationStateFor(self.shared_from_this(), characteristic, error);
    });
}

void FakeBluetoothPeripheral::writeValue(ByteView data,
                                         const std::shared_ptr<BluetoothCharacteristic>& handle,
                                         BluetoothWriteType type) {
    if (!central_) return;
    auto call = callOf(CentralCall::Kind::writeValue, this);
    call.characteristic = handle ? handle->uuid() : std::string();
    call.data = Bytes(data.begin(), data.end());
    call.writeType = type;
    central_->record(std::move(call));
    auto characteristic = own(handle);
    // A write without response ends with the record. Written data is never stored in value_ or
    // layout, so a later read does not return it; tests look at the recorded call instead.
    if (!characteristic || type != BluetoothWriteType::withResponse) return;
    answer([characteristic](FakeBluetoothPeripheral& self) {
        if (self.delegate_)
            self.delegate_->didWriteValueFor(self.shared_from_this(), characteristic, self.writeError);
    });
}

bool FakeBluetoothPeripheral::notify(std::string_view characteristicUUID, ByteView value) {
    auto found = characteristic(characteristicUUID, /*discoveredOnly=*/true);
    // The subscription is the only condition added to those of deliverValue. True means the value
    // was accepted for a discovered characteristic, even if no delegate is set.
    if (!isConnected() || !found || !found->notifying_) return false;
    return deliverValue(characteristicUUID, value);
}

bool FakeBluetoothPeripheral::deliverValue(std::string_view characteristicUUID, ByteView value) {
    auto found = characteristic(characteristicUUID, /*discoveredOnly=*/true);
    if (!isConnected() || !found) return false;
    // Stored before the callback, so that value() already returns the new bytes when the delegate
    // asks for it.
    found->value_ = Bytes(value.begin(), value.end());
    if (delegate_) delegate_->didUpdateValueFor(shared_from_this(), found, value, std::nullopt);
    return true;
}

// The test edits layout first and then calls this. The connection itself stays up, but the client
// has to discover and subscribe again, because the rebuilt services start undiscovered and with
// notifications off.
bool FakeBluetoothPeripheral::modifyServices() {
    if (!isConnected()) return false;
    std::vector<std::shared_ptr<BluetoothService>> invalidated;
    // Collected before startConnection clears services_. Services the client never discovered are
    // left out, since it holds no handles to them.
    for (const auto& service : services_) {
        if (service->discovered_) invalidated.push_back(service);
    }
    // A fresh set of services stands ready for the next discovery; answers still due for the old
    // ones are dropped.
    ++generation_;
    startConnection();
    if (delegate_) delegate_->didModifyServices(shared_from_this(), invalidated);
    return true;
}

bool FakeBluetoothPeripheral::isNotifying(std::string_view characteristicUUID) const {
    auto found = characteristic(characteristicUUID, /*discoveredOnly=*/false);
    return found && found->notifying_;
}

// With discoveredOnly both the service and the characteristic must have been discovered. The
// search follows layout order and returns the first match.
std::shared_ptr<FakeBluetoothCharacteristic> FakeBluetoothPeripheral::characteristic(
    std::string_view uuid, bool discoveredOnly) const {
    for (const auto& service : services_) {
        if (discoveredOnly && !service->discovered_) continue;
        for (const auto& each : service->all_) {
            if ((!discoveredOnly || each->discovered_) && sameBluetoothUUID(each->uuid_, uuid)) return each;
        }
    }
    return nullptr;
}

// Compares object identity and not UUIDs, because each connection makes new objects with the same
// UUIDs and a stale handle must not act on the new connection.
std::shared_ptr<FakeBluetoothCharacteristic> FakeBluetoothPeripheral::own(
    const std::shared_ptr<BluetoothCharacteristic>& handle) const {
    auto mine = std::dynamic_pointer_cast<FakeBluetoothCharacteristic>(handle);
    if (!mine) return nullptr;
    for (const auto& service : services_) {
        if (std::find(service->all_.begin(), service->all_.end(), mine) != service->all_.end()) return mine;
    }
    return nullptr;  // a characteristic of an earlier connection or of another peripheral
}

const FakeGattCharacteristic* FakeBluetoothPeripheral::layoutCharacteristic(std::string_view uuid) const {
    for (const auto& service : layout) {
        for (const auto& each : service.characteristics) {
            if (sameBluetoothUUID(each.uuid, uuid)) return &each;
        }
    }
    return nullptr;
}

// Connection state is checked at the request and again at delivery, but that alone would not catch
// a reconnect in between. For example, a read at generation 1 is followed by a disconnect (2) and
// a new connect (3): the peripheral is connected again, yet the answer still carries 1 and is
// dropped. The weak pointer covers a peripheral that is gone by then.
void FakeBluetoothPeripheral::answer(std::function<void(FakeBluetoothPeripheral&)> fn) {
    if (!central_ || !isConnected() || !answersRequests) return;
    central_->post([weak = weak_from_this(), generation = generation_, fn = std::move(fn)] {
        auto self = weak.lock();
        if (self && self->isConnected() && self->generation_ == generation) fn(*self);
    });
}

// Takes the structure of layout as it is now. Services or characteristics added later appear only
// after the next connection or modifyServices, whereas stored values are looked up at each read.
void FakeBluetoothPeripheral::startConnection() {
    services_.clear();
    for (const auto& service : layout) {
        auto made = std::make_shared<FakeBluetoothService>(service.uuid);
        for (const auto& each : service.characteristics) {
            made->all_.push_back(std::make_shared<FakeBluetoothCharacteristic>(each.uuid));
        }
        services_.push_back(std::move(made));
    }
}

// Also abandons an attempt that is still connecting. It calls no delegate: each caller decides
// whether, and when, the client hears of the end.
void FakeBluetoothPeripheral::endConnection() {
    connection_ = Connection::none;
    ++generation_;
    for (const auto& service : services_) {
        // The client may still hold these characteristics after services_ is cleared, so their
        // flags are reset first and do not go on claiming a subscription.
        for (const auto& each : service->all_) each->notifying_ = false;
    }
    services_.clear();
}

// MARK: - Central

FakeBluetoothCentral::FakeBluetoothCentral(RunLoop& runLoop, const Clock& clock, BluetoothState initial)
    : runLoop_(runLoop), clock_(clock), state_(initial) {}

FakeBluetoothCentral::~FakeBluetoothCentral() {
    // A test can hold peripherals longer than the central. With the pointer cleared their requests
    // return early instead of reaching a destroyed object.
    for (const auto& peripheral : peripherals_) peripheral->central_ = nullptr;
}

void FakeBluetoothCentral::setDelegate(BluetoothCentralDelegate* delegate) {
    delegate_ = delegate;
    if (delegate_) {
        // The current state is reported on a later turn, so the delegate can finish its own setup
        // first. The delegate is checked again there because it may have been cleared in the
        // meantime.
        post([this] {
            if (delegate_) delegate_->centralManagerDidUpdateState(*this);
        });
    }
}

void FakeBluetoothCentral::scanForPeripherals(const std::vector<std::string>& serviceUUIDs,
                                              BluetoothScanOptions options) {
    auto call = callOf(CentralCall::Kind::scanForPeripherals);
    call.uuids = serviceUUIDs;
    call.scanOptions = options;
    record(std::move(call));
    // While the adapter is not powered on the request is recorded but forgotten; a client has to
    // scan again after the state changes.
    if (state_ != BluetoothState::poweredOn) return;
    scanning_ = true;
    // The new generation drops reports still queued for the previous scan, and clearing reported_
    // below lets each peripheral be reported afresh.
    ++scanGeneration_;
    scanServices_ = serviceUUIDs;
    scanOptions_ = options;
    reported_.clear();
    // Covers the peripherals present now; those that are added or begin to advertise during the
    // scan come through addPeripheral and setAdvertising.
    for (const auto& peripheral : std::vector(peripherals_)) offer(peripheral);
}

void FakeBluetoothCentral::stopScan() {
    record(callOf(CentralCall::Kind::stopScan));
    // Queued reports check this flag, so none arrives after the stop. If a new scan starts before
    // they run, the generation catches them.
    scanning_ = false;
}

void FakeBluetoothCentral::connect(const std::shared_ptr<BluetoothPeripheral>& handle) {
    record(callOf(CentralCall::Kind::connect, handle.get()));
    auto peripheral = own(handle);
    if (!peripheral || state_ != BluetoothState::poweredOn) return;
    // A second connect during an attempt or an established connection is recorded but has no
    // effect and no callback.
    if (peripheral->connection_ != FakeBluetoothPeripheral::Connection::none) return;
    peripheral->connection_ = FakeBluetoothPeripheral::Connection::connecting;
    // Counted at the attempt, not at its success, so that the outcome of a cancelled attempt
    // cannot complete a later one that is also in the connecting state.
    ++peripheral->generation_;
    // Stays in connecting until the client cancels or the adapter leaves poweredOn.
    if (peripheral->connectOutcome == FakeBluetoothPeripheral::ConnectOutcome::neverAnswers) return;
    post([this, weak = std::weak_ptr(peripheral), generation = peripheral->generation_] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation ||
            self->connection_ != FakeBluetoothPeripheral::Connection::connecting) {
            return;
        }
        if (self->connectOutcome == FakeBluetoothPeripheral::ConnectOutcome::fails) {
            // Back to none before the delegate is called, so that it can call connect again from
            // inside the callback.
            self->endConnection();
            if (delegate_) delegate_->didFailToConnect(self, self->connectError);
            return;
        }
        self->connection_ = FakeBluetoothPeripheral::Connection::connected;
        self->startConnection();
        if (delegate_) delegate_->didConnect(self);
    });
}

void FakeBluetoothCentral::cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& handle) {
    record(callOf(CentralCall::Kind::cancelPeripheralConnection, handle.get()));
    auto peripheral = own(handle);
    if (!peripheral) return;
    // Must be read before endConnection resets it, since only an established connection gets a
    // disconnect callback.
    bool wasConnected = peripheral->isConnected();
    if (peripheral->connection_ == FakeBluetoothPeripheral::Connection::none) return;
    peripheral->endConnection();
    if (!wasConnected) return;  // a pending attempt ends without a callback
    // This callback is not tied to a generation: it arrives even if the client has called connect
    // again by then, and precedes the outcome of that new attempt.
    post([this, weak = std::weak_ptr(peripheral)] {
        auto self = weak.lock();
        if (self && delegate_) delegate_->didDisconnectPeripheral(self, std::nullopt);
    });
}

std::shared_ptr<FakeBluetoothPeripheral> FakeBluetoothCentral::addPeripheral(
    std::string identifier, std::optional<std::string> name, std::vector<FakeGattService> layout) {
    auto peripheral = std::make_shared<FakeBluetoothPeripheral>(*this, std::move(identifier), std::move(name),
                                                                std::move(layout));
    peripherals_.push_back(peripheral);
    offer(peripheral);
    return peripheral;
}

void FakeBluetoothCentral::setAdvertising(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral,
                                          bool advertising) {
    if (!peripheral) return;
    // Switching off also suppresses a report that is already queued. Switching on again within the
    // same scan gives no second report unless duplicates are allowed, because reported_ still
    // holds the peripheral.
    peripheral->advertising_ = advertising;
    if (advertising) offer(peripheral);
}

void FakeBluetoothCentral::setState(BluetoothState state) {
    state_ = state;
    // Everything is torn down before the delegate hears of the new state, so it finds no
    // connection and no scan left. Returning to poweredOn resumes neither.
    if (state != BluetoothState::poweredOn) {
        scanning_ = false;
        for (const auto& peripheral : peripherals_) {
            if (peripheral->connection_ != FakeBluetoothPeripheral::Connection::none)
                peripheral->endConnection();
        }
    }
    if (delegate_) delegate_->centralManagerDidUpdateState(*this);
}

bool FakeBluetoothCentral::disconnect(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral,
                                      std::optional<BluetoothError> error) {
    if (!peripheral || !peripheral->isConnected()) return false;
    // Ended before the callback, so the delegate sees the peripheral as disconnected and can
    // reconnect at once. An attempt still in progress does not count as connected and is left
    // alone.
    peripheral->endConnection();
    if (delegate_) delegate_->didDisconnectPeripheral(peripheral, error);
    return true;
}

std::vector<CentralCall> FakeBluetoothCentral::calls(CentralCall::Kind kind) const {
    std::vector<CentralCall> found;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found),
                 [kind](const CentralCall& call) { return call.kind == kind; });
    return found;
}

std::vector<CentralCall> FakeBluetoothCentral::callsFor(std::string_view identifier) const {
    std::vector<CentralCall> found;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found),
                 [identifier](const CentralCall& call) { return call.peripheral == identifier; });
    return found;
}

void FakeBluetoothCentral::record(CentralCall call) {
    call.at = clock_.uptime();
    calls_.push_back(std::move(call));
}

// Many posted closures capture this, so all of them go through the lifetime_ guard and none
// straight to the run loop.
void FakeBluetoothCentral::post(std::function<void()> fn) {
    runLoop_.post(lifetime_.guard(std::move(fn)));
}

void FakeBluetoothCentral::offer(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral) {
    if (!scanning_ || !peripheral->advertising_) return;
    // A peripheral with an empty layout is never reported, not even by a scan without a filter,
    // because there is no service to match.
    bool advertisesScanned =
        std::any_of(peripheral->layout.begin(), peripheral->layout.end(),
                    [&](const auto& service) { return listed(scanServices_, service.uuid); });
    if (!advertisesScanned) return;
    // Marked when the report is queued, not when it is delivered. The set is left untouched while
    // duplicates are allowed, so each offer then queues a report.
    if (!scanOptions_.allowDuplicates && !reported_.insert(peripheral.get()).second) return;
    post([this, weak = std::weak_ptr(peripheral), generation = scanGeneration_] {
        auto self = weak.lock();
        if (!self || !scanning_ || scanGeneration_ != generation || !self->advertising_) return;
        if (self->discoveriesLeft) {
            // Counted across scans and only for reports that get this far: with 2 left, two scans
            // report the peripheral once each and a third does not.
            if (*self->discoveriesLeft <= 0) return;
            --*self->discoveriesLeft;
        }
        if (delegate_) delegate_->didDiscover(self);
    });
}

// Accepts only peripherals added to this central. A null handle or one of another implementation
// gives null, and the caller then ignores the request.
std::shared_ptr<FakeBluetoothPeripheral> FakeBluetoothCentral::own(
    const std::shared_ptr<BluetoothPeripheral>& handle) const {
    auto mine = std::dynamic_pointer_cast<FakeBluetoothPeripheral>(handle);
    if (!mine || std::find(peripherals_.begin(), peripherals_.end(), mine) == peripherals_.end())
        return nullptr;
    return mine;
}

}  // namespace orvo::sim
