#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/BluetoothCentral.h"
#include "platform/BluetoothPeripheralManager.h"
#include "platform/ClassicBluetooth.h"
#include "platform/RunLoop.h"

namespace orvo::desktop {

// Bluetooth on a machine where the receiver has no Bluetooth backend yet. The LE roles report a
// powered-off adapter, so the links take their own "Bluetooth is off" path (status, menu, log)
// instead of looking idle; nothing is ever discovered, connected or published.
class UnavailableBluetoothCentral : public BluetoothCentral {
public:
    explicit UnavailableBluetoothCentral(RunLoop& runLoop) : runLoop_(runLoop) {}
    UnavailableBluetoothCentral(const UnavailableBluetoothCentral&) = delete;
    UnavailableBluetoothCentral& operator=(const UnavailableBluetoothCentral&) = delete;

    BluetoothState state() const override { return BluetoothState::poweredOff; }
    // Reports the state on a later turn, as a real adapter does.
    void setDelegate(BluetoothCentralDelegate* delegate) override;
    void scanForPeripherals(const std::vector<std::string>&, BluetoothScanOptions) override {}
    void stopScan() override {}
    void connect(const std::shared_ptr<BluetoothPeripheral>&) override {}
    void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>&) override {}

private:
    RunLoop& runLoop_;
    BluetoothCentralDelegate* delegate_ = nullptr;
    Lifetime lifetime_;
};

class UnavailablePeripheralManager : public BluetoothPeripheralManager {
public:
    explicit UnavailablePeripheralManager(RunLoop& runLoop) : runLoop_(runLoop) {}
    UnavailablePeripheralManager(const UnavailablePeripheralManager&) = delete;
    UnavailablePeripheralManager& operator=(const UnavailablePeripheralManager&) = delete;

    BluetoothState state() const override { return BluetoothState::poweredOff; }
    void setDelegate(BluetoothPeripheralManagerDelegate* delegate) override;
    void removeAllServices() override {}
    // Only valid while powered on, which this adapter never is: nothing is published or answered.
    void add(const PeripheralService&) override {}
    void startAdvertising(const PeripheralAdvertisement&) override {}
    void respond(const PeripheralRequest&, PeripheralRequestResult) override {}
    void setDesiredConnectionLatency(PeripheralConnectionLatency, const std::string&) override {}

private:
    RunLoop& runLoop_;
    BluetoothPeripheralManagerDelegate* delegate_ = nullptr;
    Lifetime lifetime_;
};

// No classic Bluetooth: nothing is paired, so the buds session finds no buds and says so.
class UnavailableClassicBluetooth : public ClassicBluetooth {
public:
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> pairedDevices() const override { return {}; }
};

}  // namespace orvo::desktop
