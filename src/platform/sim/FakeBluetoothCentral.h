#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/BluetoothCentral.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace orvo::sim {

class FakeBluetoothCentral;

// GATT layout of a fake peripheral: its services and, per characteristic, the value a read
// answers with (none: the read answers without a value).
struct FakeGattCharacteristic {
    std::string uuid;
    std::optional<Bytes> value;
};
struct FakeGattService {
    std::string uuid;
    std::vector<FakeGattCharacteristic> characteristics;
};

// The controller service as a controller publishes it: input, optionally state, and the identity
// characteristic answering with `identityRecord` when one is given.
FakeGattService controllerGattService(std::optional<Bytes> identityRecord, bool withState = true);

// A characteristic as the central sees it during one connection.
class FakeBluetoothCharacteristic : public BluetoothCharacteristic {
public:
    explicit FakeBluetoothCharacteristic(std::string uuid) : uuid_(std::move(uuid)) {}
    std::string uuid() const override { return uuid_; }
    std::optional<Bytes> value() const override { return value_; }
    bool isNotifying() const override { return notifying_; }

private:
    friend class FakeBluetoothPeripheral;
    friend class FakeBluetoothService;
    std::string uuid_;
    std::optional<Bytes> value_;
    bool notifying_ = false;
    bool discovered_ = false;
};

class FakeBluetoothService : public BluetoothService {
public:
    explicit FakeBluetoothService(std::string uuid) : uuid_(std::move(uuid)) {}
    std::string uuid() const override { return uuid_; }
    std::vector<std::shared_ptr<BluetoothCharacteristic>> characteristics() const override;

private:
    friend class FakeBluetoothPeripheral;
    std::string uuid_;
    std::vector<std::shared_ptr<FakeBluetoothCharacteristic>> all_;
    bool discovered_ = false;
};

