/*
 * Finds controllers advertising the service over Bluetooth LE, connects to them, and passes on
 * input only from those the registry approves. A scan hit leads through connection, service and
 * characteristic discovery and an identity to decide(), which subscribes, leaves the controller
 * waiting, or turns it away. The per-connection maps and sets share the peripheral's identifier as
 * key; drop() clears one connection from them and reset() clears them all. Callbacks about a
 * peripheral are checked with isCurrent(), so late ones from a replaced connection change nothing.
 * A controller counts as ready once its input subscription is confirmed.
 */
#include "OrvoReceiver/BLESeeker.h"

#include <algorithm>
#include <utility>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoReceiver/Localization.h"

namespace orvo {

namespace {

// check() and withdraw() must name the same route, so that a waiting candidate is taken back from
// the route it was entered under.
constexpr std::string_view route = DeviceRegistry::bluetoothRoute;

// Changes the ASCII letters A to Z and leaves other bytes alone, so the result does not depend on
// the locale.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::string description(const std::optional<BluetoothError>& error) {
    return error ? error->localizedDescription : std::string();
}

// First characteristic of the list with this UUID.
std::shared_ptr<BluetoothCharacteristic> find(
    const std::vector<std::shared_ptr<BluetoothCharacteristic>>& list, std::string_view uuid) {
    for (const auto& characteristic : list) {
        if (characteristic && sameBluetoothUUID(characteristic->uuid(), uuid)) return characteristic;
    }
    return nullptr;
}

}  // namespace

BLESeeker::BLESeeker(DeviceRegistry& registry, RunLoop& runLoop, const Clock& clock)
    : registry_(registry), runLoop_(runLoop), clock_(clock) {}

BLESeeker::~BLESeeker() {
    // Nothing may call back into a seeker that is gone.
    if (central_) central_->setDelegate(nullptr);
    // controllers_ also holds connections still being set up, so their delegates are cleared here
    // too.
    for (const auto& [id, peripheral] : controllers_) peripheral->setDelegate(nullptr);
}

void BLESeeker::setCentral(BluetoothCentral* central) {
    // Setting the same central again must not reach reset(), which would forget its live
    // connections.
    if (central == central_) return;
    if (central_) {
        central_->setDelegate(nullptr);
        central_ = nullptr;
        // Runs with central_ already null, so a callback from reset() that leads back to scan() or
        // cancel() cannot touch the old central.
        reset(LinkState::bluetoothOff);
    }
    central_ = central;
    // No scan starts here; centralManagerDidUpdateState begins it when the central reports that it
    // is powered on.
    if (central_) central_->setDelegate(this);
}

// MARK: - Operations

std::vector<std::string> BLESeeker::readyNames() const {
    std::vector<std::string> names;
    for (const auto& id : ready_) {
        auto identity = identities_.find(id);
        // The order is identity name, cleaned Bluetooth name, then a fixed placeholder. Unlike
        // displayName(), this list does not fall back to a piece of the identifier.
        if (identity != identities_.end() && !identity->second.name.empty()) {
            names.push_back(identity->second.name);
            continue;
        }
        auto peripheral = controllers_.find(id);
        auto name = peripheral != controllers_.end() ? peripheral->second->name() : std::nullopt;
        const std::string clean = name ? ControllerIdentity::limitedName(*name) : std::string();
        names.push_back(!clean.empty() ? clean : L("이름 없는 컨트롤러"));
    }
    return names;
}

void BLESeeker::sendState(ByteView data) {
    for (const auto& id : ready_) {
        auto target = stateTargets_.find(id);
        auto peripheral = controllers_.find(id);
        // The state characteristic is optional, so a ready controller without one still sends
        // input but gets no state.
        if (target == stateTargets_.end() || peripheral == controllers_.end()) continue;
        peripheral->second->writeValue(data, target->second, BluetoothWriteType::withoutResponse);
    }
}

void BLESeeker::setScanPaused(bool paused) {
    if (paused == scanPaused_) return;
    scanPaused_ = paused;
    if (paused) {
        // Pausing ends discovery only: existing connections stay, and scan() calls made meanwhile
        // are stopped by canScan().
        if (central_ && central_->state() == BluetoothState::poweredOn) central_->stopScan();
    } else {
        scan();
    }
}

