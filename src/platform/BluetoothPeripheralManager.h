#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "platform/BluetoothCentral.h"

namespace orvo {

// Bluetooth LE in the peripheral role: this machine publishes GATT services, advertises them, and
// answers the centrals that connect. Everything runs on the run loop's thread, and every answer to
// an operation arrives later through the delegate, never inside the call. UUIDs are texts in
// canonical form, compared ignoring case (sameBluetoothUUID).

struct PeripheralCharacteristicProperties {
    bool read = false;
    bool writeWithoutResponse = false;
    bool notify = false;
    bool operator==(const PeripheralCharacteristicProperties&) const = default;
};

struct PeripheralCharacteristicPermissions {
    bool readable = false;
    bool writeable = false;
    bool operator==(const PeripheralCharacteristicPermissions&) const = default;
};

// A characteristic to publish. Without a value, every read and write reaches the delegate.
struct PeripheralCharacteristic {
    std::string uuid;
    PeripheralCharacteristicProperties properties;
    std::optional<Bytes> value;
    PeripheralCharacteristicPermissions permissions;
    bool operator==(const PeripheralCharacteristic&) const = default;
};

struct PeripheralService {
    std::string uuid;
    bool primary = true;
    std::vector<PeripheralCharacteristic> characteristics;
    bool operator==(const PeripheralService&) const = default;
};

struct PeripheralAdvertisement {
    std::vector<std::string> serviceUUIDs;
    std::optional<std::string> localName;
    bool operator==(const PeripheralAdvertisement&) const = default;
};

// A read or write of a characteristic by a connected central. `central` is the central's
// identifier; `id` tells requests apart when they are answered.
struct PeripheralRequest {
    std::uint64_t id = 0;
    std::string central;
    std::string characteristic;
    std::size_t offset = 0;
    std::optional<Bytes> value;  // what a write carries; on a read, set by the answerer
    bool operator==(const PeripheralRequest&) const = default;
};

enum class PeripheralRequestResult : std::uint8_t {
    success,
    invalidOffset,
    requestNotSupported,
};

enum class PeripheralConnectionLatency : std::uint8_t { low, medium, high };

class BluetoothPeripheralManager;

class BluetoothPeripheralManagerDelegate {
public:
    virtual ~BluetoothPeripheralManagerDelegate() = default;

    // The adapter's state changed; read it from manager.state(). Also sent once after the delegate
    // is set, with the state at that time.
    virtual void peripheralManagerDidUpdateState(BluetoothPeripheralManager& manager) = 0;
    // The answer to add().
    virtual void peripheralManagerDidAdd(BluetoothPeripheralManager& manager,
                                         const PeripheralService& service,
                                         const std::optional<BluetoothError>& error) = 0;
    // The answer to startAdvertising().
    virtual void peripheralManagerDidStartAdvertising(BluetoothPeripheralManager& manager,
                                                      const std::optional<BluetoothError>& error) = 0;
    // One or more writes, in the order the central made them.
    virtual void peripheralManagerDidReceiveWrite(BluetoothPeripheralManager& manager,
                                                  const std::vector<PeripheralRequest>& requests) = 0;
    // A read; the central waits until respond() is called with it.
    virtual void peripheralManagerDidReceiveRead(BluetoothPeripheralManager& manager,
                                                 const PeripheralRequest& request) = 0;
    virtual void peripheralManagerDidSubscribeTo(BluetoothPeripheralManager& manager,
                                                 const std::string& central,
                                                 const std::string& characteristic) = 0;
    virtual void peripheralManagerDidUnsubscribeFrom(BluetoothPeripheralManager& manager,
                                                     const std::string& central,
                                                     const std::string& characteristic) = 0;
};

class BluetoothPeripheralManager {
public:
    virtual ~BluetoothPeripheralManager() = default;

    virtual BluetoothState state() const = 0;
    // Who receives the callbacks; nullptr detaches. Setting one brings the manager to life and
    // makes it report its state on a later turn of the run loop.
    virtual void setDelegate(BluetoothPeripheralManagerDelegate* delegate) = 0;

    virtual void removeAllServices() = 0;
    // Publishes a service; answer: peripheralManagerDidAdd.
    virtual void add(const PeripheralService& service) = 0;
    // Answer: peripheralManagerDidStartAdvertising.
    virtual void startAdvertising(const PeripheralAdvertisement& advertisement) = 0;
    // Answers a read (with request.value) or a write that asked for an answer.
    virtual void respond(const PeripheralRequest& request, PeripheralRequestResult result) = 0;
    virtual void setDesiredConnectionLatency(PeripheralConnectionLatency latency,
                                             const std::string& central) = 0;
};

}  // namespace orvo
