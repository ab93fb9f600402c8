#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"

namespace orvo {

// Bluetooth LE in the central role: scanning for peripherals that advertise a service, connecting
// to them and using their GATT services. Everything here runs on the run loop's thread, and every
// answer to an operation arrives later through a delegate, never inside the call.
//
// UUIDs are texts in canonical form ("7A1E0101-5C1D-4B8E-9F3A-41525054524C"); backends hand them
// out upper-case, and callers compare them ignoring case.

// The adapter's state as the central sees it.
enum class BluetoothState : std::uint8_t {
    unknown,
    resetting,
    unsupported,
    unauthorized,
    poweredOff,
    poweredOn,
};

// What went wrong in a Bluetooth operation, as the platform words it for the user.
struct BluetoothError {
    std::string localizedDescription;
    bool operator==(const BluetoothError&) const = default;
};

enum class BluetoothWriteType : std::uint8_t {
    withResponse,     // the peripheral acknowledges; the result comes through didWriteValueFor
    withoutResponse,  // fire and forget
};

// Options of a scan. With allowDuplicates false the platform reports each peripheral once per
// scan; stopping and starting a scan makes it report them again.
struct BluetoothScanOptions {
    bool allowDuplicates = false;
    bool operator==(const BluetoothScanOptions&) const = default;
};

// A characteristic of a discovered service. Handles stay valid as long as someone holds them, but
// only the peripheral's current services belong to the connection.
class BluetoothCharacteristic {
public:
    virtual ~BluetoothCharacteristic() = default;
    virtual std::string uuid() const = 0;
    // The last value read or notified; none before the first one.
    virtual std::optional<Bytes> value() const = 0;
    // Whether notifications of this characteristic are on.
    virtual bool isNotifying() const = 0;
};

class BluetoothService {
public:
    virtual ~BluetoothService() = default;
    virtual std::string uuid() const = 0;
    // The characteristics found so far by discoverCharacteristics; empty before.
    virtual std::vector<std::shared_ptr<BluetoothCharacteristic>> characteristics() const = 0;
};

class BluetoothPeripheral;

// Answers of a peripheral to the operations asked of it, and changes on its side. Each callback
// names the peripheral handle, so a receiver can tell one connection's peripheral from another's.
class BluetoothPeripheralDelegate {
public:
    virtual ~BluetoothPeripheralDelegate() = default;

    virtual void didDiscoverServices(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                     const std::optional<BluetoothError>& error) = 0;
    virtual void didDiscoverCharacteristicsFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                               const std::shared_ptr<BluetoothService>& service,
                                               const std::optional<BluetoothError>& error) = 0;
    // The answer to a read, or a notification. `value` is what arrived (empty when nothing did).
    virtual void didUpdateValueFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                   const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                   ByteView value, const std::optional<BluetoothError>& error) = 0;
    // The result of a write with response.
    virtual void didWriteValueFor(const std::shared_ptr<BluetoothPeripheral>& /*peripheral*/,
                                  const std::shared_ptr<BluetoothCharacteristic>& /*characteristic*/,
                                  const std::optional<BluetoothError>& /*error*/) {}
    // The result of setNotifyValue: read the characteristic's isNotifying.
    virtual void didUpdateNotificationStateFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                               const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                               const std::optional<BluetoothError>& error) = 0;
    // The peripheral changed its GATT layout; the named services are no longer valid.
    virtual void didModifyServices(
        const std::shared_ptr<BluetoothPeripheral>& peripheral,
        const std::vector<std::shared_ptr<BluetoothService>>& invalidatedServices) = 0;
};

// A remote peripheral. Handles are compared by identity: a backend may hand out a new handle when
// a peripheral is discovered again, and callbacks for an old handle must not be taken for the new
// one's.
class BluetoothPeripheral {
public:
    virtual ~BluetoothPeripheral() = default;

    // The UUID this machine's Bluetooth stack gave the peripheral, canonical upper-case text (36
    // characters); stable on this machine.
    virtual std::string identifier() const = 0;
    // The peripheral's own Bluetooth name; none when it has not told one.
    virtual std::optional<std::string> name() const = 0;

    // Who receives this peripheral's answers; set before connecting. nullptr detaches.
    virtual void setDelegate(BluetoothPeripheralDelegate* delegate) = 0;

    // The services found so far by discoverServices; empty before.
    virtual std::vector<std::shared_ptr<BluetoothService>> services() const = 0;
    // Looks for the services with these UUIDs (all services when empty); answer: didDiscoverServices.
    virtual void discoverServices(const std::vector<std::string>& serviceUUIDs) = 0;
    // Looks for these characteristics of a service (all when empty); answer: didDiscoverCharacteristicsFor.
    virtual void discoverCharacteristics(const std::vector<std::string>& characteristicUUIDs,
                                         const std::shared_ptr<BluetoothService>& service) = 0;
    // Answer: didUpdateValueFor.
    virtual void readValue(const std::shared_ptr<BluetoothCharacteristic>& characteristic) = 0;
    // Answer: didUpdateNotificationStateFor; afterwards each notification arrives as didUpdateValueFor.
    virtual void setNotifyValue(bool enabled,
                                const std::shared_ptr<BluetoothCharacteristic>& characteristic) = 0;
    // With response, the result arrives through didWriteValueFor; without, nothing is reported.
    virtual void writeValue(ByteView data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                            BluetoothWriteType type) = 0;
};

class BluetoothCentral;

// Answers of the central and changes of the adapter and the connections.
class BluetoothCentralDelegate {
public:
    virtual ~BluetoothCentralDelegate() = default;

    // The adapter's state changed; read it from central.state(). Also sent once after the delegate
    // is set, with the state at that time.
    virtual void centralManagerDidUpdateState(BluetoothCentral& central) = 0;
    // A scan found a peripheral advertising one of the services scanned for.
    virtual void didDiscover(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
    virtual void didConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
    virtual void didFailToConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                  const std::optional<BluetoothError>& error) = 0;
    // A connection ended, from either side. Not sent when the adapter leaves poweredOn: every
    // connection is gone then, and the state callback says so.
    virtual void didDisconnectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                         const std::optional<BluetoothError>& error) = 0;
};

class BluetoothCentral {
public:
    virtual ~BluetoothCentral() = default;

    virtual BluetoothState state() const = 0;
    // Who receives the central's callbacks; nullptr detaches. Setting one makes the central report
    // its state to it on a later turn of the run loop.
    virtual void setDelegate(BluetoothCentralDelegate* delegate) = 0;

    // Starts (or replaces) a scan for peripherals advertising any of these services. Only while
    // poweredOn.
    virtual void scanForPeripherals(const std::vector<std::string>& serviceUUIDs,
                                    BluetoothScanOptions options) = 0;
    virtual void stopScan() = 0;
    // Connects; answer: didConnect or didFailToConnect. A connection attempt does not time out.
    virtual void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
    // Ends a connection or a pending attempt. A connected peripheral then reports didDisconnectPeripheral.
    virtual void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
};

// UUID texts are equal when they differ only in case.
inline bool sameBluetoothUUID(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace orvo