void BLESeeker::approved(std::string_view deviceID) {
    // Works on a copy because waiting_ loses entries inside the loop. The loop does not stop at
    // the first match, as one device identity may belong to more than one connection.
    std::vector<std::string> ids(waiting_.begin(), waiting_.end());
    for (const auto& id : ids) {
        auto identity = identities_.find(id);
        auto peripheral = controllers_.find(id);
        auto input = inputs_.find(id);
        if (identity == identities_.end() || identity->second.id != deviceID) continue;
        if (peripheral == controllers_.end() || input == inputs_.end()) continue;
        // From here until the subscription is confirmed the controller is in neither waiting_ nor
        // ready_, so a drop in between withdraws nothing from the registry.
        waiting_.erase(id);
        subscribe(peripheral->second, input->second);
    }
}

void BLESeeker::acceptingChanged(bool accepting) {
    // Clearing the ignore list lets controllers turned away earlier connect now instead of waiting
    // out ignoreDuration.
    if (accepting) {
        // The sweep stops by itself at its next tick.
        ignored_.clear();
        scan();
        return;
    }
    // The waiting set empties as the drops of these connections arrive.
    std::vector<std::string> ids(waiting_.begin(), waiting_.end());
    for (const auto& id : ids) {
        auto peripheral = controllers_.find(id);
        if (peripheral != controllers_.end())
            turnAway(PeripheralHandle(peripheral->second), LinkVerdict::needsPairing);
    }
}

void BLESeeker::forget(std::string_view deviceID) {
    // Matches are gathered first, so the walk over identities_ is finished before turnAway()
    // starts Bluetooth work that may call back. The entries themselves go later, when the delayed
    // cancel leads to drop().
    std::vector<PeripheralHandle> matching;
    for (const auto& [id, identity] : identities_) {
        if (identity.id != deviceID) continue;
        auto peripheral = controllers_.find(id);
        if (peripheral != controllers_.end()) matching.push_back(peripheral->second);
    }
    for (const auto& peripheral : matching) turnAway(peripheral, LinkVerdict::needsPairing);
}

// MARK: - Central

void BLESeeker::centralManagerDidUpdateState(BluetoothCentral& central) {
    // A late notice from a central that has been replaced must not reset the current one's
    // connections.
    if (&central != central_) return;
    switch (central.state()) {
        case BluetoothState::poweredOn:
            if (onBluetoothState) onBluetoothState(LinkState::waiting);
            scan();
            return;
        case BluetoothState::unauthorized: reset(LinkState::unauthorized); return;
        case BluetoothState::unsupported:
            // No adapter or no Bluetooth service: not "off", since nothing could switch it on.
            reset(LinkState::noBluetooth);
            return;
        // All three states mean the connections cannot be used, so they are cleared alike and
        // shown as Bluetooth off.
        case BluetoothState::unknown:
        case BluetoothState::resetting:
        case BluetoothState::poweredOff: reset(LinkState::bluetoothOff); return;
    }
}

void BLESeeker::didDiscover(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
    if (!central_ || !peripheral) return;
    std::string id = peripheral->identifier();
    // Covers connections in progress as well as finished ones, so repeated reports of one
    // peripheral do not connect twice.
    if (controllers_.contains(id)) return;
    if (auto entry = ignored_.find(id); entry != ignored_.end()) {
        // The stored value is the uptime at which ignoring ends. A controller turned away at
        // uptime 100 is skipped until 100 + ignoreDuration; at exactly that moment it counts as
        // expired, as in sweepIgnored().
        if (entry->second > clock_.uptime()) return;
        ignored_.erase(entry);
    }
    // Stored before connect() because isCurrent() needs the entry to accept the callbacks that
    // follow.
    controllers_[id] = peripheral;
    peripheral->setDelegate(this);
    central_->connect(peripheral);

    // One deadline covers the whole way from discovery to ready or waiting, rather than each step.
    // The weak pointer keeps the timer from holding the peripheral alive, and isCurrent() stops an
    // old timer from ending a newer connection.
    later(giveUpAfter, [this, weak = std::weak_ptr(peripheral), id] {
        auto current = weak.lock();
        if (!current || !isCurrent(current) || ready_.contains(id) || waiting_.contains(id)) return;
        cancel(current);
        // Cleans up at once instead of waiting for a disconnect callback; should one still come,
        // isCurrent() fails and it does nothing.
        drop(current, "응답 없음 → 포기");
    });
}

void BLESeeker::didConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
    if (!isCurrent(peripheral)) return;
    peripheral->discoverServices({std::string(serviceUUID)});
}

void BLESeeker::didFailToConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                 const std::optional<BluetoothError>& error) {
    drop(peripheral, "접속 실패 " + description(error));
}

