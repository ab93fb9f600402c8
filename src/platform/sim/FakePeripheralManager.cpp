/*
 * Each command changes the recorded state at once, while what the delegate hears of it goes
 * through later and arrives from the run loop, outside the call that caused it. Adding a service
 * and starting to advertise settle their outcome at call time, from a one-shot scripted error and
 * the adapter state, and the queued callback only carries it. Writes and reads draw ids from one
 * counter, so an answer recorded by respond can be matched to its request.
 */
#include "platform/sim/FakePeripheralManager.h"

#include <utility>

namespace orvo::sim {

// The delegate is looked up when the task runs, so a callback queued under one delegate goes to
// its replacement, or nowhere after setDelegate(nullptr).
void FakePeripheralManager::later(std::function<void(BluetoothPeripheralManagerDelegate&)> fn) {
    runLoop_.post(lifetime_.guard([this, fn = std::move(fn)] {
        if (delegate_ != nullptr) fn(*delegate_);
    }));
}

void FakePeripheralManager::setDelegate(BluetoothPeripheralManagerDelegate* delegate) {
    delegate_ = delegate;
    // The callback carries no state: if setState runs before the loop turns, this callback already
    // finds the newer value in state().
    if (delegate_ != nullptr) later([this](auto& d) { d.peripheralManagerDidUpdateState(*this); });
}

void FakePeripheralManager::removeAllServices() {
    ++removeAllCount_;
    published_.clear();
}

void FakePeripheralManager::add(const PeripheralService& service) {
    ++addCount_;
    // Taking the error clears it, so it fails one add only. It wins over the power check and is
    // used up even while powered off.
    std::optional<BluetoothError> error = std::exchange(nextAddError_, std::nullopt);
    if (!error && state_ != BluetoothState::poweredOn) error = BluetoothError{"Bluetooth is not powered on."};
    if (!error) published_.push_back(service);
    // Service and error are captured as copies, since the caller's reference may be gone by then.
    // A setState in between does not alter the reported outcome.
    later([this, service, error](auto& d) { d.peripheralManagerDidAdd(*this, service, error); });
}

void FakePeripheralManager::startAdvertising(const PeripheralAdvertisement& advertisement) {
    std::optional<BluetoothError> error = std::exchange(nextAdvertisingError_, std::nullopt);
    if (!error && state_ != BluetoothState::poweredOn) error = BluetoothError{"Bluetooth is not powered on."};
    // A failed start leaves an advertisement that is already running in place.
    if (!error) advertising_ = advertisement;
    later([this, error](auto& d) { d.peripheralManagerDidStartAdvertising(*this, error); });
}

void FakePeripheralManager::respond(const PeripheralRequest& request, PeripheralRequestResult result) {
    responses_.push_back({request, result});
}

void FakePeripheralManager::setDesiredConnectionLatency(PeripheralConnectionLatency latency,
                                                        const std::string& central) {
    latencyRequests_.push_back({latency, central});
}

void FakePeripheralManager::setState(BluetoothState state) {
    state_ = state;
    // Cleared before the callback is queued, so the delegate finds nothing published. Returning to
    // poweredOn restores nothing; services must be added again.
    if (state != BluetoothState::poweredOn) {
        published_.clear();
        advertising_.reset();
    }
    later([this](auto& d) { d.peripheralManagerDidUpdateState(*this); });
}

void FakePeripheralManager::subscribe(const std::string& central, const std::string& characteristic) {
    later([this, central, characteristic](auto& d) {
        d.peripheralManagerDidSubscribeTo(*this, central, characteristic);
    });
}

void FakePeripheralManager::unsubscribe(const std::string& central, const std::string& characteristic) {
    later([this, central, characteristic](auto& d) {
        d.peripheralManagerDidUnsubscribeFrom(*this, central, characteristic);
    });
}

void FakePeripheralManager::write(std::vector<PeripheralRequest> requests) {
    // Ids set by the caller are overwritten. On a new manager, a write of two requests gets 1 and
    // 2, and a following read returns 3.
    for (PeripheralRequest& request : requests) request.id = nextRequest_++;
    later([this, requests = std::move(requests)](auto& d) {
        d.peripheralManagerDidReceiveWrite(*this, requests);
    });
}

std::uint64_t FakePeripheralManager::read(const std::string& central, const std::string& characteristic,
                                          std::size_t offset) {
    PeripheralRequest request{.id = nextRequest_++,
                              .central = central,
                              .characteristic = characteristic,
                              .offset = offset,
                              .value = {}};
    later([this, request](auto& d) { d.peripheralManagerDidReceiveRead(*this, request); });
    return request.id;
}

}  // namespace orvo::sim