// A scriptable remote peripheral. Answers to the central's requests are posted on the run loop,
// as a real stack delivers them on a later turn; what the test does to it (notifications, service
// changes) is delivered at once. Answers of an ended connection are never delivered.
class FakeBluetoothPeripheral : public BluetoothPeripheral,
                                public std::enable_shared_from_this<FakeBluetoothPeripheral> {
public:
    enum class ConnectOutcome : std::uint8_t { connects, fails, neverAnswers };
    enum class Connection : std::uint8_t { none, connecting, connected };

    FakeBluetoothPeripheral(FakeBluetoothCentral& central, std::string identifier,
                            std::optional<std::string> name, std::vector<FakeGattService> initialLayout);

    // BluetoothPeripheral
    std::string identifier() const override { return identifier_; }
    std::optional<std::string> name() const override { return name_; }
    void setDelegate(BluetoothPeripheralDelegate* delegate) override { delegate_ = delegate; }
    std::vector<std::shared_ptr<BluetoothService>> services() const override;
    void discoverServices(const std::vector<std::string>& serviceUUIDs) override;
    void discoverCharacteristics(const std::vector<std::string>& characteristicUUIDs,
                                 const std::shared_ptr<BluetoothService>& service) override;
    void readValue(const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
    void setNotifyValue(bool enabled,
                        const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
    void writeValue(ByteView data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                    BluetoothWriteType type) override;

    // Script: how the next connection attempts go, and how requests are answered.
    ConnectOutcome connectOutcome = ConnectOutcome::connects;
    std::optional<BluetoothError> connectError;  // with ConnectOutcome::fails
    bool answersRequests = true;  // false: connected, but discovery, reads and subscriptions go unanswered
    std::optional<BluetoothError> readError;       // reads fail with this error and no value
    std::optional<BluetoothError> subscribeError;  // subscriptions fail with this error
    bool refusesSubscription = false;  // subscriptions answer without error, but notifications stay off
    std::optional<BluetoothError> writeError;  // the result of writes with response
    std::vector<FakeGattService> layout;       // read at each connection; values read at each read
    // How many more times scans may report it (then it stops advertising); none: no limit. Keeps a
    // peripheral that fails every time from being reconnected for ever at one virtual instant.
    std::optional<int> discoveriesLeft;

    void setName(std::optional<std::string> name) { name_ = std::move(name); }

    // A notification of this characteristic, delivered now when notifications of it are on;
    // false when nothing was delivered.
    bool notify(std::string_view characteristicUUID, ByteView value);
    // A value update delivered now whether or not notifications are on (a stray update); false
    // when not connected or the characteristic was not discovered.
    bool deliverValue(std::string_view characteristicUUID, ByteView value);
    // The peripheral changes its GATT layout: every discovered service is invalidated and
    // didModifyServices is delivered now; false when not connected.
    bool modifyServices();

    Connection connection() const { return connection_; }
    bool isConnected() const { return connection_ == Connection::connected; }
    BluetoothPeripheralDelegate* delegate() const { return delegate_; }
    // Whether notifications of this characteristic are on in the current connection.
    bool isNotifying(std::string_view characteristicUUID) const;

private:
    friend class FakeBluetoothCentral;

    std::shared_ptr<FakeBluetoothCharacteristic> characteristic(std::string_view uuid,
                                                                bool discoveredOnly) const;
    std::shared_ptr<FakeBluetoothCharacteristic> own(
        const std::shared_ptr<BluetoothCharacteristic>& handle) const;
    const FakeGattCharacteristic* layoutCharacteristic(std::string_view uuid) const;
    // Runs fn on a later turn if this connection is still the current one.
    void answer(std::function<void(FakeBluetoothPeripheral&)> fn);
    void startConnection();
    void endConnection();

    FakeBluetoothCentral* central_;
    std::string identifier_;
    std::optional<std::string> name_;
    BluetoothPeripheralDelegate* delegate_ = nullptr;
    Connection connection_ = Connection::none;
    std::uint64_t generation_ = 0;  // counts connections, so late answers of an old one are dropped
    std::vector<std::shared_ptr<FakeBluetoothService>> services_;
    bool advertising_ = true;
};

// One request the central or one of its peripherals received, in order, with the uptime it came at.
struct CentralCall {
    enum class Kind : std::uint8_t {
        scanForPeripherals,
        stopScan,
        connect,
        cancelPeripheralConnection,
        discoverServices,
        discoverCharacteristics,
        readValue,
        setNotifyValue,
        writeValue,
    };
    Kind kind = Kind::scanForPeripherals;
    double at = 0;
    std::string peripheral;                       // identifier; empty for scan calls
    const BluetoothPeripheral* handle = nullptr;  // which handle of it
    std::vector<std::string> uuids;    // services scanned for or discovered, characteristics discovered
    BluetoothScanOptions scanOptions;  // scanForPeripherals
    std::string characteristic;        // readValue, setNotifyValue, writeValue
    bool enabled = false;              // setNotifyValue
    Bytes data;                        // writeValue
    BluetoothWriteType writeType = BluetoothWriteType::withResponse;
};

// A Bluetooth adapter in the central role with scriptable peripherals, recording every request.
// A scan reports each advertising peripheral with a matching service once (or again after the
// scan is restarted); adding a peripheral or letting one advertise during a scan reports it too.
// Leaving poweredOn ends every connection and the scan without disconnect callbacks, as the
// platform does. Peripherals hold on to the central: it must outlive its users.
class FakeBluetoothCentral : public BluetoothCentral {
public:
    FakeBluetoothCentral(RunLoop& runLoop, const Clock& clock,
                         BluetoothState initial = BluetoothState::poweredOn);
    ~FakeBluetoothCentral() override;
    FakeBluetoothCentral(const FakeBluetoothCentral&) = delete;
    FakeBluetoothCentral& operator=(const FakeBluetoothCentral&) = delete;

    // BluetoothCentral
    BluetoothState state() const override { return state_; }
    void setDelegate(BluetoothCentralDelegate* delegate) override;
    void scanForPeripherals(const std::vector<std::string>& serviceUUIDs,
                            BluetoothScanOptions options) override;
    void stopScan() override;
    void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
    void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;

    // A new advertising peripheral. The identifier may repeat an earlier one: that is a new handle
    // of the same peripheral, as a stack may hand out after rediscovery.
    std::shared_ptr<FakeBluetoothPeripheral> addPeripheral(std::string identifier,
                                                           std::optional<std::string> name,
                                                           std::vector<FakeGattService> layout);
    void setAdvertising(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral, bool advertising);
    // The adapter changes state; the delegate hears of it now.
    void setState(BluetoothState state);
    // The peripheral ends the connection; the delegate hears of it now. False when not connected.
    bool disconnect(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral,
                    std::optional<BluetoothError> error = std::nullopt);

    bool isScanning() const { return scanning_; }
    const std::vector<std::string>& scanServices() const { return scanServices_; }
    BluetoothCentralDelegate* delegate() const { return delegate_; }

    const std::vector<CentralCall>& calls() const { return calls_; }
    std::vector<CentralCall> calls(CentralCall::Kind kind) const;
    // Requests concerning one peripheral identifier (any of its handles).
    std::vector<CentralCall> callsFor(std::string_view identifier) const;
    void clearCalls() { calls_.clear(); }

private:
    friend class FakeBluetoothPeripheral;

    void record(CentralCall call);
    void post(std::function<void()> fn);
    // Reports the peripheral to the running scan unless it was reported in it already.
    void offer(const std::shared_ptr<FakeBluetoothPeripheral>& peripheral);
    std::shared_ptr<FakeBluetoothPeripheral> own(const std::shared_ptr<BluetoothPeripheral>& handle) const;

    RunLoop& runLoop_;
    const Clock& clock_;
    BluetoothState state_;
    BluetoothCentralDelegate* delegate_ = nullptr;
    bool scanning_ = false;
    std::uint64_t scanGeneration_ = 0;
    std::vector<std::string> scanServices_;
    BluetoothScanOptions scanOptions_;
    std::set<const FakeBluetoothPeripheral*> reported_;
    std::vector<std::shared_ptr<FakeBluetoothPeripheral>> peripherals_;
    std::vector<CentralCall> calls_;
    Lifetime lifetime_;
};

}  // namespace orvo::sim