void BLESeeker::didDisconnectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                        const std::optional<BluetoothError>& /*error*/) {
    drop(peripheral, "연결 끊김");
}

// MARK: - Peripheral

void BLESeeker::didDiscoverServices(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                    const std::optional<BluetoothError>& /*error*/) {
    if (!isCurrent(peripheral)) return;
    for (const auto& service : peripheral->services()) {
        if (service && sameBluetoothUUID(service->uuid(), serviceUUID)) {
            peripheral->discoverCharacteristics(
                {std::string(inputUUID), std::string(stateUUID), std::string(identityUUID)}, service);
            return;
        }
    }
    // Without the service the link is of no use. The error is not examined: what decides is
    // whether the service is in the list.
    cancel(peripheral);
}

void BLESeeker::didDiscoverCharacteristicsFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                              const std::shared_ptr<BluetoothService>& service,
                                              const std::optional<BluetoothError>& /*error*/) {
    if (!isCurrent(peripheral) || !service || !sameBluetoothUUID(service->uuid(), serviceUUID)) return;
    std::string id = peripheral->identifier();
    auto characteristics = service->characteristics();
    auto input = find(characteristics, inputUUID);
    // Input is the one characteristic a controller must have; state and identity may be absent.
    if (!input) {
        cancel(peripheral);
        return;
    }
    inputs_[id] = input;
    if (auto state = find(characteristics, stateUUID)) {
        stateTargets_[id] = state;
    } else {
        // Removes a target left by an earlier discovery on the same connection, so nothing is
        // written to an outdated characteristic.
        stateTargets_.erase(id);
    }
    if (auto identity = find(characteristics, identityUUID)) {
        peripheral->readValue(identity);  // the answer arrives in didUpdateValueFor
        return;
    }
    // With no identity characteristic, the identity is built from the Bluetooth identifier: "A1B2"
    // becomes "bt-a1b2". The lower case keeps it the same however the platform writes the letters.
    identities_[id] = Identity{"bt-" + lowercased(id), bluetoothName(*peripheral)};
    decide(peripheral);
}

void BLESeeker::didUpdateValueFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                  const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                  ByteView value, const std::optional<BluetoothError>& error) {
    if (!isCurrent(peripheral) || !characteristic) return;
    std::string id = peripheral->identifier();
    std::string uuid = characteristic->uuid();

    if (sameBluetoothUUID(uuid, identityUUID)) {
        // The first identity holds for the whole connection; a later value cannot change who was
        // approved.
        if (identities_.contains(id)) return;
        // Decoding decides success, not the error argument, which only adds detail to the event
        // text.
        auto identity = ControllerIdentity::decode(value);
        if (!identity) {
            emit("컨트롤러 " + bluetoothName(*peripheral) + " 신원을 읽지 못함 " + description(error));
            cancel(peripheral);
            return;
        }
        std::string name = identity->name.empty() ? bluetoothName(*peripheral) : identity->name;
        identities_[id] = Identity{identity->idText(), std::move(name)};
        decide(peripheral);
        return;
    }

    if (sameBluetoothUUID(uuid, inputUUID)) {
        // Input counts only after approval and a confirmed subscription, since ready_ is filled
        // nowhere but in didUpdateNotificationStateFor.
        if (!ready_.contains(id)) return;
        auto packet = InputPacket::decode(value);
        if (!packet) return;
        // The sequence byte is the second one, hence the size check. It is reported before the
        // packet, and packets that fail to decode report neither.
        if (value.size() >= 2 && onSequence) onSequence(value[1]);
        if (onPacket) onPacket(*packet);
    }
}

void BLESeeker::didUpdateNotificationStateFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                              const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                              const std::optional<BluetoothError>& error) {
    // Only the input characteristic is ever subscribed.
    if (!isCurrent(peripheral) || !characteristic || !sameBluetoothUUID(characteristic->uuid(), inputUUID))
        return;
    // Both conditions are needed: a notice without an error that says notifying is off is also
    // treated as a failure and ends the connection.
    if (!error && characteristic->isNotifying()) {
        // A repeated confirmation is not announced again. The count in the event includes the
        // newcomer, so a second controller is announced with 2.
        if (!ready_.insert(peripheral->identifier()).second) return;
        emit("컨트롤러 " + displayName(*peripheral) + " 연결됨 (현재 " + std::to_string(ready_.size()) +
             "대)");
        if (onConnectedChange) onConnectedChange(true);
        return;
    }
    emit("컨트롤러 " + bluetoothName(*peripheral) + " 입력 구독 실패 " + description(error));
    cancel(peripheral);
}

void BLESeeker::didModifyServices(
    const std::shared_ptr<BluetoothPeripheral>& peripheral,
    const std::vector<std::shared_ptr<BluetoothService>>& /*invalidatedServices*/) {
    // The controller comes back through discovery with its new layout.
    if (isCurrent(peripheral)) cancel(peripheral);
}

// MARK: - Decisions

bool BLESeeker::canScan() const {
    return central_ && central_->state() == BluetoothState::poweredOn && !scanPaused_;
}

void BLESeeker::scan() {
    if (!canScan()) return;
    // Stopping first makes the platform report peripherals again that the last scan reported.
    central_->stopScan();
    central_->scanForPeripherals({std::string(serviceUUID)}, BluetoothScanOptions{});
}

// Needs both the identity and the input characteristic in place, and does nothing if either is
// missing.
void BLESeeker::decide(const PeripheralHandle& peripheral) {
    std::string id = peripheral->identifier();
    auto identity = identities_.find(id);
    auto input = inputs_.find(id);
    if (identity == identities_.end() || input == inputs_.end()) return;
    // Copies: the registry's notices may call back into the seeker.
    Identity who = identity->second;
    CharacteristicHandle inputCharacteristic = input->second;

    switch (registry_.check(who.id, who.name, route)) {
        case LinkVerdict::approved:
            // The controller learns of its approval from the subscription and the state that follows.
            subscribe(peripheral, inputCharacteristic);
            return;
        case LinkVerdict::pending:
            // The insert result keeps the event to one per waiting connection. The link stays
            // open, so approved() can subscribe without reconnecting.
            if (waiting_.insert(id).second) emit("새 기기 " + who.name + " — 허용을 기다리는 중");
            tell(peripheral, LinkVerdict::pending);
            return;
        // Both verdicts are handled alike, and the controller is told needsPairing in either case.
        case LinkVerdict::denied:
        case LinkVerdict::needsPairing:
            emit("처음 보는 기기 " + who.name + " — 새 기기 받기가 꺼져 있어 돌려보냄");
            turnAway(peripheral, LinkVerdict::needsPairing);
            return;
    }
}

// Only asks for the subscription; the controller becomes ready when didUpdateNotificationStateFor
// confirms it.
void BLESeeker::subscribe(const PeripheralHandle& peripheral, const CharacteristicHandle& input) {
    peripheral->setNotifyValue(true, input);
}

void BLESeeker::tell(const PeripheralHandle& peripheral, LinkVerdict verdict) {
    auto target = stateTargets_.find(peripheral->identifier());
    if (target == stateTargets_.end()) return;
    // Asks for a response, unlike sendState(): a verdict is sent once and may be followed by the
    // end of the link.
    peripheral->writeValue(stateData(verdict), target->second, BluetoothWriteType::withResponse);
}

void BLESeeker::turnAway(const PeripheralHandle& peripheral, LinkVerdict verdict) {
    tell(peripheral, verdict);
    // Must be set before the link ends: drop() looks here to stay silent about a turned-away
    // controller, and its closing scan would otherwise connect the same one again.
    ignored_[peripheral->identifier()] = clock_.uptime() + ignoreDuration;
    scheduleIgnoreSweep();
    // The delay lets the verdict reach the controller before the link goes down.
    later(turnAwayCancelDelay, [this, weak = std::weak_ptr(peripheral)] {
        auto current = weak.lock();
        if (current && isCurrent(current)) cancel(current);
    });
}

void BLESeeker::scheduleIgnoreSweep() {
    // One repeating timer serves the whole ignore list, however many controllers are on it.
    if (ignoreSweep_.isValid()) return;
    ignoreSweep_ = runLoop_.every(ignoreSweepInterval, [this] { sweepIgnored(); });
}

void BLESeeker::sweepIgnored() {
    double now = clock_.uptime();
    auto expired = std::erase_if(ignored_, [now](const auto& entry) { return entry.second <= now; });
    // Scanning restarts only when an entry ran out. With entries ending at 30 and 50, a sweep at
    // 40 removes the first, scans, and keeps the timer running for the second.
    if (expired > 0) scan();
    if (ignored_.empty()) ignoreSweep_.invalidate();
}

void BLESeeker::drop(const PeripheralHandle& peripheral, std::string_view reason) {
    // A late callback of an earlier connection must not drop a newer one of the same identifier.
    if (!isCurrent(peripheral)) return;
    std::string id = peripheral->identifier();
    controllers_.erase(id);
    peripheral->setDelegate(nullptr);
    stateTargets_.erase(id);
    inputs_.erase(id);
    std::optional<Identity> identity;
    // The identity is moved out before its entry goes, as the withdrawal and the event text below
    // still need it.
    if (auto entry = identities_.find(id); entry != identities_.end()) {
        identity = std::move(entry->second);
        identities_.erase(entry);
    }
    if (waiting_.erase(id) > 0 && identity) registry_.withdraw(identity->id, route);
    // A forgotten controller can be both ready and on the ignore list; its loss is still reported
    // because wasReady is tested first.
    bool wasReady = ready_.erase(id) > 0;

    // A turned-away controller leaves without an event.
    if (wasReady || !ignored_.contains(id)) {
        std::string name = identity && !identity->name.empty() ? identity->name : bluetoothName(*peripheral);
        emit("컨트롤러 " + name + " " + std::string(reason));
        if (wasReady) {
            if (onControllerLost) onControllerLost();
            // Tells whether others remain: when one of two ready controllers leaves, this reports
            // true.
            if (onConnectedChange) onConnectedChange(!ready_.empty());
        }
    }
    // A controller still advertising is found and connected again.
    scan();
}

void BLESeeker::cancel(const PeripheralHandle& peripheral) {
    if (central_) central_->cancelPeripheralConnection(peripheral);
}

void BLESeeker::reset(LinkState state) {
    if (onBluetoothState) onBluetoothState(state);
    // Every connection is gone already; no disconnect callbacks follow.
    std::vector<std::string> withdrawn;
    // The identity texts are collected now because identities_ is emptied before the registry is
    // told.
    for (const auto& id : waiting_) {
        if (auto identity = identities_.find(id); identity != identities_.end())
            withdrawn.push_back(identity->second.id);
    }
    for (const auto& [id, peripheral] : controllers_) peripheral->setDelegate(nullptr);
    controllers_.clear();
    inputs_.clear();
    stateTargets_.clear();
    identities_.clear();
    waiting_.clear();
    // Remembered before clearing, so the registry and the callbacks below run when the seeker's
    // connection state is already empty. Timers still pending in delayed_ then find no current
    // peripheral and do nothing.
    bool hadReady = !ready_.empty();
    ready_.clear();
    // The ignore list is kept: a turned-away controller stays away across a Bluetooth restart.

    for (const auto& id : withdrawn) registry_.withdraw(id, route);
    // Sent once however many controllers were ready, while the false below is sent even when none
    // was.
    if (hadReady && onControllerLost) onControllerLost();
    if (onConnectedChange) onConnectedChange(false);
}

void BLESeeker::later(double seconds, std::function<void()> fn) {
    // Timers that are no longer valid are removed on each call, so the list does not grow with
    // every connection made.
    std::erase_if(delayed_, [](const Timer& timer) { return !timer.isValid(); });
    delayed_.push_back(runLoop_.after(seconds, std::move(fn)));
}

// MARK: - Names

bool BLESeeker::isCurrent(const PeripheralHandle& peripheral) const {
    if (!peripheral) return false;
    auto entry = controllers_.find(peripheral->identifier());
    // Compares the handle as well as the identifier, since a peripheral found again may be a new
    // object under the same identifier.
    return entry != controllers_.end() && entry->second == peripheral;
}

std::string BLESeeker::displayName(const BluetoothPeripheral& peripheral) const {
    auto identity = identities_.find(peripheral.identifier());
    if (identity != identities_.end() && !identity->second.name.empty()) return identity->second.name;
    return bluetoothName(peripheral);
}

std::string BLESeeker::bluetoothName(const BluetoothPeripheral& peripheral) {
    // The advertised name comes from the air, as the identity record does: made safe the same way.
    auto name = peripheral.name();
    if (name) {
        // Cleaning can leave nothing of a name, in which case the identifier is used instead.
        std::string clean = ControllerIdentity::limitedName(*name);
        if (!clean.empty()) return clean;
    }
    // At most the first eight characters are taken, so "0A1B2C3D-4E5F" is cut to "0A1B2C3D"; a
    // shorter identifier is used whole.
    return ControllerIdentity::limitedName(peripheral.identifier().substr(0, 8));
}

void BLESeeker::emit(const std::string& text) const {
    if (onEvent) onEvent(text);
}

}  // namespace orvo
